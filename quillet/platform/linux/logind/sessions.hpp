// The sessions logind keeps: seat0's active one with its user, a watch that
// wakes on every change of them, and the session a process belongs to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "quillet/base/error.hpp"
#include "quillet/platform/linux/logind/bus.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::platform::logind {

struct SessionInfo {
  std::string id;
  std::string type;           // "x11", "wayland", "tty", …
  std::string session_class;  // "user", "greeter", …
  bool remote = false;
  std::string display;
  pid_t leader = 0;
  uid_t uid = 0;
  std::string user_name;
  std::string runtime_path;  // the user's runtime folder
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// seat0's active session; none when seat0 has none.
[[nodiscard]] base::Result<std::optional<SessionInfo>> active_session(Bus& bus);

// The id of the session `pid` belongs to; an error (NoSessionForPID among
// them) when logind can't say.
[[nodiscard]] base::Result<std::string> session_of_pid(Bus& bus, pid_t pid);

// A process's session as logind gives it, which is how a host compares a
// tray's; as its cgroup tells it when logind can't say (no `bus`, or an
// error), "0" outside one. The desktop, its tray and the installers' scan
// all name sessions so.
[[nodiscard]] std::string session_or_zero(Bus* bus, pid_t pid);
// This process's.
[[nodiscard]] std::string this_session();

// Becomes readable when seat0's properties change or a session comes or
// goes; `drain` empties it. Its bus is its own, so the calls of others don't
// wait behind it.
class SessionWatch {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<SessionWatch>> start(const std::string& bus_address = {});
  [[nodiscard]] int fd() const { return wake_.get(); }
  void drain();

 private:
  SessionWatch() = default;
  UniqueFd wake_;               // declared first: the bus's filter writes it until the bus goes
  std::unique_ptr<Bus> bus_;
};

}  // namespace quillet::platform::logind
