// A file made at build time, linked into the program as it is: the
// assembler's .incbin puts its bytes in a read-only section between two
// symbols, so no build step has to turn them into source. The file that uses
// the macro is built on its own (no unity build) and rebuilt when the file
// changes; sorvel_embedded_library in sorvel/CMakeLists.txt sets that up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Defines NAME_begin and NAME_end around the bytes of the file at PATH (a
// string literal).
#define SORVEL_EMBED_FILE(NAME, PATH)                 \
  __asm__(".section .rodata." #NAME ",\"a\",@progbits\n" \
          ".balign 16\n"                              \
          ".globl " #NAME "_begin\n"                  \
          #NAME "_begin:\n"                           \
          ".incbin \"" PATH "\"\n"                    \
          ".globl " #NAME "_end\n"                    \
          #NAME "_end:\n"                             \
          ".previous\n");                             \
  extern "C" const std::uint8_t NAME##_begin[];       \
  extern "C" const std::uint8_t NAME##_end[]

namespace sorvel::base {

[[nodiscard]] inline std::span<const std::uint8_t> embedded_bytes(const std::uint8_t* begin,
                                                                   const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace sorvel::base
