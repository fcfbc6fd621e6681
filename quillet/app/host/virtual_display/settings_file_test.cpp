/*
 * Checks how the virtual display's settings are chosen, written and read back. One test pins the
 * list that mode_list builds, order and rates included. Another carries a single mode through the
 * text, the file on disk and the reader, so that the three have to agree. The last gives the
 * writer a linked folder and the reader a malformed file. The tests that touch the disk work in
 * their own folder under the test temp folder and remove it before and after.
 */
#include "quillet/app/host/virtual_display/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quillet::host::virtual_display {
namespace {

namespace fs = std::filesystem;

// Drops the rates, so that a comparison covers just the sizes and their order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes(const std::vector<ModeEntry>& list) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& e : list) out.emplace_back(e.width, e.height);
  return out;
}

TEST(ModeList, TheWantedModeFirstThenTheCommonOnesOfOtherSizes) {
  struct Case {
    Mode wanted;
    std::size_t count;
    std::vector<std::uint32_t> first_rates;
  };
  // The counts follow from ten common sizes: a wanted size among them replaces its common entry
  // (10 in all), while 1024x768 is not one of them and adds an eleventh. The rates show the clamp:
  // 300 becomes 240 and 0 becomes 24, each followed by 60, while a wanted 60 is not listed twice.
  for (const Case& c : std::vector<Case>{
           {{1920, 1080, 60}, 10, {60}},
           {{2560, 1440, 144}, 10, {144, 60}},
           {{1920, 1080, 300}, 10, {240, 60}},
           {{1920, 1080, 0}, 10, {24, 60}},
           {{1920, 1080, 24}, 10, {24, 60}},
           {{1366, 768, 60}, 10, {60}},
           {{1024, 768, 75}, 11, {75, 60}},
       }) {
    const auto list = mode_list(c.wanted);
    ASSERT_EQ(list.size(), c.count) << mode_text(c.wanted);
    EXPECT_EQ(list[0], (ModeEntry{c.wanted.width, c.wanted.height, c.first_rates})) << mode_text(c.wanted);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].rates, std::vector<std::uint32_t>{60});
  }
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // 2560x1440 moves to the front and is missing from its common place; the other nine keep their
  // order.
  EXPECT_EQ(sizes(mode_list({2560, 1440, 144})),
            (std::vector<P>{{2560, 1440}, {1920, 1080}, {3840, 2160}, {1366, 768}, {1280, 720}, {1600, 900},
                            {1920, 1200}, {2560, 1600}, {1280, 800}, {3440, 1440}}));
}

// Stops after the first resolution, since the display takes its mode from there; the test checks
// the tail and the number of entries separately.
constexpr std::string_view kWhole1024 =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<!-- Written by Quillet before it enables its virtual display: edits are overwritten. -->\n"
    "<vdd_settings>\n"
    "    <monitors>\n"
    "        <count>1</count>\n"
    "    </monitors>\n"
    "    <gpu>\n"
    "        <friendlyname>default</friendlyname>\n"
    "    </gpu>\n"
    "    <resolutions>\n"
    "        <resolution>\n"
    "            <width>1024</width>\n"
    "            <height>768</height>\n"
    "            <refresh_rate>75</refresh_rate>\n"
    "            <refresh_rate>60</refresh_rate>\n"
    "        </resolution>\n";

TEST(DriverSettings, TheFileIsWrittenWholeAndItsFirstModeReadBack) {
  const std::string text = driver_settings_text({1024, 768, 75});
  EXPECT_TRUE(text.starts_with(kWhole1024)) << text;
  EXPECT_TRUE(text.ends_with("        <resolution>\n"
                             "            <width>3440</width>\n"
                             "            <height>1440</height>\n"
                             "            <refresh_rate>60</refresh_rate>\n"
                             "        </resolution>\n"
                             "    </resolutions>\n"
                             "    <options>\n"
                             "        <CustomEdid>false</CustomEdid>\n"
                             "        <PreventSpoof>false</PreventSpoof>\n"
                             "        <EdidCeaOverride>false</EdidCeaOverride>\n"
                             "        <HardwareCursor>true</HardwareCursor>\n"
                             "        <SDR10bit>false</SDR10bit>\n"
                             "        <HDRPlus>false</HDRPlus>\n"
                             "        <logging>false</logging>\n"
                             "        <debuglogging>false</debuglogging>\n"
                             "    </options>\n"
                             "</vdd_settings>\n"))
      << text;
  // Counts opening tags: neither "<resolutions>" nor "</resolution>" contains the searched text.
  // Eleven is 1024x768 plus the ten common sizes.
  std::size_t elements = 0;
  for (auto at = text.find("<resolution>"); at != std::string::npos; at = text.find("<resolution>", at + 1)) ++elements;
  EXPECT_EQ(elements, 11u);

  // The process id keeps test runs that overlap out of each other's folder.
  const fs::path root = fs::path(::testing::TempDir()) / fmt::format("vdd-settings-{}", ::getpid());
  fs::remove_all(root);
  // None of these folders exists yet, so the writer has to create the parents as well.
  const fs::path dir = root / "a/b/virtual-display";
  ASSERT_TRUE(write_driver_settings_in(dir, {1024, 768, 75}));
  std::ifstream in(dir / "vdd_settings.xml", std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), text);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so an extra bit fails the check as well as a
  // missing one.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // 75 comes back, not the 60 listed after it: the reader takes the first rate.
  EXPECT_EQ(read_driver_settings_mode(dir), (Mode{1024, 768, 75}));

  // Written again over the old one, and nothing else left in the folder.
  ASSERT_TRUE(write_driver_settings_in(dir, {2560, 1440, 60}));
  EXPECT_EQ(read_driver_settings_mode(dir), (Mode{2560, 1440, 60}));
  // The distance between the iterators is the number of entries; a temporary file left beside the
  // settings would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(root);
}

TEST(DriverSettings, AFolderThatIsALinkIsRefused) {
  const fs::path root = fs::path(::testing::TempDir()) / fmt::format("vdd-link-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "virtual-display");
  auto written = write_driver_settings_in(root / "virtual-display", kDefaultMode);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain_text(), fmt::format("creating {}: it is a link", (root / "virtual-display").string()));
  // The link's target stays empty, so the refusal came before anything was written through it.
  EXPECT_FALSE(fs::exists(root / "elsewhere/vdd_settings.xml"));

  // A broken file reads as an error, not as a mode.
  fs::create_directories(root / "broken");
  // The width is not a number and the elements are never closed. The unnamed stream is destroyed
  // at the end of this statement, which flushes the text before the reader opens the file.
  std::ofstream(root / "broken/vdd_settings.xml") << "<resolution><width>x</width>";
  EXPECT_FALSE(read_driver_settings_mode(root / "broken"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillet::host::virtual_display
