// The desktop session of one admitted controller, as far as it goes until
// the host captures and injects: it greets the controller with the host's
// Hello (no displays yet) and keeps the session while the controller
// confirms, talks and answers, until one side ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/host/clock.hpp"
#include "quillet/link/host/host_event.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/session_loop.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/link/queue/send_queue.hpp"

namespace quillet::host {

using link::host::ConnectedController;
using link::host::StatusCell;

// The version the host's Hello announces.
inline constexpr std::string_view kHelloVersion = "0.4.1";
// The controller confirms the handshake within this of "session started".
inline constexpr base::Duration kConfirmationWait = std::chrono::seconds(10);
// Liveness is checked this often (the first check at once) ...
inline constexpr base::Duration kLivenessPeriod = std::chrono::seconds(5);
// ... and a controller not heard from for longer than this is given up.
inline constexpr base::Duration kControllerSilence = std::chrono::seconds(30);

// What the loop works with; the host session task builds it from the
// accepted session, tests from plain channels.
struct DesktopSession {
  std::uint64_t session_id = 0;
  link::queue::SendHandle send;
  std::shared_ptr<link::host::LastHeard> last_heard;
  base::OneshotReceiver<link::host::Confirmed> confirmation;
  base::Receiver<link::host::HostEvent> control_events;
  base::Receiver<link::host::HostEvent> bulk_events;
  // The local user's disconnect commands, counted from the session's start.
  link::host::EndSignal end_signal;
  // The session writer's outcome; nothing when it was cancelled.
  base::Receiver<base::Result<void>> writer_outcome;
  // Where the controller shows once it confirmed, and how.
  std::shared_ptr<StatusCell> status;
  ConnectedController pending;
  base::Clock* clock = &base::system_clock();
};

// Runs the session until it ends. Success: the local user disconnected the
// controller (Bye sent), or the controller's side closed (its channels, or
// the confirmation without a value). Otherwise the error is why it ended.
[[nodiscard]] base::Awaitable<base::Result<void>> run_desktop_session(DesktopSession& s);

}  // namespace quillet::host
