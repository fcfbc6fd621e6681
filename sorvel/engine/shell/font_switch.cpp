/*
 * Downloads one font variant to a side file and renames it into place, so a broken download never
 * touches the font in use.
 */
#include "sorvel/engine/shell/font_switch.hpp"

#include <unistd.h>

#include <cstdio>

#include "sorvel/engine/http/http_client.hpp"

namespace sorvel::engine {

bool FontSwitch(const std::string& fontBase, const std::string& variant, const std::string& folder,
                base::LauncherLog& log) {
  const std::string url = fontBase + variant + "/l2font.ttf";
  const std::string target = folder + "l2font.ttf";
  // Beside the target, because a rename can't cross file systems.
  const std::string temporary = folder + "l2font.ttf.down";
  ::unlink(temporary.c_str());
  bool ok = false;
  {
    // A client of its own: the window's may be busy with a game download.
    HttpClient client(log);
    if (client.HttpDownload(url) && client.SaveBody(temporary)) {
      ::unlink(target.c_str());
      ok = std::rename(temporary.c_str(), target.c_str()) == 0;
    }
  }
  // A successful rename has already used up this name; a failed save or rename may leave it
  // behind.
  if (!ok) ::unlink(temporary.c_str());
  log.Write("INFO", "FontSwitch", (ok ? "ok " : "fail ") + variant);
  return ok;
}

}  // namespace sorvel::engine
