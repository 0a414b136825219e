// The lock that keeps a database directory to one process at a time: the daemon takes it for
// its whole life, the offline tool for the length of one command. Two writers would interleave
// their journals and destroy the store.
//
// The lock is an flock on "<dir>/lock" (created 0600 when missing). It lives as long as the
// descriptor, so it is released by dirlock_release or by the process ending, however it ends.
#pragma once

enum dirlock_status {
  kDirlockTaken = 0,  // *fd holds the lock
  kDirlockBusy,       // another process held it for the whole wait
  kDirlockFailed,     // the lock file could not be opened or locked; errno says why
};

// Tries to take the lock, retrying every tenth of a second for up to `waitTenths` tenths
// (0: one try). On kDirlockTaken *fd is the descriptor to keep; otherwise *fd is -1.
dirlock_status dirlock_take_wait_fd_(const char* dir, int waitTenths, int* fd);
// Releases the lock; -1 is fine.
void dirlock_release(int fd);
