// The web engine's rendering path, chosen before GTK and the engine start.
#pragma once

#include <optional>

namespace quillet::gtk {

// What the machine offers the web engine for sharing rendered pictures
// between its processes: a DRM render node, and on X11 the server's DRI3.
struct GraphicsFacts {
  bool render_node = false;
  std::optional<bool> x11_dri3;  // none: not an X11 display
};

// Whether the engine's DMA-BUF renderer can run on what the machine offers.
[[nodiscard]] bool dmabuf_renderer_fits(const GraphicsFacts& facts);

// Turns the DMA-BUF renderer off (WEBKIT_DISABLE_DMABUF_RENDERER=1) where
// it doesn't fit; a value the user set already is left as it is.
void choose_rendering_path();

}  // namespace quillet::gtk
