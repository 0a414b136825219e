/*
 * Takes an exclusive flock on the directory's lock file, retrying without blocking every tenth of
 * a second until the wait runs out; closing the descriptor releases it.
 */
#include "dbdir/dirlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

dirlock_status dirlock_take_wait_fd_(const char* dir, int waitTenths, int* fd) {
  *fd = -1;
  char path[512];
  if (snprintf(path, sizeof path, "%s/lock", dir) >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return kDirlockFailed;
  }
  int f = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (f < 0) return kDirlockFailed;
  for (int i = 0;; i++) {
    if (flock(f, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Kept across close so the caller still sees the flock error.
      int saved = errno;
      close(f);
      errno = saved;
      return kDirlockFailed;
    }
    // With waitTenths 3 this makes four tries and three sleeps, about 0.3 seconds, before
    // reporting busy.
    if (i >= waitTenths) {
      close(f);
      return kDirlockBusy;
    }
    usleep(100000);
  }
  *fd = f;
  return kDirlockTaken;
}

void dirlock_release(int fd) {
  if (fd >= 0) close(fd);
}
