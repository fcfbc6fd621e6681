// Release versions as the release list gives them: dot-separated numbers,
// with an optional suffix such as "-rc.1" that marks a pre-release, which
// sorts before the release it leads to.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::update {

struct Version {
  std::vector<std::uint32_t> numbers;  // 1 to 4 of them
  std::string label;                   // the suffix's letters; empty for a release
  std::uint32_t label_number = 0;
  [[nodiscard]] bool prerelease() const { return !label.empty(); }
};

// "0.4.1", "0.5.0-rc.1", "1.2-beta2"; none for anything else.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace quillet::update
