// Crashes on purpose after installing the crash record:
//   null   writes through a null pointer in this program
//   call   calls address 0x10, which no module holds
//   abort  aborts (as an uncaught exception does)
#include <cstdlib>
#include <cstring>

#include "sorvel/platform/crash_record.hpp"

namespace {

// Out of line, so that the fault lies in this program's own code.
[[gnu::noinline]] void write_through(volatile int* p) { *p = 1; }

}  // namespace

int main(int argc, char** argv) {
  sorvel::platform::install_crash_record();
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "null") == 0) {
    volatile int* volatile p = nullptr;
    write_through(p);
  } else if (std::strcmp(mode, "call") == 0) {
    auto* volatile fn = reinterpret_cast<void (*)()>(0x10);
    fn();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  }
  return 2;
}
