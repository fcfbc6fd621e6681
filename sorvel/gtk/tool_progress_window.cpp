/*
 * Draws a download's progress and runs the pop-up window that shows it. Show files a record under
 * the state's address and posts the window's creation to the UI loop; from then on a timer redraws
 * the window from the shared state. Close raises closeRequested in that state, which the posted
 * task or the timer answers by marking the record gone, and Close waits for that mark for a
 * limited time. It must therefore run on another thread than the UI loop's, or the wait lasts its
 * full bound. The mutex guards the map and the gone marks.
 */
#include "sorvel/gtk/tool_progress_window.hpp"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <numbers>

namespace sorvel::gtk {
namespace {

constexpr auto kCloseBound = std::chrono::seconds(2);
constexpr guint kFramePeriodMs = 33;
constexpr int kCornerRadius = 8;  // the window's shape: 16 × 16 corner ellipses

void set_argb(cairo_t* cr, std::uint32_t argb) {
  // The colour is 0xAARRGGBB, not premultiplied, and cairo wants parts from 0 to 1: 0xFF1E1E28
  // gives alpha 1, red and green 30/255 and blue 40/255.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

// Four quarter arcs of diameter 2r, clockwise from the top left.
void fill_round_rect(cairo_t* cr, double r, double x, double y, double w, double h) {
  constexpr double kPi = std::numbers::pi;
  // A path left over from before would be joined to the first arc. cairo links each arc to the one
  // before with a straight line, and these lines are the sides.
  cairo_new_path(cr);
  cairo_arc(cr, x + r, y + r, r, kPi, 1.5 * kPi);
  cairo_arc(cr, x + w - r, y + r, r, 1.5 * kPi, 2 * kPi);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, 0.5 * kPi);
  cairo_arc(cr, x + r, y + h - r, r, 0.5 * kPi, kPi);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void draw_text(cairo_t* cr, const std::string& text, int pixels, bool bold, std::uint32_t argb, double x, double y,
               double right_edge = -1) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Microsoft YaHei");
  // An absolute size is in pixels, so the screen's DPI setting doesn't change the text's size.
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  // With a right edge given, x is replaced: the text is measured and starts its own width to the
  // left of the edge.
  if (right_edge >= 0) {
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    x = right_edge - w;
  }
  set_argb(cr, argb);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

}  // namespace

void PaintToolProgress(cairo_t* cr, const engine::ToolProgressState& state, int width, int height) {
  const auto [title, status] = state.Texts();
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  set_argb(cr, 0xFF1E1E28);
  // SOURCE replaces what the surface held, alpha included. OVER has to come back before the text,
  // whose soft edges blend with the background.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  fill_round_rect(cr, 14, 0, 0, width, height);
  draw_text(cr, title, 13, true, 0xFFF5F5FA, 28, 26);
  draw_text(cr, status, 11, false, 0xFFA0A0AF, 28, 52);
  // 28 pixels stay free on both sides: at a width of 420 the track is 364 wide and runs from x 28
  // to 392.
  const double track = width - 56;
  set_argb(cr, 0xFF373746);
  fill_round_rect(cr, 4, 28, 88, track, 8);
  set_argb(cr, 0xFF7C3AED);
  if (state.indeterminate.load()) {
    // On a track of 364 the segment is 109.2 wide; its left end goes from 28 at phase 0 to 282.8
    // at phase 1, where its right end meets the track's end at 392.
    const double bar = track * 0.3;
    fill_round_rect(cr, 4, 28 + (track - bar) * state.phase, 88, bar, 8);
  } else {
    // Clamped, so that neither the bar nor the text goes past 100%. At 50 the bar fills 182 of 364
    // pixels.
    const int percent = std::clamp(state.percent.load(), 0, 100);
    const double filled = percent / 100.0 * track;
    if (filled > 0.1) fill_round_rect(cr, 4, 28, 88, filled, 8);
    draw_text(cr, std::to_string(percent) + "%", 11, false, 0xFFF5F5FA, 28, 102, 28 + track);
  }
  cairo_restore(cr);
}

// Shared by the map, the posted task and the timer, so a Close that runs out of time can drop its
// entry while the window still uses the record.
struct GtkToolProgressPopup::Shown {
  // Not owned: the timer locks this object's mutex when it ends, so the object must outlive it.
  GtkToolProgressPopup* owner = nullptr;
  // Keeps the state alive while it is drawn, and with it the address that serves as the map's key.
  std::shared_ptr<engine::ToolProgressState> state;
  GtkWidget* window = nullptr;  // UI thread
  guint timer = 0;              // UI thread
  bool gone = false;            // guarded by the owner's mutex
};

namespace {

using Shown = GtkToolProgressPopup::Shown;

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  PaintToolProgress(cr, *static_cast<Shown*>(data)->state, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(widget));
  return TRUE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->button == 1) {
    gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  }
  return TRUE;
}

// The window's shape: its rectangle with round corners.
void apply_shape(GtkWidget* window) {
  // One bit per pixel, all clear at first; the pixels set by the fill become the region.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, kToolPopupWidth, kToolPopupHeight);
  cairo_t* cr = cairo_create(mask);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  fill_round_rect(cr, kCornerRadius, 0, 0, kToolPopupWidth, kToolPopupHeight);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

}  // namespace

void GtkToolProgressPopup::Show(std::shared_ptr<engine::ToolProgressState> state) {
  auto shown = std::make_shared<Shown>();
  shown->owner = this;
  shown->state = state;
  {
    std::lock_guard lock(mutex_);
    // Filed before the task is posted, so a Close that follows at once finds the record and waits
    // for it.
    shown_[state.get()] = shown;
  }
  loop_.post([this, shown] {
    // Close may come before this task runs. No window is made then, but the record must still be
    // marked gone, or Close would wait out its bound.
    if (shown->state->closeRequested.load()) {
      std::lock_guard lock(mutex_);
      shown->gone = true;
      gone_.notify_all();
      return;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    shown->window = window;
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), kToolPopupWidth, kToolPopupHeight);
    gtk_widget_set_size_request(window, kToolPopupWidth, kToolPopupHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw), shown.get());
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), nullptr);
    apply_shape(window);
    gtk_widget_show(window);
    // The shown record lives until the timer ends, which destroys the window.
    auto* held = new std::shared_ptr<Shown>(shown);
    // GLib carries only a plain pointer, so the shared pointer sits on the heap, and the destroy
    // notification frees it when the timer ends.
    shown->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFramePeriodMs,
        [](gpointer data) -> gboolean {
          Shown& s = **static_cast<std::shared_ptr<Shown>*>(data);
          if (s.state->closeRequested.load()) {
            // The window goes before the mark is set, so a Close woken by it returns with the
            // window already destroyed.
            gtk_widget_destroy(s.window);
            s.window = nullptr;
            std::lock_guard lock(s.owner->mutex_);
            s.gone = true;
            s.owner->gone_.notify_all();
            return G_SOURCE_REMOVE;
          }
          if (s.state->indeterminate.load()) {
            // 0.02 every 33 ms takes the segment across the track in about 50 frames, some 1.65
            // seconds, and then it starts again from the left.
            s.state->phase += 0.02f;
            if (s.state->phase > 1) s.state->phase = 0;
          }
          gtk_widget_queue_draw(s.window);
          return G_SOURCE_CONTINUE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Shown>*>(data); });
  });
}

void GtkToolProgressPopup::Close(const std::shared_ptr<engine::ToolProgressState>& state) {
  state->closeRequested = true;
  std::unique_lock lock(mutex_);
  const auto it = shown_.find(state.get());
  // A state that was not shown, or whose entry is already erased, has nothing to wait for.
  if (it == shown_.end()) return;
  const auto shown = it->second;
  // Bounded: a UI thread held up elsewhere must not hold the download.
  gone_.wait_for(lock, kCloseBound, [&] { return shown->gone; });
  // Erased by key, not through the iterator: the wait lets go of the mutex, and another Close of
  // the same state may have erased the entry meanwhile. After a timeout the timer still holds the
  // record and destroys the window when it next runs.
  shown_.erase(state.get());
}

}  // namespace sorvel::gtk
