/*
 * Runs the GTK main loop and keeps the program's windows, each a WebKit view in a toplevel, and
 * its tray icons. Calls may come from other threads: loop_call carries them to the thread that
 * built the shell and waits for the result, while post and exit only queue. GTK and WebKit signals
 * come back through GtkShellCallbacks, and a page's messages go from on_message to handle_command.
 * Construction, run() and destruction belong on one thread; once run() returns, queued work is
 * dropped and calls from other threads fail.
 */
#include "quillet/platform/linux/gtk/gtk_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <csignal>
#include <future>
#include <limits>
#include <set>

#include <glib-unix.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/gtk/page_bridge.hpp"

namespace quillet::gtk {
namespace {

const base::log::Target kShellLog{"quillet_lib::shell"};
// Channels come as 0 to 255 and GDK wants 0 to 1: 51 becomes 0.2.
GdkRGBA gdk_colour(const shell::Rgba& c) {
  return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

std::string page_uri(const std::string& page) {
  if (page == "about:blank") return page;
  return "quillet://app/" + (page.starts_with('/') ? page.substr(1) : page);
}

}  // namespace

namespace {
std::vector<platform::sni::MenuEntry> sni_menu(const shell::TrayMenu& menu) {
  std::vector<platform::sni::MenuEntry> entries;
  for (const auto& item : menu) entries.push_back({.id = item.id, .label = item.label, .enabled = item.enabled});
  return entries;
}
}  // namespace

// The main loop and the ids of the signal sources the constructor adds. g_source_remove needs
// sources that are still attached, which holds because on_signal keeps its source each time it
// runs.
struct GtkShell::Loop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<guint> sources;
  ~Loop() {
    for (const guint id : sources) g_source_remove(id);
    g_main_loop_unref(loop);
  }
};

// Work queued for the loop as sources of the default context. The shell
// removes those still queued when it goes, and takes no more once its loop
// has ended: nothing queued runs after the shell, nor is left behind.
class GtkShell::Queue : public std::enable_shared_from_this<Queue> {
 public:
  // From any thread; false (and `f` dropped) once closed.
  bool post(std::function<void()> f) {
    // The check of closed_ and the attaching happen under one lock, so close() can't slip in
    // between and miss a source that was just added.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The item shares ownership of the queue, so that dispatch can use the mutex whoever else has
    // let go. The source owns the item through its destroy callback, which runs after a dispatch
    // as well as on a removal.
    auto* item = new Item{shared_from_this(), 0, std::move(f)};
    GSource* source = g_idle_source_new();
    // An idle source would by default wait behind GTK's events and redraws. At the default
    // priority it takes its turn with them, and sources of one priority run in the order they were
    // attached, so work posted from one thread keeps its order.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &Queue::dispatch, item, [](gpointer data) { delete static_cast<Item*>(data); });
    // Under the lock: the loop can't dispatch it before its id is known.
    item->id = g_source_attach(source, nullptr);
    // The context holds its own reference from the attach on; this drops the one from the
    // creation.
    g_source_unref(source);
    ids_.insert(item->id);
    return true;
  }

  // On the loop thread: drops what is still queued; later posts fail.
  void close() {
    // The ids are taken under the lock but the sources are removed outside it. Removing one
    // deletes its item and what `f` captured, and a destructor there may post again, which would
    // deadlock on mutex_. With closed_ already set, such a post is refused.
    std::set<guint> queued;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queued.swap(ids_);
    }
    for (const guint id : queued) g_source_remove(id);
  }

 private:
  struct Item {
    std::shared_ptr<Queue> queue;
    guint id;
    std::function<void()> f;
  };

  // The id leaves the set before `f` runs, so a close() reached from within `f` doesn't try to
  // remove the source being dispatched. `f` runs without the lock, so it may post more work.
  static gboolean dispatch(gpointer data) {
    auto* item = static_cast<Item*>(data);
    {
      std::lock_guard lock(item->queue->mutex_);
      item->queue->ids_.erase(item->id);
    }
    item->f();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  bool closed_ = false;     // guarded by mutex_
  std::set<guint> ids_;     // guarded by mutex_
};

// What the shell knows of one window. The signal handlers get its address as their data, so it
// stays in one place on the heap until window_destroyed or the destructor drops it.
struct GtkShell::Window {
  GtkShell* owner = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  shell::NewWindowHandler on_new_window;
  shell::PopupHandler on_popup;
  std::function<void()> on_ready;
  bool title_follows_document = false;
  bool scripted = false;  // a popup its opener's page fills
  // When the page process last ended and the page was loaded again. Empty before the first time,
  // and again once the page has been given up.
  std::optional<std::chrono::steady_clock::time_point> page_ended;
};

// The C callbacks, with access to the shell's insides.
struct GtkShellCallbacks {
  // The source is kept: Loop removes it by id at the end, and if a handler prevents this exit, the
  // next signal can ask again.
  static gboolean on_signal(gpointer data) {
    static_cast<GtkShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->owner->window_destroyed(w);
  }

  // Returning TRUE keeps GTK from destroying the window itself. The decision comes later, in the
  // callback below, once the page has answered.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (w->owner->window_handler_) w->owner->window_handler_({w->label, shell::WindowEventKind::CloseRequested});
    // A page that listens decides; otherwise the window goes. The answer
    // may come after the shell has gone.
    using Asked = std::pair<std::shared_ptr<GtkShell*>, std::string>;
    // Only the boolean true keeps the window: false, a value of another type or a script error all
    // lead to destroy(). The callback reaches the shell through self_, which the destructor sets
    // to null, and the window by its label, so a window already gone is merely not found.
    webkit_web_view_evaluate_javascript(
        w->view, "window.__QUILLET_CLOSE_REQUESTED__ ? window.__QUILLET_CLOSE_REQUESTED__() : false", -1, nullptr,
        nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          const bool answered = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (!answered && *asked->first) (void)(*asked->first)->destroy(asked->second);
        },
        new Asked(w->owner->self_, w->label));
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // Answering with an error settles the page's call; returning without an answer would leave it
    // waiting.
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "a message must be a string");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // The label comes from the window the signal was connected for, not from the text the page
    // sent.
    auto command = read_bridge_message(text, w->label);
    g_free(text);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, fmt::format("{:#}", command.error()).c_str());
      return TRUE;
    }
    w->owner->handle_command(w, *command, reply, jsc_value_get_context(value));
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The console's microphone; nothing else a page may have.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // A request for microphone and camera together is refused whole, since it is for a video
      // device too.
      if (webkit_user_media_permission_is_for_audio_device(media) &&
          !webkit_user_media_permission_is_for_video_device(media)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // FALSE leaves ordinary navigations and responses to WebKit's own handling; only requests for
    // a new window are decided here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* w = static_cast<GtkShell::Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A window the page scripts itself is answered at "create".
    if (w->on_popup && uri && g_str_has_prefix(uri, "about:")) {
      // Letting this one go on makes WebKit emit "create", where on_create builds the window.
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Without a handler or a URI nothing is allowed, and the request ends without any window.
    const bool allowed = w->on_new_window && uri && w->on_new_window(uri) == shell::NewWindowAction::Allow;
    // No page opens a window of ours; an allowed link goes to the desktop's
    // browser.
    if (allowed) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Connected only when on_popup is set, so it is called without a check. A null return tells
  // WebKit that no window opens. The new window isn't shown here but in on_ready_to_show, when
  // WebKit says that its page is ready.
  static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::optional<shell::WindowSpec> spec = w->on_popup(uri ? uri : "");
    if (!spec) return nullptr;
    // In the opener's web process, context and data, so the opener keeps
    // scripting the new page.
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener));
    if (!w->owner->add_window(std::move(*spec), view, false)) return nullptr;
    return GTK_WIDGET(view);
  }

  static void on_ready_to_show(WebKitWebView*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (w->on_ready) {
      // Moved to a local before the call, so that the function stays alive even if it destroys the
      // window and `w` with it. When on_ready is given, showing the window is left to it.
      auto ready = std::move(w->on_ready);
      ready();
    } else {
      gtk_widget_show_all(GTK_WIDGET(w->window));
    }
  }

  static void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->owner->page_process_ended(w, static_cast<int>(reason));
  }

  static void on_title(GObject* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    // A page without a title leaves the window's last one in place.
    if (title) gtk_window_set_title(w->window, title);
  }
};

// The thread that builds the shell becomes the loop thread, the one that may touch GTK. The stop
// signals arrive as sources of the default context, so on_signal runs as ordinary loop work and
// not inside a signal handler.
GtkShell::GtkShell(GtkShellParts parts)
    : parts_(std::move(parts)),
      loop_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<Queue>()),
      self_(std::make_shared<GtkShell*>(this)),
      loop_(std::make_unique<Loop>()) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    loop_->sources.push_back(g_unix_signal_add(sig, GtkShellCallbacks::on_signal, this));
  }
}

// The order matters. self_ turns null so that a page's late answer finds no shell, then the queue
// drops the work that refers to it. The handlers are disconnected before the widgets go: "destroy"
// would otherwise call window_destroyed, which erases from windows_ while this loop walks it and
// tells the handlers of windows closing.
GtkShell::~GtkShell() {
  assert(std::this_thread::get_id() == loop_thread_);
  *self_ = nullptr;
  queue_->close();
  for (auto& [label, w] : windows_) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  windows_.clear();
}

int GtkShell::run() {
  assert(std::this_thread::get_id() == loop_thread_);
  g_main_loop_run(loop_->loop);
  // Callers on other threads may be blocked on work that will now never run. They get their error
  // here, before the queue drops that work.
  end_queued_calls();
  // Nothing queued after the loop would run: what is queued goes now.
  queue_->close();
  return exit_code_;
}

// Work handed to the loop from another thread. It refers to the caller's
// locals: once given up it must never run.
struct GtkShell::LoopCall {
  // The state changes at most once, from kQueued to one of the other two. The loop claims kTaken
  // just before it runs `f`; a caller that gives up, or end_queued_calls, claims kAbandoned.
  // Whoever wins decides what becomes of the call.
  enum : int { kQueued, kTaken, kAbandoned };
  std::function<base::Result<void>()> f;
  std::promise<base::Result<void>> done;
  std::atomic<int> state{kQueued};
  // Claims work still queued for `to`; false once the loop took it.
  bool claim(int to) {
    int queued = kQueued;
    // The exchange succeeds only from kQueued, so of two threads claiming at the same moment just
    // one gets true.
    return state.compare_exchange_strong(queued, to);
  }
};

// Takes the same mutex as the check in loop_call. A call is therefore either in the list by now
// and answered here, or it comes later and sees loop_ended_.
void GtkShell::end_queued_calls() {
  std::lock_guard lock(calls_mutex_);
  loop_ended_ = true;
  for (const auto& weak : queued_calls_) {
    // An expired entry belongs to a call that is over. One the loop has taken fails the claim and
    // keeps the result the loop set, so `done` is never set twice.
    if (auto call = weak.lock(); call && call->claim(LoopCall::kAbandoned)) {
      call->done.set_value(base::fail("the window loop has ended"));
    }
  }
  queued_calls_.clear();
}

// On the loop thread `f` runs at once, as waiting there for the loop would never end. From another
// thread it is queued and waited for. It returns only when `f` has finished or can no longer
// start, so `f` may refer to the caller's locals. With a bound of 5 s and a loop busy for 6 s, the
// caller claims kAbandoned at 5 s; at 6 s the queued lambda fails its claim and skips `f`.
base::Result<void> GtkShell::loop_call(std::function<base::Result<void>()> f) {
  if (std::this_thread::get_id() == loop_thread_) return f();
  auto call = std::make_shared<LoopCall>();
  call->f = std::move(f);
  std::future<base::Result<void>> done = call->done.get_future();
  {
    // Nothing takes work once the loop has ended: no use waiting for it.
    std::lock_guard lock(calls_mutex_);
    if (loop_ended_) return base::fail("the window loop has ended");
    // Calls that are over leave expired entries behind; clearing them on each new call keeps the
    // list from growing for as long as the loop runs.
    std::erase_if(queued_calls_, [](const std::weak_ptr<LoopCall>& w) { return w.expired(); });
    queued_calls_.push_back(call);
  }
  // Always queued as a source: g_main_context_invoke runs the function on
  // the calling thread whenever it can take the context, as before the loop
  // runs, and GTK then ran on two threads at once.
  const bool queued = queue_->post([call] {
    if (call->claim(LoopCall::kTaken)) call->done.set_value(call->f());
  });
  // The queue may have closed since the check above. If this claim fails, end_queued_calls got
  // there first and its error comes through `done`.
  if (!queued && call->claim(LoopCall::kAbandoned)) return base::fail("the window loop has ended");
  if (done.wait_for(parts_.loop_bound) == std::future_status::ready) return done.get();
  // Work the loop has already taken is waited for.
  if (call->claim(LoopCall::kAbandoned)) return base::fail("the window loop didn't answer");
  // The claim failed, so `f` is running, or an answer is there or about to be set. This wait has
  // no bound: returning now would leave `f` writing to locals that are gone.
  return done.get();
}

// Looks the window up on the loop thread, the one that changes windows_, and runs `f` on it there.
// The label is copied since the closure may wait in the queue. `f` has to be copyable, because
// loop_call takes a std::function, and callable as const, because the closure isn't mutable.
// Without such a window `f` doesn't run and the caller gets an error.
template <class F>
base::Result<void> GtkShell::with_window(std::string_view label, F&& f) {
  return loop_call([this, label = std::string(label), f = std::forward<F>(f)]() -> base::Result<void> {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return base::fail("no window {}", label);
    f(*it->second);
    return {};
  });
}

base::Result<void> GtkShell::build_window(shell::WindowSpec spec) {
  return loop_call([this, spec = std::move(spec)]() mutable -> base::Result<void> {
    // Checked before anything is made: the emplace in add_window doesn't replace an entry with the
    // same label.
    if (windows_.contains(spec.label)) return base::fail("a window {} exists", spec.label);
    const std::string dir = spec.data_dir.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                     "base-cache-directory", dir.c_str(), nullptr);
    // Each window built here has a context of its own, keeping both storage and cache in the
    // spec's data_dir. The scheme therefore has to be registered for each one, before add_window
    // starts the first load.
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_asset_scheme(context, parts_.assets);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const std::string& script : spec.scripts) {
      WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, s);
      webkit_user_script_unref(s);
    }
    // Injected like the spec's own scripts, at the start of the document and in the top frame
    // only, so frames inside the page don't get it.
    const std::string bridge(bridge_script());
    WebKitUserScript* b = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, b);
    webkit_user_script_unref(b);
    // The name must be the same as the detail of the signal connected below, or the page's
    // messages reach no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandler).c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // Without this a page can't ask for the microphone at all; on_permission then decides on each
    // request.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // window.open() of a pop-out runs from the page's own code, not always
    // within a click.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, spec.on_popup ? TRUE : FALSE);
    // Without spec.autoplay, media may still start by itself as long as it is muted.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
        "autoplay", spec.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "website-policies", policies, nullptr));
    // The view holds references of its own to these, so the ones made here are dropped. `content`
    // is kept a little longer, until its signal is connected.
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(context);
    Window* raw = add_window(std::move(spec), view, true);
    // The load has already begun, but messages are delivered by the loop, which can't turn before
    // this function returns, so the handler is there in time.
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                     G_CALLBACK(GtkShellCallbacks::on_message), raw);
    g_object_unref(content);
    gtk_widget_show_all(GTK_WIDGET(raw->window));
    return {};
  });
}

// Puts a view into a new toplevel, connects the signals and records the window. build_window
// passes `load` as true; on_create passes false, since there the opener's page fills the view and
// the window waits for "ready-to-show". The pointer returned is good until the window is
// destroyed.
GtkShell::Window* GtkShell::add_window(shell::WindowSpec spec, WebKitWebView* view, bool load) {
  auto w = std::make_unique<Window>();
  w->owner = this;
  w->label = spec.label;
  w->view = view;
  // Only the handlers are moved out of the spec; its label, page, title and sizes are still read
  // further down.
  w->on_new_window = std::move(spec.on_new_window);
  w->on_popup = std::move(spec.on_popup);
  w->on_ready = std::move(spec.on_ready);
  w->title_follows_document = spec.title_follows_document;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_decorated(w->window, spec.decorated);
  gtk_window_set_default_size(w->window, spec.inner_size.width, spec.inner_size.height);
  // The minimum is requested for the view, so it measures the page's area and not the window with
  // its decorations.
  if (spec.min_inner_size) gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_inner_size->width, spec.min_inner_size->height);
  const GdkRGBA colour = gdk_colour(spec.background);
  webkit_web_view_set_background_color(view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 255 is written as 1. The
  // view got the same colour above.
  const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", spec.background.r,
                                       spec.background.g, spec.background.b, spec.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GList* icons = nullptr;
  for (const auto png : parts_.icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, which goes at the end of this round, so the list takes a
      // reference of its own. An image that can't be decoded is left out and the others are still
      // used.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_icon_list(w->window, icons);
  // The window has taken its own references to the icons; this frees the list and the ones it
  // held.
  g_list_free_full(icons, g_object_unref);

  // The container takes over the view's floating reference, so from here on the view goes with its
  // window.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(view));
  // Taken before the unique_ptr moves into windows_. The move doesn't change the address of the
  // Window, so what the signals hold stays right.
  Window* raw = w.get();
  g_signal_connect(w->window, "destroy", G_CALLBACK(GtkShellCallbacks::on_destroy), raw);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(GtkShellCallbacks::on_delete), raw);
  g_signal_connect(view, "permission-request", G_CALLBACK(GtkShellCallbacks::on_permission), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(GtkShellCallbacks::on_decide_policy), raw);
  // Without on_popup there is no handler for "create", and WebKit then makes no new view.
  if (raw->on_popup) g_signal_connect(view, "create", G_CALLBACK(GtkShellCallbacks::on_create), raw);
  if (!load) g_signal_connect(view, "ready-to-show", G_CALLBACK(GtkShellCallbacks::on_ready_to_show), raw);
  raw->scripted = !load;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(GtkShellCallbacks::on_page_process_ended), raw);
  if (spec.title_follows_document) g_signal_connect(view, "notify::title", G_CALLBACK(GtkShellCallbacks::on_title), raw);
  windows_.emplace(spec.label, std::move(w));
  // Comes last, with the signals connected and the entry in windows_, so that nothing the load
  // sets off finds the window half made.
  if (load) webkit_web_view_load_uri(view, page_uri(spec.page).c_str());
  return raw;
}

// False also when the loop has ended or didn't answer in time, not only when the window is
// missing.
bool GtkShell::exists(std::string_view label) { return with_window(label, [](Window&) {}).has_value(); }

base::Result<void> GtkShell::show(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_show_all(GTK_WIDGET(w.window)); });
}
base::Result<void> GtkShell::unminimize(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_deiconify(w.window); });
}
base::Result<void> GtkShell::focus(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_present(w.window); });
}
// Doesn't ask the page. "destroy" is emitted within the call and window_destroyed then erases the
// Window, so nothing may use `w` after gtk_widget_destroy.
base::Result<void> GtkShell::destroy(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}
// GTK sends the window a delete event later from the loop, and on_delete asks the page. Success
// here means only that the closing was requested.
base::Result<void> GtkShell::close(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_close(w.window); });
}
base::Result<void> GtkShell::set_title(std::string_view label, std::string_view title) {
  // The copy gives GTK the terminating zero a string_view lacks, and keeps the text alive while
  // the work is queued.
  return with_window(label, [t = std::string(title)](Window& w) { gtk_window_set_title(w.window, t.c_str()); });
}
base::Result<void> GtkShell::set_fullscreen(std::string_view label, bool on) {
  return with_window(label, [on](Window& w) { on ? gtk_window_fullscreen(w.window) : gtk_window_unfullscreen(w.window); });
}
base::Result<void> GtkShell::set_resizable(std::string_view label, bool on) {
  return with_window(label, [on](Window& w) { gtk_window_set_resizable(w.window, on); });
}

base::Result<bool> GtkShell::is_fullscreen(std::string_view label) {
  // May be captured by reference, since loop_call doesn't return while the lambda could still
  // write to it.
  bool full = false;
  QUILLET_TRY(with_window(label, [&full](Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    // A window that was never realized has no GdkWindow and counts as not fullscreen.
    full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }));
  return full;
}

namespace {

// GDK measures in scaled units: at a scale of 2, a monitor of 1280 by 720 becomes 2560 by 1440
// physical pixels, and its position is doubled too.
shell::Rect rect_of(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The monitors in physical pixels. On X the server's RandR monitors, which
// GDK leaves out when they have no output of their own (as a virtual
// server's have); each with the work area GDK knows for it, else its area.
std::vector<shell::Monitor> list_monitors(GdkDisplay* display) {
  std::vector<shell::Monitor> gdk_list;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    const int scale = gdk_monitor_get_scale_factor(m);
    gdk_list.push_back({rect_of(area, scale), rect_of(work, scale)});
  }
  // Without X there is no RandR to ask, and GDK's own list is the answer.
  if (!GDK_IS_X11_DISPLAY(display)) return gdk_list;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int count = 0;
  // True asks for the active monitors only.
  XRRMonitorInfo* info = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
  if (info == nullptr || count == 0) {
    // An empty array is still allocated and has to be freed.
    if (info) XRRFreeMonitors(info);
    return gdk_list;
  }
  std::vector<shell::Monitor> found;
  for (int i = 0; i < count; ++i) {
    const shell::Rect area{info[i].x, info[i].y, info[i].width, info[i].height};
    // The two lists are matched by equal areas, which is why GDK's were scaled first. A RandR
    // monitor of 2560 by 1440 at 0,0 finds GDK's 1280 by 720 at scale 2 and takes its work area;
    // one without an exact match uses its whole area.
    const auto known = std::ranges::find_if(gdk_list, [&](const shell::Monitor& m) { return m.area == area; });
    found.push_back({area, known != gdk_list.end() ? known->work_area : area});
  }
  XRRFreeMonitors(info);
  return found;
}

// The monitor holding most of the rectangle.
std::optional<shell::Monitor> monitor_holding(const std::vector<shell::Monitor>& list, const shell::Rect& r) {
  std::optional<shell::Monitor> best;
  long long most = 0;
  for (const auto& m : list) {
    // Width and height of the overlap; zero or less means there is none. With monitors at x 0 and
    // x 1920, both 1920 by 1080, a rectangle at 1500,0 of 1000 by 500 covers 420 * 500 = 210000 of
    // the first and 580 * 500 = 290000 of the second, so the second wins. On a tie the earlier one
    // stays, and without any overlap the result is empty.
    const long long w = std::min(r.x + r.width, m.area.x + m.area.width) - std::max(r.x, m.area.x);
    const long long h = std::min(r.y + r.height, m.area.y + m.area.height) - std::max(r.y, m.area.y);
    if (w > 0 && h > 0 && w * h > most) {
      most = w * h;
      best = m;
    }
  }
  return best;
}

}  // namespace

base::Result<std::vector<shell::Monitor>> GtkShell::all_monitors() {
  std::vector<shell::Monitor> found;
  // A missing display is reported as an error, so that it can't be taken for a display with no
  // monitors.
  QUILLET_TRY(loop_call([&found]() -> base::Result<void> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return base::fail("no display");
    found = list_monitors(display);
    return {};
  }));
  return found;
}

std::optional<shell::Monitor> GtkShell::current_monitor(std::string_view label) {
  std::optional<shell::Monitor> found;
  (void)with_window(label, [&found](Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk == nullptr) return;
    GdkRectangle frame;
    // The frame includes the window manager's decorations. It is scaled to physical pixels because
    // list_monitors gives its areas in those.
    gdk_window_get_frame_extents(gdk, &frame);
    found = monitor_holding(list_monitors(gdk_window_get_display(gdk)), rect_of(frame, gdk_window_get_scale_factor(gdk)));
  });
  return found;
}

base::Result<void> GtkShell::warp_pointer(std::string_view label, std::int32_t x, std::int32_t y) {
  return loop_call([this, label = std::string(label), x, y]() -> base::Result<void> {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return base::fail("no window {}", label);
    GtkWidget* view = GTK_WIDGET(it->second->view);
    GdkDisplay* display = gtk_widget_get_display(view);
    // GDK can place the pointer through the X server; a Wayland client has no such means, so the
    // caller gets an error.
    if (!GDK_IS_X11_DISPLAY(display)) return base::fail("moving the pointer isn't possible on Wayland");
    GdkWindow* gdk = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk == nullptr || pointer == nullptr) return base::fail("the window isn't shown");
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gdk, &origin_x, &origin_y);
    GtkAllocation at;
    gtk_widget_get_allocation(view, &at);
    // The point comes in physical pixels; GDK places the pointer in the
    // window's own, scaled ones.
    const int scale = gtk_widget_get_scale_factor(view);
    // Summed in 64 bits, as adding up several ints could overflow one. The division drops the
    // remainder: an x of 301 at a scale of 2 adds 150.
    const std::int64_t px = static_cast<std::int64_t>(origin_x) + at.x + x / scale;
    const std::int64_t py = static_cast<std::int64_t>(origin_y) + at.y + y / scale;
    const auto clamp = [](std::int64_t v) {
      return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    // GDK takes plain ints, so a sum beyond their range stops at the nearest end and doesn't wrap
    // round.
    gdk_device_warp(pointer, gdk_window_get_screen(gdk), clamp(px), clamp(py));
    return {};
  });
}

// Sends the script off and returns: no callback is given, so its result and errors are dropped,
// and a missing window is ignored too.
void GtkShell::evaluate(std::string_view label, std::string_view script) {
  (void)with_window(label, [s = std::string(script)](Window& w) {
    webkit_web_view_evaluate_javascript(w.view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

std::optional<GtkShell::WindowLook> GtkShell::look(std::string_view label) {
  std::optional<WindowLook> found;
  (void)with_window(label, [&found](Window& w) {
    // GTK owns this string and may give null for no title, which becomes an empty one.
    const char* title = gtk_window_get_title(w.window);
    found = WindowLook{title ? title : "", gtk_window_get_decorated(w.window) != FALSE};
  });
  return found;
}

// Calls `done` once: with the text if the script gave a string, with nothing if it gave another
// type, failed, or the window doesn't exist. In the last case the call comes before this function
// returns, otherwise later from the loop.
void GtkShell::evaluate_text(std::string_view label, std::string_view script,
                             std::function<void(std::optional<std::string>)> done) {
  assert(std::this_thread::get_id() == loop_thread_);
  // Put on the heap because the C callback gets only a pointer. Once the script is sent that
  // callback owns it and frees it through its unique_ptr.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  auto sent = with_window(label, [s = std::string(script), callback](Window& w) {
    webkit_web_view_evaluate_javascript(
        w.view, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> f(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          std::optional<std::string> text;
          if (value && jsc_value_is_string(value)) {
            char* t = jsc_value_to_string(value);
            text = std::string(t);
            g_free(t);
          }
          if (value) g_object_unref(value);
          (*f)(std::move(text));
        },
        callback);
  });
  // On the loop thread with_window fails only before its lambda runs, so no script was sent and
  // the callback is still ours to call and delete.
  if (!sent) {
    (*callback)(std::nullopt);
    delete callback;
  }
}

// Gives the window's own monitor first, then the others in GDK's order. Unlike all_monitors, the
// areas are in GDK's scaled units, the ones outer_rect and set_outer_rect use: at a scale of 2, a
// screen of 2560 by 1440 pixels is listed as 1280 by 720.
base::Result<std::vector<shell::Rect>> GtkShell::monitors(std::string_view label) {
  std::vector<shell::Rect> found;
  auto done = with_window(label, [&found](Window& w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkMonitor* own = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    const auto rect_of = [](GdkMonitor* m) {
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      return shell::Rect{r.x, r.y, r.width, r.height};
    };
    if (own) found.push_back(rect_of(own));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      // The window's own monitor is in the list already. For a window with no GdkWindow `own` is
      // null, and this loop adds them all.
      if (m != own) found.push_back(rect_of(m));
    }
  });
  if (!done) return std::unexpected(done.error());
  return found;
}

base::Result<shell::Rect> GtkShell::outer_rect(std::string_view label) {
  shell::Rect rect;
  auto done = with_window(label, [&rect](Window& w) {
    gtk_window_get_position(w.window, &rect.x, &rect.y);
    // GTK leaves the window manager's decorations out of this size, and gtk_window_resize in
    // set_outer_rect expects the same measure.
    gtk_window_get_size(w.window, &rect.width, &rect.height);
  });
  if (!done) return std::unexpected(done.error());
  return rect;
}

base::Result<void> GtkShell::set_outer_rect(std::string_view label, shell::Rect rect) {
  return with_window(label, [rect](Window& w) {
    gtk_window_move(w.window, rect.x, rect.y);
    gtk_window_resize(w.window, rect.width, rect.height);
  });
}

// An empty prefix matches every window. The list is also empty when the loop has ended or didn't
// answer, as that error is dropped.
std::vector<std::string> GtkShell::labels_with_prefix(std::string_view prefix) {
  std::vector<std::string> found;
  (void)loop_call([&]() -> base::Result<void> {
    for (const auto& [label, w] : windows_) {
      if (label.starts_with(prefix)) found.push_back(label);
    }
    return {};
  });
  return found;
}

// The script is put together on the calling thread, and only its evaluation goes to the loop. As
// with evaluate, nobody learns whether it arrived.
void GtkShell::emit(std::string_view label, std::string_view event, std::string_view json) {
  (void)with_window(label, [script = emit_script(event, json)](Window& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Unlike loop_call, giving up here doesn't withdraw the work: after `bound` has passed `f` may
// still run, so it must own what it uses and not refer to the caller's locals. Called on the loop
// thread, it runs `f` at once and ignores the bound.
bool GtkShell::on_loop(std::function<void()> f, std::chrono::milliseconds bound) {
  if (std::this_thread::get_id() == loop_thread_) {
    f();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  if (!queue_->post([f = std::move(f), done] {
        f();
        done->set_value();
      })) {
    return false;
  }
  return ended.wait_for(bound) == std::future_status::ready;
}

bool GtkShell::post(std::function<void()> f) { return queue_->post(std::move(f)); }

// Queued even when called on the loop thread, so the exit handlers don't run inside the caller,
// and work posted earlier goes first.
void GtkShell::exit(int code) {
  (void)queue_->post([this, code] { exit_on_loop(code); });
}

void GtkShell::exit_on_loop(int code) {
  // Once an exit is under way, a further request, such as a second signal, does nothing.
  if (exiting_) return;
  bool prevented = false;
  // The handler can refuse by calling the function it is given. That function writes to a local
  // here, so it must be called before the handler returns, not kept for later.
  if (run_handler_) run_handler_(shell::ExitRequested{code, [&prevented] { prevented = true; }});
  if (prevented) return;
  // Set before Exit is sent: a handler that destroys windows then brings window_destroyed to its
  // early return, and Exit isn't sent twice.
  exiting_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(shell::Exit{});
  g_main_loop_quit(loop_->loop);
}

// Runs while GTK destroys the window, whoever began it. It forgets the window, reports it, and
// after the last one asks whether the program should end.
void GtkShell::window_destroyed(Window* window) {
  // Copied, since erasing the entry frees `window` and its label, while the event below still
  // needs the name.
  const std::string label = window->label;
  // The view goes after its window and may still report on its way.
  g_signal_handlers_disconnect_by_data(window->view, window);
  windows_.erase(label);
  if (window_handler_) window_handler_({label, shell::WindowEventKind::Destroyed});
  // The rest is for the last window only. During an exit the loop is already being ended.
  if (!windows_.empty() || exiting_) return;
  bool prevented = false;
  // No exit code goes with this request, as nobody asked for one, and exit_code_ stays as it is.
  // If the handler refuses, the loop runs on without a window.
  if (run_handler_) run_handler_(shell::ExitRequested{std::nullopt, [&prevented] { prevented = true; }});
  if (prevented) return;
  exiting_ = true;
  if (run_handler_) run_handler_(shell::Exit{});
  g_main_loop_quit(loop_->loop);
}

namespace {

// Shown in place of a page whose process keeps ending. Its button uses the bridge, which the
// window's user scripts put into this document as into any other, and goes to window_command as
// "window:close".
constexpr std::string_view kPageStopped = R"html(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center; flex-direction: column;
  font: 15px sans-serif; color: #c9d1e0; background: #090b10; }</style></head>
<body><p>This page stopped working. Close the window and open it again.</p><p>此页面已停止工作，请关闭窗口后重新打开。</p>
<button onclick="window.__QUILLET_SHELL__.invoke('window:close', {})">Close · 关闭</button></body></html>)html";

std::string_view ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
  }
  // Reached for a reason that isn't among the cases above.
  return "unknown";
}

}  // namespace

// Gives a page one fresh start per page_reload_spacing. With a spacing of 60 s, a process that
// ends at 0 s is loaded again; if it ends at 30 s the stopped page is shown. If it ends at 70 s
// instead, that counts as a new first time and the page loads again.
void GtkShell::page_process_ended(Window* w, int reason_value) {
  const auto reason = static_cast<WebKitWebProcessTerminationReason>(reason_value);
  // The shell ends processes only with their windows.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || exiting_) return;
  // The queued lambda outlives this call and maybe `w`, so it gets the label and looks the window
  // up again.
  const std::string label = w->label;
  if (w->scripted) {
    // Its opener's page, in the same process, loads anew without it.
    QLOG_WARN(kShellLog, "the page process of window {} ended ({}): the window closes", label, ending_text(reason));
    (void)queue_->post([this, label] { (void)destroy(label); });
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (w->page_ended && now - *w->page_ended < parts_.page_reload_spacing) {
    QLOG_WARN(kShellLog, "the page process of window {} ended again ({}) within {} s: the page stays stopped", label,
              ending_text(reason), std::chrono::duration_cast<std::chrono::seconds>(parts_.page_reload_spacing).count());
    // Forgets the time, so that if the process behind the stopped page ends too, the window's page
    // gets another try.
    w->page_ended.reset();
    // The copy supplies the terminating zero that the string_view doesn't promise.
    webkit_web_view_load_html(w->view, std::string(kPageStopped).c_str(), nullptr);
    return;
  }
  QLOG_WARN(kShellLog, "the page process of window {} ended ({}): the page loads again", label, ending_text(reason));
  w->page_ended = now;
  webkit_web_view_reload(w->view);
}

// The page's message carries no mouse event, so the pointer's present position is read, in root
// coordinates, and the drag is begun as if the primary button had been pressed there. Without a
// pointer device nothing happens.
void GtkShell::start_drag(Window* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window->window, 1, x, y, GDK_CURRENT_TIME);
}

// Handles the commands that concern the window itself. The result is JSON text, "null" for those
// with nothing to tell; an empty optional means that the name isn't one of these and the program's
// handler is to be asked.
std::optional<shell::CommandResult> GtkShell::window_command(Window* w, std::string_view name) {
  GtkWindow* win = w->window;
  const shell::CommandResult done = std::string("null");
  if (name == "window:minimize") {
    gtk_window_iconify(win);
  } else if (name == "window:toggleMaximize") {
    gtk_window_is_maximized(win) ? gtk_window_unmaximize(win) : gtk_window_maximize(win);
  } else if (name == "window:isMaximized") {
    return std::string(gtk_window_is_maximized(win) ? "true" : "false");
  } else if (name == "window:close") {
    // Goes through on_delete like the window manager's close button, so the page may still keep
    // the window.
    gtk_window_close(win);
  } else if (name == "window:destroy") {
    // After the reply: the view that asked goes with its window.
    (void)queue_->post([this, label = w->label] { (void)destroy(label); });
  } else if (name == "window:unminimize") {
    gtk_window_deiconify(win);
  } else if (name == "window:focus") {
    gtk_window_present(win);
  } else if (name == "window:startDrag") {
    start_drag(w);
  } else {
    return std::nullopt;
  }
  return done;
}

// Answers one command from a page: the window's own commands first, then the handler the program
// has set. Both ways end in `settle`, which may be called from any thread.
void GtkShell::handle_command(Window* w, const shell::Command& command, void* reply_ptr, void* context_ptr) {
  // Settled on the loop, whichever thread answers.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
  };
  // WebKit's reply and context are only lent for the time of the signal. The answer may come long
  // after, so each gets a reference of its own, which Pending's deleter gives back.
  auto* reply = webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(reply_ptr));
  auto* context = JSC_CONTEXT(g_object_ref(static_cast<JSCContext*>(context_ptr)));
  // Captures the queue and not the shell: an answer that comes after the shell has gone is simply
  // refused by the closed queue.
  auto settle = [reply, context, queue = queue_](shell::CommandResult result) {
    // The text is made on the answering thread, so only the JavaScript value is left for the loop.
    // The shared_ptr lets the lambda be copied, as std::function demands, and still releases the
    // references just once, with the last copy.
    auto pending = std::shared_ptr<Pending>(new Pending{reply, context, bridge_reply(result)}, [](Pending* p) {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
    (void)queue->post([pending] {
      JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  };
  // Asked first, so the program's handler never sees the names that window_command knows.
  if (std::optional<shell::CommandResult> result = window_command(w, command.name)) {
    settle(std::move(*result));
    return;
  }
  shell::CommandHandler handler;
  {
    // Copied under the lock and called outside it, so that a handler may take its time, or set
    // another handler, without blocking on command_mutex_.
    std::lock_guard lock(command_mutex_);
    handler = command_handler_;
  }
  if (!handler) {
    // Errors travel as JSON text, so the message is dumped as a JSON string, quotes included.
    settle(std::unexpected(nlohmann::json(fmt::format("unknown command: {}", command.name)).dump()));
    return;
  }
  // A reply that is never called would leave the page waiting: the handler
  // answers every command once.
  handler(command, std::move(settle));
}

// No lock guards this handler or the window one, and the loop thread reads both: set them before
// run() or on that thread.
void GtkShell::set_run_event_handler(std::function<void(const shell::RunEvent&)> handler) {
  run_handler_ = std::move(handler);
}
void GtkShell::set_window_event_handler(std::function<void(const shell::WindowEvent&)> handler) {
  window_handler_ = std::move(handler);
}
// Locked, unlike the two above, so it may be called from any thread. A command already being
// handled keeps the handler it copied.
void GtkShell::set_command_handler(shell::CommandHandler handler) {
  std::lock_guard lock(command_mutex_);
  command_handler_ = std::move(handler);
}

// with_window's counterpart for trays_. This closure is mutable, so `f` may move out of its
// captures, as set_tray_menu does.
template <class F>
base::Result<void> GtkShell::with_tray(std::string_view id, F&& f) {
  return loop_call([this, id = std::string(id), f = std::forward<F>(f)]() mutable -> base::Result<void> {
    const auto it = trays_.find(id);
    if (it == trays_.end()) return base::fail("no tray {}", id);
    f(*it->second);
    return {};
  });
}

base::Result<void> GtkShell::create_tray(shell::TraySpec spec) {
  return loop_call([this, spec = std::move(spec)]() mutable -> base::Result<void> {
    // Checked first, so that no second item is created for an id that is already taken.
    if (trays_.contains(spec.id)) return base::fail("a tray {} exists", spec.id);
    // Stays at 400 ms when there are no GTK settings to read the user's own time from.
    gint double_click = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_get(settings, "gtk-double-click-time", &double_click, nullptr);
    }
    auto item = platform::sni::StatusNotifierItem::create({
        .id = spec.id,
        .double_click = std::chrono::milliseconds(double_click),
        .on_activate =
            [handler = spec.on_icon_event](platform::sni::Activation a) {
              // The lambda keeps its own copy of the handler, which may be empty; activations are
              // then ignored.
              if (!handler) return;
              switch (a) {
                case platform::sni::Activation::Left:
                  // An activation arrives as one finished click, so it is reported as the button's
                  // release, with no press before it.
                  return handler(shell::TrayClick{shell::MouseButton::Left, shell::ButtonState::Up});
                case platform::sni::Activation::Double:
                  return handler(shell::TrayDoubleClick{shell::MouseButton::Left});
                case platform::sni::Activation::Middle:
                  return handler(shell::TrayClick{shell::MouseButton::Middle, shell::ButtonState::Up});
              }
            },
        .on_menu = spec.on_menu_event,
    });
    if (!item) return std::unexpected(std::move(item).error());
    if (spec.icon) (*item)->set_icon(spec.icon->width, spec.icon->height, spec.icon->rgba);
    (*item)->set_tooltip(spec.tooltip);
    (*item)->set_menu(sni_menu(spec.menu));
    // Recorded only after the item was created and filled in, so a failed creation leaves nothing
    // in trays_.
    trays_.emplace(spec.id, std::move(*item));
    return {};
  });
}

// As with exists, false can also mean that the loop didn't answer.
bool GtkShell::tray_exists(std::string_view id) { return with_tray(id, [](auto&) {}).has_value(); }

// Asks the item whether it is being watched, which is more than its being in trays_. An unknown id
// gives false.
bool GtkShell::tray_shown(std::string_view id) {
  bool shown = false;
  (void)with_tray(id, [&shown](platform::sni::StatusNotifierItem& item) { shown = item.watched(); });
  return shown;
}

base::Result<void> GtkShell::set_tray_menu(std::string_view id, shell::TrayMenu menu) {
  // The entries are converted on the calling thread and moved into the item on the loop; the
  // closure runs at most once, so the move loses nothing.
  return with_tray(id, [entries = sni_menu(menu)](platform::sni::StatusNotifierItem& item) mutable {
    item.set_menu(std::move(entries));
  });
}

base::Result<void> GtkShell::set_tray_icon(std::string_view id, shell::TrayImage image) {
  return with_tray(id, [image = std::move(image)](platform::sni::StatusNotifierItem& item) {
    item.set_icon(image.width, image.height, image.rgba);
  });
}

base::Result<void> GtkShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return with_tray(id, [text = std::string(tooltip)](platform::sni::StatusNotifierItem& item) { item.set_tooltip(text); });
}

void GtkShell::remove_tray(std::string_view id) {
  (void)loop_call([this, id = std::string(id)]() -> base::Result<void> {
    // An unknown id is no error: removing a tray twice does nothing the second time.
    if (auto it = trays_.find(id); it != trays_.end()) trays_.erase(it);
    return {};
  });
}

}  // namespace quillet::gtk
