// Until the host captures sound: a subscription that never hears anything
// and never fails.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class SilentAudio final : public AudioCapture {
 public:
  base::Result<std::shared_ptr<AudioSubscription>> subscribe(std::uint64_t, base::Sender<Bytes>,
                                                             base::Executor ex) override {
    auto [tx, rx] = base::watch<std::optional<std::string>>(ex, std::nullopt);
    auto sender = std::make_shared<base::WatchSender<std::optional<std::string>>>(std::move(tx));
    return std::make_shared<AudioSubscription>(AudioSubscription{std::move(rx), std::move(sender)});
  }
  void unsubscribe(AudioSubscription&) override {}
};

}  // namespace quillet::host::standin
