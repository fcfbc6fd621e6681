// The record of a new build that failed here, so that a self-update does not
// fetch and try it again for a while.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/clock.hpp"

namespace sorvel::engine {

// In the program's folder: the ETag of the last refused build with the time
// it was refused.
inline constexpr std::string_view kRefusedRecordName = "_self_update_refused";
// How long a refused build is not fetched again.
inline constexpr auto kRefusedFor = std::chrono::hours(24);

// `folder` ends with '/'. Failures are ignored: a lost record costs a
// download, never a launcher.
void RecordRefusedBuild(const std::string& folder, std::string_view etag, quillet::base::SystemTime now);
// When the build with `etag` was refused less than kRefusedFor before
// `now`: the time it may be fetched again.
[[nodiscard]] std::optional<quillet::base::SystemTime> RefusedUntil(const std::string& folder, std::string_view etag,
                                                                    quillet::base::SystemTime now);

}  // namespace sorvel::engine
