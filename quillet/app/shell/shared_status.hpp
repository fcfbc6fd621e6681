// The one watched record of a process: what the tray, the pages and the host
// pipe show. Writers change it in place and publish; watchers learn only
// that something changed and then read the newest value. Copies are holders;
// the status closes when the last one goes.
#pragma once

#include <optional>

#include "quillet/app/shell/update_status.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/link/relay/server_state.hpp"

namespace quillet::shell {

// The tray's view of the host service.
struct ServiceLink {
  bool connected = false;  // the pipe is open and has given a status line
  bool running = false;
  bool autostart = false;
  friend bool operator==(const ServiceLink&, const ServiceLink&) = default;
};

struct StatusValue {
  link::host::HostStatus host;
  UpdateStatus update;
  std::optional<ServiceLink> service;  // only in a client of the host service
  bool console_mode = false;
  std::optional<bool> autostart;  // absent where this copy doesn't manage it
  link::relay::ServerState console_server;  // the console link's relay state
};

using StatusWatcher = base::CellWatcher<StatusValue>;

class SharedStatus : public base::WatchCell<StatusValue> {
 public:
  [[nodiscard]] static SharedStatus create();

  // The part the host link, the gate and the desktop session write.
  [[nodiscard]] link::host::StatusCell host_part() const { return part(&StatusValue::host); }

  // Ends once `console_mode` is false, now or after a change; fails with
  // "closed" when the status closes first.
  [[nodiscard]] base::Awaitable<base::Result<void>> wait_console_mode_off(base::Executor ex) const;
  // Stores the console link's relay state, publishing only a difference.
  void set_console_server(const link::relay::ServerState& state);

 private:
  explicit SharedStatus(base::WatchCell<StatusValue> cell) : base::WatchCell<StatusValue>(std::move(cell)) {}
};

}  // namespace quillet::shell
