/*
 * Paints a laid-out control tree back to front with cairo and pango. Paint starts paint_control at
 * the root; it picks a look from the tree's hot and pushed controls, draws its own layers and then
 * recurses into the children. A control's clip stays in force for its whole subtree, so floats too
 * are cut at their parent's edge. Rects are read as they stand, so layout must run first. Saves
 * and restores are paired, which keeps clips and transforms from reaching siblings.
 */
#include "sorvel/skin/render.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sorvel/skin/control.hpp"
#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/image_string.hpp"
#include "sorvel/skin/resources.hpp"

namespace sorvel::skin {
namespace {

enum class Look { kNormal, kHot, kPushed };

void set_argb(cairo_t* cr, std::uint32_t argb) {
  // Alpha is the top byte, and cairo takes channels that aren't premultiplied: 0xFF333333 gives
  // 0.2 for each colour and 1 for alpha.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

void rounded_path(cairo_t* cr, const Rect& r, double rx, double ry) {
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    return;
  }
  const double x = r.left, y = r.top, w = r.width(), h = r.height();
  // Four unit quarter circles, clockwise from the top right, each scaled to rx by ry; cairo joins
  // them with straight lines. In a 100 by 40 rect at 0,0 with radii 4, the first runs from 96,0 to
  // 100,4. Restoring drops the scale but keeps the path, so a later stroke has an even width.
  cairo_new_sub_path(cr);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + w - rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + h - ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
  cairo_restore(cr);
  cairo_save(cr);
  cairo_translate(cr, x + rx, y + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
  cairo_restore(cr);
  cairo_close_path(cr);
}

// The attribute for the control's look, falling back to the normal one.
std::string look_attribute(const Control& c, Look look, const char* normal, const char* hot, const char* pushed) {
  // A pushed control without the pushed attribute tries the hot one before the normal one.
  if (look == Look::kPushed) {
    if (auto v = c.attribute(pushed)) return std::string(*v);
  }
  if (look != Look::kNormal) {
    if (auto v = c.attribute(hot)) return std::string(*v);
  }
  return c.attribute_or(normal);
}

void paint_image(cairo_t* cr, const Control& c, std::string_view value, ImageCache& images) {
  PaintImage(cr, c.rect(), value, images);
}



}  // namespace

void PaintImage(cairo_t* cr, const Rect& r, std::string_view value, ImageCache& images) {
  if (value.empty()) return;
  const ImageString image = ImageString::Parse(value);
  cairo_surface_t* surface = images.Surface(image.file);
  if (surface == nullptr) return;
  const int iw = cairo_image_surface_get_width(surface);
  const int ih = cairo_image_surface_get_height(surface);
  if (iw <= 0 || ih <= 0) return;
  Rect dest = r;
  if (image.dest) {
    // dest counts from the area's corner: 4,4,24,24 in an area at 500,0 becomes 504,4,524,24.
    dest = Rect{r.left + image.dest->left, r.top + image.dest->top, r.left + image.dest->right,
                r.top + image.dest->bottom};
  }
  // An empty dest would give a zero scale, which puts the cairo context in an error state.
  if (dest.empty() || r.empty()) return;
  cairo_save(cr);
  // The two clips intersect, so a dest that reaches past the area is cut there.
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  cairo_rectangle(cr, dest.left, dest.top, dest.width(), dest.height());
  cairo_clip(cr);
  cairo_translate(cr, dest.left, dest.top);
  // Scaled before the source is set, since the source is placed by the transform of that moment. A
  // picture 40 wide in a dest 20 wide gets 0.5. The filter belongs to the current source and so
  // comes after it.
  cairo_scale(cr, static_cast<double>(dest.width()) / iw, static_cast<double>(dest.height()) / ih);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

namespace {

void paint_text(cairo_t* cr, const Control& c, Look look, const Resources& resources) {
  const std::string text = c.text();
  if (text.empty()) return;
  const FontSpec font = resources.font(c.font());
  const bool button = c.xml_class() == "Button" || c.xml_class() == "Option";
  // The colour falls from the look's attribute to textcolor, then to the resource named
  // textdefaultcolor, then to 0xFF333333.
  std::string color = look_attribute(c, look, "normaltextcolor", "hottextcolor", "pushedtextcolor");
  if (color.empty()) color = c.attribute_or("textcolor", "textdefaultcolor");
  const auto argb = resources.color(color).value_or(0xFF333333u);

  const Rect pad = c.text_padding();
  const Rect& r = c.rect();
  const Rect box{r.left + pad.left, r.top + pad.top, r.right - pad.right, r.bottom - pad.bottom};
  if (box.empty()) return;

  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.families.c_str());
  // An absolute size is in pixels, independent of the font resolution.
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  // Ellipsizing and alignment both work against this width.
  pango_layout_set_width(layout, box.width() * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  const std::string align = c.attribute_or("align", button ? "center" : "left");
  pango_layout_set_alignment(layout, align == "center"  ? PANGO_ALIGN_CENTER
                                     : align == "right" ? PANGO_ALIGN_RIGHT
                                                        : PANGO_ALIGN_LEFT);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
  cairo_clip(cr);
  set_argb(cr, argb);
  // Text 16 high in a box of 42 starts 13 down. Text taller than the box starts above it, and the
  // clip cuts it at both ends.
  cairo_move_to(cr, box.left, box.top + (box.height() - th) / 2.0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

void paint_control(cairo_t* cr, Control& c, const ControlTree& tree, const Resources& resources, ImageCache& images) {
  if (!c.visible() || c.rect().empty()) return;
  // Pushed needs the control to be hot as well, so a pressed one that is no longer hot looks
  // normal.
  const Look look = &c == tree.pushed && &c == tree.hot ? Look::kPushed
                    : &c == tree.hot && c.enabled()   ? Look::kHot
                                                      : Look::kNormal;
  const Rect& r = c.rect();
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);

  const Rect round = parse_rect(c.attribute_or("borderround")).value_or(Rect{});
  const auto fill = [&](std::string_view color) {
    // A colour that doesn't resolve, such as an empty string, paints nothing.
    if (const auto argb = resources.color(color)) {
      set_argb(cr, *argb);
      rounded_path(cr, r, round.left, round.top);
      cairo_fill(cr);
    }
  };
  fill(c.attribute_or("bkcolor"));
  paint_image(cr, c, c.attribute_or("bkimage"), images);
  fill(look_attribute(c, look, "normalcolor", "hotcolor", "pushedcolor"));
  paint_image(cr, c, look_attribute(c, look, "normalimage", "hotimage", "pushedimage"), images);
  c.paint_custom(cr, images);
  const int border = std::atoi(c.attribute_or("bordersize").c_str());
  if (border > 0) {
    if (const auto argb = resources.color(c.attribute_or("bordercolor"))) {
      set_argb(cr, *argb);
      cairo_set_line_width(cr, border);
      rounded_path(cr, r, round.left, round.top);
      cairo_stroke(cr);  // half inside the clip: a border of n shows n/2 pixels, as in the kit
    }
  }
  paint_text(cr, c, look, resources);
  // Two passes put floats above their siblings even when listed first; within a pass the child
  // order holds.
  for (const bool floating : {false, true}) {
    for (const auto& child : c.children()) {
      if (child->is_float() == floating) paint_control(cr, *child, tree, resources, images);
    }
  }
  cairo_restore(cr);
}

}  // namespace

void Paint(cairo_t* cr, const ControlTree& tree, const Resources& resources, ImageCache& images) {
  paint_control(cr, tree.root(), tree, resources, images);
}

}  // namespace sorvel::skin
