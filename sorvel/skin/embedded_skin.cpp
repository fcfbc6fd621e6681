#include "sorvel/skin/embedded_skin.hpp"

// The archive's bytes, linked in as they are.
__asm__(".section .rodata.sorvel_skin,\"a\",@progbits\n"
        ".balign 16\n"
        ".globl sorvel_skin_zip_begin\n"
        "sorvel_skin_zip_begin:\n"
        ".incbin \"" SORVEL_SKIN_ZIP "\"\n"
        ".globl sorvel_skin_zip_end\n"
        "sorvel_skin_zip_end:\n"
        ".previous\n");

extern "C" const std::uint8_t sorvel_skin_zip_begin[];
extern "C" const std::uint8_t sorvel_skin_zip_end[];

namespace sorvel::skin {

std::span<const std::uint8_t> embedded_skin_zip() {
  return {sorvel_skin_zip_begin, static_cast<std::size_t>(sorvel_skin_zip_end - sorvel_skin_zip_begin)};
}

}  // namespace sorvel::skin
