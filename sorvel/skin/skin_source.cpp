/*
 * Reads skin files from disk, reduces skin paths to a plain relative form and builds a whole skin
 * from the source it is given. LoadSkin reads global.xml first, because the resources it yields
 * are needed to read the layout. A missing file ends the load with an error that names it.
 */
#include "sorvel/skin/skin_source.hpp"

#include <vector>

#include "sorvel/platform/files.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::skin {

std::optional<std::string> DiskSkin::Read(std::string_view path) const {
  if (!platform::is_safe_relative_path(path)) return std::nullopt;
  auto bytes = platform::read_file(root_ + platform::to_local_path(path), 64u * 1024 * 1024);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string resolve_skin_path(std::string_view folder, std::string_view file) {
  std::vector<std::string> parts;
  const std::string joined = platform::to_local_path(std::string(folder) + std::string(file));
  std::size_t start = 0;
  while (start <= joined.size()) {
    // With no '/' left, find gives npos and min turns it into joined.size(); start then moves one
    // past that, which ends the loop.
    const auto end = std::min(joined.find('/', start), joined.size());
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "../../a.png" with an empty folder gives
      // "a.png".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

quillet::base::Result<Skin> LoadSkin(const SkinSource& source, const CustomFactory& custom,
                                     std::string_view layout_file) {
  Skin skin;
  const auto global = source.Read(std::string(kThemeFolder) + "global.xml");
  if (!global) return quillet::base::fail("the skin has no global.xml");
  skin.resources = QUILLET_TRY(ReadGlobal(*global));
  const std::string layout_path = std::string(kLayoutFolder) + std::string(layout_file);
  const auto layout = source.Read(layout_path);
  if (!layout) return quillet::base::fail("the skin has no {}", layout_path);
  auto root = QUILLET_TRY(ReadLayout(*layout, skin.resources, custom));
  skin.tree = std::make_unique<ControlTree>(std::move(root));
  return skin;
}

}  // namespace sorvel::skin
