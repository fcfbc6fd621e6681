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
  // Makes way for a new build of the launcher while it proves itself: the
  // window off the screen and the single-instance lock let go (true); or
  // comes back, the lock taken again when free (false).
  virtual void MakeWay(bool away) = 0;
};

}  // namespace sorvel::window
