#include "quillet/platform/linux/gtk/rendering_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "quillet/base/log.hpp"

namespace quillet::gtk {
namespace {

const base::log::Target kRenderLog{"quillet_lib::shell"};
constexpr const char* kDisableDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

// A render node this user can open.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

// Whether the X server of DISPLAY speaks DRI3; none without an X display
// (Wayland, or none reachable).
std::optional<bool> x11_dri3() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  const bool wants_x11 = backend != nullptr && std::string_view(backend).starts_with("x11");
  if (wayland != nullptr && *wayland != '\0' && !wants_x11) return std::nullopt;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  int opcode = 0;
  int event = 0;
  int error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error) != 0;
  XCloseDisplay(display);
  return dri3;
}

}  // namespace

// Measured on Xvfb at 2560 x 1440 without a GPU (no render node, no DRI3,
// Mesa's software GL), the console window showing two live 1080p displays:
// with the DMA-BUF renderer its page process died on one of the engine's
// internal assertions (in a decoding worker or the threaded compositor)
// 8 to 45 s into the session; without it the same session ran 12 minutes
// with pictures moving and no death. Without a render node or DRI3 the
// engine can't hand GPU buffers to the window and takes its shared-memory
// path, the one that failed; where both are there the DMA-BUF renderer is
// the engine's main path, and it stays on.
bool dmabuf_renderer_fits(const GraphicsFacts& facts) {
  if (!facts.render_node) return false;
  return facts.x11_dri3.value_or(true);
}

void choose_rendering_path() {
  if (std::getenv(kDisableDmabuf) != nullptr) return;  // the user's own choice
  const GraphicsFacts facts{.render_node = has_render_node(), .x11_dri3 = x11_dri3()};
  if (dmabuf_renderer_fits(facts)) return;
  QLOG_INFO(kRenderLog, "the web engine draws without DMA-BUF: {}",
            !facts.render_node ? "no GPU render node" : "the X server has no DRI3");
  ::setenv(kDisableDmabuf, "1", 0);
}

}  // namespace quillet::gtk
