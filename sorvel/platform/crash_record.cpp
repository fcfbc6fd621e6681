/*
 * Turns a fatal signal into one line of text, then lets the signal end the process.
 * install_crash_record points the signals at on_crash, which looks up the module around the
 * interrupted instruction and puts the line together in a local array, without allocating a string
 * while the heap may be damaged.
 */
#include "sorvel/platform/crash_record.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace sorvel::platform {
namespace {

// Appends lower-case hexadecimal without leading zeros; async-signal-safe.
char* put_hex(char* out, std::uintptr_t v) {
  // Two digits a byte are enough. The lowest digit comes out first, so they are copied backwards:
  // 0x1f is stored as "f1". Zero still gives one digit.
  char digits[2 * sizeof v];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* s) {
  while (*s != '\0') *out++ = *s++;
  return out;
}

void on_crash(int sig, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto addr = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  std::uintptr_t base = 0;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_fbase != nullptr) {
    base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  // The fixed text takes 51 characters and four 64-bit numbers at most 64, so 115 are used at
  // most.
  char line[160];
  char* p = put_text(line, "Unhandled exception code=0x");
  p = put_hex(p, static_cast<std::uintptr_t>(sig));
  p = put_text(p, " addr=0x");
  p = put_hex(p, addr);
  p = put_text(p, " base=0x");
  p = put_hex(p, base);
  p = put_text(p, " rva=0x");
  p = put_hex(p, base != 0 ? addr - base : 0);
  *p++ = '\n';
  const int fd = ::open("crash.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line, static_cast<std::size_t>(p - line));
    ::close(fd);
  }
  // The default action, once this handler returns and unblocks the signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_crash_record() {
  // Static, because the handlers use it after this function returns. With a stack of its own the
  // handler can run even when the thread's stack has overflowed.
  static char stack[64 * 1024];
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = sizeof stack;
  ::sigaltstack(&alt, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace sorvel::platform
