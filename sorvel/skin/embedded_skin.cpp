/*
 * Hands out the skin archive embedded in the program, as the bytes between its begin and end
 * symbols.
 */
#include "sorvel/skin/embedded_skin.hpp"

#include "sorvel/base/embedded_file.hpp"

SORVEL_EMBED_FILE(sorvel_skin_zip, SORVEL_SKIN_ZIP);

namespace sorvel::skin {

std::span<const std::uint8_t> embedded_skin_zip() {
  return base::embedded_bytes(sorvel_skin_zip_begin, sorvel_skin_zip_end);
}

}  // namespace sorvel::skin
