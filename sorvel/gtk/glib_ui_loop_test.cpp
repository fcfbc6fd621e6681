// The UI loop on GLib's main loop: posting order, posts from other threads,
// timers by id, and quit.
#include "sorvel/gtk/glib_ui_loop.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace sorvel::gtk {
namespace {

using namespace std::chrono_literals;

TEST(GlibUiLoop, RunsPostsInOrderTimersByIdAndQuits) {
  // No display is needed: only the main loop runs.
  std::string seen;
  {
    GlibUiLoop loop;
    loop.post([&] {
      seen += "a";
      loop.post([&] { seen += "c"; });  // after what was posted before it
    });
    loop.post([&] { seen += "b"; });
    std::thread([&] { loop.post([&] { seen += "t"; }); }).join();
    int ticks = 0;
    loop.start_timer(1100, 5ms, [&] {
      if (++ticks == 3) {
        loop.stop_timer(1100);  // a timer may stop itself
        loop.post([&] { loop.quit(); });
      }
    });
    EXPECT_TRUE(loop.timer_running(1100));
    loop.start_timer(1101, 1h, [] {});
    loop.stop_timer(1101);
    EXPECT_FALSE(loop.timer_running(1101));
    // gtk_main_quit needs a running gtk_main; the loop's quit ends it.
    guint guard = g_timeout_add_seconds(20, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    g_source_remove(guard);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(loop.timer_running(1100));
  }
  EXPECT_EQ(seen, "abtc");
}

}  // namespace
}  // namespace sorvel::gtk
