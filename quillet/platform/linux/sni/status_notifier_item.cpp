/*
 * Shows a tray icon on Linux by exporting two D-Bus objects, the item and its menu, over a private
 * bus connection and announcing its bus name to the tray watcher. Creation connects, exports both
 * objects, takes the name and then starts watching for the watcher, whose appearance triggers
 * registration. Hosts read properties and call methods through GDBus callbacks that reach the
 * shared state by raw pointer, and clicks leave through the callbacks in the options. The setters
 * change that state first and then emit a signal, so a host that reads back gets the new values.
 * Delivery of calls and watch events depends on a running GLib main loop.
 */
#include "quillet/platform/linux/sni/status_notifier_item.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "quillet/base/log.hpp"

namespace quillet::platform::sni {
namespace {

const base::log::Target kSniLog{"quillet_lib::tray"};

// Bounds the blocking bus calls made during creation as well as the asynchronous registration, so
// a stalled peer gives an error instead of an endless wait.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kItemPath = "/StatusNotifierItem";
// Also the key by which on_method and on_get_property tell the menu object from the item, and the
// value of the item's Menu property.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The order of the two interfaces matters: create picks interfaces[0] for the item and
// interfaces[1] for the menu. GDBus checks incoming arguments against these signatures before it
// calls on_method, which is why the handlers can unpack parameters without testing their types. A
// property added here also needs a branch in item_property or menu_property, or reading it gives
// an error.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='OverlayIconName' type='s' access='read'/>
    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionMovieName' type='s' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <property name='IconThemePath' type='s' access='read'/>
    <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
    <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewAttentionIcon'/>
    <signal name='NewOverlayIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'><arg type='s'/></signal>
  </interface>
  <interface name='com.canonical.dbusmenu'>
    <property name='Version' type='u' access='read'/>
    <property name='TextDirection' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='IconThemePath' type='as' access='read'/>
    <method name='GetLayout'>
      <arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' direction='in'/>
      <arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/>
    </method>
    <method name='GetGroupProperties'>
      <arg type='ai' direction='in'/><arg type='as' direction='in'/><arg type='a(ia{sv})' direction='out'/>
    </method>
    <method name='GetProperty'>
      <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>
    </method>
    <method name='Event'>
      <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/><arg type='u' direction='in'/>
    </method>
    <method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>
    <method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>
    <method name='AboutToShowGroup'>
      <arg type='ai' direction='in'/><arg type='ai' direction='out'/><arg type='ai' direction='out'/>
    </method>
    <signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>
    <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>
    <signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>
  </interface>
</node>)";

// Shared by the items of the process so that their bus names differ: process 4321 gets
// org.kde.StatusNotifierItem-4321-1, then -4321-2. A creation that fails after taking a number
// doesn't give it back.
std::atomic<int> next_item{1};

// Consumes the error: the text is copied before the GError is freed, so the caller must not use or
// free it afterwards.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The element type has to be given because an array without children offers nothing to infer it
// from. The result is a floating reference, taken over by the container or reply it is put into.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// GDBus holds a raw pointer to this object as callback data, so its address must not change while
// anything is registered. It lives on the heap behind a unique_ptr for that reason and must not be
// copied or moved.
struct StatusNotifierItem::State {
  ItemOptions options;
  // Owned here; the destructor closes it and drops the reference.
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  // For this id, menu_object and watch, 0 means not registered, which lets the destructor clean up
  // after a creation that stopped halfway.
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  // Passed to the registration call, so that destruction ends a call still in flight.
  GCancellable* cancellable = g_cancellable_new();
  std::string name;
  // Whether the watcher's name has an owner on the bus, not whether the registration call
  // succeeded.
  bool watched = false;

  std::string tooltip_title;
  std::string tooltip_text;
  int icon_width = 0, icon_height = 0;
  // Pixels in A, R, G, B byte order; while empty, IconPixmap is sent as an empty list.
  std::vector<std::uint8_t> icon_argb;
  std::vector<MenuEntry> menu;
  // Raised by each set_menu and sent in both LayoutUpdated and the GetLayout reply, so a host can
  // match a layout to the change that announced it.
  std::uint32_t revision = 1;
  std::optional<gint64> last_activate;  // µs, monotonic; none after a double click

  // The order matters. Cancelling comes first so that a pending registration finishes as cancelled
  // and stays silent in on_registered. The watch and both objects go next, since their callbacks
  // hold a pointer to this object. Closing a connection doesn't send what is still queued, hence
  // the flush before it; the close also makes the bus release the item's name.
  ~State() {
    g_cancellable_cancel(cancellable);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (connection != nullptr) {
      if (item_object != 0) g_dbus_connection_unregister_object(connection, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(connection, menu_object);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_object_unref(cancellable);
  }

  // With no destination the signal is broadcast. A floating args is consumed; nullptr suits
  // signals without arguments. Errors are not reported.
  void emit(const char* path, const char* interface, const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, args, nullptr);
  }

  GVariant* pixmaps() const {
    if (icon_argb.empty()) return empty_pixmaps();
    // Copies the pixels, so a later set_icon can replace icon_argb without disturbing a reply
    // already built.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_argb.data(), icon_argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", icon_width, icon_height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  // Returns a floating value, or nullptr for an unknown name, which on_get_property turns into a
  // D-Bus error.
  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(options.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_title.c_str(), tooltip_text.c_str());
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName" || name == "IconThemePath") {
      return g_variant_new_string("");
    }
    return nullptr;
  }

  static GVariant* menu_property(std::string_view name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // An entry's id on the bus is its position from 1; 0 is the root.
  const MenuEntry* entry(int id) const {
    // The test for id < 1 must precede the cast, as a negative id would become a huge unsigned
    // number. With three entries, 1 to 3 map to menu[0] to menu[2], while 0 and 4 give nullptr, so
    // callers that accept the root must test for 0 themselves. The pointer is good only until
    // set_menu replaces the vector.
    if (id < 1 || static_cast<std::size_t>(id) > menu.size()) return nullptr;
    return &menu[static_cast<std::size_t>(id - 1)];
  }

  // An empty list of names asks for every property, as the dbusmenu protocol has it.
  static bool wanted(const std::vector<std::string>& names, std::string_view name) {
    return names.empty() || std::ranges::find(names, name) != names.end();
  }

  // An empty optional marks a name the menu doesn't offer, which lets GetProperty answer with an
  // error. The value is floating and must be handed to something that takes it over.
  static std::optional<GVariant*> entry_value(const MenuEntry& e, std::string_view name) {
    if (name == "label") return g_variant_new_string(e.label.c_str());
    if (name == "enabled") return g_variant_new_boolean(e.enabled);
    if (name == "visible") return g_variant_new_boolean(e.visible);
    return std::nullopt;
  }

  static GVariant* entry_properties(const MenuEntry& e, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : {"label", "enabled", "visible"}) {
      // Dereferencing without a check relies on entry_value knowing each name in this list; a name
      // added here needs a branch there too.
      if (wanted(names, name)) g_variant_builder_add(&b, "{sv}", name, *entry_value(e, name));
    }
    return g_variant_builder_end(&b);
  }

  static GVariant* no_children() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

  // The menu is flat: parent 0 gives the root with the entries as children, and another parent
  // gives that entry alone with no children. With two entries, layout(0) yields children 1 and 2,
  // and layout(2) just entry 2. A nonzero parent must exist, because it is dereferenced unchecked;
  // GetLayout tests it first.
  GVariant* layout(int parent, const std::vector<std::string>& names) const {
    if (parent != 0) {
      const MenuEntry* e = entry(parent);
      return g_variant_new("(i@a{sv}@av)", parent, entry_properties(*e, names), no_children());
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (std::size_t i = 0; i < menu.size(); ++i) {
      GVariant* child = g_variant_new("(i@a{sv}@av)", static_cast<int>(i + 1), entry_properties(menu[i], names),
                                      no_children());
      // The protocol types children as av, so each child structure is boxed in a variant.
      g_variant_builder_add(&children, "v", child);
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    // Tells the host that the root has children to show; it is sent whatever property names were
    // requested.
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root), g_variant_builder_end(&children));
  }

  void activate(Activation a) {
    if (options.on_activate) options.on_activate(a);
  }

  // Tells single from double clicks by the time since the last one. With a limit of 400 ms, clicks
  // at 0, 300 and 500 ms report Left, Double, Left: the reset after the double makes the third
  // start afresh. The first click of a pair has already been reported as Left, and a gap of
  // exactly the limit still counts as double. last_activate is updated before the callback, which
  // may end this item.
  void on_activate() {
    const gint64 now = g_get_monotonic_time();
    // Milliseconds to microseconds, the unit of g_get_monotonic_time: 400 becomes 400000.
    const gint64 limit = static_cast<gint64>(options.double_click.count()) * 1000;
    if (last_activate && now - *last_activate <= limit) {
      last_activate.reset();
      activate(Activation::Double);
    } else {
      last_activate = now;
      activate(Activation::Left);
    }
  }

  // Returns the chosen entry's id for a click on an enabled entry.
  std::optional<std::string> clicked(int id, std::string_view event) const {
    const MenuEntry* e = entry(id);
    if (e == nullptr || event != "clicked" || !e->enabled || !e->visible) return std::nullopt;
    // Copied, because the choice is acted on after the reply, when it should no longer depend on
    // the menu vector.
    return e->id;
  }

  // After the reply: the choice may end the process, and the tray host
  // should have its answer first.
  void menu_chosen(const std::optional<std::string>& id) {
    if (!id || !options.on_menu) return;
    // Returning a value from a method only queues the reply; this blocks until it has been written
    // out.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    options.on_menu(*id);
  }

  // These three are defined further down because they use helpers that themselves need the
  // complete State.
  void register_with_watcher();
  void handle_item_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
  void handle_menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
};

namespace {

// Only the array from g_variant_get_strv is allocated, its strings still belong to the variant.
// Copying them lets the caller release the variant straight afterwards.
std::vector<std::string> strings_of(GVariant* strv) {
  std::vector<std::string> out;
  gsize n = 0;
  const gchar** items = g_variant_get_strv(strv, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

// The text goes through "%s" so that a percent sign in it isn't read as a format. Like any reply,
// this finishes the invocation, so the caller must return without answering again.
void invalid_args(GDBusMethodInvocation* invocation, std::string_view what) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s",
                                        std::string(what).c_str());
}

// Both objects share one vtable, so the object path decides which handler gets the call.
void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<StatusNotifierItem::State*>(data);
  if (std::string_view(path) == kMenuPath) {
    s->handle_menu_call(method, params, invocation);
  } else {
    s->handle_item_call(method, params, invocation);
  }
}

// GDBus requires an error to be set when nullptr is returned, hence the check after the lookup. It
// takes over the floating value on success.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                          GError** error, gpointer data) {
  auto* s = static_cast<StatusNotifierItem::State*>(data);
  GVariant* v = std::string_view(path) == kMenuPath ? StatusNotifierItem::State::menu_property(name)
                                                    : s->item_property(name);
  if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// There is no setter, as the introspection data declares the properties read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

// Takes no State pointer, because a cancelled call still completes through the main loop, by which
// time the State may be destroyed.
void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // A cancelled call belongs to an item that is gone.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    QLOG_WARN(kSniLog, "can't register the tray icon: {}", error->message);
  }
  g_error_free(error);
}

// Runs for a watcher already present when the watch starts and again whenever one comes back, so
// the icon returns after the tray host restarts.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* s = static_cast<StatusNotifierItem::State*>(data);
  s->watched = true;
  s->register_with_watcher();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusNotifierItem::State*>(data)->watched = false;
}

// Blocks until the bus answers or the timeout passes. The reply is checked against the given type,
// so callers can unpack it directly, and they must unref it.
base::Result<GVariant*> call_bus(GDBusConnection* c, const char* method, GVariant* args, const char* reply) {
  GError* error = nullptr;
  GVariant* v = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            method, args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &error);
  if (v == nullptr) return base::fail("{}: {}", method, take_message(error));
  return v;
}

// An empty address selects the session bus. The caller owns the returned connection. The message
// bus flag makes GDBus introduce itself to the bus daemon, without which no name could be
// requested later.
base::Result<GDBusConnection*> connect(const std::string& address) {
  GError* error = nullptr;
  std::string where = address;
  if (where.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) return base::fail(base::Error(take_message(error)).context("no session bus"));
    where = found;
    g_free(found);
  }
  // A connection of our own: the shared one ends the process when the bus
  // goes away.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return base::fail(base::Error(take_message(error)).context("no session bus"));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

}  // namespace

// Asynchronous, so a slow watcher doesn't hold up the main loop. Needs the bus name to be owned
// already, since the watcher uses it to find the item.
void StatusNotifierItem::State::register_with_watcher() {
  g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         cancellable, on_registered, nullptr);
}

void StatusNotifierItem::State::handle_item_call(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
  const std::string_view m = method;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Answered first: what the click starts may end this item.
  if (m == "Activate") {
    on_activate();
  } else if (m == "SecondaryActivate") {
    activate(Activation::Middle);
  }
  // ContextMenu: the tray host shows /MenuBar itself. Scroll: nothing to do.
}

// Each branch must answer the invocation exactly once, either with a value or with an error.
// Anything that runs the menu callback comes after the answer.
void StatusNotifierItem::State::handle_menu_call(const char* method, GVariant* params,
                                                 GDBusMethodInvocation* invocation) {
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const auto wanted_names = strings_of(names);
    // The @ formats in these branches hand out a new reference, which has to be released; the
    // names were copied just before.
    g_variant_unref(names);
    // 0 is the root and always valid; other ids are checked here because layout dereferences the
    // entry.
    if (parent != 0 && entry(parent) == nullptr) return invalid_args(invocation, "no such menu item");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision,
                                                                    layout(parent, wanted_names)));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    const auto wanted_names = strings_of(names);
    gsize n = 0;
    const auto* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    // Walking the menu instead of the requested ids drops unknown and repeated ones and keeps menu
    // order: with three entries, a request for 3, 1, 3, 9 returns 1 and 3. An empty request
    // returns them all. The test of n comes first because the array pointer may be null when there
    // are no ids.
    for (std::size_t i = 0; i < menu.size(); ++i) {
      const int id = static_cast<int>(i + 1);
      if (n != 0 && std::find(id_list, id_list + n, id) == id_list + n) continue;
      g_variant_builder_add(&b, "(i@a{sv})", id, entry_properties(menu[i], wanted_names));
    }
    // Released only after the loop, as id_list points into this variant.
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // With &s the name is borrowed from params and must not be freed.
    g_variant_get(params, "(i&s)", &id, &name);
    const MenuEntry* e = entry(id);
    // The root has no entry, so asking for one of its properties ends in the same error as an
    // unknown id or name.
    const auto value = e != nullptr ? entry_value(*e, name) : std::nullopt;
    if (!value) return invalid_args(invocation, "no such menu item or property");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", *value));
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 time = 0;
    g_variant_get(params, "(i&s@vu)", &id, &event, &data, &time);
    g_variant_unref(data);
    // An event on the root is accepted, but clicked finds no entry for 0, so it is acknowledged
    // and nothing more happens.
    if (id != 0 && entry(id) == nullptr) return invalid_args(invocation, "no such menu item");
    const auto chosen = clicked(id, event);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_chosen(chosen);
  } else if (m == "EventGroup") {
    // Unknown ids are collected for the reply instead of failing the group, and at most one choice
    // is passed on, the first valid click. With three entries, clicks on 9, 2 and 3 report 9 as an
    // error and choose entry 2; the click on 3 is dropped.
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::optional<std::string> chosen;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 time = 0;
    // The loop function releases data from the previous round and at the end, so leaving early
    // with break would leak it.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &time)) {
      if (id != 0 && entry(id) == nullptr) {
        g_variant_builder_add(&errors, "i", id);
      } else if (!chosen) {
        chosen = clicked(id, event);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    menu_chosen(chosen);
  } else if (m == "AboutToShow") {
    // FALSE says the host needn't fetch the layout again before showing it; changes are announced
    // by set_menu through LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    // Two empty lists: no entries need an update and no ids are reported as unknown.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)",
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }
}

// Blocks on several bus calls. Both objects are exported before the name is requested, so whoever
// sees the name finds them in place, and the watch starts last because its callback sends that
// name. Once the State exists, an early return lets its destructor undo the steps done so far.
// Callbacks arrive on the thread-default main context of the calling thread, which therefore has
// to be run.
base::Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(ItemOptions options) {
  auto connected = connect(options.address);
  if (!connected) return std::unexpected(std::move(connected).error());
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->connection = *connected;
  // Read from s->options because the parameter has been moved from. The title serves as tooltip
  // until set_tooltip is called.
  s->tooltip_title = s->options.title;
  s->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item.fetch_add(1));

  GError* error = nullptr;
  s->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (s->node == nullptr) return base::fail("tray interfaces: {}", take_message(error));
  s->item_object = g_dbus_connection_register_object(s->connection, kItemPath, s->node->interfaces[0], &kVTable,
                                                     s.get(), nullptr, &error);
  if (s->item_object == 0) return base::fail("export {}: {}", kItemPath, take_message(error));
  s->menu_object = g_dbus_connection_register_object(s->connection, kMenuPath, s->node->interfaces[1], &kVTable,
                                                     s.get(), nullptr, &error);
  if (s->menu_object == 0) return base::fail("export {}: {}", kMenuPath, take_message(error));

  auto owned = call_bus(s->connection, "RequestName", g_variant_new("(su)", s->name.c_str(), 4u), "(u)");
  if (!owned) return std::unexpected(std::move(owned).error());
  guint32 answer = 0;
  g_variant_get(*owned, "(u)", &answer);
  g_variant_unref(*owned);
  // The call can succeed without granting the name, so the answer is checked apart from the call's
  // own error.
  if (answer != 1) return base::fail("the bus name {} is taken", s->name);

  // Known at once, so the caller can tell at start whether anything shows
  // the icon; the watch keeps it current and registers on each appearance.
  auto has_owner = call_bus(s->connection, "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)");
  // A failed query isn't fatal: watched stays false until the watch reports the watcher.
  if (has_owner) {
    gboolean yes = FALSE;
    g_variant_get(*has_owner, "(b)", &yes);
    g_variant_unref(*has_owner);
    s->watched = yes;
  }
  s->watch = g_bus_watch_name_on_connection(s->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_watcher_appeared, on_watcher_vanished, s.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(s)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

// The first newline splits title from body: "Sync\n3 files\nleft" gives the title "Sync" and the
// body "3 files\nleft". Unchanged text emits nothing. NewToolTip carries no text, so the host
// reads the ToolTip property again.
void StatusNotifierItem::set_tooltip(std::string_view text) {
  const auto cut = text.find('\n');
  std::string title(text.substr(0, cut));
  // The test for npos is needed because npos + 1 wraps to 0, which would repeat the whole text as
  // the body.
  std::string body(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  if (title == state_->tooltip_title && body == state_->tooltip_text) return;
  state_->tooltip_title = std::move(title);
  state_->tooltip_text = std::move(body);
  state_->emit(kItemPath, kItemInterface, "NewToolTip");
}

// Compares after conversion, so setting the same image again costs no signal. An empty rgba leaves
// no pixels, and the host then receives an empty pixmap list.
void StatusNotifierItem::set_icon(int width, int height, std::span<const std::uint8_t> rgba) {
  auto argb = argb_from_rgba(rgba);
  if (width == state_->icon_width && height == state_->icon_height && argb == state_->icon_argb) return;
  state_->icon_width = width;
  state_->icon_height = height;
  state_->icon_argb = std::move(argb);
  state_->emit(kItemPath, kItemInterface, "NewIcon");
}

// Entries are numbered by position, so a new list may give an old id to a different entry. The
// revision is raised before the signal so both agree: the first call announces 2. The 0 names the
// root, meaning the whole layout changed. There is no comparison with the old menu, so each call
// makes hosts reload.
void StatusNotifierItem::set_menu(std::vector<MenuEntry> entries) {
  state_->menu = std::move(entries);
  ++state_->revision;
  state_->emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", state_->revision, 0));
}

// Changes after creation only when the main loop delivers a watch event.
bool StatusNotifierItem::watched() const { return state_->watched; }
const std::string& StatusNotifierItem::bus_name() const { return state_->name; }

// Moves alpha to the front of each pixel: 10, 20, 30, 255 becomes 255, 10, 20, 30. Working byte by
// byte gives the order the tray protocol expects whatever the machine's endianness. Trailing bytes
// that don't fill a pixel are dropped, so 10 bytes in give 8 out.
std::vector<std::uint8_t> argb_from_rgba(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  // Written as i + 4 <= size because size - 4 would wrap around for inputs shorter than one pixel.
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

}  // namespace quillet::platform::sni
