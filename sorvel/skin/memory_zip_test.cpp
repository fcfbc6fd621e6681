/*
 * Checks MemoryZip against two real archives, one built by the packer program and one by Python's
 * zipfile, each made in a temporary folder and loaded whole into a string. That string has to stay
 * alive as long as the archive that views it. Cut-off, empty and non-zip input must fail to open.
 */
#include "sorvel/skin/memory_zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/testing/child_output.hpp"

namespace sorvel::skin {
namespace {

using namespace std::chrono_literals;
using base::testing::read_text;
using base::testing::TempDir;

// A view, not a copy: the string must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs a program to its end and says whether it succeeded.
bool run(const std::vector<std::string>& argv) {
  auto child = platform::spawn(argv, {.pipe_output = true});
  if (!child) return false;
  // Read before waiting, since a child stuck on a full pipe would never exit.
  const std::string out = platform::testing::read_all(child->output_fd.get());
  const auto code = platform::wait_exit(child->pid, 30s);
  if (!code || *code != 0) ADD_FAILURE() << argv[0] << ": " << out;
  return code && *code == 0;
}

TEST(MemoryZip, ReadsWhatOurPackerWrites) {
  TempDir dir;
  dir.write("in/themes/default/global.xml", "<Global/>");
  dir.write("in/lang/zh_CN/gdstrings.ini", std::string(5000, 'x'));
  ASSERT_TRUE(run({SORVEL_PACK, dir / "out.zip", dir / "in"}));
  const std::string bytes = read_text(dir / "out.zip");
  auto zip = MemoryZip::Open(bytes_of(bytes));
  ASSERT_TRUE(zip) << zip.error().chain_text();
  ASSERT_EQ(zip->entries().size(), 2u);
  // The packer puts lang before themes, though they were written here in the other order, and adds
  // no entries for the folders.
  EXPECT_EQ(zip->entries()[0].name, "lang/zh_CN/gdstrings.ini");
  EXPECT_EQ(zip->entries()[0].size, 5000u);
  EXPECT_EQ(zip->Read("themes/default/global.xml"), "<Global/>");
  EXPECT_EQ(zip->Read("themes\\default\\global.xml"), "<Global/>");
  EXPECT_EQ(zip->Read("lang/zh_CN/gdstrings.ini"), std::string(5000, 'x'));
  EXPECT_EQ(zip->Read("lang/zh_CN/gdstrings.ini", 4999), std::nullopt);  // past the limit
  EXPECT_EQ(zip->Read("THEMES/default/global.xml"), std::nullopt);
  // x/y doesn't exist yet, so Extract has to create it.
  ASSERT_TRUE(zip->Extract("themes/default/global.xml", dir / "x/y/global.xml"));
  EXPECT_EQ(read_text(dir / "x/y/global.xml"), "<Global/>");
  EXPECT_FALSE(zip->Extract("missing", dir / "z"));
}

TEST(MemoryZip, ReadsAnIndependentArchiveAndRefusesACutOne) {
  TempDir dir;
  // The doubled escapes leave single backslashes in the stored name, which the archive must report
  // as '/'.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('stored.txt', 'plain', compress_type=zipfile.ZIP_STORED)\n"
      "    z.writestr('deflated.txt', 'abc' * 1000, compress_type=zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('folder/', '')\n"
      "    z.writestr('win\\\\style\\\\name.txt', 'back', compress_type=zipfile.ZIP_DEFLATED)\n";
  ASSERT_TRUE(run({"/usr/bin/python3", "-c", script, dir / "py.zip"}));
  const std::string bytes = read_text(dir / "py.zip");
  auto zip = MemoryZip::Open(bytes_of(bytes));
  ASSERT_TRUE(zip) << zip.error().chain_text();
  ASSERT_EQ(zip->entries().size(), 4u);
  EXPECT_TRUE(zip->entries()[2].is_folder);
  EXPECT_EQ(zip->entries()[3].name, "win/style/name.txt");
  EXPECT_EQ(zip->Read("stored.txt"), "plain");
  EXPECT_EQ(zip->Read("deflated.txt")->size(), 3000u);
  EXPECT_EQ(zip->Read("win/style/name.txt"), "back");
  EXPECT_EQ(zip->Read("folder/"), std::nullopt);

  // The closing directory record is 22 bytes here, so a cut of 30 removes it whole, along with the
  // tail of the last directory entry.
  EXPECT_FALSE(MemoryZip::Open(bytes_of(bytes.substr(0, bytes.size() - 30))));
  EXPECT_FALSE(MemoryZip::Open(bytes_of(bytes.substr(0, 100))));
  EXPECT_FALSE(MemoryZip::Open(bytes_of("")));
  EXPECT_FALSE(MemoryZip::Open(bytes_of("PK not really a zip at all")));
}

}  // namespace
}  // namespace sorvel::skin
