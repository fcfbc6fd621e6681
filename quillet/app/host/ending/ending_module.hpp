// The process's end of remote control: it feeds the decisions of EndingCore
// and carries them out. Reconnect waits and the end itself run on threads of
// their own named "quillet-session-end", so that neither the runtime's
// workers nor the thread reporting local input ever wait 30 s or for the
// lock screen. The end logs "the remote control ended", locks the screen
// when lock_on_end is set and lets privacy mode go.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillet/app/host/ending/ending.hpp"
#include "quillet/app/host/ending/ending_core.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::host::ending {

// Locks the computer's screen and tells whether the lock screen is up.
class ScreenLock {
 public:
  virtual ~ScreenLock() = default;
  [[nodiscard]] virtual base::Result<void> lock() = 0;
  [[nodiscard]] virtual bool locked() = 0;
};

// Starts a named thread that runs `body` to its end on its own.
class ThreadSpawner {
 public:
  virtual ~ThreadSpawner() = default;
  [[nodiscard]] virtual base::Result<void> spawn(std::string name, std::function<void()> body) = 0;
};

// Detached operating-system threads.
[[nodiscard]] std::shared_ptr<ThreadSpawner> os_threads();

inline constexpr base::Duration kLockScreenWait = std::chrono::seconds(2);
inline constexpr base::Duration kLockScreenPoll = std::chrono::milliseconds(50);

struct EndingParts {
  base::Clock* clock = &base::system_clock();
  std::shared_ptr<ThreadSpawner> threads = os_threads();
  std::shared_ptr<ScreenLock> screen;
  std::function<bool()> lock_on_end;      // read at each end
  std::function<void()> release_privacy;  // privacy mode may end with the remote control
};

class EndingModule final : public Ending, public std::enable_shared_from_this<EndingModule> {
 public:
  [[nodiscard]] static std::shared_ptr<EndingModule> create(EndingParts parts);

  void controller_joined(std::uint64_t key) override;
  void controller_left(std::uint64_t key, bool graceful) override;
  // Somebody at the computer pressed a key or clicked; never blocks.
  void note_local_input();
  // The process is stopping: nothing ends any more, and the screen is
  // locked on this thread when a remote control was going on.
  void on_exit();
  // Locks the screen when lock_on_end is set, waiting up to 2 s for the
  // lock screen.
  void lock_screen();

 private:
  explicit EndingModule(EndingParts parts) : parts_(std::move(parts)) {}
  void write(const Decision& d);
  // Carries out an action: a wait or the end on a thread of its own, the
  // privacy release on this one.
  void act(EndAction action);
  void on_thread(std::function<void()> body);
  void reconnect_wait(std::uint64_t generation);
  void remote_control_ended();

  const EndingParts parts_;
  std::mutex mutex_;
  EndingCore core_;  // guarded by mutex_
};

}  // namespace quillet::host::ending
