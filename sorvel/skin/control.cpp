/*
 * Holds the control tree and the small parsers that turn attribute text into rectangles, sizes and
 * colours. A control keeps its attributes as text and parses the typed views on each call, so
 * layout and hit testing work from the latest values. Changes made through the tree mark the
 * layout as stale where geometry is affected and ask for a repaint; positions stay as they were
 * until Relayout runs. Building a ControlTree links the controls to it and then lays them out.
 */
#include "sorvel/skin/control.hpp"

#include <algorithm>
#include <charconv>

#include "sorvel/skin/layout.hpp"

namespace sorvel::skin {
namespace {

// Skips spaces and commas between integers. A bad or overflowing number discards the whole list,
// so "12px" gives nothing, not 12.
std::vector<int> numbers_in(std::string_view text) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    int v = 0;
    const auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (r.ec != std::errc()) return {};
    out.push_back(v);
    i = static_cast<std::size_t>(r.ptr - text.data());
  }
  return out;
}

bool is_true(std::string_view v) { return v == "true" || v == "1"; }

}  // namespace

Rect Rect::intersect(const Rect& o) const {
  // Rectangles that only touch count as disjoint: a right edge of 10 against a left edge of 10
  // gives an empty overlap, returned as all zeros.
  Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.empty()) return {};
  return r;
}

std::optional<Rect> parse_rect(std::string_view text) {
  auto n = numbers_in(text);
  if (n.empty()) return std::nullopt;
  // Pads or cuts to four numbers, so "5" becomes {5, 0, 0, 0} and a fifth number is dropped.
  n.resize(4, 0);
  return Rect{n[0], n[1], n[2], n[3]};
}

std::optional<std::pair<int, int>> parse_size(std::string_view text) {
  const auto n = numbers_in(text);
  if (n.size() != 2) return std::nullopt;
  return std::pair{n[0], n[1]};
}

std::optional<std::uint32_t> parse_argb(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text.front() != '#') return std::nullopt;
  std::uint32_t v = 0;
  const auto r = std::from_chars(text.data() + 1, text.data() + text.size(), v, 16);
  // from_chars stops at the first non-hex character without an error, so the end check is what
  // refuses "#12345g".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return text.size() == 7 ? (0xFF000000u | v) : v;
}

Control& Control::add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  // Taken before the move empties child. The link to the tree is set by ControlTree's constructor,
  // not here.
  Control& c = *child;
  children_.push_back(std::move(child));
  return c;
}

void Control::RequestRepaint() {
  if (tree_ != nullptr) {
    tree_->Invalidate(this);
  } else {
    // Without a tree there is no hook to call, but the count still rises as it would in
    // Invalidate.
    ++repaints_;
  }
}

bool Control::shown() const {
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "name") name_ = value;
  if (name == "visible") visible_ = is_true(value);
  if (name == "enabled") enabled_ = is_true(value);
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const auto& a) { return a.first == name; });
  if (it != attributes_.end()) {
    it->second = value;
  } else {
    attributes_.emplace_back(name, value);
  }
}

// The view points into the stored string; setting this attribute again or adding another can
// invalidate it. attribute_or returns a copy instead.
std::optional<std::string_view> Control::attribute(std::string_view name) const {
  for (const auto& [k, v] : attributes_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Control::attribute_or(std::string_view name, std::string_view fallback) const {
  return std::string(attribute(name).value_or(fallback));
}

std::optional<int> Control::fixed_width() const {
  const auto v = attribute("width");
  if (!v) return std::nullopt;
  const auto n = numbers_in(*v);
  // Needs exactly one number; otherwise layout treats the width as unset and sizes the control
  // from the room available.
  return n.size() == 1 ? std::optional(n[0]) : std::nullopt;
}

std::optional<int> Control::fixed_height() const {
  const auto v = attribute("height");
  if (!v) return std::nullopt;
  const auto n = numbers_in(*v);
  return n.size() == 1 ? std::optional(n[0]) : std::nullopt;
}

Rect Control::margin() const { return parse_rect(attribute_or("margin")).value_or(Rect{}); }
Rect Control::padding() const { return parse_rect(attribute_or("padding")).value_or(Rect{}); }
Rect Control::text_padding() const { return parse_rect(attribute_or("textpadding")).value_or(Rect{}); }
std::optional<Rect> Control::pos() const { return parse_rect(attribute_or("pos")); }
bool Control::is_float() const { return is_true(attribute_or("float")); }

ControlTree::ControlTree(std::unique_ptr<Control> root) : root_(std::move(root)) {
  // Needs a non-null root, which both ForEach and Relayout dereference.
  ForEach([this](Control& c) { c.tree_ = this; });
  Relayout();
}

Control* ControlTree::Find(std::string_view name) const { return FindIn(root_.get(), name); }

Control* ControlTree::FindIn(const Control* box, std::string_view name) {
  // Unnamed controls hold an empty name, so an empty search must stop here or it would match one
  // of them.
  if (box == nullptr || name.empty()) return nullptr;
  // Depth first in child order, so the earliest of several equal names wins. The box itself is not
  // tested, hence Find does not return the root.
  for (const auto& child : box->children()) {
    if (child->name() == name) return child.get();
    if (Control* found = FindIn(child.get(), name)) return found;
  }
  return nullptr;
}

Control* ControlTree::FindAncestor(const Control* control, std::string_view name) {
  // Starts at the parent, so a control that bears the sought name does not find itself.
  for (Control* c = control != nullptr ? control->parent() : nullptr; c != nullptr; c = c->parent()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

void ControlTree::SetVisible(Control* c, bool visible) {
  if (c == nullptr || c->visible_ == visible) return;
  c->visible_ = visible;
  // Calls the control's own SetAttribute, which keeps the attribute text in step with visible_
  // without the extra repaint that attributes_changed would ask for.
  c->SetAttribute("visible", visible ? "true" : "false");
  needs_layout_ = true;
  // The repaint is counted on and reported for the parent; a root, having none, stands for itself.
  Invalidate(c->parent() != nullptr ? c->parent() : c);
}

void ControlTree::SetAttribute(Control* c, std::string_view name, std::string_view value) {
  if (c == nullptr) return;
  c->SetAttribute(name, value);
  attributes_changed(*c, name);
}

void ControlTree::attributes_changed(Control& c, std::string_view name) {
  if (name == "width" || name == "height" || name == "pos" || name == "margin" || name == "padding" ||
      name == "visible" || name == "float") {
    needs_layout_ = true;
  }
  Invalidate(&c);
}

void ControlTree::Invalidate(Control* c) {
  if (c == nullptr) return;
  ++c->repaints_;
  if (repaint_hook_) repaint_hook_(*c);
}

void ControlTree::Relayout() {
  lay_out(*root_);
  needs_layout_ = false;
}

namespace {

Control* hit_in(Control& c, int x, int y) {
  // A hidden, disabled or missed control also rules out its children, so a child reaching beyond
  // its parent's rect is hit only inside it. At a disabled child the point falls through to a
  // sibling below or to the parent.
  if (!c.visible() || !c.enabled() || !c.rect().contains(x, y)) return nullptr;
  // Floating children lie on top of the others; later ones on top of earlier.
  for (const bool floating : {true, false}) {
    const auto& kids = c.children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if ((*it)->is_float() != floating) continue;
      if (Control* found = hit_in(**it, x, y)) return found;
    }
  }
  return &c;
}

void for_each_in(Control& c, const std::function<void(Control&)>& fn) {
  fn(c);
  // Floats come after the other children, so they are painted over them. hit_in goes through
  // siblings the opposite way; the two orders must stay mirrored for the topmost control to
  // receive the pointer.
  for (const bool floating : {false, true}) {
    for (const auto& child : c.children()) {
      if (child->is_float() == floating) for_each_in(*child, fn);
    }
  }
}

}  // namespace

Control* ControlTree::HitTest(int x, int y) const { return hit_in(*root_, x, y); }

bool ControlTree::Click(Control* c, int x, int y) {
  if (c == nullptr || !click_) return false;
  return click_(ClickEvent{c, x, y});
}

void ControlTree::ForEach(const std::function<void(Control&)>& fn) const { for_each_in(*root_, fn); }

}  // namespace sorvel::skin
