/*
 * Picks the launcher's display font and hands it to fontconfig. Choosing has no side effects
 * beyond reading, so it can be tested alone; registering takes the choice and, for a font from the
 * archive, first writes it to a file. Whether `path` is empty tells the two sources apart.
 */
#include "sorvel/platform/fonts.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/paths.hpp"

namespace sorvel::platform {

std::optional<ChosenFont> ChooseLauncherFont(const std::string& resource_folder, bool also_from_archive,
                                             const ArchiveReader& archive) {
  for (const auto name : kLauncherFontCandidates) {
    const std::string path = resource_folder + std::string(kFontFolder) + std::string(name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The size and type come from the open descriptor, so they belong to the file that was opened.
    // A folder or an empty or oversized file is passed over and the next name is tried.
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0 && size <= kMaxFontBytes) return ChosenFont{std::string(name), path, {}};
  }
  // An empty std::function would throw when called, so a missing reader counts as no archive.
  if (!also_from_archive || !archive) return std::nullopt;
  for (const auto name : kLauncherFontCandidates) {
    auto bytes = archive(std::string(kFontFolder) + std::string(name));
    if (bytes && !bytes->empty() && bytes->size() <= kMaxFontBytes) {
      return ChosenFont{std::string(name), {}, std::move(*bytes)};
    }
  }
  return std::nullopt;
}

void RegisterLauncherFonts(const std::string& resource_folder, bool also_from_archive, const ArchiveReader& archive) {
  auto chosen = ChooseLauncherFont(resource_folder, also_from_archive, archive);
  if (!chosen) return;
  std::string path = chosen->path;
  if (path.empty()) {
    // fontconfig reads fonts from files: the archive's bytes go to one only
    // this user can read.
    const auto dir = runtime_dir();
    if (!dir) return;
    // For example <runtime folder>/sorvel-font-FZHCJW.TTF. A later run replaces the same file
    // instead of adding another.
    path = *dir + "/sorvel-font-" + chosen->name;
    if (!write_file_replacing(path, chosen->bytes, 0600)) return;
  }
  // A null config means fontconfig's current one.
  FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()));
}

bool font_family_available(const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // The null pointer ends the variable argument list.
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  const bool found = set != nullptr && set->nfont > 0;
  // The set, the object list and the pattern belong to the caller; each is destroyed once, after
  // the count was read.
  if (set != nullptr) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace sorvel::platform
