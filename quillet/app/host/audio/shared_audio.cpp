/*
 * Shares one capture among its subscribers. The registry lets a newcomer join the current capture
 * or starts a new one on its own thread, and the capture hands every packet to SharedAudio, which
 * queues it for each subscriber. When the last subscriber leaves, the capture is marked stopped
 * and the next one to come starts afresh. The registry holds the capture weakly; its thread and
 * the subscriptions keep it alive. Where both mutexes are needed, the registry's is taken before
 * the subscribers'.
 */
#include "quillet/app/host/audio/shared_audio.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "quillet/app/host/audio/capture_loop.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/proto/cursor_packet.hpp"

namespace quillet::audio {
namespace {

const base::log::Target kAudioLog{"quillet::audio"};

link::crypto::SharedBytes audio_packet(std::uint32_t sequence, ByteView opus, bool start, std::uint64_t micros) {
  // The bytes not set below stay zero in the packet.
  auto packet = std::make_shared<Bytes>(proto::kMediaHeaderSize + opus.size());  // zeros
  std::uint8_t* p = packet->data();
  p[0] = kAudioPacketKind;
  p[1] = start ? kStartFlag : 0;
  p[3] = proto::kMediaHeaderSize;
  base::store_le(p + 4, sequence);
  base::store_le(p + 16, micros);
  std::copy(opus.begin(), opus.end(), p + proto::kMediaHeaderSize);
  return packet;
}

}  // namespace

SharedAudio::SharedAudio(AudioSubscriber first, base::TimePoint epoch)
    : epoch_(epoch), status_(std::make_shared<base::detail::WatchState<CaptureStatus>>(std::nullopt)) {
  subscribers_.push_back(std::move(first));
}

void SharedAudio::publish_capture_status(CaptureStatus status) {
  status_.modify_if([&](CaptureStatus& current) {
    // A repeat of the same status counts as no change.
    if (current == status) return false;
    current = std::move(status);
    return true;
  });
}

std::size_t SharedAudio::subscriber_count() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

void SharedAudio::send_audio_packet(std::uint32_t& sequence, ByteView opus, bool start, base::TimePoint instant) {
  // Counted once per frame, before the fan-out, so all subscribers see the same numbers; a counter
  // at 0 makes the first packet 1.
  const std::uint32_t number = ++sequence;
  const std::uint64_t micros =
      instant <= epoch_
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(instant - epoch_).count());
  // At most two packets per frame, with and without the start flag.
  link::crypto::SharedBytes variants[2];
  std::lock_guard lock(subscribers_mutex_);
  for (AudioSubscriber& s : subscribers_) {
    const bool flagged = start || s.first;
    link::crypto::SharedBytes& packet = variants[flagged ? 1 : 0];
    // Built when first needed and then shared. With one new subscriber and two older ones in
    // mid-sound, the new one gets the flagged packet and the other two share the plain one.
    if (!packet) packet = audio_packet(number, opus, flagged, micros);
    s.first = false;
    // A full queue costs that subscriber this packet, which it can see as a gap in the numbers;
    // the others still get theirs.
    if (s.sender.try_send(packet) == base::TrySend::full) {
      QLOG_DEBUG_F(kAudioLog, (base::log::Fields{base::log::field("sub", s.id)}), "audio queue full, dropping a packet");
    }
  }
}

base::Result<void> start_audio_thread(std::function<void()> body) {
  try {
    // Nobody joins the thread, so the body must own whatever it uses. Starting a thread can throw,
    // which becomes an error here.
    std::thread([body = std::move(body)] {
      base::set_thread_name("quillet-audio");
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error::os(e.code().value()).context("spawn audio thread"));
  }
  return {};
}

AudioRegistry::AudioRegistry(CaptureDeps deps, ThreadStarter start, base::TimePoint epoch)
    : deps_(std::move(deps)), start_(std::move(start)), epoch_(epoch) {}

base::Result<std::shared_ptr<AudioSubscription>> AudioRegistry::subscribe(PacketSender packets,
                                                                          link::queue::SendQueue& queue,
                                                                          base::Executor ex) {
  std::shared_ptr<SharedAudio> shared;
  std::optional<base::WatchReceiver<CaptureStatus>> status;
  std::uint64_t id = 0;
  {
    // Held through the start of the thread, so two subscribers arriving together can't each start
    // a capture.
    std::lock_guard lock(mutex_);
    id = next_id_++;
    shared = current_.lock();
    // A stopped capture can still be alive while its thread ends, so finding it isn't enough.
    // Unsubscribe sets the flag under this same mutex and so can't stop the capture between this
    // check and the joining.
    if (shared && !shared->stopped()) {
      std::lock_guard subscribers_lock(shared->subscribers_mutex_);
      shared->subscribers_.push_back(AudioSubscriber{std::move(packets), id});
      status.emplace(shared->watch_status(ex));
    } else {
      shared = std::make_shared<SharedAudio>(AudioSubscriber{std::move(packets), id}, epoch_);
      status.emplace(shared->watch_status(ex));
      // The thread gets its own reference to the capture and its own copy of the dependencies.
      auto started = start_([shared, deps = deps_] { run_audio_capture(shared, deps); });
      if (!started) {
        // Nobody else has seen this capture: it goes with the error.
        shared->stopped_.store(true, std::memory_order_release);
        return std::unexpected(std::move(started).error());
      }
      // Set after the start succeeded, so a failed capture is never there to be joined.
      current_ = shared;
    }
  }
  auto subscription = std::make_shared<AudioSubscription>(AudioSubscription{shared, std::move(*status), id});
  // Someone joining a capture that is already failing is told right away. If the notice can't be
  // sent, the subscription is undone, which also stops the capture if nobody else uses it.
  if (auto failure = shared->capture_status()) {
    auto told = link::queue::send_host_msg(
        queue, proto::HostMsg{proto::HostMsg::Notice{proto::Notice{proto::Notice::AudioFailed{*failure}}}});
    if (!told) {
      unsubscribe(*subscription);
      return std::unexpected(link::queue::to_error(told.error()));
    }
  }
  return subscription;
}

void AudioRegistry::unsubscribe(const AudioSubscription& subscription) {
  std::lock_guard lock(mutex_);
  SharedAudio& shared = *subscription.shared;
  std::lock_guard subscribers_lock(shared.subscribers_mutex_);
  // An id that is already gone removes nothing.
  std::erase_if(shared.subscribers_, [&](const AudioSubscriber& s) { return s.id == subscription.id; });
  if (!shared.subscribers_.empty()) return;
  shared.stopped_.store(true, std::memory_order_release);
  // A late unsubscribe of a stopped capture leaves the one that replaced it.
  if (current_.lock() == subscription.shared) current_.reset();
}

AudioRegistry& process_audio() {
  // Never destroyed: a detached capture thread may still be ending at exit.
  static AudioRegistry* registry = new AudioRegistry(
      CaptureDeps{&system_loopback_source(), &base::system_clock(), create_opus_encoder}, start_audio_thread,
      capture::capture_epoch());
  return *registry;
}

}  // namespace quillet::audio
