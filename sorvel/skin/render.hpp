// Paints a control tree with cairo and pango: rounded fills, pictures into
// their dest (or stretched), the hot and pushed looks of buttons, borders
// and text. Used by the GTK view and, on an image surface, by tests.
#pragma once

#include <string_view>

typedef struct _cairo cairo_t;

namespace sorvel::skin {

class ControlTree;
class ImageCache;
struct Rect;
struct Resources;

void Paint(cairo_t* cr, const ControlTree& tree, const Resources& resources, ImageCache& images);
// A picture ("file='…' dest='…'" or a file name) into `area`: into its dest
// there, else stretched over it; clipped to `area`.
void PaintImage(cairo_t* cr, const Rect& area, std::string_view image, ImageCache& images);

}  // namespace sorvel::skin
