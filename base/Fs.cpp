#include "base/Fs.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FILE* asFile(FsFile* f) { return reinterpret_cast<FILE*>(f); }

// Store files are close-on-exec: scripts the daemon starts must not hold them open.
FsFile* stdioOpen(const char* path, const char* mode) {
  FILE* f = fopen(path, mode);
  if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
  return reinterpret_cast<FsFile*>(f);
}
int stdioClose(FsFile* f) { return fclose(asFile(f)); }
size_t stdioRead(FsFile* f, void* buf, size_t size, size_t count) {
  return fread(buf, size, count, asFile(f));
}
size_t stdioWrite(FsFile* f, const void* buf, size_t size, size_t count) {
  return fwrite(buf, size, count, asFile(f));
}
int stdioSeek(FsFile* f, int64_t offset, int whence) {
  return fseeko(asFile(f), static_cast<off_t>(offset), whence);
}
int64_t stdioTell(FsFile* f) { return static_cast<int64_t>(ftello(asFile(f))); }
int stdioFlush(FsFile* f) { return fflush(asFile(f)); }
// The bytes and the size that reads them back, not the times: on UBIFS a file's inode goes to
// flash in pages of its own at each fsync, and the marker and the index are rewritten in place,
// so only their times would change.
int stdioSync(FsFile* f) { return fdatasync(fileno(asFile(f))); }
int stdioTruncate(FsFile* f, int64_t length) {
  return ftruncate(fileno(asFile(f)), static_cast<off_t>(length));
}
int64_t stdioSize(FsFile* f) {
  struct stat st;
  if (fstat(fileno(asFile(f)), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
int stdioEof(FsFile* f) { return feof(asFile(f)); }
int stdioError(FsFile* f) { return ferror(asFile(f)); }
void stdioClearError(FsFile* f) { clearerr(asFile(f)); }
int stdioRemove(const char* path) { return remove(path); }
int stdioRename(const char* from, const char* to) { return rename(from, to); }
int stdioSyncDir(const char* dirPath) {
  int fd = open(dirPath, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}
int stdioExists(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }
int64_t stdioPread(FsFile* f, void* buf, size_t n, int64_t offset) {
  return static_cast<int64_t>(pread(fileno(asFile(f)), buf, n, static_cast<off_t>(offset)));
}

int64_t stdioPwrite(FsFile* f, const void* buf, size_t n, int64_t offset) {
  return static_cast<int64_t>(pwrite(fileno(asFile(f)), buf, n, static_cast<off_t>(offset)));
}

const Fs kStdio = {stdioOpen,  stdioClose,    stdioRead,   stdioWrite,      stdioSeek,
                   stdioTell,  stdioFlush,    stdioSync,   stdioTruncate,   stdioSize,
                   stdioEof,   stdioError,    stdioClearError, stdioRemove, stdioRename,
                   stdioSyncDir, stdioExists, stdioPread, stdioPwrite};

const Fs* gFs = &kStdio;

}  // namespace

const Fs* Fs_current() { return gFs; }

const Fs* Fs_install(const Fs* fs) {
  const Fs* old = gFs;
  gFs = fs ? fs : &kStdio;
  return old;
}

const Fs* Fs_stdio() { return &kStdio; }

int Fs_syncNames(const char* dirPath) {
  int rc = gFs->syncDir(dirPath);
  return rc != 0 && errno == EINVAL ? 0 : rc;
}
