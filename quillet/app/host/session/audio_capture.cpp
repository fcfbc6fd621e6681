/*
 * Forwards a session's sound subscription to the process's one capture and wraps what comes back
 * in the session's own type; the session id goes unused.
 */
#include "quillet/app/host/session/audio_capture.hpp"

#include "quillet/app/host/audio/shared_audio.hpp"

namespace quillet::host {

base::Result<std::shared_ptr<AudioSubscription>> SharedAudioCapture::subscribe(
    std::uint64_t, const link::queue::SendHandle& send, base::Sender<link::crypto::SharedBytes> packets, base::Executor ex) {
  auto subscribed = audio::process_audio().subscribe(std::move(packets), send.queue(), ex);
  if (!subscribed) return std::unexpected(std::move(subscribed).error());
  auto& inner = **subscribed;
  // The status is moved out while subscribed still owns the inner subscription; keep then takes it
  // over, and unsubscribe() casts it back to the same type.
  return std::make_shared<AudioSubscription>(AudioSubscription{std::move(inner.status), std::move(*subscribed)});
}

void SharedAudioCapture::unsubscribe(AudioSubscription& subscription) {
  if (auto inner = std::static_pointer_cast<audio::AudioSubscription>(subscription.keep)) {
    audio::process_audio().unsubscribe(*inner);
  }
}

}  // namespace quillet::host
