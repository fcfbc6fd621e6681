// The release list: any text is refused cleanly or read into releases
// within its limits, and the release offered from them is newer than the
// version asked about.
#include "fuzz/fuzz.hpp"
#include "quillet/app/update/feed.hpp"
#include "quillet/app/update/version.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto releases = update::read_feed(fuzz::text(data, size));
  if (!releases) {
    (void)releases.error().chain_text();
    return 0;
  }
  if (releases->size() > update::kMaxReleases) fuzz::fail("more releases than the limit");
  for (const auto& r : *releases) {
    if (r.version.size() > update::kMaxFeedText || r.page.size() > update::kMaxFeedText) fuzz::fail("a text over the limit");
    if (!update::parse_version(r.version)) fuzz::fail("a release whose version doesn't read");
  }
  for (const auto channel : {config::UpdateChannel::Stable, config::UpdateChannel::Prerelease}) {
    const auto offered = update::newer_release(*releases, "0.4.1", channel);
    if (!offered) continue;
    const auto v = update::parse_version(offered->version);
    if (!v || update::compare(*v, *update::parse_version("0.4.1")) != std::strong_ordering::greater) {
      fuzz::fail("an offered release isn't newer");
    }
    if (channel == config::UpdateChannel::Stable && (offered->prerelease || v->prerelease())) {
      fuzz::fail("a pre-release on the stable channel");
    }
  }
  return 0;
}
