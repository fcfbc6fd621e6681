// Versions, the release list and the worker's decisions, on a manual
// clock's time points.
#include "quillet/app/update/update_core.hpp"

#include <gtest/gtest.h>

#include "quillet/app/update/feed.hpp"
#include "quillet/app/update/version.hpp"

namespace quillet::update {
namespace {

namespace us = shell::update_state;
using Kind = shell::UpdateProblem::Kind;

TEST(UpdateVersions, OrderAndWhatDoesntRead) {
  // Each version is compared with its right neighbour only. The row covers beta below rc, rc.1
  // below rc.2, a release above its own pre-releases, and a fourth number above the same version
  // without one.
  const char* ascending[] = {"0.4.1", "0.4.2", "0.5.0-beta.3", "0.5.0-rc.1", "0.5.0-rc.2", "0.5.0", "0.5.0.1", "1.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(fmt::format("{} < {}", ascending[i], ascending[i + 1]));
    EXPECT_EQ(compare(parse_version(ascending[i]).value(), parse_version(ascending[i + 1]).value()),
              std::strong_ordering::less);
  }
  // Missing parts count as zero, and a leading "v" is ignored.
  EXPECT_EQ(compare(parse_version("1.0").value(), parse_version("v1.0.0").value()), std::strong_ordering::equal);
  // Neither the suffix's case nor the dot before its number matters.
  EXPECT_EQ(compare(parse_version("1.0-rc1").value(), parse_version("1.0-RC.1").value()), std::strong_ordering::equal);
  // In order: nothing at all, an empty part, letters for numbers, five parts, a dash without a
  // suffix, a suffix whose number is a letter, a trailing space, a leading dash, and a number too
  // large to read.
  for (const char* bad : {"", "1..2", "a.b", "1.2.3.4.5", "1.2-", "1.2-rc.x", "1.2 ", "-1.2", "99999999999"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// Size, checksum and file address keep their defaults; a test that needs one sets it afterwards,
// as kOffered does with its size.
UpdateRelease release(std::string version, bool prerelease = false) {
  return UpdateRelease{.version = std::move(version), .page = "https://r.example/", .prerelease = prerelease};
}

TEST(UpdateFeed, OnlyNewerReleasesAndPreReleasesOnlyOnTheirChannel) {
  // Out of order on purpose of the check: the newest stable release is second and an older one
  // last, so neither the first nor the last entry is the right answer.
  const std::vector<UpdateRelease> list = {release("0.4.0"), release("0.4.2"), release("0.5.0-rc.1", true),
                                           release("0.4.1")};
  const struct {
    const char* current;
    config::UpdateChannel channel;
    std::optional<std::string> offered;
  } cases[] = {
      {"0.4.1", config::UpdateChannel::Stable, "0.4.2"},
      {"0.4.1", config::UpdateChannel::Prerelease, "0.5.0-rc.1"},
      {"0.4.2", config::UpdateChannel::Stable, std::nullopt},
      // Back on stable after a pre-release: nothing older is offered.
      {"0.5.0-rc.1", config::UpdateChannel::Stable, std::nullopt},
      {"0.5.0-rc.1", config::UpdateChannel::Prerelease, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.current, static_cast<int>(c.channel)));
    const auto offered = newer_release(list, c.current, c.channel);
    // Compared by version alone, with none on both sides when nothing is offered.
    EXPECT_EQ(offered ? std::optional(offered->version) : std::nullopt, c.offered);
  }
  // A version with a suffix is a pre-release even when not marked so.
  EXPECT_FALSE(newer_release({release("0.5.0-rc.1")}, "0.4.1", config::UpdateChannel::Stable));
}

std::string feed_of(const std::string& releases) { return R"({"releases":[)" + releases + "]}"; }
// `extra` lands inside the "file" object, right after the size, so it has to begin with a comma of
// its own.
std::string entry(const std::string& version, const std::string& extra = {}) {
  return R"({"version":")" + version + R"(","page":"https://r.example/)" + version +
         R"(","file":{"url":"https://r.example/q","name":"quillet","size":3)" + extra + "}}";
}

TEST(UpdateFeed, ReadsWithinItsLimits) {
  // 64 times 'a' is a checksum of 32 bytes, each 0xaa. The second entry's version "1.x" is the one
  // that doesn't read.
  auto read = read_feed(feed_of(entry("0.4.2", R"(,"sha256":")" + std::string(64, 'a') + R"(")") + "," + entry("1.x")));
  ASSERT_TRUE(read) << read.error().chain_text();
  ASSERT_EQ(read->size(), 1u) << "a version that doesn't read is left out";
  EXPECT_EQ((*read)[0].size, 3u);
  ASSERT_TRUE((*read)[0].sha256);
  EXPECT_EQ((*read)[0].sha256->at(0), 0xaa);
  // A missing checksum isn't an error of the list: the release is kept with an empty field, and
  // install_release() is what turns it down.
  EXPECT_FALSE(read_feed(feed_of(entry("0.4.2")))->front().sha256);

  // Entries 0 to 199 go to `most`, which is exactly the limit of 200. Entry 200 goes to `many`
  // with its leading comma, so that joining the two below gives a valid list of 201, one too many.
  std::string most, many;
  for (int i = 0; i < 201; ++i) {
    (i < 200 ? most : many) += (i ? "," : "") + entry(fmt::format("0.4.{}", i));
  }
  many = most + many;
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"no list", "{}"},
      {"too many releases", feed_of(many)},
      {"too long a text", feed_of(entry("0.4.2", R"(,"name":")" + std::string(3000, 'x') + R"(")"))},
      {"a bad checksum", feed_of(entry("0.4.2", R"(,"sha256":"xyz")"))},
      {"a size that isn't a count", feed_of(R"({"version":"1.0","file":{"url":"u","size":-1}})")},
      {"over 1 MiB", std::string(kMaxFeedBytes + 1, ' ')},
  };
  for (const auto& b : bad) EXPECT_FALSE(read_feed(b.text)) << b.name;
  // The limit itself is still accepted; only the 201st release makes the list an error.
  EXPECT_TRUE(read_feed(feed_of(most)));
}

// The port stays and the path goes. An address that ends at its host gets the slash added, and one
// without a scheme gives an empty prefix.
TEST(UpdateFeed, TheReleaseSitesPrefix) {
  EXPECT_EQ(site_prefix("https://releases.example/quillet/feed.json"), "https://releases.example/");
  EXPECT_EQ(site_prefix("http://127.0.0.1:8611/feed.json"), "http://127.0.0.1:8611/");
  EXPECT_EQ(site_prefix("https://releases.example"), "https://releases.example/");
  EXPECT_EQ(site_prefix("releases.example/feed"), "");
}

constexpr base::TimePoint kT0{std::chrono::hours(1)};
// The size of 42 shows up as the total in the expected Downloading states.
const UpdateRelease kOffered = [] {
  UpdateRelease r = release("9.9.9");
  r.size = 42;
  return r;
}();
// The channel is left at its default, Stable.
const UpdateView kView{.current = "0.4.1", .auto_check = true, .can_install = true};

UpdateStep publishing(UpdateState s, bool check = false, std::optional<UpdateRelease> install = std::nullopt) {
  return UpdateStep{.publish = std::move(s), .check = check, .install = std::move(install)};
}

// Runs each pairing of eight states and three requests against a table. The two Failed rows
// differ: without a release a channel change checks again and Install does nothing, while with one
// Install tries again and a channel change leaves the offer alone.
TEST(UpdateCoreTest, EachRequestInEachState) {
  const shell::UpdateProblem network{Kind::network, "down"};
  const UpdateState states[] = {us::Idle{},
                                us::Checking{},
                                us::UpToDate{},
                                us::Available{kOffered},
                                us::Downloading{kOffered, 1, 42},
                                us::Installing{kOffered},
                                us::Failed{network, std::nullopt},
                                us::Failed{{Kind::corrupted, ""}, kOffered}};
  const UpdateStep none{};
  const UpdateStep check = publishing(us::Checking{}, true);
  // A download starts at 0 of 42 bytes, whatever progress the earlier state held.
  const UpdateStep install = publishing(us::Downloading{kOffered, 0, 42}, false, kOffered);
  // Per state, in the order above: Check, Install, ChannelChanged.
  const UpdateStep expected[][3] = {
      {check, none, none},  {none, none, none},     {check, none, check},    {check, install, check},
      {none, none, none},   {none, none, none},     {check, none, check},    {check, install, none},
  };
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(i);
    for (const auto& [request, want] : {std::pair(UpdateRequest::Check, expected[i][0]),
                                        std::pair(UpdateRequest::Install, expected[i][1]),
                                        std::pair(UpdateRequest::ChannelChanged, expected[i][2])}) {
      // A new core for each request, since a request that is taken changes the state the next one
      // would meet.
      UpdateCore core(states[i]);
      EXPECT_EQ(core.request(kT0, request, kView), want) << static_cast<int>(request);
    }
    // A copy that can't install itself never downloads.
    UpdateCore core(states[i]);
    UpdateView cant = kView;
    cant.can_install = false;
    EXPECT_EQ(core.request(kT0, UpdateRequest::Install, cant), none);
  }
}

// Follows one core through its timer. The start at T0 makes the next check due at T0 + 6 h: a
// second earlier nothing happens, and at that moment a check starts.
TEST(UpdateCoreTest, ChecksAtStartAndEverySixHoursWhileAutomatic) {
  UpdateCore core;
  EXPECT_EQ(core.start(kT0, kView), publishing(us::Checking{}, true));
  EXPECT_EQ(core.checked(std::vector{kOffered}, kView), publishing(us::Available{kOffered}));
  EXPECT_EQ(core.tick(kT0 + kCheckEvery - std::chrono::seconds(1), kView), UpdateStep{});
  EXPECT_EQ(core.tick(kT0 + kCheckEvery, kView), publishing(us::Checking{}, true));
  EXPECT_EQ(core.checked(base::fail("refused"), kView),
            publishing(us::Failed{{Kind::network, "refused"}, std::nullopt}));
  // The check that began at T0 + 6 h set this time as it began, so its failure neither brings the
  // next one forward nor puts it off.
  EXPECT_EQ(core.next_check(), kT0 + 2 * kCheckEvery);

  // Turned off: no timer; on again: due at once.
  UpdateView off = kView;
  off.auto_check = false;
  EXPECT_EQ(core.request(kT0 + 7h, UpdateRequest::AutoCheckChanged, off), UpdateStep{});
  EXPECT_EQ(core.next_check(), std::nullopt);
  // T0 + 20 h is past the old due time of T0 + 12 h, which was dropped when automatic checks went
  // off.
  EXPECT_EQ(core.tick(kT0 + 20h, off), UpdateStep{});
  EXPECT_EQ(core.request(kT0 + 21h, UpdateRequest::AutoCheckChanged, kView), UpdateStep{});
  // The request before it only set the due time to T0 + 21 h; this tick, at the same moment, is
  // what starts the check.
  EXPECT_EQ(core.tick(kT0 + 21h, kView), publishing(us::Checking{}, true));

  // With automatic checks off, the start neither checks nor sets a timer.
  UpdateCore manual;
  EXPECT_EQ(manual.start(kT0, off), UpdateStep{});
  EXPECT_EQ(manual.next_check(), std::nullopt);
}

TEST(UpdateCoreTest, AnInstallEndsInstallingOrFailedWithItsRelease) {
  UpdateCore core(us::Available{kOffered});
  ASSERT_TRUE(core.request(kT0, UpdateRequest::Install, kView).install);
  // The problem comes in without a release; the core adds the one it kept from the request, which
  // is what makes the second try possible.
  EXPECT_EQ(core.installed(shell::UpdateProblem{Kind::noPermission, ""}),
            publishing(us::Failed{{Kind::noPermission, ""}, kOffered}));
  // Tried again from the failure.
  ASSERT_TRUE(core.request(kT0, UpdateRequest::Install, kView).install);
  EXPECT_EQ(core.installed(std::nullopt), publishing(us::Installing{kOffered}));
}

}  // namespace
}  // namespace quillet::update
