// StdStreams: makes sure descriptors 0, 1 and 2 are open before a program opens anything.
// Started with one of them closed, the program's next open would take its number: a result file
// would then also be standard output, and a close-on-exec file dup2'ed onto itself would leave
// the shell's output closed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

inline void StdStreams_keepOpen() {
  int fd;
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
  }
  if (fd > STDERR_FILENO) close(fd);
}

// For a long-running program whose standard output may be a pipe: once its reader has gone, a
// write fails with EPIPE instead of ending the program. SIGPIPE is caught, not ignored, so that
// every program started through exec gets it back at its default.
inline void StdStreams_ignoredHandler_(int) {}
inline void StdStreams_outliveReaders() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = StdStreams_ignoredHandler_;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}
