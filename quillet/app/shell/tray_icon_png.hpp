// The tray's picture as a PNG file: the application's mark drawn at 64 px,
// embedded when the build is configured.
#pragma once

#include <cstdint>
#include <span>

namespace quillet::shell {

[[nodiscard]] std::span<const std::uint8_t> tray_icon_png();

}  // namespace quillet::shell
