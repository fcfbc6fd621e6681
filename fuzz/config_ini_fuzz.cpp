// Config.ini and launcher.ini from outside: any bytes through the INI reader,
// the [Launcher] settings and the game slots. No offered slot ever holds a
// folder or program path that would leave the game folder.
#include <string>

#include "fuzz/fuzz.hpp"
#include "quillet/base/clock.hpp"
#include "sorvel/engine/config/launcher_config.hpp"
#include "sorvel/engine/shell/launcher_ini.hpp"
#include "sorvel/platform/server_paths.hpp"

using namespace sorvel;
namespace fuzz = quillet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  static sorvel::base::LauncherLog log("", quillet::base::system_clock());
  engine::LauncherState state;
  state.paths.exeFolder = "/nonexistent-sorvel-fuzz/";
  (void)engine::ParseLauncherConfig(state.settings, text, log);
  engine::IniDocument doc;
  (void)doc.Load(text);
  engine::ReadGameEntries(state, doc, log);
  for (int i = 0; i < engine::kGameSlots; ++i) {
    const auto& g = state.games[static_cast<std::size_t>(i)];
    if (g.available == 0) continue;
    if (i >= 2) fuzz::fail("a slot past Game1 is offered");
    for (const std::string* path : {&g.folderName, &g.exePath, &g.dunFileName}) {
      if (!path->empty() && !platform::is_safe_relative_path(platform::to_local_path(*path))) {
        fuzz::fail("an offered slot holds an unsafe path");
      }
    }
  }
  const int zone = engine::SelectedZoneFromText(text);
  if (zone != 0 && zone != 1) fuzz::fail("a zone other than 0 or 1");
  return 0;
}
