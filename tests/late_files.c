// Loaded with LD_PRELOAD: holds back the creation of each file named *.out
// under the folder LATE_FILES_DIR by 500 ms, as a loaded machine may hold a
// background program's redirection before its output file exists. Every
// other open, and one of a file already there, goes through at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Puts its own versions of open, openat and creat, with their 64 twins, in front of the C
// library's. A wrapper reads the optional mode, asks creates_late_file() whether the call would
// make a new matching file, waits in hold() if so, and then passes the call on unchanged. The
// macro-made wrappers each cache the real function's pointer between calls.
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

// Whether opening `path` (relative to `dirfd`) with `flags` creates a file
// *.out in LATE_FILES_DIR or a folder below it.
static int creates_late_file(int dirfd, const char* path, int flags) {
  const char* dir = getenv("LATE_FILES_DIR");
  if (dir == NULL || path == NULL || (flags & O_CREAT) == 0) return 0;
  const size_t len = strlen(path);
  // The length test keeps path + len - 4 inside the string; a bare ".out" still counts.
  if (len < 4 || strcmp(path + len - 4, ".out") != 0) return 0;
  char full[8192];
  if (path[0] == '/') {
    if (len >= sizeof full) return 0;
    memcpy(full, path, len + 1);
  } else {
    char cwd[4096];
    // Relative paths are resolved against the working directory only, so one relative to another
    // directory descriptor isn't held.
    if (dirfd != AT_FDCWD || getcwd(cwd, sizeof cwd) == NULL) return 0;
    if (snprintf(full, sizeof full, "%s/%s", cwd, path) >= (int)sizeof full) return 0;
  }
  const size_t dir_len = strlen(dir);
  // Compares text, without resolving links or "..". For the folder /tmp/a, /tmp/a/x.out passes,
  // but /tmp/ab/x.out fails because full[6] is 'b'.
  if (strncmp(full, dir, dir_len) != 0 || full[dir_len] != '/') return 0;
  struct stat there;
  return fstatat(dirfd, path, &there, 0) != 0;
}

static void hold(void) {
  struct timespec left = {0, 500 * 1000000L};
  // A signal cuts nanosleep short and leaves the unslept time in left, so the loop sleeps just the
  // rest.
  while (nanosleep(&left, &left) != 0) {
  }
}

// O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; otherwise a plain
// directory open would read a mode argument nobody passed.
static int needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// RTLD_NEXT finds the definition after this library's; a plain lookup could return the wrapper
// itself and recurse. Without a mode argument, 0 is passed on and ignored.
#define OPEN(name)                                                        \
  int name(const char* path, int flags, ...) {                            \
    mode_t mode = 0;                                                      \
    if (needs_mode(flags)) {                                              \
      va_list args;                                                       \
      va_start(args, flags);                                              \
      mode = (mode_t)va_arg(args, int);                                   \
      va_end(args);                                                       \
    }                                                                     \
    static open_fn real;                                                  \
    if (real == NULL) real = (open_fn)dlsym(RTLD_NEXT, #name);            \
    if (creates_late_file(AT_FDCWD, path, flags)) hold();                 \
    return real(path, flags, mode);                                       \
  }
#define OPENAT(name)                                                      \
  int name(int dirfd, const char* path, int flags, ...) {                 \
    mode_t mode = 0;                                                      \
    if (needs_mode(flags)) {                                              \
      va_list args;                                                       \
      va_start(args, flags);                                              \
      mode = (mode_t)va_arg(args, int);                                   \
      va_end(args);                                                       \
    }                                                                     \
    static openat_fn real;                                                \
    if (real == NULL) real = (openat_fn)dlsym(RTLD_NEXT, #name);          \
    if (creates_late_file(dirfd, path, flags)) hold();                    \
    return real(dirfd, path, flags, mode);                                \
  }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
// Goes through the open64 wrapper above, so files made this way are held too.
int creat64(const char* path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
