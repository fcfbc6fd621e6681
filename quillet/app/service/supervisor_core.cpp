/*
 * Decides when the host starts, moves and stops from what each call passes in, without reading a
 * clock or touching a process. pass() deals with a dead host first, then a move, then a start, and
 * keeps asking for a due start until the caller answers with started() or start_failed(). Those
 * answers keep host_ in line with the real process, so each decision has to be carried out and
 * reported before the next pass.
 */
#include "quillet/app/service/supervisor_core.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using base::log::Level;

constexpr base::Duration kLongRun = 60s;
constexpr std::uint32_t kBackoffCap = 15;
// Session ids are few; the bound only keeps a machine up for years from
// growing the set.
constexpr std::size_t kWarnedLimit = 256;

}  // namespace

SessionFit fit_of(const ConsoleSession& s) {
  const bool local_kind = (s.session_class == "user" || s.session_class == "greeter") && !s.remote;
  if (local_kind && s.type == "wayland") return SessionFit::Wayland;
  if (local_kind && s.type == "x11" && !s.display.empty()) return SessionFit::Usable;
  return SessionFit::Unusable;
}

std::string duration_text(base::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, base::Duration::zero())).count();
  struct Unit {
    std::int64_t size;
    const char* symbol;
    int digits;
  };
  constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const Unit& u : kUnits) {
    // The last unit is taken whatever the value, so zero gives "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string text = fmt::format("{}", ns / u.size);
    if (const std::int64_t rest = ns % u.size; rest != 0) {
      // Padded to the unit's width, or zeros after the point would be lost: 1.05 s leaves
      // 50,000,000 ns, which becomes "050000000" and, trimmed, "05". A nonzero rest has a nonzero
      // digit, so the trimming stops.
      std::string fraction = fmt::format("{:0{}}", rest, u.digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + u.symbol;
  }
  return "0ns";
}

SupervisorDecisions SupervisorCore::pass(base::TimePoint now, const std::optional<ConsoleSession>& console,
                                         bool host_ended) {
  SupervisorDecisions out;
  const bool usable = console && fit_of(*console) == SessionFit::Usable;
  if (console && fit_of(*console) == SessionFit::Wayland && !wayland_warned_.contains(console->id)) {
    // After the clear, a Wayland session that is still active is logged once more.
    if (wayland_warned_.size() >= kWarnedLimit) wayland_warned_.clear();
    wayland_warned_.insert(console->id);
    out.logs.push_back({Level::warn,
                        fmt::format("session {} runs Wayland; Quillet hosts X11 sessions only, so it has no host",
                                    console->id),
                        {}});
  }
  if (host_ && host_ended) {
    const base::Duration ran = std::max(now - host_started_, base::Duration::zero());
    out.logs.push_back({Level::warn, fmt::format("the host exited after {}", duration_text(ran)), {{"session", *host_}}});
    if (ran > kLongRun) backoff_ = 1;
    grow_backoff(now);
    host_.reset();
  } else if (host_ && usable && console->id != *host_) {
    out.logs.push_back({Level::info, "the console session changed, moving the host", {{"from", *host_}, {"to", console->id}}});
    host_.reset();
    out.stop_host = true;
    // Lets the check below start the new host in this same pass, whereas grow_backoff() above puts
    // the start at least 1 s off.
    restart_at_ = now;
  }
  if (!host_ && usable && now >= restart_at_) out.start_in = console->id;
  return out;
}

SupervisorLog SupervisorCore::started(base::TimePoint now, const std::string& session) {
  host_ = session;
  host_started_ = now;
  return {Level::info, "host started", {{"session", session}}};
}

SupervisorLog SupervisorCore::start_failed(base::TimePoint now, const std::string& session, const base::Error& e) {
  grow_backoff(now);
  return {Level::warn, fmt::format("can't start the host: {:#}", e), {{"session", session}}};
}

SupervisorDecisions SupervisorCore::stop() {
  SupervisorDecisions out;
  if (!host_) return out;
  out.logs.push_back({Level::info, "stopping the host", {}});
  out.stop_host = true;
  host_.reset();
  return out;
}

void SupervisorCore::grow_backoff(base::TimePoint now) {
  // The delay uses the value before doubling: with backoff_ at 16, the restart is 16 s away and
  // the next delay is min(16, 15) * 2 = 30.
  restart_at_ = now + std::chrono::seconds(backoff_);
  backoff_ = std::min(backoff_, kBackoffCap) * 2;
}

}  // namespace quillet::service
