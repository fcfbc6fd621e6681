/*
 * Builds the archive named by SORVEL_TOOLS_ZIP into the program and lends out its bytes as a span.
 */
#include "sorvel/engine/shell/embedded_tools.hpp"

#include "sorvel/base/embedded_file.hpp"

SORVEL_EMBED_FILE(sorvel_tools_zip, SORVEL_TOOLS_ZIP);

namespace sorvel::engine {

std::span<const std::uint8_t> embedded_tools_zip() {
  return base::embedded_bytes(sorvel_tools_zip_begin, sorvel_tools_zip_end);
}

}  // namespace sorvel::engine
