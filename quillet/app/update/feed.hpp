// The release list: JSON of the form
//   {"releases":[{"version","prerelease","page","notes",
//                 "file":{"url","name","size","sha256"}}]}
// read into releases with its limits (1 MiB, 200 releases, 2 KiB per
// text), and the release to offer from it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quillet/app/shell/update_status.hpp"
#include "quillet/base/error.hpp"

namespace quillet::update {

using shell::UpdateRelease;

inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReleases = 200;
inline constexpr std::size_t kMaxFeedText = 2048;

// A release whose version doesn't read is left out; a list that doesn't
// read, or is over a limit, is an error.
[[nodiscard]] base::Result<std::vector<UpdateRelease>> read_feed(std::string_view text);

// The newest release newer than `current`: pre-releases only on that
// channel; none when there is none.
[[nodiscard]] std::optional<UpdateRelease> newer_release(const std::vector<UpdateRelease>& releases,
                                                         std::string_view current, config::UpdateChannel channel);

// "scheme://host[:port]/" of an address; empty when it has none.
[[nodiscard]] std::string site_prefix(std::string_view address);

}  // namespace quillet::update
