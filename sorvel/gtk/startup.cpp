#include "sorvel/gtk/startup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sorvel/gtk/folder_picker.hpp"
#include "sorvel/gtk/glib_ui_loop.hpp"
#include "sorvel/gtk/tool_progress_window.hpp"
#include "sorvel/gtk/message_boxes.hpp"
#include "sorvel/gtk/view.hpp"
#include "sorvel/platform/crash_record.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/fonts.hpp"
#include "sorvel/platform/paths.hpp"
#include "sorvel/platform/single_instance.hpp"
#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/engine/ui_port.hpp"
#include "sorvel/window/main_window.hpp"
#include "sorvel/window/task_starter.hpp"

namespace sorvel::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kInstanceTries = 30;
// A new build started by a self-update gets the single-instance lock and
// listener as its descriptors 3 and 4, and this argument to say so.
constexpr std::string_view kInstanceArgument = "--self-update-instance";
constexpr int kPassedLock = 3;
constexpr int kPassedListener = 4;
// A build started by a self-update shows its window while the old one still
// holds the lock, and takes the lock once the old one has made way.
constexpr int kInstanceTriesAfterUpdate = 300;
constexpr auto kInstanceRetry = 100ms;

// 30 tries, 100 ms apart: a launcher that is just ending (a self-update's
// restart) lets go within them.
std::unique_ptr<platform::SingleInstance> take_instance(int tries) {
  for (int i = 0; i < tries; ++i) {
    auto held = platform::SingleInstance::try_acquire(platform::kLauncherInstanceName);
    if (held && *held) return std::move(*held);
    std::this_thread::sleep_for(kInstanceRetry);
  }
  return nullptr;
}

// The GTK window as the window logic sees it.
struct ViewHost final : window::WindowHost {
  SkinView* view = nullptr;
  std::unique_ptr<platform::SingleInstance>* instance = nullptr;
  std::function<void()> present;  // brings the window forward, from any thread
  bool away = false;              // UI thread: out of a new build's way

  void SetTitle(const std::string& title) override {
    if (view != nullptr) view->SetTitle(title);
  }
  void MoveTo(int x, int y) override {
    if (view != nullptr) view->Move(x, y);
  }
  std::pair<int, int> Position() const override { return view != nullptr ? view->Position() : std::pair{0, 0}; }
  void MakeWay(bool going) override {
    if (view == nullptr || instance == nullptr) return;
    away = going;
    if (going) {
      view->Hide();
      // The new build, which holds the lock with this one, takes the requests.
      if (*instance) (*instance)->set_away(true);
      return;
    }
    if (*instance) {
      (*instance)->set_away(false);
    } else {
      auto held = platform::SingleInstance::try_acquire(platform::kLauncherInstanceName);
      if (held && *held) {
        *instance = std::move(*held);
        (*instance)->on_present(present);
      }
    }
    view->Present();
  }
};

// Starts a new build of the launcher with the single-instance lock and
// listener passed on: held by both, the lock never lapses as it changes
// hands.
quillet::base::Result<platform::WatchedProcess> StartBuild(const platform::SingleInstance* instance,
                                                           std::vector<std::string> argv, const std::string& folder) {
  if (instance == nullptr) return platform::spawn_watched(argv, folder);
  const auto fds = instance->handover_fds();
  argv.emplace_back(kInstanceArgument);
  return platform::spawn_watched(argv, folder, fds);
}

}  // namespace

std::unique_ptr<skin::SkinSource> ChooseSkinSource(
    const std::string& exe_folder, const std::function<std::optional<skin::MemoryZip>()>& open_embedded) {
  const std::string resources = exe_folder + "resources/";
  if (platform::path_exists(resources + std::string(skin::kThemeFolder) + "global.xml")) {
    return std::make_unique<skin::DiskSkin>(resources);
  }
  auto zip = open_embedded();
  if (!zip) return nullptr;
  return std::make_unique<skin::ZipSkin>(std::move(*zip));
}

int RunLauncher(std::span<const std::uint8_t> tools_archive, std::span<char*> args) {
  platform::install_crash_record();
  std::string started_marker;  // set when a self-update started this build
  bool passed_instance = false;  // and passed the single-instance lock on
  std::string exe_path = platform::exe_path();
  for (const char* arg : args.size() > 1 ? args.subspan(1) : std::span<char*>()) {
    const std::string_view a = arg != nullptr ? arg : "";
    if (a == kInstanceArgument) {
      passed_instance = true;
    } else if (a.starts_with(engine::kStartedArgument) && a.size() > engine::kStartedArgument.size()) {
      started_marker = a.substr(engine::kStartedArgument.size());
    } else if (a.starts_with(engine::kProgramArgument)) {
      // Where this build will live once in place: beside where it runs now.
      const std::string program(a.substr(engine::kProgramArgument.size()));
      const auto slash = program.rfind('/');
      if (slash != std::string::npos && exe_path.starts_with(program.substr(0, slash + 1)) &&
          exe_path.find('/', slash + 1) == std::string::npos) {
        exe_path = program;
      }
    }
  }
  const bool after_update = !started_marker.empty();
  // Started by a self-update, this build holds the lock with the old one
  // from its start; should what was passed not be that, it takes the lock
  // once the old build lets go.
  std::unique_ptr<platform::SingleInstance> instance;
  if (after_update && passed_instance) {
    auto adopted = platform::SingleInstance::adopt(platform::kLauncherInstanceName, kPassedLock, kPassedListener);
    if (adopted) instance = std::move(*adopted);
  }
  if (!instance) instance = take_instance(after_update ? 1 : kInstanceTries);
  if (!instance && !after_update) {
    // Another launcher of this user runs: bring its window forward instead.
    (void)platform::send_present(platform::kLauncherInstanceName);
    return 0;
  }

  g_set_prgname("Basic");
  gdk_set_program_class("Basic");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "sorvel: can't open the X display (is DISPLAY set?)\n");
    return 1;
  }

  const std::string exe_folder = platform::exe_folder();
  auto source = ChooseSkinSource(exe_folder, [] () -> std::optional<skin::MemoryZip> {
    auto zip = skin::MemoryZip::Open(skin::embedded_skin_zip());
    if (!zip) return std::nullopt;
    return std::move(*zip);
  });
  GtkMessageBoxes boxes;
  if (!source) {
    boxes.show({std::string(kEmbeddedSkinFailure), std::string(kEmbeddedSkinFailureCaption), base::MessageIcon::kError});
    return 0;
  }
  // Before the first text is laid out.
  platform::RegisterLauncherFonts(exe_folder + "resources/", source->embedded(),
                                  [&source](std::string_view entry) { return source->Read(entry); });

  GlibUiLoop loop;
  engine::LauncherState state;
  engine::UiPort port(loop, boxes);
  window::WorkerTaskStarter tasks;
  ViewHost host;
  GtkToolProgressPopup tool_popup(loop);
  window::MainWindow main_window(*source, window::WindowDeps{.state = state,
                                                             .port = port,
                                                             .tasks = tasks,
                                                             .log = base::LauncherLog::Process(),
                                                             .host = &host,
                                                             .exe_path = exe_path,
                                                             .exit_process = {},
                                                             .compat_layers = {},
                                                             .open_url = {},
                                                             .tools_archive = tools_archive,
                                                             .spawn_detached = {},
                                                             .video_audio = true,
                                                             .choose_folder =
                                                                 [&host](const std::string& title) {
                                                                   return ChooseInstallFolder(
                                                                       host.view != nullptr ? host.view->window()
                                                                                            : nullptr,
                                                                       title);
                                                                 },
                                                             .free_bytes = {},
                                                             .tool_popup = &tool_popup,
                                                             .clock = nullptr,
                                                             .started_by_update = after_update,
                                                             .start_build = [&instance](
                                                                                const std::vector<std::string>& argv,
                                                                                const std::string& folder) {
                                                               return StartBuild(instance.get(), argv, folder);
                                                             }});
  if (auto built = main_window.Build(); !built) {
    std::fprintf(stderr, "sorvel: %s\n", built.error().chain_text().c_str());
    boxes.show({std::string(kEmbeddedSkinFailure), std::string(kEmbeddedSkinFailureCaption), base::MessageIcon::kError});
    return 0;
  }
  SkinView view(main_window.tree(), main_window.resources(), main_window.images());
  // Out of a new build's way, the request is the new build's to answer.
  const auto present = [&loop, &view, &host] {
    loop.post([&view, &host] {
      if (!host.away) view.Present();
    });
  };
  host.view = &view;
  host.instance = &instance;
  host.present = present;
  boxes.set_owner(view.window());
  view.on_close_request = [&main_window, &loop] {
    main_window.OnCloseRequest();
    loop.quit();
    return true;
  };
  // Asked to end (the session closing, or the window out of the way of a
  // new build being tried): the same close, so that what runs ends in order.
  struct TermClose {
    SkinView* view;
    guint source = 0;
  } term_close{&view};
  term_close.source = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        auto* term = static_cast<TermClose*>(data);
        term->source = 0;  // once: the close is under way
        (void)term->view->on_close_request();
        return G_SOURCE_REMOVE;
      },
      &term_close);
  // Any point of the window drags it.
  view.on_press = [&main_window](int x, int y, int, int) { main_window.OnMouseDown(x, y); };
  view.on_motion = [&main_window](int x_root, int y_root) { main_window.OnMouseMove(x_root, y_root); };
  view.on_release = [&main_window] { main_window.OnMouseUp(); };
  view.ShowCentred();
  main_window.OnWindowReady();
  if (instance) instance->on_present(present);

  // The window is up at the loop's first idle after it shows: that is when
  // a build started by a self-update says it started.
  struct FirstIdle {
    std::string marker;
    bool pending = true;
  } first_idle{started_marker};
  const guint idle_source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* idle = static_cast<FirstIdle*>(data);
        if (!idle->marker.empty()) engine::SayStarted(idle->marker);
        idle->pending = false;
        return G_SOURCE_REMOVE;
      },
      &first_idle, nullptr);
  // Started by a self-update: the lock is the old build's until it has made way.
  struct LateLock {
    std::unique_ptr<platform::SingleInstance>* instance;
    std::function<void()> present;
    int tries = kInstanceTriesAfterUpdate;
    bool active = false;
  } late_lock{&instance, present};
  guint late_source = 0;
  if (!instance) {
    late_lock.active = true;
    late_source = g_timeout_add(
        static_cast<guint>(kInstanceRetry.count()),
        [](gpointer data) -> gboolean {
          auto* late = static_cast<LateLock*>(data);
          auto held = platform::SingleInstance::try_acquire(platform::kLauncherInstanceName);
          if (held && *held) {
            *late->instance = std::move(*held);
            (*late->instance)->on_present(late->present);
            late->active = false;
            return G_SOURCE_REMOVE;
          }
          late->active = --late->tries > 0;
          return late->active ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &late_lock);
  }

  gtk_main();
  if (term_close.source != 0) g_source_remove(term_close.source);
  if (late_lock.active) g_source_remove(late_source);
  if (first_idle.pending) g_source_remove(idle_source);
  if (instance) instance->on_present({});
  return 0;
}

}  // namespace sorvel::gtk
