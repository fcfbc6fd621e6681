/*
 * Checks the choice of host name and operating-system text through the two functions that take
 * their inputs as arguments, so the results don't depend on the machine running the tests.
 */
#include "quillet/platform/linux/host_info.hpp"

#include <gtest/gtest.h>

namespace quillet::platform {
namespace {

TEST(HostInfo, NameFromTheEnvironmentThenTheKernel) {
  EXPECT_EQ(host_name_from("DESK-1", "other", "kernel"), "DESK-1");
  EXPECT_EQ(host_name_from(" spaced ", nullptr, "kernel"), " spaced ") << "taken as read";
  EXPECT_EQ(host_name_from("  ", "box", "kernel"), "box");
  // An invalid environment value is passed over, while the kernel's name, the last resort, is
  // repaired instead.
  EXPECT_EQ(host_name_from("bad\xff", nullptr, "kernel"), "kernel");
  EXPECT_EQ(host_name_from(nullptr, nullptr, ""), "");
}

TEST(HostInfo, OsTextFromOsRelease) {
  EXPECT_EQ(os_text_from_os_release("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_text_from_os_release("# comment\nNAME=Fedora\nVERSION='40 (Workstation)'\n"), "Fedora 40 (Workstation)");
  EXPECT_EQ(os_text_from_os_release(""), "Linux");
}

// The text goes into CBOR text strings: bounded and valid UTF-8.
TEST(HostInfo, OsReleaseValuesAreBoundedAndValidText) {
  const std::string long255(255, 'x');
  const std::string long256(256, 'x');
  std::string wide255;
  // A limit counted in bytes would reject this value; one counted in characters accepts it.
  for (int i = 0; i < 255; ++i) wide255 += "\xc3\xa9";  // 255 characters, 510 bytes
  struct Case {
    std::string contents;
    std::string os;
  };
  // Dropping an over-long PRETTY_NAME falls back to NAME, and an over-long NAME becomes "Linux"
  // but keeps its VERSION. The cut-off sequence e2 82 turns into one U+FFFD, not two.
  const Case cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"" + long256 + "\"\n", "Debian"},
      {"NAME=Debian\nPRETTY_NAME=" + long255 + "\n", long255},
      {"NAME=" + long256 + "\nVERSION=12\n", "Linux 12"},
      {"PRETTY_NAME=" + wide255 + "\n", wide255},
      {"PRETTY_NAME=\"Deb\xffian\"\n", "Deb\xef\xbf\xbdian"},
      {"NAME=Deb\xc3\nVERSION=1\xe2\x82\n", "Deb\xef\xbf\xbd 1\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_text_from_os_release(c.contents), c.os) << c.contents.substr(0, 40);
  EXPECT_EQ(host_name_from(nullptr, nullptr, "box\xff"), "box\xef\xbf\xbd");
}

}  // namespace
}  // namespace quillet::platform
