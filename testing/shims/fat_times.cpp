// A preload shim that gives every file the times FAT media give them on
// Linux: the change time is always the modification time, so a rewrite
// that sets the modification time back (cp -p, tar x, rsync -t) leaves no
// time that moved. Tests run under it (LD_PRELOAD) to show that nothing of
// theirs relies on a change time the file system might not keep. Every
// stat call of the C library is wrapped; the files themselves are left as
// they are.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The C library's own function of that name.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library declares the result pointers never null.
template <typename Stat>
int fat(int rc, Stat* st) {
  if (rc == 0) st->st_ctim = st->st_mtim;
  return rc;
}

using PathStat = int (*)(const char*, struct stat*);
using FdStat = int (*)(int, struct stat*);
using AtStat = int (*)(int, const char*, struct stat*, int);
using PathStat64 = int (*)(const char*, struct stat64*);
using FdStat64 = int (*)(int, struct stat64*);
using AtStat64 = int (*)(int, const char*, struct stat64*, int);
using Statx = int (*)(int, const char*, int, unsigned, struct statx*);

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st) { return fat(next<PathStat>("stat")(path, st), st); }
int lstat(const char* path, struct stat* st) { return fat(next<PathStat>("lstat")(path, st), st); }
int fstat(int fd, struct stat* st) { return fat(next<FdStat>("fstat")(fd, st), st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return fat(next<AtStat>("fstatat")(dirfd, path, st, flags), st);
}
// On 64-bit systems the 64 forms are the same calls under other names.
int stat64(const char* path, struct stat64* st) { return fat(next<PathStat64>("stat64")(path, st), st); }
int lstat64(const char* path, struct stat64* st) { return fat(next<PathStat64>("lstat64")(path, st), st); }
int fstat64(int fd, struct stat64* st) { return fat(next<FdStat64>("fstat64")(fd, st), st); }
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fat(next<AtStat64>("fstatat64")(dirfd, path, st, flags), st);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  const int rc = next<Statx>("statx")(dirfd, path, flags, mask, st);
  if (rc == 0) st->stx_ctime = st->stx_mtime;
  return rc;
}

}  // extern "C"
