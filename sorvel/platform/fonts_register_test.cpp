// Registering the launcher's font with fontconfig (which keeps memory for
// the process's life, so this runs with the window tests).
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/fonts.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// Looks only in fontconfig's application set, so a font installed on the system can't give a false
// match. The set belongs to the configuration and the file string to its pattern; neither is freed
// here.
bool application_font(const std::string& path) {
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    // Patterns without a file property are skipped, since `file` is set only on a match.
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        path == reinterpret_cast<const char*>(file)) {
      return true;
    }
  }
  return false;
}

TEST(LauncherFont, ACandidateOnDiskOrInTheArchiveJoinsThisProcesssFonts) {
  base::testing::TempDir res;
  const auto path = res.path() / "themes/default/fonts/FzHuangCao.ttf";
  fs::create_directories(path.parent_path());
  // A real font is needed: fontconfig scans the file when it is added and refuses one it can't
  // parse.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", path);
  ASSERT_TRUE(FcInit());
  // The empty reader is fine here because the archive isn't asked for.
  RegisterLauncherFonts(res.folder(), false, {});
  EXPECT_TRUE(application_font(path.string()));
  EXPECT_TRUE(font_family_available("DejaVu Sans"));

  // From the archive: written to a private file first.
  base::testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Without a font folder, each disk candidate fails to open and the choice moves on to the
  // archive.
  base::testing::TempDir empty;
  const std::string bytes = base::testing::read_text("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  RegisterLauncherFonts(empty.folder(), true, [&](std::string_view entry) -> std::optional<std::string> {
    // Only the fourth candidate exists, so the written file's name also shows which one was
    // chosen.
    if (entry == "themes/default/fonts/FZHCJW.TTF") return bytes;
    return std::nullopt;
  });
  const auto written = runtime.path() / "sorvel-font-FZHCJW.TTF";
  EXPECT_EQ(fs::status(written).permissions(), fs::perms(0600));
  EXPECT_TRUE(application_font(written.string()));
}

}  // namespace
}  // namespace sorvel::platform
