// What the window logic needs of the real window on the screen.
#pragma once

#include <string>
#include <utility>

namespace sorvel::window {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void MoveTo(int x, int y) = 0;
  [[nodiscard]] virtual std::pair<int, int> Position() const = 0;
};

}  // namespace sorvel::window
