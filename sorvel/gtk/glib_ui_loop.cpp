#include "sorvel/gtk/glib_ui_loop.hpp"

#include <gtk/gtk.h>

namespace sorvel::gtk {

struct GlibUiLoop::Timer {
  guint source = 0;
  std::function<void()> fn;
};

GlibUiLoop::~GlibUiLoop() {
  for (auto& [id, t] : timers_) {
    g_source_remove(t->source);
    delete t;
  }
}

void GlibUiLoop::post(std::function<void()> fn) {
  // An idle source, not an invoke: work posted from the UI thread itself
  // also waits for what was posted before it.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GlibUiLoop::start_timer(int id, std::chrono::milliseconds period, std::function<void()> fn) {
  stop_timer(id);
  auto* t = new Timer{0, std::move(fn)};
  t->source = g_timeout_add(static_cast<guint>(period.count()),
                            [](gpointer data) -> gboolean {
                              // A copy: the timer may stop (and free) itself.
                              auto fn = static_cast<Timer*>(data)->fn;
                              fn();
                              return G_SOURCE_CONTINUE;
                            },
                            t);
  timers_[id] = t;
}

void GlibUiLoop::stop_timer(int id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second->source);
  delete it->second;
  timers_.erase(it);
}

void GlibUiLoop::quit() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace sorvel::gtk
