#include "sorvel/engine/shell/embedded_tools.hpp"

// The archive's bytes, linked in as they are.
__asm__(".section .rodata.sorvel_tools,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl sorvel_tools_zip_begin\n"
        "sorvel_tools_zip_begin:\n"
        ".incbin \"" SORVEL_TOOLS_ZIP "\"\n"
        ".globl sorvel_tools_zip_end\n"
        "sorvel_tools_zip_end:\n"
        ".previous\n");

extern "C" const std::uint8_t sorvel_tools_zip_begin[];
extern "C" const std::uint8_t sorvel_tools_zip_end[];

namespace sorvel::engine {

std::span<const std::uint8_t> embedded_tools_zip() {
  return {sorvel_tools_zip_begin, static_cast<std::size_t>(sorvel_tools_zip_end - sorvel_tools_zip_begin)};
}

}  // namespace sorvel::engine
