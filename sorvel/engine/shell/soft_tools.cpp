/*
 * Unpacks the built-in tools archive into the soft folder and starts the remote desktop program
 * from there. Extraction walks the entries once and judges the result at the end by what lies on
 * disk. StartRemoteAssistance doesn't unpack anything, so ExtractSoftTools has to run before it;
 * its box and process start are passed in as callables.
 */
#include "sorvel/engine/shell/soft_tools.hpp"

#include <sys/stat.h>

#include <array>

#include "sorvel/base/text.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/server_paths.hpp"
#include "sorvel/skin/memory_zip.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTag = "SoftTools";
// Unpacked only when missing: a running unpack must not lose its program.
constexpr std::array<std::string_view, 3> kSevenZipFiles = {"7z", "7z.dll", "7-zip.dll"};

// Both separators count: "docs\readme.txt" gives "readme.txt". A path that ends with one gives an
// empty name, so a folder entry never passes for a program.
std::string_view last_name(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool is_seven_zip_file(std::string_view entry) {
  for (std::string_view name : kSevenZipFiles) {
    if (base::EqualsIgnoringCase(last_name(entry), name)) return true;
  }
  return false;
}

// A folder of the right name is no program, so it doesn't count.
bool is_file(const std::string& path) { return platform::path_exists(path) && !platform::is_directory(path); }

}  // namespace

bool IsSoftToolName(std::string_view entry) {
  return base::EqualsIgnoringCase(last_name(entry), kRemoteDeskProgram);
}

void ExtractSoftTools(std::span<const std::uint8_t> archive, const std::string& softFolder, base::LauncherLog& log) {
  const std::string sevenZip = softFolder + std::string(kSevenZipProgram);
  const std::string remoteDesk = softFolder + std::string(kRemoteDeskProgram);
  (void)platform::create_parent_dirs(softFolder + "x");
  // The soft folder has been made by now, so it exists even when there is nothing to unpack.
  if (archive.empty()) {
    log.Write("ERROR", kTag, "IDR_SOFT resource not found");
    return;
  }
  auto zip = skin::MemoryZip::Open(archive);
  if (!zip) {
    log.Write("ERROR", kTag, "OpenZip embedded soft.zip failed");
    return;
  }
  for (const auto& entry : zip->entries()) {
    // The archive is our own build's, but its names still never leave the folder.
    const std::string relative = platform::to_local_path(entry.name);
    // A view into relative, which must therefore outlive it. Folder entries lose their final '/'
    // before the check.
    std::string_view trimmed = relative;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // An entry such as "../escape" is passed over and the rest still unpack.
    if (!platform::is_safe_relative_path(trimmed)) continue;
    const std::string target = softFolder + std::string(trimmed);
    if (entry.is_folder) {
      (void)platform::create_parent_dirs(target + "/x");
      continue;
    }
    const bool sevenZipFile = !IsSoftToolName(entry.name) && is_seven_zip_file(entry.name);
    if (sevenZipFile && platform::path_exists(target)) continue;
    // One entry that can't be written doesn't stop the others; the checks after the loop look for
    // the two programs.
    if (!zip->Extract(entry.name, target)) continue;
    // The execute bit is set here for the two programs alone; the 7-Zip libraries are loaded, not
    // run.
    if (IsSoftToolName(entry.name) || last_name(entry.name) == kSevenZipProgram) (void)::chmod(target.c_str(), 0755);
  }
  // Presence on disk decides, so a program left by an earlier start counts as well.
  if (!is_file(sevenZip)) log.Write("ERROR", kTag, "7z.exe still missing after extract");
  if (is_file(remoteDesk)) {
    log.Write("INFO", kTag, "SorvelDesk refreshed from embedded soft.zip");
  } else {
    log.Write("ERROR", kTag, "SorvelDesk.exe still missing after extract");
  }
}

void StartRemoteAssistance(const std::string& softFolder, const std::string& caption, const BoxShower& box,
                           const DetachedSpawner& spawn) {
  const std::string program = softFolder + std::string(kRemoteDeskProgram);
  // Looked up at each call, so a program deleted since the launcher started leads to the box and
  // not to a failed start.
  if (!is_file(program)) {
    box({"未找到 SorvelDesk.exe。", caption.empty() ? "远程协助" : caption, base::MessageIcon::kInformation, true});
    return;
  }
  (void)spawn({program}, softFolder);
}

// Supplies the platform's start as the callable and hands over to the overload above.
void StartRemoteAssistance(const std::string& softFolder, const std::string& caption, const BoxShower& box) {
  StartRemoteAssistance(softFolder, caption, box, [](const std::vector<std::string>& argv, const std::string& folder) {
    // Its messages join ours, where whoever started the launcher reads them.
    return platform::spawn_detached(argv, folder, true).has_value();
  });
}

}  // namespace sorvel::engine
