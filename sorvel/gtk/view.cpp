/*
 * Shows a control tree in an undecorated GTK window and turns pointer events into changes of the
 * tree and calls to the owner's callbacks. The handlers share one Impl: motion and press set the
 * tree's hot and pushed controls and queue a redraw, and the draw handler lays the tree out if
 * needed and paints it. A release over the pressed control becomes a click. The callbacks may be
 * empty. The tree, resources and images are only borrowed and must outlive the view.
 */
#include "sorvel/gtk/view.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "sorvel/skin/control.hpp"
#include "sorvel/skin/render.hpp"

namespace sorvel::gtk {

struct SkinView::Impl {
  SkinView* owner;
  skin::ControlTree& tree;
  const skin::Resources& resources;
  skin::ImageCache& images;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  std::string cursor;  // the cursor shown now

  void set_cursor(const std::string& name) {
    if (name == cursor) return;
    cursor = name;
    GdkWindow* w = gtk_widget_get_window(area);
    if (w == nullptr) return;
    // Only "hand" has a shape of its own; with any other name the null cursor makes the area use
    // its parent window's. GDK takes its own reference, so this one is dropped below.
    GdkCursor* c = name == "hand" ? gdk_cursor_new_from_name(gtk_widget_get_display(area), "pointer") : nullptr;
    gdk_window_set_cursor(w, c);
    if (c != nullptr) g_object_unref(c);
  }

  void update_hot(int x, int y) {
    tree.set_last_mouse(x, y);
    skin::Control* hit = tree.HitTest(x, y);
    // Moving about within one control changes nothing on screen, so a redraw is queued only when
    // the control under the pointer changes.
    if (hit != tree.hot) {
      tree.hot = hit;
      gtk_widget_queue_draw(area);
    }
    set_cursor(hit != nullptr ? hit->cursor() : std::string());
  }
};

namespace {

// The window's outline: a rectangle with its corners cut on a circle.
cairo_region_t* rounded_region(int w, int h, int radius) {
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < h; ++y) {
    int inset = 0;
    // Counted from the nearer of the top and bottom edges, so one formula cuts all four corners.
    const int from_edge = std::min(y, h - 1 - y);
    if (from_edge < radius) {
      // The height of the row's middle above the circle's centre. With radius 8, row 0 has dy 7.5
      // and an inset of 5.2, rounded to 5; row 7 has dy 0.5 and an inset of 0. As from_edge is
      // below the radius, the root is never taken of a negative number.
      const double dy = radius - from_edge - 0.5;
      inset = static_cast<int>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
    }
    const cairo_rectangle_int_t row{inset, y, w - 2 * inset, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

gboolean view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  // Layout has to come before painting, or controls changed since the last frame would be drawn at
  // their old places.
  if (impl->tree.needs_layout()) impl->tree.Relayout();
  skin::Paint(cr, impl->tree, impl->resources, impl->images);
  return TRUE;
}

gboolean view_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  impl->update_hot(static_cast<int>(e->x), static_cast<int>(e->y));
  // The callback gets screen coordinates: while the window is dragged, those relative to the area
  // shift along with it.
  if (impl->owner->on_motion) impl->owner->on_motion(static_cast<int>(e->x_root), static_cast<int>(e->y_root));
  return TRUE;
}

gboolean view_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  // Only hot is cleared. The pushed control stays, so a press that leaves the window and comes
  // back can still end as a click.
  if (impl->tree.hot != nullptr) {
    impl->tree.hot = nullptr;
    gtk_widget_queue_draw(impl->area);
  }
  return FALSE;
}

gboolean view_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  // GTK reports a double click as an extra event on top of the two plain presses; letting it
  // through would count one press twice.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  impl->update_hot(x, y);
  impl->tree.pushed = impl->tree.HitTest(x, y);
  gtk_widget_queue_draw(impl->area);
  if (impl->owner->on_press) impl->owner->on_press(x, y, static_cast<int>(e->x_root), static_cast<int>(e->y_root));
  return TRUE;
}

gboolean view_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  if (e->button != 1) return TRUE;
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  // Called for a release at any point, before a click is considered, so a drag ends even when no
  // click follows.
  if (impl->owner->on_release) impl->owner->on_release();
  skin::Control* pressed = impl->tree.pushed;
  impl->tree.pushed = nullptr;
  impl->update_hot(x, y);
  gtk_widget_queue_draw(impl->area);
  skin::Control* hit = impl->tree.HitTest(x, y);
  // A click needs press and release on the same control; sliding off before letting go cancels it.
  if (pressed == nullptr || hit != pressed) return TRUE;
  // Copied before the click, whose handlers may change the tree; the control isn't touched again
  // after it.
  const std::string name = hit->name();
  impl->tree.Click(hit, x, y);
  // The window's own buttons, after the launcher saw the click.
  if (name == "minbtn") impl->owner->Minimise();
  if (name == "closebtn") impl->owner->RequestClose();
  return TRUE;
}

gboolean view_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<SkinView::Impl*>(data);
  const bool may_close = !impl->owner->on_close_request || impl->owner->on_close_request();
  // GTK reads the answer the other way round: TRUE stops the close, and FALSE lets the default
  // handler destroy the window. With no callback set, the window may close.
  return may_close ? FALSE : TRUE;
}

}  // namespace

SkinView::SkinView(skin::ControlTree& tree, const skin::Resources& resources, skin::ImageCache& images)
    : impl_(new Impl{this, tree, resources, images}) {
  const skin::Rect root = tree.root().rect();
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(impl_->window);
  gtk_window_set_title(w, "Basic");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_default_size(w, root.width(), root.height());
  gtk_widget_set_size_request(impl_->window, root.width(), root.height());
  impl_->area = gtk_drawing_area_new();
  // A drawing area gets no pointer events unless it asks for them.
  gtk_widget_add_events(impl_->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_LEAVE_NOTIFY_MASK);
  gtk_container_add(GTK_CONTAINER(impl_->window), impl_->area);
  g_signal_connect(impl_->area, "draw", G_CALLBACK(view_draw), impl_);
  g_signal_connect(impl_->area, "motion-notify-event", G_CALLBACK(view_motion), impl_);
  g_signal_connect(impl_->area, "leave-notify-event", G_CALLBACK(view_leave), impl_);
  g_signal_connect(impl_->area, "button-press-event", G_CALLBACK(view_press), impl_);
  g_signal_connect(impl_->area, "button-release-event", G_CALLBACK(view_release), impl_);
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(view_delete), impl_);
  tree.SetRepaintHook([area = impl_->area](const skin::Control&) { gtk_widget_queue_draw(area); });
  // Only the first number is used, as the radius. A missing or unreadable attribute gives 0, and
  // the window stays a plain rectangle.
  const auto round = skin::parse_size(tree.root().attribute_or("roundcorner")).value_or(std::pair{0, 0});
  if (round.first > 0) {
    gtk_widget_realize(impl_->window);
    cairo_region_t* shape = rounded_region(root.width(), root.height(), round.first);
    gtk_widget_shape_combine_region(impl_->window, shape);
    cairo_region_destroy(shape);
  }
}

SkinView::~SkinView() {
  // The tree lives on after the view, and its hook holds a pointer to the drawing area, so the
  // hook is emptied before the area goes. impl_ is deleted last because the signal handlers point
  // to it.
  impl_->tree.SetRepaintHook({});
  gtk_widget_destroy(impl_->window);
  delete impl_;
}

GtkWindow* SkinView::window() const { return GTK_WINDOW(impl_->window); }
void SkinView::SetTitle(const std::string& title) { gtk_window_set_title(window(), title.c_str()); }

void SkinView::ShowCentred() {
  // Set before showing, since the position is chosen when the window first appears.
  gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(impl_->window);
  gtk_window_present(window());
}

void SkinView::Present() {
  gtk_window_deiconify(window());
  // Hide hides only the window, not the area in it, so showing the window alone is enough here.
  // The area itself is first shown by ShowCentred, which must have run before.
  gtk_widget_show(impl_->window);
  gtk_window_present(window());
}

void SkinView::Hide() { gtk_widget_hide(impl_->window); }

void SkinView::Move(int x, int y) { gtk_window_move(window(), x, y); }

std::pair<int, int> SkinView::Position() const {
  int x = 0, y = 0;
  gtk_window_get_position(window(), &x, &y);
  return {x, y};
}

void SkinView::Minimise() { gtk_window_iconify(window()); }

// Goes through the delete event, as a close from the window manager does, so view_delete still
// asks on_close_request.
void SkinView::RequestClose() { gtk_window_close(window()); }

}  // namespace sorvel::gtk
