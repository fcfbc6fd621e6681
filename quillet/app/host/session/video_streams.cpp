#include "quillet/app/host/session/video_streams.hpp"

#include <algorithm>
#include <utility>

#include "quillet/app/host/session/desktop_session.hpp"
#include "quillet/app/host/session/session_log.hpp"
#include "quillet/base/runtime.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

using base::Awaitable;
using base::Result;

// A thread whose join never ran (its task was dropped first) is left to end
// on its own instead of ending the process.
struct Joiner {
  std::thread thread;
  ~Joiner() {
    if (thread.joinable()) thread.detach();
  }
};

bool shows_other_displays(const std::vector<StreamView>& old, const std::vector<StreamView>& now) {
  if (old.size() != now.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (old[i].display != now[i].display) return true;
  }
  return false;
}

// The link keeps one rate controller per stream index.
Result<std::shared_ptr<link::flow::RateControl>> rate_of(const DesktopSession& s, std::size_t stream) {
  if (!s.flow || stream >= link::flow::SessionFlow::kStreams || !s.flow->stream(stream)) {
    return base::fail("one per stream");
  }
  return s.flow->stream(stream);
}

Result<PipelineHandle> start_pipeline(DesktopSession& s, std::uint8_t stream, const StreamView& entry,
                                      std::shared_ptr<link::flow::RateControl> rate) {
  if (!s.send) return base::fail("spawn encoder: the session's send queue is gone");
  auto shared = std::make_shared<PipelineShared>(std::move(rate), s.group, effective_settings(s.quality, entry));
  pipeline::PipelineStart start{
      .shared = shared,
      .video = s.video[stream],
      .queue = s.send->shared_queue(),
      .queue_handle = *s.send,
      .stream = stream,
      .screen = entry.display,
  };
  auto thread = s.neighbours.encoders->spawn(std::move(start));
  if (!thread) return std::unexpected(std::move(thread).error().context("spawn encoder"));
  return PipelineHandle{std::move(shared), std::move(*thread)};
}

}  // namespace

PipelineHandle& PipelineHandle::operator=(PipelineHandle&& other) noexcept {
  if (this != &other) {
    let_go();
    shared = std::move(other.shared);
    thread = std::move(other.thread);
  }
  return *this;
}

void PipelineHandle::let_go() noexcept {
  if (shared) shared->request_stop();
  shared.reset();
  if (thread.joinable()) thread.detach();
}

proto::QualitySettings effective_settings(proto::QualitySettings quality, const std::optional<StreamView>& entry) {
  if (!entry) return quality;
  const std::uint16_t a = quality.max_short;
  const std::uint16_t b = entry->max_short;
  quality.max_short = a != 0 && b != 0 ? std::min(a, b) : std::max(a, b);
  return quality;
}

Awaitable<Result<bool>> start_pipelines(DesktopSession& s, std::vector<StreamView> view) {
  const std::vector<StreamView> old = std::exchange(s.view, std::move(view));
  const std::vector<StreamView>& now = s.view;
  const bool changed = shows_other_displays(old, now);
  // No key or button stays pressed on the host while the picture moves.
  if (changed && s.input) s.input->release_held();
  s.group->set_streams(static_cast<std::uint32_t>(now.size()));

  // One slot after the other, each stop awaited before the next is looked at.
  for (std::size_t i = 0; i < s.pipelines.size(); ++i) {
    auto& slot = s.pipelines[i];
    const auto stream = static_cast<std::uint8_t>(i);
    if (i < now.size() && slot && i < old.size() && old[i].display == now[i].display) {
      if (old[i].max_short != now[i].max_short) {
        update_pipeline_settings(*slot->shared, effective_settings(s.quality, now[i]));
      }
      continue;
    }
    std::optional<PipelineHandle> taken = std::exchange(slot, std::nullopt);
    if (taken) co_await stop_pipeline(std::move(*taken), s.neighbours.encoders->blocking());
    if (i >= now.size() && !taken) continue;
    auto rate = QUILLET_CO_TRY(rate_of(s, i));
    if (i < now.size()) {
      slot.emplace(QUILLET_CO_TRY(start_pipeline(s, stream, now[i], std::move(rate))));
    } else {
      // The stream's frames will never be acknowledged: it starts over
      // should it come back. The reset wakes whoever waits on the stream.
      rate->reset_history(true);
    }
  }
  if (changed) {
    QLOG_INFO_F(kSessionLog,
                (base::log::Fields{base::log::field("session_id", s.session_id),
                                   base::log::field("view", view_text(now))}),
                "showing displays");
  }
  co_return changed;
}

Awaitable<void> stop_pipeline(PipelineHandle handle, base::Executor blocking) {
  auto shared = std::exchange(handle.shared, nullptr);
  shared->request_stop();
  auto joiner = std::make_shared<Joiner>(std::move(handle.thread));
  // A thread that ended early, or threw, is noticed only here and forgotten.
  // (Named: g++ 12 mishandles a lambda temporary inside co_await.)
  auto join = [joiner] {
    if (joiner->thread.joinable()) joiner->thread.join();
  };
  co_await base::run_blocking(std::move(blocking), std::move(join));
  shared->request_stop();
}

}  // namespace quillet::host
