// Loaded with LD_PRELOAD: as a user's second Ctrl-C that lands while a
// program ends, sends the program its own signal number SECOND_SIGNAL at
// the moment it unmounts its paste folder (a mount point named pasted-*),
// once, and says "second signal sent" on stderr first. A program whose
// stop signals are no longer caught or blocked by then dies of it before
// the folder goes; every other call goes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*umount2_fn)(const char*, int);

int umount2(const char* target, int flags) {
  static int sent = 0;
  const char* number = getenv("SECOND_SIGNAL");
  const char* slash = target != NULL ? strrchr(target, '/') : NULL;
  const char* name = slash != NULL ? slash + 1 : target;
  if (number != NULL && !sent && name != NULL && strncmp(name, "pasted-", 7) == 0) {
    sent = 1;
    static const char said[] = "second signal sent\n";
    (void)!write(2, said, sizeof said - 1);
    kill(getpid(), atoi(number));
  }
  umount2_fn real = (umount2_fn)dlsym(RTLD_NEXT, "umount2");
  return real(target, flags);
}
