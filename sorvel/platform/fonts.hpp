// The skin's display font, made available to this process only: the first
// of the candidate files in the skin's font folder (on disk, then in the
// skin archive when asked), registered with fontconfig.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::platform {

inline constexpr std::array<std::string_view, 5> kLauncherFontCandidates = {
    "FzHuangCao.ttf", "FzHuangCao.otf", "方正黄草简体.ttf", "FZHCJW.TTF", "fzhcjw.ttf"};
inline constexpr std::string_view kFontFolder = "themes/default/fonts/";
inline constexpr std::uint64_t kMaxFontBytes = 33'554'432;

// Reads an entry of the skin archive; nothing when absent.
using ArchiveReader = std::function<std::optional<std::string>(std::string_view entry)>;

struct ChosenFont {
  std::string name;   // the candidate's file name
  std::string path;   // on disk, when it came from there
  std::string bytes;  // its bytes, when it came from the archive
};

// The first usable candidate: a disk file of 1 to 32 MiB below
// `resource_folder` (ends with '/'), else, with `also_from_archive`, an
// archive entry of that size.
[[nodiscard]] std::optional<ChosenFont> ChooseLauncherFont(const std::string& resource_folder,
                                                           bool also_from_archive, const ArchiveReader& archive);
// Chooses and registers it (archive bytes go to a 0600 file in the runtime
// folder first). Call before the first text is laid out. Silent when there
// is none.
void RegisterLauncherFonts(const std::string& resource_folder, bool also_from_archive, const ArchiveReader& archive);
// Whether fontconfig knows a family of that name (for tests).
[[nodiscard]] bool font_family_available(const std::string& family);

}  // namespace sorvel::platform
