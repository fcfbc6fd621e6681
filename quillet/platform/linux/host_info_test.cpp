#include "quillet/platform/linux/host_info.hpp"

#include <gtest/gtest.h>

namespace quillet::platform {
namespace {

TEST(HostInfo, NameFromTheEnvironmentThenTheKernel) {
  EXPECT_EQ(host_name_from("DESK-1", "other", "kernel"), "DESK-1");
  EXPECT_EQ(host_name_from(" spaced ", nullptr, "kernel"), " spaced ") << "taken as read";
  EXPECT_EQ(host_name_from("  ", "box", "kernel"), "box");
  EXPECT_EQ(host_name_from("bad\xff", nullptr, "kernel"), "kernel");
  EXPECT_EQ(host_name_from(nullptr, nullptr, ""), "");
}

TEST(HostInfo, OsTextFromOsRelease) {
  EXPECT_EQ(os_text_from_os_release("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_text_from_os_release("# comment\nNAME=Fedora\nVERSION='40 (Workstation)'\n"), "Fedora 40 (Workstation)");
  EXPECT_EQ(os_text_from_os_release(""), "Linux");
}

}  // namespace
}  // namespace quillet::platform
