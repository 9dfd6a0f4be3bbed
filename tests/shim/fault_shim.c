// Faults a test asks for by environment, put between the program and the C
// library with LD_PRELOAD, so that the program itself carries no hook:
//
//   ZELNOR_FAULT_KILL=CALL:TEXT[:after]  SIGKILL at the first CALL (linkat,
//       symlinkat, unlinkat, mkdirat) into a held folder (not AT_FDCWD) whose
//       new name holds TEXT: before the call, or just after it with ":after".
//   ZELNOR_FAULT_FULL=CALL:TEXT  once such a call has been made, every write
//       to the download record (a file whose name holds ".downloads.db")
//       fails with ENOSPC, as on a full disk.
//   ZELNOR_FAULT_TRACE=FILE  appends one line per flush, link, rename,
//       removal and write to the record: "fsync PATH", "linkat NAME",
//       "unlink PATH", "record", ... in the order the program made them.
//   ZELNOR_FAULT_CLOCK_SHIFT=SECONDS  the wall clock (time, gettimeofday,
//       clock_gettime of CLOCK_REALTIME and its coarse form) reads that many
//       seconds later (earlier when negative), as after days gone by.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int full_now = 0;

static int fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return 1;
}

static void trace(const char* what, const char* detail) {
  const char* file = getenv("ZELNOR_FAULT_TRACE");
  if (file == NULL || *file == '\0') return;
  char line[8192];
  const int length = snprintf(line, sizeof line, "%s %s\n", what, detail != NULL ? detail : "");
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)(length < (int)sizeof line ? length : (int)sizeof line - 1));
  syscall(SYS_close, fd);
}

// Whether `spec` (CALL:TEXT[:after]) names this call and name; `after` tells which side.
static int matches(const char* spec, const char* call, const char* name, int* after) {
  if (spec == NULL || name == NULL) return 0;
  const size_t call_length = strlen(call);
  if (strncmp(spec, call, call_length) != 0 || spec[call_length] != ':') return 0;
  char text[1024];
  snprintf(text, sizeof text, "%s", spec + call_length + 1);
  char* tail = strstr(text, ":after");
  *after = tail != NULL && tail[6] == '\0';
  if (*after) *tail = '\0';
  return strstr(name, text) != NULL;
}

// Around each call into a held folder: a kill before or after it, and the
// disk filling up after it.
static int killed_once = 0;
static void before(const char* call, int dirfd, const char* name) {
  if (dirfd == AT_FDCWD) return;
  int after = 0;
  if (matches(getenv("ZELNOR_FAULT_KILL"), call, name, &after) && !after &&
      !__atomic_exchange_n(&killed_once, 1, __ATOMIC_SEQ_CST)) {
    raise(SIGKILL);
  }
}
static void after_call(const char* call, int dirfd, const char* name) {
  if (dirfd == AT_FDCWD) return;
  char detail[4096];
  char folder[4096];
  if (!fd_path(dirfd, folder, sizeof folder)) folder[0] = '\0';
  snprintf(detail, sizeof detail, "%s/%s", folder, name);
  trace(call, detail);
  int after = 0;
  if (matches(getenv("ZELNOR_FAULT_FULL"), call, name, &after)) __atomic_store_n(&full_now, 1, __ATOMIC_SEQ_CST);
  if (matches(getenv("ZELNOR_FAULT_KILL"), call, name, &after) && after &&
      !__atomic_exchange_n(&killed_once, 1, __ATOMIC_SEQ_CST)) {
    raise(SIGKILL);
  }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  before("linkat", newdirfd, newpath);
  const int rc = NEXT(linkat)(olddirfd, oldpath, newdirfd, newpath, flags);
  const int saved = errno;
  if (rc == 0) after_call("linkat", newdirfd, newpath);
  errno = saved;
  return rc;
}

int symlinkat(const char* target, int newdirfd, const char* linkpath) {
  before("symlinkat", newdirfd, linkpath);
  const int rc = NEXT(symlinkat)(target, newdirfd, linkpath);
  const int saved = errno;
  if (rc == 0) after_call("symlinkat", newdirfd, linkpath);
  errno = saved;
  return rc;
}

int unlinkat(int dirfd, const char* pathname, int flags) {
  before("unlinkat", dirfd, pathname);
  const int rc = NEXT(unlinkat)(dirfd, pathname, flags);
  const int saved = errno;
  if (rc == 0) after_call("unlinkat", dirfd, pathname);
  errno = saved;
  return rc;
}

int unlink(const char* pathname) {
  const int rc = NEXT(unlink)(pathname);
  const int saved = errno;
  if (rc == 0) trace("unlink", pathname);
  errno = saved;
  return rc;
}

int mkdirat(int dirfd, const char* pathname, mode_t mode) {
  before("mkdirat", dirfd, pathname);
  const int rc = NEXT(mkdirat)(dirfd, pathname, mode);
  const int saved = errno;
  if (rc == 0) after_call("mkdirat", dirfd, pathname);
  errno = saved;
  return rc;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  before("renameat2", newdirfd, newpath);
  const int rc = NEXT(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
  const int saved = errno;
  if (rc == 0) after_call("renameat2", newdirfd, newpath);
  errno = saved;
  return rc;
}

int fsync(int fd) {
  char path[4096];
  if (getenv("ZELNOR_FAULT_TRACE") != NULL && fd_path(fd, path, sizeof path)) trace("fsync", path);
  return NEXT(fsync)(fd);
}

// A write to the record, traced, or refused once the disk is "full".
static int record_write(int fd) {
  const int tracing = getenv("ZELNOR_FAULT_TRACE") != NULL;
  if (!tracing && !__atomic_load_n(&full_now, __ATOMIC_SEQ_CST)) return 0;
  char path[4096];
  if (!fd_path(fd, path, sizeof path) || strstr(path, ".downloads.db") == NULL) return 0;
  if (tracing) trace("record", path);
  if (__atomic_load_n(&full_now, __ATOMIC_SEQ_CST)) {
    errno = ENOSPC;
    return 1;
  }
  return 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (record_write(fd)) return -1;
  return NEXT(write)(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (record_write(fd)) return -1;
  return NEXT(pwrite)(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  if (record_write(fd)) return -1;
  return NEXT(pwrite64)(fd, buffer, count, offset);
}

// The shift of the wall clock, read once.
static long long clock_shift(void) {
  static long long shift = 0;
  static int read = 0;
  if (!__atomic_load_n(&read, __ATOMIC_ACQUIRE)) {
    const char* text = getenv("ZELNOR_FAULT_CLOCK_SHIFT");
    __atomic_store_n(&shift, text != NULL ? strtoll(text, NULL, 10) : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&read, 1, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&shift, __ATOMIC_RELAXED);
}

int clock_gettime(clockid_t clock, struct timespec* moment) {
  const int rc = NEXT(clock_gettime)(clock, moment);
  if (rc == 0 && moment != NULL && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    moment->tv_sec += (time_t)clock_shift();
  }
  return rc;
}

int gettimeofday(struct timeval* restrict moment, void* restrict zone) {
  const int rc = NEXT(gettimeofday)(moment, zone);
  if (rc == 0 && moment != NULL) moment->tv_sec += (time_t)clock_shift();
  return rc;
}

time_t time(time_t* out) {
  const time_t now = NEXT(time)(NULL);
  const time_t shifted = now == (time_t)-1 ? now : now + (time_t)clock_shift();
  if (out != NULL) *out = shifted;
  return shifted;
}
