// Paints a control tree with cairo and pango: rounded fills, pictures into
// their dest (or stretched), the hot and pushed looks of buttons, borders
// and text. Used by the GTK view and, on an image surface, by tests.
#pragma once

typedef struct _cairo cairo_t;

namespace sorvel::skin {

class ControlTree;
class ImageCache;
struct Resources;

void Paint(cairo_t* cr, const ControlTree& tree, const Resources& resources, ImageCache& images);

}  // namespace sorvel::skin
