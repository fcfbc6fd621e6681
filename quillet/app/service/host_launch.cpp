/*
 * Puts together what a host is started with: its argument list, and an environment made from the
 * session's record and the user's entry. The X authority path is found by reading the leader's
 * environment from /proc and searching that text; host_environment takes such a path as an
 * optional and leaves the variable out without one. The functions share no state.
 */
#include "quillet/app/service/host_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::service {

std::optional<std::string> environ_value(std::string_view environ, std::string_view name) {
  if (environ.size() > kMaxLeaderEnviron) return std::nullopt;
  while (!environ.empty()) {
    const std::size_t end = environ.find('\0');
    const std::string_view entry = environ.substr(0, end);
    // For LANG, "LANG=C" gives "C", "LANG=" is too short and is passed over, and "LANGUAGE=en"
    // fails on the '='. The size test comes first and keeps the index in range.
    if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    // The last entry may lack its NUL. Going on would remove npos + 1 = 0 characters and loop
    // forever.
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> process_environ(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  platform::UniqueFd fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // One byte over the limit tells a text that is too long.
  std::string text(kMaxLeaderEnviron + 1, '\0');
  std::size_t have = 0;
  // A read may return less than was asked for, so it goes on until the end or a full buffer.
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxLeaderEnviron) return std::nullopt;
  text.resize(have);
  return text;
}

std::optional<std::string> leader_xauthority(pid_t leader) {
  auto environ = process_environ(leader);
  if (!environ) return std::nullopt;
  return xauthority_in(*environ);
}

std::vector<std::string> host_environment(const platform::logind::SessionInfo& s, const HostUser& user,
                                          const std::optional<std::string>& xauthority,
                                          const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> env{
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      std::string("PATH=") + kHostPath,
      "XDG_RUNTIME_DIR=" + s.runtime_path,
      "DISPLAY=" + s.display,
  };
  if (xauthority) env.push_back("XAUTHORITY=" + *xauthority);
  for (const char* name : kPassedVariables) {
    // An unset variable is left out, not passed on as empty.
    if (const char* value = getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

std::vector<std::string> host_arguments(int stop_event, pid_t parent, std::string_view session, int service_fd) {
  return {"--agent",   "--stop-event",        std::to_string(stop_event), "--parent", std::to_string(parent),
          "--session", std::string(session), "--service-fd",             std::to_string(service_fd)};
}

}  // namespace quillet::service
