// The session's way to the process's shared sound capture.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host {

class SharedAudioCapture final : public AudioCapture {
 public:
  [[nodiscard]] base::Result<std::shared_ptr<AudioSubscription>> subscribe(
      std::uint64_t session_id, const link::queue::SendHandle& send, base::Sender<link::crypto::SharedBytes> packets,
      base::Executor ex) override;
  void unsubscribe(AudioSubscription& subscription) override;
};

}  // namespace quillet::host
