// Which records pass: a list of directives, each a default level or a target
// with a level. The most specific matching target wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/log.hpp"

namespace quillet::base::log {

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default for every target
    Level level;
  };

  // "info,quillet_link=debug,ngtcp2=warn"; nothing on a malformed value.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  // info for everything, warn for the QUIC stack underneath.
  [[nodiscard]] static Filter default_filter();
  // The filter from the value of QUILLET_LOG (absent: nullptr).
  [[nodiscard]] static Filter from_env_value(const char* value);
  [[nodiscard]] static Filter fixed(Level level);

  // The least severe level that passes for this target.
  [[nodiscard]] Level level_for(std::string_view target) const;
  // The most verbose level any target can reach.
  [[nodiscard]] Level max_level() const;

 private:
  std::vector<Directive> directives_;
};

// A filter without directives (an empty QUILLET_LOG) still lets errors through,
// so that a failure is never silent by accident; "off" silences everything.
// In a filter with directives, a target that none of them covers is off.
inline constexpr Level kUndirectedLevel = Level::error;

}  // namespace quillet::base::log
