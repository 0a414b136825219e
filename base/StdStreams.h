// StdStreams: makes sure descriptors 0, 1 and 2 are open before a program opens anything.
// Started with one of them closed, the program's next open would take its number: a result file
// would then also be standard output, and a close-on-exec file dup2'ed onto itself would leave
// the shell's output closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

inline void StdStreams_keepOpen() {
  int fd;
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
  }
  if (fd > STDERR_FILENO) close(fd);
}
