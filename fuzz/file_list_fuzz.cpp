// A game's file list comes from the content server: any bytes as a
// FileList.txt through its reading without a download (the parts, the '+'
// rule, the unsafe-path skip, the local path) and through the version tag's
// reader. No entry that is kept ever resolves outside the game folder, and
// the version never holds a '|' or blanks at its ends.
#include <filesystem>
#include <string>

#include "fuzz/fuzz.hpp"
#include "sorvel/engine/check/file_check.hpp"
#include "sorvel/engine/update/versions.hpp"
#include "sorvel/platform/server_paths.hpp"

using namespace sorvel;
namespace fuzz = quillet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  static base::LauncherLog log("", quillet::base::system_clock());
  static engine::FileCheck check(log);
  check.gameFolder = "/game/Sorvel/";
  const std::filesystem::path root = "/game/Sorvel";
  for (const auto& part : engine::SplitString(text, "|")) {
    const auto pieces = engine::SplitString(part, "+");
    if (pieces.size() != 2 || !platform::is_safe_relative_path(pieces[0])) continue;
    const std::filesystem::path local = std::filesystem::path(check.LocalPath(pieces[0])).lexically_normal();
    const auto rel = local.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") fuzz::fail("a kept entry leaves the game folder");
    (void)engine::PercentEncode(pieces[0]);
  }
  const std::string version = engine::ParseVersionTag(text);
  if (version.find('|') != std::string::npos) fuzz::fail("the version runs past the first '|'");
  if (version != engine::TrimSpaces(version)) fuzz::fail("the version keeps blanks at its ends");
  return 0;
}
