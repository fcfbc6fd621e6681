/*
 * Gives each control its rectangle in window coordinates, working down from the root's size. place
 * sets a control's rect, then hands its children to one of three helpers, which call place again
 * for each child. HBox and VBox line their children up, other classes give each child the whole
 * padded area, and floats go by their pos.
 */
#include "sorvel/skin/layout.hpp"

#include <algorithm>

namespace sorvel::skin {
namespace {

void place(Control& c, const Rect& r);

// Padding larger than the box gives zero size, not a negative one: 10 wide with 8 on each side
// runs from 8 to max(8, 2) = 8.
Rect inner(const Rect& r, const Rect& pad) {
  return Rect{r.left + pad.left, r.top + pad.top, std::max(r.left + pad.left, r.right - pad.right),
              std::max(r.top + pad.top, r.bottom - pad.bottom)};
}

// The child's own size on one axis, or its share of `room`.
int aligned_start(int start, int room, int size, std::string_view align) {
  // With start 38, room 152 and size 42, the result is 38 + 110 / 2 = 93.
  if (align == "center") return start + (room - size) / 2;
  if (align == "right" || align == "bottom") return start + room - size;
  return start;
}

void place_floating(Control& child, const Rect& parent) {
  const Rect p = child.pos().value_or(Rect{});
  Rect r{parent.left + p.left, parent.top + p.top, parent.left + p.right, parent.top + p.bottom};
  // A fixed width or height overrides the far edge from pos; without a pos the float starts at the
  // parent's corner with zero size.
  if (auto w = child.fixed_width()) r.right = r.left + *w;
  if (auto h = child.fixed_height()) r.bottom = r.top + *h;
  place(child, r);
}

void place_in_box(Control& child, const Rect& area) {
  const Rect m = child.margin();
  const Rect room = inner(area, m);
  const int w = child.fixed_width().value_or(room.width());
  const int h = child.fixed_height().value_or(room.height());
  const int x = aligned_start(room.left, room.width(), w, child.attribute_or("halign"));
  const int y = aligned_start(room.top, room.height(), h, child.attribute_or("valign"));
  place(child, Rect{x, y, x + w, y + h});
}

void place_in_sequence(Control& box, const Rect& area, bool horizontal) {
  std::vector<Control*> flow;
  for (const auto& c : box.children()) {
    if (!c->is_float()) flow.push_back(c.get());
  }
  const int total = horizontal ? area.width() : area.height();
  int fixed = 0;
  int stretched = 0;
  for (Control* c : flow) {
    // Hidden children add neither size nor margin, so the visible ones share the full length.
    if (!c->visible()) continue;
    const Rect m = c->margin();
    fixed += horizontal ? m.left + m.right : m.top + m.bottom;
    const auto size = horizontal ? c->fixed_width() : c->fixed_height();
    if (size) {
      fixed += *size;
    } else {
      ++stretched;
    }
  }
  // Whole pixels only: 100 shared by three gives 33 each, with 1 left over at the end. If the
  // fixed sizes exceed the total, the share is 0.
  const int share = stretched > 0 ? std::max(0, total - fixed) / stretched : 0;
  int at = horizontal ? area.left : area.top;
  for (Control* c : flow) {
    const Rect m = c->margin();
    const auto own = horizontal ? c->fixed_width() : c->fixed_height();
    const int length = own.value_or(share);
    // A hidden child takes no room; it gets a place where it would show.
    const bool takes_room = c->visible();
    if (horizontal) {
      at += m.left;
      const int room = area.height() - m.top - m.bottom;
      const int h = c->fixed_height().value_or(room);
      const int y = aligned_start(area.top + m.top, room, h, c->attribute_or("valign"));
      place(*c, Rect{at, y, at + length, y + h});
      // A hidden child gives its leading margin back, so the next one starts as if it were not
      // there.
      if (takes_room) at += length + m.right;
      else at -= m.left;
    } else {
      at += m.top;
      const int room = area.width() - m.left - m.right;
      const int w = c->fixed_width().value_or(room);
      const int x = aligned_start(area.left + m.left, room, w, c->attribute_or("halign"));
      place(*c, Rect{x, at, x + w, at + length});
      if (takes_room) at += length + m.bottom;
      else at -= m.top;
    }
  }
}

void place(Control& c, const Rect& r) {
  c.set_rect(r);
  const Rect area = inner(r, c.padding());
  const std::string& kind = c.xml_class();
  if (kind == "HBox" || kind == "VBox") {
    place_in_sequence(c, area, kind == "HBox");
  } else {
    for (const auto& child : c.children()) {
      if (!child->is_float()) place_in_box(*child, area);
    }
  }
  for (const auto& child : c.children()) {
    // Floats are placed against the full rect r, not the padded area, so the parent's padding does
    // not shift them.
    if (child->is_float()) place_floating(*child, r);
  }
}

}  // namespace

void lay_out(Control& root) {
  // Without exactly two numbers in "size" the root is 0 by 0, and hit testing then finds nothing.
  const auto size = parse_size(root.attribute_or("size")).value_or(std::pair{0, 0});
  place(root, Rect{0, 0, size.first, size.second});
}

}  // namespace sorvel::skin
