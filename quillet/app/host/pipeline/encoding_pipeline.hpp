// One video stream's encoding pipeline, on a thread of its own: it follows
// its display's shared capture, paces pictures to the stream's frame rate,
// repeats a still picture a few times, holds frames back while the stream's
// send window is full, builds and rebuilds its encoder, and hands each coded
// frame behind its video header to the stream's frame channel. Beside the
// pictures it queues the stream's session messages: the encoder description,
// capture notices and the cursor messages.
//
// The thread never blocks on the network: the send window is waited for in
// rounds of at most 50 ms, and every hand-over is a try repeated every 5 ms.
// Locks taken, each briefly and never two at once: the settings mutex of
// `PipelineShared`, the capture's state and subscriber locks, the session
// cursor's lock and the rate controller's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quillet/app/host/capture/registry.hpp"
#include "quillet/app/host/pipeline/encoder_setup.hpp"
#include "quillet/app/host/pipeline/encoder_state.hpp"
#include "quillet/app/host/pipeline/session_cursor.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/flow/rate_control.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::pipeline {

// Figures of the loop.
inline constexpr base::Duration kCaptureWait = std::chrono::milliseconds(40);  // the longest wait for a picture
inline constexpr base::Duration kRepeatDelay = std::chrono::milliseconds(200);  // a still picture's first repeat
inline constexpr std::uint32_t kRepeats = 8;      // repeats of one still picture at most
inline constexpr std::size_t kSmallRepeat = 512;  // a repeat coded smaller ends the repeats
// A full queue or channel is tried again after this.
inline constexpr base::Duration kHandOverRetry = std::chrono::milliseconds(5);
// The pause after an encoder couldn't be made.
inline constexpr base::Duration kCreateRetry = std::chrono::milliseconds(500);
// Closing an encoder that takes longer is logged.
inline constexpr base::Duration kSlowEncoderClose = std::chrono::milliseconds(500);
// The sizes the send window counts a frame at: its data and the seal.
inline constexpr std::uint64_t kSealBytes = 24;

// Shared by the desktop session and one pipeline.
struct PipelineShared {
  PipelineShared(std::shared_ptr<link::flow::RateControl> rate, std::shared_ptr<PipelineGroup> group,
                 const proto::QualitySettings& wanted)
      : rate(std::move(rate)), group(std::move(group)), wanted_(wanted) {}

  // The stream's rate controller.
  const std::shared_ptr<link::flow::RateControl> rate;
  // The session's cursor record, shared by all its pipelines.
  const std::shared_ptr<PipelineGroup> group;
  // Counts replacements of the wanted settings; the pipeline compares it
  // with the one it applied, then copies the settings.
  std::atomic<std::uint64_t> generation{0};
  // The sequence number of the last keyframe handed over; 0: none yet.
  std::atomic<std::uint32_t> last_keyframe{0};
  // Set by the session (and at creation) for a keyframe; the pipeline takes
  // it for each frame it encodes.
  std::atomic<bool> keyframe_wanted{true};
  std::atomic<bool> stop{false};

  // Replaces the wanted settings, then counts the change.
  void set_wanted(const proto::QualitySettings& settings);
  [[nodiscard]] proto::QualitySettings wanted() const;
  // Sets `stop` and wakes the pipeline where it waits for the send window.
  void request_stop();

 private:
  mutable std::mutex wanted_mutex_;
  proto::QualitySettings wanted_;  // guarded by wanted_mutex_; already clamped
};

// The display captures a pipeline subscribes to.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Fails when the capture can't be started.
  [[nodiscard]] virtual base::Result<capture::Subscription> subscribe(std::uint8_t screen, std::uint8_t fps,
                                                                      bool draw_cursor) = 0;
  virtual void unsubscribe(const capture::Subscription& subscription) = 0;
};

// The captures of a registry; without one, the process's own.
class RegistryCaptures final : public CaptureSource {
 public:
  explicit RegistryCaptures(capture::Registry* registry = nullptr) : registry_(registry) {}
  [[nodiscard]] base::Result<capture::Subscription> subscribe(std::uint8_t screen, std::uint8_t fps,
                                                              bool draw_cursor) override;
  void unsubscribe(const capture::Subscription& subscription) override;

 private:
  capture::Registry* registry_;
};

// What a pipeline uses of the process: the real ones by default.
struct PipelineEnv {
  base::Clock* clock = &base::system_clock();
  // Capture times in the video header count from here.
  base::TimePoint epoch = capture::capture_epoch();
  std::shared_ptr<CaptureSource> captures = std::make_shared<RegistryCaptures>();
  EncoderMakers makers = system_encoder_makers(base::system_clock());
};

// What the pipeline thread is started with; it holds every handle until the
// pipeline ends. Releasing the last frame sender closes the stream's frame
// channel; releasing the last queue handle finishes the session's send queue.
struct PipelineStart {
  std::shared_ptr<PipelineShared> shared;
  base::Sender<Bytes> video;  // the stream's frame channel to the media writer
  std::shared_ptr<link::queue::SendQueue> queue;
  link::queue::SendHandle queue_handle;
  std::uint8_t stream = 0;  // 0 to 3
  std::uint8_t screen = 0;  // the display to capture
  PipelineEnv env;
};

// The thread's body: names the thread "quillet-encoder-<stream>", runs the
// pipeline, then releases what it was started with.
void pipeline_thread_entry(PipelineStart start);

// Returns once stopped, or once a session message couldn't be queued.
void run_encoding_pipeline(PipelineStart& start);

// Encodes `msg` once and offers it to the queue, again every 5 ms while the
// queue is full, until `stop`. True when it was queued.
[[nodiscard]] bool send_host_msg_blocking(link::queue::SendQueue& queue, const PipelineShared& shared,
                                          const proto::HostMsg& msg, base::Clock& clock);

// Drops the encoder, if any, logging a close that took long.
void close_encoder_with_deadline(std::optional<EncoderState>& state, base::Clock& clock);

}  // namespace quillet::pipeline
