/*
 * Opens a fixed-name file but refuses a symbolic link, anything other than a regular file, and a
 * file with other hard links. The requested truncation is applied only once those checks pass. The
 * outcome is reported as a TmpFileWhy, which TmpFile_refusal turns into text.
 */
#include "base/TmpFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int TmpFile_open_flags_mode_why_(const char* path, int flags, mode_t mode, TmpFileWhy* why) {
  // O_TRUNC would empty whatever the name leads to before it could be looked at.
  int fd = open(path, (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = errno == ELOOP ? kTmpFileSymlink : kTmpFileFailed;
    return -1;
  }
  struct stat st;
  TmpFileWhy result = kTmpFileOpened;
  if (fstat(fd, &st) != 0) {
    result = kTmpFileFailed;
  } else if (!S_ISREG(st.st_mode)) {
    result = kTmpFileNotRegular;
  } else if (st.st_nlink != 1) {
    result = kTmpFileLinked;
  } else if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0) {
    result = kTmpFileFailed;
  }
  *why = result;
  if (result == kTmpFileOpened) return fd;
  // close may overwrite errno, which the caller reads to learn why the open failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

const char* TmpFile_refusal(TmpFileWhy why) {
  switch (why) {
    case kTmpFileSymlink:
      return "is a symbolic link";
    case kTmpFileNotRegular:
      return "is not a regular file";
    case kTmpFileLinked:
      return "has other links";
    case kTmpFileOpened:
    case kTmpFileFailed:
      break;
  }
  return nullptr;
}
