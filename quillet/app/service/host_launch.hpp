// How the service starts a host in a session: the program with its
// arguments, the environment built for the session's user (nothing of the
// service's own but LANG, QUILLET_LOG and the system bus's address), and the
// X authority file that the session's leader uses.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"
#include "quillet/platform/linux/logind/sessions.hpp"

namespace quillet::service {

inline constexpr std::size_t kMaxLeaderEnviron = 64 * 1024;
inline constexpr const char* kHostPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A variable of a process's environment as /proc/PID/environ holds it
// (NUL-separated); none when it isn't there, is empty, or the text is over
// the limit.
[[nodiscard]] std::optional<std::string> environ_value(std::string_view environ, std::string_view name);
[[nodiscard]] inline std::optional<std::string> xauthority_in(std::string_view environ) {
  return environ_value(environ, "XAUTHORITY");
}
// A running process's environment, when it can be read and is within the
// limit.
[[nodiscard]] std::optional<std::string> process_environ(pid_t pid);
// The same for a running process; none when it can't be read.
[[nodiscard]] std::optional<std::string> leader_xauthority(pid_t leader);

// The user's passwd entry.
struct HostUser {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

// The variables of the service's own environment that the host gets too.
inline constexpr const char* kPassedVariables[] = {"LANG", "QUILLET_LOG", "DBUS_SYSTEM_BUS_ADDRESS"};

// The host's whole environment; `getenv` reads the service's.
[[nodiscard]] std::vector<std::string> host_environment(const platform::logind::SessionInfo& s, const HostUser& user,
                                                        const std::optional<std::string>& xauthority,
                                                        const std::function<const char*(const char*)>& getenv);

// The arguments after the program's name.
[[nodiscard]] std::vector<std::string> host_arguments(int stop_event, pid_t parent, std::string_view session,
                                                      int service_fd);

}  // namespace quillet::service
