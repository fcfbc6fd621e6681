// The all-users service's decisions, free of waiting and processes: it keeps
// one host in the console session, restarts a host that ends with a back-off
// while hosts keep dying soon after their start, and moves the host when the
// console session changes. The service's loop feeds it what it sees once a
// pass and carries out what comes back: stop the host, start one in a
// session, and log lines.
//
// Back-off: the delay after the next failure or quick death, in whole
// seconds; 1 at the start; after each it doubles from min(back-off, 15), so
// the delays run 1, 2, 4, 8, 16, 30, 30 …; a host that ran more than 60 s
// resets it to 1 before its own delay is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/log.hpp"

namespace quillet::service {

// seat0's active session as logind describes it.
struct ConsoleSession {
  std::string id;
  std::string type;           // "x11", "wayland", "tty", …
  std::string session_class;  // "user", "greeter", …
  bool remote = false;
  std::string display;        // the X display, such as ":0"
  friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
};

enum class SessionFit {
  Usable,   // a local X11 session of a user or the sign-in screen, with a display
  Wayland,  // a local Wayland session: no host
  Unusable, // anything else: no host, none moved
};
[[nodiscard]] SessionFit fit_of(const ConsoleSession& s);

// One line for the service's log.
struct SupervisorLog {
  base::log::Level level = base::log::Level::info;
  std::string text;
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const SupervisorLog&, const SupervisorLog&) = default;
};

struct SupervisorDecisions {
  bool stop_host = false;                // stop the host (it is already forgotten)
  std::optional<std::string> start_in;   // start a host in this session
  std::vector<SupervisorLog> logs;       // in order, before acting
};

// Written as the largest whole unit with a trimmed fraction: "12.5s",
// "250ms", "90s".
[[nodiscard]] std::string duration_text(base::Duration d);

class SupervisorCore {
 public:
  // No host is started before `start`.
  explicit SupervisorCore(base::TimePoint start) : restart_at_(start) {}

  // One pass of the loop: `console` is seat0's active session (none when it
  // has none), `host_ended` whether the running host's process has ended.
  [[nodiscard]] SupervisorDecisions pass(base::TimePoint now, const std::optional<ConsoleSession>& console,
                                         bool host_ended);
  // The start that `pass` asked for succeeded.
  [[nodiscard]] SupervisorLog started(base::TimePoint now, const std::string& session);
  // It failed; the next try waits out the back-off.
  [[nodiscard]] SupervisorLog start_failed(base::TimePoint now, const std::string& session, const base::Error& e);
  // The service stops: the host, if one runs, is stopped.
  [[nodiscard]] SupervisorDecisions stop();

  [[nodiscard]] const std::optional<std::string>& host_session() const { return host_; }
  [[nodiscard]] base::TimePoint restart_at() const { return restart_at_; }
  [[nodiscard]] std::uint32_t backoff_seconds() const { return backoff_; }

 private:
  void grow_backoff(base::TimePoint now);

  std::optional<std::string> host_;  // the session of the running host
  base::TimePoint host_started_{};
  base::TimePoint restart_at_;
  std::uint32_t backoff_ = 1;
  std::set<std::string> wayland_warned_;  // Wayland sessions already logged
};

}  // namespace quillet::service
