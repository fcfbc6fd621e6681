// The launcher's control tree: what the skin describes and what the window
// logic touches, with no toolkit behind it. The GTK view draws it and feeds
// it the pointer; tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::skin {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  [[nodiscard]] bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  [[nodiscard]] Rect intersect(const Rect& o) const;
  [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

// "l,t,r,b" (missing numbers are 0; negative numbers allowed), or nothing
// when the text holds no number at all.
[[nodiscard]] std::optional<Rect> parse_rect(std::string_view text);
// "w,h".
[[nodiscard]] std::optional<std::pair<int, int>> parse_size(std::string_view text);
// "#AARRGGBB" or "#RRGGBB" (opaque) as 0xAARRGGBB.
[[nodiscard]] std::optional<std::uint32_t> parse_argb(std::string_view text);

class ControlTree;
class ImageCache;

class Control {
 public:
  Control(std::string xml_class) : class_(std::move(xml_class)) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // The XML element: "Box", "HBox", "VBox", "Button", "Label", "Control" or
  // a custom class such as "DownloadProgress".
  [[nodiscard]] const std::string& xml_class() const { return class_; }
  [[nodiscard]] Control* parent() const { return parent_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  Control& add(std::unique_ptr<Control> child);

  [[nodiscard]] bool visible() const { return visible_; }
  [[nodiscard]] bool enabled() const { return enabled_; }
  // Visible, and so is every ancestor.
  [[nodiscard]] bool shown() const;

  // Attributes in the order they were first set; setting one again keeps its
  // place. "name", "visible" and "enabled" also change the fields.
  virtual void SetAttribute(std::string_view name, std::string_view value);
  [[nodiscard]] std::optional<std::string_view> attribute(std::string_view name) const;
  [[nodiscard]] std::string attribute_or(std::string_view name, std::string_view fallback = {}) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

  // Typed views of the attributes the window logic and the painter use.
  [[nodiscard]] std::string text() const { return attribute_or("text"); }
  [[nodiscard]] std::string font() const { return attribute_or("font"); }
  [[nodiscard]] std::optional<int> fixed_width() const;
  [[nodiscard]] std::optional<int> fixed_height() const;
  [[nodiscard]] Rect margin() const;
  [[nodiscard]] Rect padding() const;
  [[nodiscard]] Rect text_padding() const;
  [[nodiscard]] std::optional<Rect> pos() const;
  [[nodiscard]] bool is_float() const;
  [[nodiscard]] std::string cursor() const { return attribute_or("cursor"); }

  // Where layout put it, in window coordinates.
  [[nodiscard]] const Rect& rect() const { return rect_; }
  void set_rect(const Rect& r) { rect_ = r; }
  // How often a repaint was asked for.
  [[nodiscard]] int repaints() const { return repaints_; }

  // Custom controls paint themselves over their background; the painter
  // passes its cairo context (cairo_t*) and the skin's pictures.
  virtual void paint_custom(void* cairo_context, ImageCache& images) {
    (void)cairo_context;
    (void)images;
  }

 protected:
  // Asks for a repaint of this control (through its tree once it has one).
  void RequestRepaint();

 private:
  friend class ControlTree;
  std::string name_;
  std::string class_;
  Control* parent_ = nullptr;
  ControlTree* tree_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  bool visible_ = true;
  bool enabled_ = true;
  Rect rect_;
  int repaints_ = 0;
};

// Click arguments: the control clicked and the pointer, in window coordinates.
struct ClickEvent {
  Control* control = nullptr;
  int x = 0;
  int y = 0;
};

class ControlTree {
 public:
  explicit ControlTree(std::unique_ptr<Control> root);
  [[nodiscard]] Control& root() const { return *root_; }

  // Controls by exact name; null when absent.
  [[nodiscard]] Control* Find(std::string_view name) const;
  [[nodiscard]] static Control* FindIn(const Control* box, std::string_view name);
  [[nodiscard]] static Control* FindAncestor(const Control* control, std::string_view name);

  void Show(Control* c) { SetVisible(c, true); }
  void Hide(Control* c) { SetVisible(c, false); }
  void SetVisible(Control* c, bool visible);
  [[nodiscard]] static bool IsVisible(const Control* c) { return c != nullptr && c->visible(); }
  // Null controls are skipped everywhere: a skin may lack them.
  void SetAttribute(Control* c, std::string_view name, std::string_view value);
  void SetBkImage(Control* c, std::string_view image) { SetAttribute(c, "bkimage", image); }
  void Invalidate(Control* c);
  void InvalidateAll() { Invalidate(root_.get()); }

  // Lays the tree out again (after a size, visibility or position change).
  void Relayout();
  [[nodiscard]] bool needs_layout() const { return needs_layout_; }

  // The deepest visible, enabled control at (x, y); null outside the root.
  [[nodiscard]] Control* HitTest(int x, int y) const;

  // The root's click handler receives every click, bubbled.
  void SetClickHandler(std::function<bool(const ClickEvent&)> handler) { click_ = std::move(handler); }
  bool Click(Control* c, int x, int y);

  // Pointer state kept for painting and for the window logic.
  void set_last_mouse(int x, int y) { mouse_ = {x, y}; }
  [[nodiscard]] std::pair<int, int> last_mouse() const { return mouse_; }
  Control* hot = nullptr;
  Control* pushed = nullptr;

  // Called whenever something asks for a repaint (the view queues a draw).
  void SetRepaintHook(std::function<void(const Control&)> hook) { repaint_hook_ = std::move(hook); }
  // Every control in paint order (parents first).
  void ForEach(const std::function<void(Control&)>& fn) const;

 private:
  friend class Control;
  void attributes_changed(Control& c, std::string_view name);

  std::unique_ptr<Control> root_;
  std::function<bool(const ClickEvent&)> click_;
  std::function<void(const Control&)> repaint_hook_;
  std::pair<int, int> mouse_{0, 0};
  bool needs_layout_ = true;
};

}  // namespace sorvel::skin
