// The skin archive built into the program (sorvel-pack's skin.zip).
#pragma once

#include <cstdint>
#include <span>

namespace sorvel::skin {

[[nodiscard]] std::span<const std::uint8_t> embedded_skin_zip();

}  // namespace sorvel::skin
