// The update record's JSON form, member order and every state's members.
#include <gtest/gtest.h>

#include "quillet/app/shell/update_status.hpp"
#include "quillet/version.hpp"

namespace quillet::shell {
namespace {

// Whole strings are compared, so a renamed, moved, added or missing member fails the test. Idle is
// covered by the start-up status and the other six states by the table.
TEST(UpdateStatusTest, StartUpValuesAndEveryStateWriteInMemberOrder) {
  config::Settings settings;
  const UpdateStatus start = startup_update_status(settings, false);
  // The expected text relies on default settings having the stable channel and automatic checks
  // on. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(update_status_json(start),
            fmt::format(R"({{"enabled":false,"current":"{}","channel":"stable","autoCheck":true,)"
                        R"("canInstall":false,"state":"idle"}})",
                        QUILLET_VERSION));

  // The file fields and the size are filled in although the expected text lacks them, which shows
  // that they aren't written.
  const UpdateRelease release{.version = "0.5.0", .page = "https://example.org/0.5.0", .prerelease = true,
                              .file_url = "u", .file_name = "f", .notes = std::nullopt, .size = 9,
                              .sha256 = std::nullopt};
  const std::string r = R"({"version":"0.5.0","prerelease":true,"page":"https://example.org/0.5.0"})";
  // Each string is the part after canInstall. The two Failed rows differ on purpose: one has a
  // detail and a null release, the other no detail and a full release.
  const std::pair<UpdateState, std::string> cases[] = {
      {update_state::Checking{}, R"("state":"checking")"},
      {update_state::UpToDate{}, R"("state":"upToDate")"},
      {update_state::Available{release}, R"("state":"available","release":)" + r},
      {update_state::Downloading{release, 5, 10}, R"("state":"downloading","release":)" + r + R"(,"received":5,"total":10)"},
      {update_state::Installing{release}, R"("state":"installing","release":)" + r},
      {update_state::Failed{{UpdateProblem::Kind::network, "timed out"}, std::nullopt},
       R"("state":"failed","problem":{"kind":"network","detail":"timed out"},"release":null)"},
      {update_state::Failed{{UpdateProblem::Kind::noPermission, ""}, release},
       R"("state":"failed","problem":{"kind":"noPermission"},"release":)" + r},
  };
  for (const auto& [state, tail] : cases) {
    // The flags and the channel are the opposite of the start-up values, so both forms of each get
    // written.
    UpdateStatus s{.state = state, .current = "1.0", .enabled = true, .channel = UpdateChannel::Prerelease,
                   .auto_check = false, .can_install = true};
    EXPECT_EQ(update_status_json(s),
              R"({"enabled":true,"current":"1.0","channel":"prerelease","autoCheck":false,"canInstall":true,)" +
                  tail + "}");
  }
}

}  // namespace
}  // namespace quillet::shell
