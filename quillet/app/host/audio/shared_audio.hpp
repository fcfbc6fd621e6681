// The host's sound, captured once however many controllers listen. The
// first session to ask for sound starts the capture thread "quillet-audio";
// every Opus frame it sends becomes one audio packet offered, without
// waiting, to each subscriber's queue; the last session to leave stops it.
//
// Lock order: the registry's lock before a capture's subscriber lock. The
// capture thread takes only the subscriber lock, and the status's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app/host/audio/loopback_source.hpp"
#include "quillet/app/host/audio/opus_encoder.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/queue/send_queue.hpp"

namespace quillet::audio {

// A session's audio packet queue. Each packet is a 24-byte media header and
// one Opus packet, shared read-only by every subscriber offered it.
using PacketSender = base::Sender<link::crypto::SharedBytes>;
// The capture's failure, none while it works.
using CaptureStatus = std::optional<std::string>;

inline constexpr std::uint8_t kAudioPacketKind = 3;
inline constexpr std::uint8_t kStartFlag = 0x01;

struct AudioSubscriber {
  PacketSender sender;
  std::uint64_t id = 0;
  bool first = true;  // not offered a packet yet
};

// One running capture, shared by its thread and every subscription.
class SharedAudio {
 public:
  SharedAudio(AudioSubscriber first, base::TimePoint epoch);

  // Stores the status; receivers wake only when it differs from the last one.
  void publish_capture_status(CaptureStatus status);
  [[nodiscard]] CaptureStatus capture_status() const { return status_.borrow(); }
  // A receiver for which the current status counts as seen.
  [[nodiscard]] base::WatchReceiver<CaptureStatus> watch_status(base::Executor ex) const {
    return status_.subscribe(ex);
  }

  // The fan-out of one Opus frame: advances `sequence` and offers the packet
  // to every subscriber, flagged as a start when `start` or when it is the
  // subscriber's first. Never waits.
  void send_audio_packet(std::uint32_t& sequence, ByteView opus, bool start, base::TimePoint instant);

  // Set once, when the last subscriber has left; the thread then ends.
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Set by the capture thread as it ends, for tests that must outlive it.
  [[nodiscard]] bool finished() const { return finished_.load(std::memory_order_acquire); }
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  [[nodiscard]] std::size_t subscriber_count() const;

 private:
  friend class AudioRegistry;

  const base::TimePoint epoch_;
  base::WatchSender<CaptureStatus> status_;

  mutable std::mutex subscribers_mutex_;
  std::vector<AudioSubscriber> subscribers_;  // guarded by subscribers_mutex_, in subscription order

  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
};

// What a session keeps while it listens.
struct AudioSubscription {
  std::shared_ptr<SharedAudio> shared;
  base::WatchReceiver<CaptureStatus> status;
  std::uint64_t id = 0;
};

// Where the capture thread finds its sound, time and encoder.
struct CaptureDeps {
  LoopbackSource* source = nullptr;
  base::Clock* clock = nullptr;
  EncoderFactory encoders = create_opus_encoder;
};

// Starts a thread running `body`; the system refusing one is the error.
using ThreadStarter = std::function<base::Result<void>(std::function<void()> body)>;
// A detached thread named "quillet-audio".
[[nodiscard]] base::Result<void> start_audio_thread(std::function<void()> body);

// The one capture of a process (or of a test), made on first use.
class AudioRegistry {
 public:
  AudioRegistry(CaptureDeps deps, ThreadStarter start, base::TimePoint epoch);

  // Joins the running capture or starts one. When the capture is failing,
  // the session's controller is told at once through `queue`; a refused
  // notice is the error, and leaves nothing subscribed.
  [[nodiscard]] base::Result<std::shared_ptr<AudioSubscription>> subscribe(PacketSender packets,
                                                                           link::queue::SendQueue& queue,
                                                                           base::Executor ex);
  // Leaves; the last subscriber to leave stops the capture.
  void unsubscribe(const AudioSubscription& subscription);

 private:
  CaptureDeps deps_;
  ThreadStarter start_;
  const base::TimePoint epoch_;
  std::mutex mutex_;
  std::weak_ptr<SharedAudio> current_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;           // guarded by mutex_
};

// The process's capture, of the system's default output on the real clock.
[[nodiscard]] AudioRegistry& process_audio();

}  // namespace quillet::audio
