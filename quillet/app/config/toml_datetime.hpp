// Instants in config.toml: TOML date-times to and from milliseconds since
// 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/toml/value.hpp"

namespace quillet::config {

// Nothing without a date. A missing time is midnight, fractions of a second
// are dropped, an offset is taken away; a local date-time counts as UTC.
[[nodiscard]] std::optional<std::int64_t> toml_datetime_to_millis(const toml::Datetime& d);
// The UTC date-time of the whole seconds, with "Z". Nothing for 0 (not
// known) and for instants whose year TOML can't write (before 0 or after 9999).
[[nodiscard]] std::optional<toml::Datetime> millis_to_toml_datetime(std::int64_t millis);

}  // namespace quillet::config
