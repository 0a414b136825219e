// TmpFile: opens a file a program keeps under a fixed name in a directory anyone may write to
// (/tmp). Another local user can plant something at the name before a program running as root
// gets there: a symbolic link or a hard link to a file of theirs choosing (old router kernels
// have no protected_hardlinks), which the program would then overwrite; or a FIFO, on which it
// would wait. One set of rules for every such file:
//   - a symbolic link at the name is not followed;
//   - the open never blocks (a FIFO without a reader fails at once);
//   - only a regular file with no other hard link is used;
//   - the file is truncated only after those checks, so a refused file keeps its contents.
// The name itself is left in place: the caller reports the refusal and goes on without the file.
#pragma once

#include <sys/types.h>

enum TmpFileWhy {
  kTmpFileOpened = 0,
  kTmpFileSymlink,     // a symbolic link sits at the name
  kTmpFileNotRegular,  // it opened but is not a regular file (a FIFO with a reader, a device)
  kTmpFileLinked,      // a regular file with other hard links: another name's contents
  kTmpFileFailed,      // open, fstat or the truncation failed; errno says why (ENXIO for a
                       // FIFO without a reader, EISDIR for a directory)
};

// Opens `path` with `flags`: the access mode (O_WRONLY or O_RDWR) and O_APPEND or O_TRUNC;
// O_CREAT, O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are always added. A missing file is created with
// `mode` less the umask. Returns the descriptor, or -1 with *why set (kTmpFileOpened on success).
int TmpFile_open_flags_mode_why_(const char* path, int flags, mode_t mode, TmpFileWhy* why);

// How a refusal reads after the file's name ("is a symbolic link", "is not a regular file",
// "has other links"); null for kTmpFileOpened and kTmpFileFailed (errno says why).
const char* TmpFile_refusal(TmpFileWhy why);
