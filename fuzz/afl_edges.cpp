// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: each
// instrumented block calls this hook with its return address, and the hook
// counts the edge from the previous block in AFL++'s map, as AFL's own
// instrumentation does. (Debian's afl-g++-fast plugin refuses to load into
// the g++ 12 build Debian ships now: its version check compares build
// strings.)
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;

namespace {
constexpr std::uintptr_t kMapMask = (1u << 16) - 1;  // AFL++'s default map: 64 KiB
thread_local std::uintptr_t previous = 0;
}  // namespace

// Not checked by the sanitizers either: a function with clones per CPU
// (target_clones) is picked by a resolver that the loader runs while it
// relocates the program, before the address sanitizer has mapped its shadow,
// and a checked load there ended the program before main.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Call sites are a few bytes apart: mix the address before masking.
  const std::uintptr_t block = ((pc * 0x9E3779B97F4A7C15ull) >> 48) & kMapMask;
  __afl_area_ptr[block ^ previous]++;
  previous = block >> 1;
}
