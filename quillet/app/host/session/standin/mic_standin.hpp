// Until the host has a virtual microphone: it is unsupported, and stays so.
#pragma once

#include <memory>

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

// Probing and starting give the same fixed status, so a session never receives a SessionMic from
// here.
class NoMicrophone final : public Microphone {
 public:
  MicStatus probe_microphone() override { return {proto::MicState::Unsupported, std::nullopt}; }
  base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> start_microphone(
      std::uint64_t, std::shared_ptr<link::host::MicPacketSlot>, base::Executor) override {
    return probe_microphone();
  }
  void stop(SessionMic&) override {}
  base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) override { return holder_.subscribe(ex); }

 private:
  // Starts at 0, and nothing in this class sends another value, so watchers see no change of
  // holder.
  base::WatchSender<std::uint64_t> holder_{std::make_shared<base::detail::WatchState<std::uint64_t>>(0)};
};

}  // namespace quillet::host::standin
