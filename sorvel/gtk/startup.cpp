#include "sorvel/gtk/startup.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sorvel/gtk/glib_ui_loop.hpp"
#include "sorvel/gtk/message_boxes.hpp"
#include "sorvel/gtk/view.hpp"
#include "sorvel/platform/crash_record.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/fonts.hpp"
#include "sorvel/platform/paths.hpp"
#include "sorvel/platform/single_instance.hpp"
#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/window/main_window.hpp"

namespace sorvel::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kInstanceTries = 30;
constexpr auto kInstanceRetry = 100ms;

// 30 tries, 100 ms apart: a launcher that is just ending (a self-update's
// restart) lets go within them.
std::unique_ptr<platform::SingleInstance> take_instance() {
  for (int i = 0; i < kInstanceTries; ++i) {
    auto held = platform::SingleInstance::try_acquire(platform::kLauncherInstanceName);
    if (held && *held) return std::move(*held);
    std::this_thread::sleep_for(kInstanceRetry);
  }
  return nullptr;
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

int RunLauncher() {
  platform::install_crash_record();
  auto instance = take_instance();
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
  window::MainWindow main_window(*source, loop, boxes);
  if (auto built = main_window.Build(); !built) {
    std::fprintf(stderr, "sorvel: %s\n", built.error().chain_text().c_str());
    boxes.show({std::string(kEmbeddedSkinFailure), std::string(kEmbeddedSkinFailureCaption), base::MessageIcon::kError});
    return 0;
  }
  SkinView view(main_window.tree(), main_window.resources(), main_window.images());
  boxes.set_owner(view.window());
  view.on_close_request = [&main_window] { return main_window.OnCloseRequest(); };
  view.on_press = [&view, &main_window](int, int y, int, int) {
    // The caption drags the window, except where a button takes the press.
    const auto caption = skin::parse_rect(main_window.tree().root().attribute_or("caption")).value_or(skin::Rect{});
    const skin::Control* hit = main_window.tree().pushed;
    if (y < caption.bottom && (hit == nullptr || hit->xml_class() != "Button")) {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = gdk_display_get_default_seat(display);
      int px = 0, py = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
      gtk_window_begin_move_drag(view.window(), 1, px, py, GDK_CURRENT_TIME);
    }
  };
  view.ShowCentred();
  main_window.OnWindowReady();
  instance->on_present([&loop, &view] { loop.post([&view] { view.Present(); }); });

  gtk_main();
  instance->on_present({});
  return 0;
}

}  // namespace sorvel::gtk
