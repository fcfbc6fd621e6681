#include "sorvel/gtk/startup.hpp"

#include <gtk/gtk.h>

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
// A build started by a self-update waits for the old one, which ends only
// once it has seen this one say that it runs.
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
  void SetTitle(const std::string& title) override {
    if (view != nullptr) view->SetTitle(title);
  }
  void MoveTo(int x, int y) override {
    if (view != nullptr) view->Move(x, y);
  }
  std::pair<int, int> Position() const override { return view != nullptr ? view->Position() : std::pair{0, 0}; }
};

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
  bool after_update = false;
  for (const char* arg : args.size() > 1 ? args.subspan(1) : std::span<char*>()) {
    const std::string_view a = arg != nullptr ? arg : "";
    if (a.starts_with(engine::kStartedArgument) && a.size() > engine::kStartedArgument.size()) {
      engine::SayStarted(std::string(a.substr(engine::kStartedArgument.size())));
      after_update = true;
    }
  }
  auto instance = take_instance(after_update ? kInstanceTriesAfterUpdate : kInstanceTries);
  if (!instance) {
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
                                                             .exe_path = platform::exe_path(),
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
                                                             .tool_popup = &tool_popup});
  if (auto built = main_window.Build(); !built) {
    std::fprintf(stderr, "sorvel: %s\n", built.error().chain_text().c_str());
    boxes.show({std::string(kEmbeddedSkinFailure), std::string(kEmbeddedSkinFailureCaption), base::MessageIcon::kError});
    return 0;
  }
  SkinView view(main_window.tree(), main_window.resources(), main_window.images());
  host.view = &view;
  boxes.set_owner(view.window());
  view.on_close_request = [&main_window, &loop] {
    main_window.OnCloseRequest();
    loop.quit();
    return true;
  };
  // Any point of the window drags it.
  view.on_press = [&main_window](int x, int y, int, int) { main_window.OnMouseDown(x, y); };
  view.on_motion = [&main_window](int x_root, int y_root) { main_window.OnMouseMove(x_root, y_root); };
  view.on_release = [&main_window] { main_window.OnMouseUp(); };
  view.ShowCentred();
  main_window.OnWindowReady();
  instance->on_present([&loop, &view] { loop.post([&view] { view.Present(); }); });

  gtk_main();
  instance->on_present({});
  return 0;
}

}  // namespace sorvel::gtk
