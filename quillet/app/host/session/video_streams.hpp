// A session's video streams: up to four, each produced by its own encoder
// thread running the pipeline of one display. The session keeps a handle per
// stream slot, re-targets the slots when the controller asks for another
// view, and stops them at its end. A stream is restarted only when the
// display it shows changes; a new size limit or new settings reach the
// running pipeline through the record it shares with the session.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quillet/app/host/pipeline/encoding_pipeline.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::host {

using pipeline::PipelineShared;
using proto::StreamView;

struct DesktopSession;

// A running pipeline as its session keeps it: the record it shares with the
// encoder thread, and the thread. Letting go of a handle stops the pipeline
// without waiting for its thread, which ends on its own; stop_pipeline waits.
struct PipelineHandle {
  PipelineHandle(std::shared_ptr<PipelineShared> shared, std::thread thread)
      : shared(std::move(shared)), thread(std::move(thread)) {}
  PipelineHandle(PipelineHandle&&) noexcept = default;
  PipelineHandle& operator=(PipelineHandle&& other) noexcept;
  ~PipelineHandle() { let_go(); }

  std::shared_ptr<PipelineShared> shared;
  std::thread thread;

 private:
  void let_go() noexcept;
};

// One slot per stream index.
using PipelineSlots = std::array<std::optional<PipelineHandle>, 4>;

// A stream's settings: the session's, with the stream's own size limit where
// it has one (the smaller of two limits; 0 is none).
[[nodiscard]] proto::QualitySettings effective_settings(proto::QualitySettings quality,
                                                        const std::optional<StreamView>& entry);

// Hands a running pipeline new settings, which it applies at its next frame.
inline void update_pipeline_settings(PipelineShared& pipeline, const proto::QualitySettings& settings) {
  pipeline.set_wanted(settings);
}

// Makes the session's view `view` and its pipelines match it: kept where a
// stream still shows its display, restarted where it shows another, stopped
// where the stream went. True when the shown displays changed; the
// controller's held keys and buttons are then let go. Fails when an encoder
// thread can't be started ("spawn encoder").
[[nodiscard]] base::Awaitable<base::Result<bool>> start_pipelines(DesktopSession& s, std::vector<StreamView> view);

// Stops one pipeline and waits, on `blocking`, until its thread has ended.
// Dropped before that, the thread is left to end on its own.
[[nodiscard]] base::Awaitable<void> stop_pipeline(PipelineHandle handle, base::Executor blocking);

}  // namespace quillet::host
