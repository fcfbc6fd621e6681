/*
 * Tests how the font is chosen, without touching fontconfig. Files of chosen sizes stand for the
 * disk candidates, and lambdas that record their calls stand for the archive. The contents are
 * never looked at, so they needn't be real fonts.
 */
#include "sorvel/platform/fonts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

// Growing an empty file with resize_file writes no data, so files around 32 MiB cost next to
// nothing on file systems with holes. The inner block closes the stream before the resize.
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream touch(p); }
  fs::resize_file(p, size);
}

TEST(LauncherFont, TheFirstCandidateOfAnAllowedSizeWins) {
  base::testing::TempDir res;
  const auto fonts = res.path() / "themes/default/fonts";
  sparse_file(fonts / "FzHuangCao.ttf", kMaxFontBytes + 1);  // one byte too many
  sparse_file(fonts / "FzHuangCao.otf", 0);                  // empty
  sparse_file(fonts / "方正黄草简体.ttf", kMaxFontBytes);    // exactly the limit
  // Also acceptable, but later in the list; it must lose to the third candidate.
  sparse_file(fonts / "FZHCJW.TTF", 100);
  int archive_reads = 0;
  const ArchiveReader archive = [&](std::string_view) -> std::optional<std::string> {
    ++archive_reads;
    return std::string("font");
  };
  const auto chosen = ChooseLauncherFont(res.folder(), true, archive);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "方正黄草简体.ttf");
  EXPECT_EQ(chosen->path, (fonts / "方正黄草简体.ttf").string());
  EXPECT_EQ(archive_reads, 0);  // a disk font needs no archive
}

TEST(LauncherFont, TheArchiveIsTriedOnlyWhenAskedAndInOrder) {
  base::testing::TempDir res;
  std::vector<std::string> asked;
  const ArchiveReader archive = [&](std::string_view entry) -> std::optional<std::string> {
    asked.emplace_back(entry);
    if (entry == "themes/default/fonts/FZHCJW.TTF") return std::string("bytes");
    return std::nullopt;
  };
  // There is no font folder on disk, so without the archive flag the answer is nothing and the
  // reader stays uncalled.
  EXPECT_FALSE(ChooseLauncherFont(res.folder(), false, archive));
  EXPECT_TRUE(asked.empty());
  const auto chosen = ChooseLauncherFont(res.folder(), true, archive);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "FZHCJW.TTF");
  EXPECT_EQ(chosen->bytes, "bytes");
  // Four requests in candidate order: the search stops at the first hit, so the fifth name,
  // "fzhcjw.ttf", is never asked for.
  EXPECT_EQ(asked, (std::vector<std::string>{"themes/default/fonts/FzHuangCao.ttf",
                                             "themes/default/fonts/FzHuangCao.otf",
                                             "themes/default/fonts/方正黄草简体.ttf",
                                             "themes/default/fonts/FZHCJW.TTF"}));
  // An archive that lacks all five entries gives no font, not an empty one.
  EXPECT_FALSE(ChooseLauncherFont(res.folder(), true, [](std::string_view) { return std::optional<std::string>(); }));
}

}  // namespace
}  // namespace sorvel::platform
