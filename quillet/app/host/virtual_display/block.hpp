// The local keyboard and mouse shut out while privacy mode is wanted: the
// thread "quillet-privacy-input" keeps every local device grabbed, looks
// four times a second, reports a local key press or click to the end of
// remote control (someone is at the computer), and lets go at its stop.
// Injected input (XTest's device) is never grabbed, so the controllers'
// input still reaches the desktop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::host::virtual_display {

inline constexpr std::chrono::milliseconds kBlockTurn{250};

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

class InputBlocker {
 public:
  // Starts the thread over an opened block; `local_input` is called on it
  // after each turn that saw local input. Logs the start, or the failure.
  [[nodiscard]] static base::Result<std::unique_ptr<InputBlocker>> start(std::unique_ptr<InputBlock> block,
                                                                         std::function<void()> local_input);
  // Stops the thread and joins it: the devices are let go.
  ~InputBlocker();
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

 private:
  InputBlocker() = default;
  void run(std::unique_ptr<InputBlock> block, std::function<void()> local_input);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillet::host::virtual_display
