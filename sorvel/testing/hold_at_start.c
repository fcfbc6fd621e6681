// Loaded with LD_PRELOAD: a program whose file is named as HOLD_AT_START says
// stops itself (SIGSTOP) before anything of its own runs, as a loaded machine
// may hold a program at its start, until SIGCONT. Other programs run on.
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void hold_at_start(void) {
  const char* name = getenv("HOLD_AT_START");
  char exe[4096];
  if (name == NULL) return;
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  if (strcmp(strrchr(exe, '/') + 1, name) == 0) raise(SIGSTOP);
}
