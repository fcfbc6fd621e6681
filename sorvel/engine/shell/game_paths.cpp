/*
 * Joins the root, the entry's optional folder and its program path; with both empty the result is
 * the root.
 */
#include "sorvel/engine/shell/game_paths.hpp"

#include "sorvel/platform/server_paths.hpp"

namespace sorvel::engine {

std::string GameExePath(const std::string& gameRoot, const GameEntry& entry) {
  std::string path = gameRoot;
  if (!entry.folderName.empty()) path += entry.folderName + "/";
  return path + platform::to_local_path(entry.exePath);
}

}  // namespace sorvel::engine
