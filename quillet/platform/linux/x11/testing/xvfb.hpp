// An X server of the test's own: Xvfb on a free display number, with RandR
// monitors and windows of known colours, stopped when the fixture goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::platform::x11 {
class Connection;
}

namespace quillet::platform::x11::testing {

class Xvfb {
 public:
  struct Monitor {
    std::string name;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    bool primary = false;
  };

  // Starts `Xvfb -displayfd N -noreset -nolisten tcp -screen 0 <screen>`
  // with `extra` arguments after.
  // Without -noreset the server would reset when its last client leaves and
  // forget the monitors. Fails when Xvfb is missing or doesn't come up.
  [[nodiscard]] static base::Result<std::unique_ptr<Xvfb>> start(std::string_view screen = "3840x1080x24",
                                                                 const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  [[nodiscard]] const std::string& display_name() const { return name_; }

  // Replaces the server's monitors: the first one takes over the screen's
  // RandR output (so that the output's own monitor disappears), the others
  // have none.
  [[nodiscard]] base::Result<void> set_monitors(const std::vector<Monitor>& monitors);
  [[nodiscard]] base::Result<void> delete_monitor(std::string_view name);
  // Shows a window of one colour (0xRRGGBB) above everything else; returns
  // the window.
  [[nodiscard]] base::Result<unsigned long> fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
  // Gives a window shown by `fill` another colour.
  [[nodiscard]] base::Result<void> recolour(unsigned long window, std::uint32_t rgb);
  // Draws a packed BGRA picture into a window shown by `fill`, at its top left.
  [[nodiscard]] base::Result<void> draw(unsigned long window, ByteView bgra, unsigned width, unsigned height);
  // Makes the picture the window's background: it stays when the window
  // is covered and shown again.
  [[nodiscard]] base::Result<void> set_background(unsigned long window, ByteView bgra, unsigned width,
                                                  unsigned height);
  // Moves the pointer to (x, y) of the screen as a device would (XTest).
  [[nodiscard]] base::Result<void> move_pointer(int x, int y);
  // Gives the root window, and so every window of `fill`, a cursor of
  // `width` × `height` premultiplied ARGB pixels with its hot spot at
  // (hot_x, hot_y). Pixels all clear make a blank cursor.
  [[nodiscard]] base::Result<void> set_cursor(std::span<const std::uint32_t> argb, unsigned width, unsigned height,
                                              unsigned hot_x, unsigned hot_y);
  // Ends the server at once, as a crash would. Its display number stays
  // taken until the fixture goes: a program that reconnects then finds no
  // server, never another test's new one on the same number.
  void kill_server();

 private:
  Xvfb(pid_t pid, std::string name, std::unique_ptr<Connection> connection);
  [[nodiscard]] base::Result<void> put_picture(unsigned long window, ByteView bgra, unsigned width, unsigned height,
                                               bool background);
  pid_t pid_;
  std::string name_;
  std::unique_ptr<Connection> connection_;
  int held_name_ = -1;  // a socket bound to the killed server's name
};

}  // namespace quillet::platform::x11::testing
