// The local keyboard and mouse shut out while privacy mode is wanted: the
// thread "quillet-privacy-input" keeps every local device grabbed, looks
// four times a second, reports a local key press or click to the end of
// remote control (someone is at the computer), and lets go at its stop.
// Injected input (XTest's device) is never grabbed, so the controllers'
// input still reaches the desktop. When the display server goes (it
// restarts), the thread opens it again as the capture does, and grabs anew.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::host::virtual_display {

inline constexpr std::chrono::milliseconds kBlockTurn{250};
// After a lost connection: the first try to open again, and the pause
// after each one that failed.
inline constexpr std::chrono::milliseconds kBlockReopenDelay{50};
inline constexpr std::chrono::milliseconds kBlockReopenRetry{250};

// The display server's side of the blocking, used by one thread.
class InputBlock {
 public:
  struct Failure {
    std::string device;  // its name
    std::string error;
  };
  virtual ~InputBlock() = default;
  // Grabs every local device not yet grabbed; the ones that can't be (held
  // by another client) are the answer, and are tried again next time.
  [[nodiscard]] virtual std::vector<Failure> grab() = 0;
  // Waits up to `timeout`; true when a local key press or click came. A
  // held key or button let go is passed on here. An error: the server is
  // gone.
  [[nodiscard]] virtual base::Result<bool> wait(std::chrono::milliseconds timeout) = 0;
  virtual void ungrab() = 0;
};

using InputBlockOpener = std::function<base::Result<std::unique_ptr<InputBlock>>()>;

class InputBlocker {
 public:
  // Starts the thread over an opened block; `reopen` opens the next one
  // when the display server is gone (none: the thread ends then), with
  // pauses on `clock`. `local_input` is called on the thread after each
  // turn that saw local input. Logs the start, or the failure.
  [[nodiscard]] static base::Result<std::unique_ptr<InputBlocker>> start(std::unique_ptr<InputBlock> block,
                                                                         InputBlockOpener reopen,
                                                                         std::function<void()> local_input,
                                                                         base::Clock& clock = base::system_clock());
  // Stops the thread and joins it: the devices are let go.
  ~InputBlocker();
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

 private:
  explicit InputBlocker(base::Clock& clock) : stopped_(clock) {}
  void run(std::unique_ptr<InputBlock> block, const InputBlockOpener& reopen, const std::function<void()>& local_input);
  // Waits `d`, or less when stopped.
  void pause(base::Duration d);

  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // for stopped_
  base::ClockCondition stopped_;
  std::thread thread_;
};

}  // namespace quillet::host::virtual_display
