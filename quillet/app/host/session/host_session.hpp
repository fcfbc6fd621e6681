// One controller's whole life on the host: its session accepted, the host
// side prepared (virtual display registration, input thread, video rate
// control), the desktop session run, and everything torn down in order, so
// that a Bye queued last still reaches the controller, before the end of
// remote control hears whether the controller left cleanly. The host link
// starts one per Incoming and removes the controller from the status once
// the task ends.
#pragma once

#include <chrono>
#include <memory>

#include "quillet/app/host/session/neighbours.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::host {

// At the end the session writer gets this long to send what is queued.
inline constexpr base::Duration kWriterFinishWait = std::chrono::seconds(1);

// Gives the session writer up to kWriterFinishWait to end on its own (it
// sends what is queued, then ends its lanes), then cancels it; completes
// once it has ended.
[[nodiscard]] base::Awaitable<void> finish_writer(base::TaskHandle& writer, base::Clock& clock);

// The session task; it completes when the session has ended.
[[nodiscard]] base::Awaitable<void> host_session_task(link::host::SessionStart start,
                                                      std::shared_ptr<link::host::StatusCell> status,
                                                      base::Clock& clock = base::system_clock(),
                                                      Neighbours neighbours = host_neighbours());

// The host link's session factory: host_session_task for each Incoming.
[[nodiscard]] link::host::HostSessionFactory host_sessions(std::shared_ptr<link::host::StatusCell> status,
                                                           base::Clock& clock = base::system_clock());

}  // namespace quillet::host
