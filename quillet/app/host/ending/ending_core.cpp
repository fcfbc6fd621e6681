/*
 * Turns each event into a decision computed from the active ids, the wait flag and the generation.
 * A leave that starts a wait returns a new generation, which the caller must hand back to
 * wait_over when the time is up. Nothing here locks, so calls must not overlap.
 */
#include "quillet/app/host/ending/ending_core.hpp"

namespace quillet::host::ending {

using Kind = EndAction::Kind;

void EndingCore::joined(std::uint64_t id) { active_.insert(id); }

EndAction EndingCore::end_or_release() {
  ++generation_;
  waiting_ = false;
  last_local_input_.reset();
  return {active_.empty() ? Kind::EndNow : Kind::ReleasePrivacy};
}

Decision EndingCore::left(std::uint64_t id, bool graceful, base::TimePoint now) {
  // An id leaving twice changes nothing the second time.
  if (active_.erase(id) == 0 || exiting_) return {};
  if (graceful) {
    if (active_.empty()) return {end_or_release()};
    // During a wait the release is left to wait_over.
    return {waiting_ ? EndAction{} : EndAction{Kind::ReleasePrivacy}};
  }
  // Local use in the future (the clock stepped back) counts as recent.
  const bool recent = last_local_input_ &&
                      (*last_local_input_ > now ||
                       std::chrono::duration_cast<std::chrono::seconds>(now - *last_local_input_) < kLocalUseCounts);
  // Whole seconds: 29.9 s truncates to 29 and is recent, 30.0 s isn't.
  if (recent) {
    Decision d{end_or_release()};
    d.lines.push_back({"someone at the computer wants to use it, not waiting for the controller", id});
    return d;
  }
  // Older local use stays noted; other controllers may remain.
  ++generation_;
  waiting_ = true;
  return {EndAction{Kind::GraceWait, generation_}};
}

Decision EndingCore::local_input(base::TimePoint now) {
  if (exiting_) return {};
  if (!waiting_) {
    last_local_input_ = now;
    return {};
  }
  Decision d{end_or_release()};
  d.lines.push_back({"someone at the computer wants to use it, not waiting for the controller to reconnect", {}});
  return d;
}

Decision EndingCore::wait_over(std::uint64_t g) {
  if (g != generation_ || !waiting_ || exiting_) return {};
  waiting_ = false;
  // A join doesn't cancel the wait; it only turns its end into a release.
  if (!active_.empty()) return {EndAction{Kind::ReleasePrivacy}};
  last_local_input_.reset();
  return {EndAction{Kind::EndNow}};
}

Decision EndingCore::exit() {
  if (exiting_) return {};
  exiting_ = true;
  ++generation_;
  Decision d;
  if (!active_.empty() || waiting_) {
    d.lines.push_back({"stopping with a remote control going on", {}});
    d.lock_screen = true;
  }
  return d;
}

}  // namespace quillet::host::ending
