// A logind of the tests' own: a dbus-daemon on a private socket, and on it
// the name org.freedesktop.login1 with the calls the host and the service
// make. Inhibit hands out a pipe's write end and notes when it closes;
// GetSessionByPID answers the session a `pid` change gave, else the one of
// the options (or NoSessionForPID); seat0's active session is c2 at the
// start, and sessions c1 and c2 exist without properties; Lock sets the
// session's LockedHint after a chosen delay, or never.
//
// Changes, one line each, signalled as logind signals them:
//   session ID UID TYPE CLASS DISPLAY LEADER   (DISPLAY "-" for none)  SessionNew
//   user UID NAME RUNTIMEPATH
//   activate ID        seat0's PropertiesChanged of ActiveSession
//   remove ID          SessionRemoved (and ActiveSession "" when it was active)
//   pid PID ID
//
// Every call and every closed inhibitor is recorded as a line:
//   "Inhibit sleep|Quillet|Quillet: a remote session is active|block"
//   "GetSessionByPID 1234"   "Lock c1"   "closed sleep"
// A call the options deny is answered with AccessDenied (and recorded).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::logind::testing {

struct FakeLogindOptions {
  bool session_for_pid = true;
  // The answer of GetSessionByPID for a pid no change mapped.
  std::string pid_session = "c1";
  // From Lock to LockedHint; none: the lock screen never shows.
  std::optional<std::chrono::milliseconds> locked_after = std::chrono::milliseconds(0);
  // "sleep", "idle" (Inhibit's what) or "Lock": answered with AccessDenied.
  std::set<std::string> deny;
  // Called with each recorded line, on the fake's own thread.
  std::function<void(const std::string&)> on_record;
};

class FakeLogind {
 public:
  // Fails when dbus-daemon is missing or doesn't answer within 5 s.
  [[nodiscard]] static base::Result<std::unique_ptr<FakeLogind>> start(FakeLogindOptions options = {});
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS.
  [[nodiscard]] const std::string& address() const;
  [[nodiscard]] std::vector<std::string> records() const;
  // Waits up to `limit` for `line` to be recorded.
  [[nodiscard]] bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  [[nodiscard]] int open_inhibitors() const;
  // Applies one change line (above); waits for the fake's thread to take it.
  [[nodiscard]] base::Result<void> change(const std::string& line);

  struct State;

 private:
  explicit FakeLogind(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::platform::logind::testing
