// The session's way to the process's one virtual microphone.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::mic {
class MicControl;
}

namespace quillet::host {

class SystemMicrophone final : public Microphone {
 public:
  // The process's microphone on the sound server, made on first use.
  SystemMicrophone();
  explicit SystemMicrophone(mic::MicControl& control) : control_(control) {}

  base::Awaitable<MicStatus> probe_microphone(std::uint64_t session_id) override;
  base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> start_microphone(
      std::uint64_t session_id, std::optional<MicStatus> last_sent, std::shared_ptr<link::host::MicPacketSlot> packets,
      base::Executor ex) override;
  void stop(SessionMic& mic) override;
  base::WatchReceiver<std::uint64_t> watch_holder(base::Executor ex) override;

 private:
  mic::MicControl& control_;
};

}  // namespace quillet::host
