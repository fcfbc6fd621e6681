// The tray icon on a private session bus with a watcher of the tests' own:
// registration (again when the watcher comes back), the properties and
// their change signals, activations as clicks, and the menu's layout and
// clicks.
#include "quillet/platform/linux/sni/status_notifier_item.hpp"

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/platform/linux/dbus_testing/private_bus.hpp"
#include "quillet/platform/linux/sni/testing/test_watcher.hpp"

namespace quillet::platform::sni {
namespace {

using namespace std::chrono_literals;
using testing::TestWatcher;
using testing::Variant;

// The item is served on the test's own thread, and only while the test iterates context_; the
// watcher runs on a thread of its own. A blocking call to the item therefore goes through
// pumped(), and a condition that depends on the item through pump_until().
class SniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The item takes the context that is the thread's default when it is made, so this push has to
    // come before make_item().
    g_main_context_push_thread_default(context_);
    auto started = dbus_testing::PrivateBus::start();
    ASSERT_TRUE(started) << started.error().chain_text();
    bus = std::move(*started);
  }
  // The item goes first, while its bus is still there. What its end leaves queued in the context
  // is then run before the context is popped and its reference given up.
  void TearDown() override {
    item.reset();
    watcher.reset();
    bus.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void start_watcher() {
    auto w = TestWatcher::start(bus->address());
    ASSERT_TRUE(w) << w.error().chain_text();
    watcher = std::move(*w);
  }
  // Needs the bus but no watcher. The callbacks run on the test's thread while it pumps, so
  // activations and chosen need no lock.
  void make_item() {
    auto made = StatusNotifierItem::create({
        .address = bus->address(),
        .on_activate = [this](Activation a) { activations.push_back(a); },
        .on_menu = [this](std::string_view id) { chosen.emplace_back(id); },
    });
    ASSERT_TRUE(made) << made.error().chain_text();
    item = std::move(*made);
  }

  // Runs the item's calls until `done`, at most `limit`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the clock, so one that already holds succeeds whatever the
    // limit. Each round runs all that is ready without blocking, then sleeps 1 ms to give the
    // other threads time.
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // A blocking call to the item from another thread while this one serves it.
  template <class F>
  auto pumped(F f) {
    // The item answers on this thread, so a blocking call made here would wait for itself. It runs
    // on another thread while this one pumps.
    auto result = std::async(std::launch::async, std::move(f));
    EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s));
    // A timeout above only marks the test as failed: get() still waits until the call returns by
    // itself.
    return result.get();
  }
  Variant property(const char* name) {
    auto v = pumped([&] { return watcher->item_property(name); });
    EXPECT_TRUE(v) << v.error().chain_text();
    // A failed read gives an empty string instead of null, so that string readers still have a
    // value. The sink turns the floating reference into the one that Variant releases.
    return v ? std::move(*v) : Variant(g_variant_ref_sink(g_variant_new_string("")));
  }
  base::Result<Variant> call(const char* path, const char* interface, const char* method, GVariant* args,
                             const char* reply = nullptr) {
    return pumped([&] { return watcher->call_item(path, interface, method, args, reply); });
  }
  base::Result<Variant> call_menu(const char* method, GVariant* args, const char* reply = nullptr) {
    return call("/MenuBar", "com.canonical.dbusmenu", method, args, reply);
  }
  bool registered_count(std::size_t n) {
    // The count has to equal n at the moment of a check, so this doesn't rule out a further
    // registration later.
    return pump_until([&] { return watcher->count("register " + item->bus_name()) == n; });
  }

  GMainContext* context_ = g_main_context_new();
  std::unique_ptr<dbus_testing::PrivateBus> bus;
  std::unique_ptr<TestWatcher> watcher;
  std::unique_ptr<StatusNotifierItem> item;
  std::vector<Activation> activations;
  std::vector<std::string> chosen;
};

TEST_F(SniTest, RegistersWhenAWatcherAppearsAndAgainWhenItComesBack) {
  make_item();
  EXPECT_FALSE(item->watched());
  EXPECT_TRUE(item->bus_name().starts_with(fmt::format("org.kde.StatusNotifierItem-{}-", ::getpid())));
  start_watcher();
  ASSERT_TRUE(registered_count(1));
  EXPECT_TRUE(pump_until([&] { return item->watched(); }));

  // The watcher's end closes its connection, and with it the bus name that the item watches for.
  watcher.reset();
  EXPECT_TRUE(pump_until([&] { return !item->watched(); }));
  start_watcher();
  // The new watcher starts with no records, so the count is 1 again and not 2.
  ASSERT_TRUE(registered_count(1)) << "the new watcher learns of the item";
  EXPECT_TRUE(pump_until([&] { return item->watched(); }));
}

TEST_F(SniTest, ShowsItsPropertiesAndSignalsTheirChanges) {
  start_watcher();
  make_item();
  EXPECT_TRUE(item->watched()) << "known at creation";
  ASSERT_TRUE(registered_count(1));
  for (auto [name, value] : {std::pair{"Category", "ApplicationStatus"}, std::pair{"Id", "quillet"},
                             std::pair{"Title", "SorvelDesk"}, std::pair{"Status", "Active"}}) {
    EXPECT_STREQ(g_variant_get_string(property(name).get(), nullptr), value) << name;
  }
  EXPECT_FALSE(g_variant_get_boolean(property("ItemIsMenu").get()));
  EXPECT_STREQ(g_variant_get_string(property("Menu").get(), nullptr), "/MenuBar");

  item->set_tooltip("SorvelDesk · Host\nControl code 123 456");
  const std::uint8_t rgba[] = {1, 2, 3, 4, 5, 6, 7, 8};
  item->set_icon(2, 1, rgba);
  ASSERT_TRUE(pump_until([&] { return watcher->count("signal NewToolTip") == 1 && watcher->count("signal NewIcon") == 1; }));
  Variant tip = property("ToolTip");
  const gchar *icon = nullptr, *title = nullptr, *text = nullptr;
  // The strings point into tip, which has to outlive them; the null skips the array of pixmaps in
  // between.
  g_variant_get(tip.get(), "(&sa(iiay)&s&s)", &icon, nullptr, &title, &text);
  EXPECT_STREQ(icon, "");
  EXPECT_STREQ(title, "SorvelDesk · Host");
  EXPECT_STREQ(text, "Control code 123 456");
  Variant pixmaps = property("IconPixmap");
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  Variant pixmap(g_variant_get_child_value(pixmaps.get(), 0));
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // "@ay" gives a reference of its own to the bytes, released below once they are compared.
  g_variant_get(pixmap.get(), "(ii@ay)", &width, &height, &bytes);
  gsize n = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Alpha moves to the front of each pixel: 1, 2, 3, 4 becomes 4, 1, 2, 3.
  EXPECT_EQ(std::vector<std::uint8_t>(argb, argb + n), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
  g_variant_unref(bytes);

  // The same again changes nothing and says nothing.
  item->set_tooltip("SorvelDesk · Host\nControl code 123 456");
  item->set_icon(2, 1, rgba);
  // A text that differs does signal: the count reaches 2 for the two different tooltips.
  item->set_tooltip("SorvelDesk");
  ASSERT_TRUE(pump_until([&] { return watcher->count("signal NewToolTip") == 2; }));
  // The bus keeps the order of one sender's signals, so an icon signal sent before the last
  // tooltip's would have been recorded by now.
  EXPECT_EQ(watcher->count("signal NewIcon"), 1u);
}

TEST_F(SniTest, ActivationsAreClicks) {
  start_watcher();
  make_item();
  ASSERT_TRUE(registered_count(1));
  const char* path = "/StatusNotifierItem";
  const char* iface = "org.kde.StatusNotifierItem";
  // Each call is answered before the next is made, which fixes the order of the activations.
  ASSERT_TRUE(call(path, iface, "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(call(path, iface, "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(call(path, iface, "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(call(path, iface, "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
  // The context menu and the scroll have to be answered without an error, yet they add nothing to
  // activations.
  ASSERT_TRUE(call(path, iface, "ContextMenu", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(call(path, iface, "Scroll", g_variant_new("(is)", 1, "vertical")));
  // Within 400 ms: a click, then the double click, then a new first click.
  EXPECT_EQ(activations, (std::vector{Activation::Left, Activation::Double, Activation::Left, Activation::Middle}));
}

TEST_F(SniTest, TheMenuShowsItsEntriesAndReportsClicksOnEnabledOnes) {
  start_watcher();
  make_item();
  ASSERT_TRUE(registered_count(1));
  // The second round replaces the menu with one that has the same ids but another label, outside
  // ASCII, so the layout read must be the new one.
  for (const char* quit : {"Quit", "退出"}) {
    item->set_menu({{.id = "title", .label = "SorvelDesk", .enabled = false}, {.id = "quit", .label = quit}});
    auto layout = call_menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            "(u(ia{sv}av))");
    ASSERT_TRUE(layout) << layout.error().chain_text();
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout->get(), "(u@(ia{sv}av))", &revision, &root);
    // The child holds a reference of its own, so root can be released right after.
    Variant children(g_variant_get_child_value(root, 2));
    g_variant_unref(root);
    ASSERT_EQ(g_variant_n_children(children.get()), 2u);
    std::vector<std::string> labels;
    for (gsize i = 0; i < 2; ++i) {
      // The entries are an array of variants: the child is the box, and the entry is the value
      // inside it.
      Variant boxed(g_variant_get_child_value(children.get(), i));
      Variant entry(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(entry.get(), "(i@a{sv}av)", &id, &props, nullptr);
      const gchar* label = nullptr;
      gboolean enabled = FALSE;
      EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
      EXPECT_TRUE(g_variant_lookup(props, "enabled", "b", &enabled));
      EXPECT_EQ(enabled, i == 1);
      // Entries are numbered from 1 in their order; 0 is the root that GetLayout was asked for.
      EXPECT_EQ(id, static_cast<gint32>(i + 1));
      // The label points into props and is copied here, before props is released.
      labels.emplace_back(label);
      g_variant_unref(props);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"SorvelDesk", quit}));
  }
  EXPECT_TRUE(pump_until([&] { return watcher->count("signal LayoutUpdated") == 2; }));

  auto event = [&](gint32 id, const char* what) {
    return call_menu("Event", g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u));
  };
  // A click on a disabled entry and an event other than "clicked" are both answered without an
  // error but report nothing; the unknown id 9 is an error.
  EXPECT_TRUE(event(1, "clicked")) << "the disabled title";
  EXPECT_TRUE(event(2, "hovered"));
  EXPECT_FALSE(event(9, "clicked"));
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(event(2, "clicked"));
  // The click reports the entry's own id, neither its label nor its number 2.
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  // The reply is a tuple around a variant, so the text is unwrapped twice.
  auto label = call_menu("GetProperty", g_variant_new("(is)", 2, "label"), "(v)");
  ASSERT_TRUE(label);
  Variant value(g_variant_get_child_value(label->get(), 0));
  Variant text(g_variant_get_variant(value.get()));
  EXPECT_STREQ(g_variant_get_string(text.get(), nullptr), "退出");
}

TEST_F(SniTest, NoBusIsNoSessionBus) {
  // Nothing listens at this path, so creation fails with the fixed message and not with the
  // connection's own error text.
  auto made = StatusNotifierItem::create({.address = "unix:path=/nonexistent/quillet-bus"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "no session bus");
}

}  // namespace
}  // namespace quillet::platform::sni
