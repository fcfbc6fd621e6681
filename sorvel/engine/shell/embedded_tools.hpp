// The tools archive built into the program (7-Zip as "7z", the remote
// desktop program as "SorvelDesk"), packed at build time.
#pragma once

#include <cstdint>
#include <span>

namespace sorvel::engine {

[[nodiscard]] std::span<const std::uint8_t> embedded_tools_zip();

}  // namespace sorvel::engine
