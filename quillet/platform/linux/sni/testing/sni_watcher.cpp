// A tray host for the process tests: a StatusNotifierWatcher on the bus of
// DBUS_SESSION_BUS_ADDRESS that prints one JSON line for what it sees:
//   {"event":"ready"}
//   {"event":"registered","item":"org.kde.StatusNotifierItem-…"}
//   {"event":"tooltip","title":"…","text":"…"}
//   {"event":"icon","width":64,"height":64,"grey":true,"max_alpha":216}
//   {"event":"clicked","label":"Quit"}   {"event":"error","what":"…"}
// and clicks the menu entry named by each line it reads ("Quit").
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quillet/platform/linux/sni/testing/test_watcher.hpp"

namespace {

using quillet::platform::sni::testing::TestWatcher;
using quillet::platform::sni::testing::Variant;
using nlohmann::json;

// std::endl flushes, so the test that reads the pipe gets each line at once. Only the main thread
// prints, so lines don't mix.
void print(const json& line) {
  std::cout << line.dump() << std::endl;
}

void show_tooltip(TestWatcher& watcher) {
  auto tip = watcher.item_property("ToolTip");
  if (!tip) return print({{"event", "error"}, {"what", fmt::format("{:#}", tip.error())}});
  const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
  // The strings point into tip, so they are printed while it still lives.
  g_variant_get(tip->get(), "(&sa(iiay)&s&s)", &icon, nullptr, &title, &text);
  print({{"event", "tooltip"}, {"title", title}, {"text", text}});
}

void show_icon(TestWatcher& watcher) {
  auto pixmaps = watcher.item_property("IconPixmap");
  if (!pixmaps) return print({{"event", "error"}, {"what", fmt::format("{:#}", pixmaps.error())}});
  // An empty array is an item without an icon: it is shown as 0 by 0, without the colour fields.
  if (g_variant_n_children(pixmaps->get()) == 0) return print({{"event", "icon"}, {"width", 0}, {"height", 0}});
  Variant pixmap(g_variant_get_child_value(pixmaps->get(), 0));
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get(pixmap.get(), "(ii@ay)", &width, &height, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Grey means that red, green and blue are equal in each pixel that isn't fully transparent. The
  // bytes 216, 80, 80, 80 keep it and raise max_alpha to 216; 255, 200, 80, 80 ends it; 0, 200,
  // 80, 80 is passed over, as its alpha is 0.
  bool grey = true;
  int max_alpha = 0;
  for (gsize i = 0; i + 4 <= n; i += 4) {
    max_alpha = std::max<int>(max_alpha, argb[i]);
    if (argb[i] != 0 && (argb[i + 1] != argb[i + 2] || argb[i + 2] != argb[i + 3])) grey = false;
  }
  g_variant_unref(bytes);
  print({{"event", "icon"}, {"width", width}, {"height", height}, {"grey", grey}, {"max_alpha", max_alpha}});
}

// Finds the entry's number by its label in a fresh layout, then sends it the click. Only entries
// directly under the root are searched, and the first match is taken.
void click(TestWatcher& watcher, const std::string& label) {
  auto layout = watcher.call_item("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!layout) return print({{"event", "error"}, {"what", fmt::format("{:#}", layout.error())}});
  GVariant* root = nullptr;
  guint32 revision = 0;
  g_variant_get(layout->get(), "(u@(ia{sv}av))", &revision, &root);
  Variant children(g_variant_get_child_value(root, 2));
  g_variant_unref(root);
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    Variant boxed(g_variant_get_child_value(children.get(), i));
    Variant entry(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(entry.get(), "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* found = nullptr;
    // The label found points into props, so it is compared before props is released. An entry
    // without a label of type string doesn't match.
    const bool match = g_variant_lookup(props, "label", "&s", &found) && label == found;
    g_variant_unref(props);
    if (!match) continue;
    auto sent = watcher.call_item("/MenuBar", "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!sent) return print({{"event", "error"}, {"what", fmt::format("{:#}", sent.error())}});
    // Says that the item answered the event without an error, which doesn't tell whether it acted
    // on it.
    return print({{"event", "clicked"}, {"label", label}});
  }
  print({{"event", "error"}, {"what", "no menu entry " + label}});
}

}  // namespace

// Exits with 2 without an address, 1 when the watcher can't start, and 0 when the input ends.
int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    std::cerr << "DBUS_SESSION_BUS_ADDRESS is not set\n";
    return 2;
  }
  std::mutex mutex;
  std::deque<std::string> seen;  // guarded by mutex
  // This runs on the watcher's thread, before a registration is answered, so it only queues the
  // line: the blocking reads of show_tooltip() and show_icon() belong to the main loop. The mutex
  // and the queue are declared before the watcher and so outlive its thread.
  auto watcher = TestWatcher::start(address, [&](const std::string& line) {
    std::lock_guard lock(mutex);
    seen.push_back(line);
  });
  if (!watcher) {
    std::cerr << fmt::format("{:#}", watcher.error()) << "\n";
    return 1;
  }
  print({{"event", "ready"}});
  std::string pending;
  for (;;) {
    // A queued line doesn't wake poll(), so its 20 ms limit is also how often the queue is looked
    // at.
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 20) > 0) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;  // the test is done with us
      pending.append(buf, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one: "Qu" stays in pending until "it" and a
      // newline arrive.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        click(**watcher, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    std::deque<std::string> lines;
    {
      // The lines are taken out under the lock and handled without it, so the watcher's thread
      // needn't wait for the calls below.
      std::lock_guard lock(mutex);
      lines.swap(seen);
    }
    for (const std::string& line : lines) {
      if (line.starts_with("signal ") && (*watcher)->item().empty()) continue;  // not ours to read yet
      if (line.starts_with("register ")) {
        // "register " is 9 characters; the rest is the bus name. The tooltip and the icon are read
        // at once, because an item may have set them before it registered and would then send no
        // signal for them.
        print({{"event", "registered"}, {"item", line.substr(9)}});
        show_tooltip(**watcher);
        show_icon(**watcher);
      } else if (line == "signal NewToolTip") {
        show_tooltip(**watcher);
      } else if (line == "signal NewIcon") {
        show_icon(**watcher);
      }
    }
  }
}
