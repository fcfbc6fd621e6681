/*
 * Forwards a session's microphone calls to one MicControl shared by the whole process and converts
 * between its types and the session's: a started microphone travels as a SessionMic whose keep
 * field holds the control's own object, which stop casts back.
 */
#include "quillet/app/host/session/microphone.hpp"

#include "quillet/app/host/mic/control.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/platform/linux/pulse/virtual_mic.hpp"

namespace quillet::host {
namespace {

// Never freed: its thread may outlive every session, and the next start
// joins it.
mic::MicControl& process_microphone() {
  static auto* control = [] {
    // Static, because the control is given its address and outlives this lambda call.
    static platform::pulse::PulseVirtualMic devices;
    return new mic::MicControl(mic::MicDeps{&devices, base::Runtime::shared().blocking_executor()});
  }();
  return *control;
}

}  // namespace

SystemMicrophone::SystemMicrophone() : control_(process_microphone()) {}

base::Awaitable<MicStatus> SystemMicrophone::probe_microphone(std::uint64_t session_id) {
  co_return co_await control_.probe_microphone(session_id);
}

base::Result<std::variant<std::shared_ptr<SessionMic>, MicStatus>> SystemMicrophone::start_microphone(
    std::uint64_t session_id, std::optional<MicStatus> last_sent, std::shared_ptr<link::host::MicPacketSlot> packets,
    base::Executor ex) {
  auto started = control_.start_microphone(session_id, std::move(last_sent), std::move(packets), std::move(ex));
  // Having no microphone is not an error: the caller gets the variant's status instead.
  if (!started.mic) return started.state;
  auto state = started.mic->state;
  return std::make_shared<SessionMic>(SessionMic{std::move(state), std::move(started.mic)});
}

void SystemMicrophone::stop(SessionMic& mic) {
  // The cast is unchecked, so keep must come from start_microphone above; an empty one stops
  // nothing.
  if (auto inner = std::static_pointer_cast<mic::SessionMic>(mic.keep)) control_.stop(*inner);
}

base::WatchReceiver<std::uint64_t> SystemMicrophone::watch_holder(base::Executor ex) {
  return control_.watch_holder(std::move(ex));
}

}  // namespace quillet::host
