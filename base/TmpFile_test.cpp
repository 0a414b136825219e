/*
 * Runs TmpFile_open_flags_mode_why_ over a table of cases; each builds a new TestDir holding
 * "victim", plants one kind of entry at the name "f", opens it and checks the returned code. An
 * accepted open must carry close-on-exec and give the expected contents after one byte is written.
 * A refusal must return -1, give the expected errno for kTmpFileFailed, and leave the planted
 * entry's type unchanged. Every case ends by checking that the victim still reads "VICTIM".
 */
#include "base/TmpFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testkit/TestFiles.h"

namespace {

// What sits at the name before the open. The victim is a file of someone else's ("VICTIM").
enum Planted {
  kNothing,
  kOwnFile,
  kSymlinkToVictim,
  kDanglingSymlink,
  // The extra link gives the victim a link count of 2, which the open refuses as kTmpFileLinked.
  kHardLinkToVictim,
  kFifo,
  kDirectory,
};

struct Case {
  const char* name;
  Planted planted;
  int flags;
  TmpFileWhy want;
  int wantErrno;         // for kTmpFileFailed
  const char* wantText;  // the file's contents after writing "N" through the descriptor
};

// wantText follows from writing "N" at the descriptor's offset: over "OLD" it gives "NLD" when the
// file is kept, "OLDN" when appended, and "N" when truncated first.
const Case kCases[] = {
    {"missing: created", kNothing, O_WRONLY, kTmpFileOpened, 0, "N"},
    {"own file: kept", kOwnFile, O_WRONLY, kTmpFileOpened, 0, "NLD"},
    {"own file: truncated when asked", kOwnFile, O_WRONLY | O_TRUNC, kTmpFileOpened, 0, "N"},
    {"own file: appended", kOwnFile, O_WRONLY | O_APPEND, kTmpFileOpened, 0, "OLDN"},
    {"own file: read-write, truncated", kOwnFile, O_RDWR | O_TRUNC, kTmpFileOpened, 0, "N"},
    {"symbolic link", kSymlinkToVictim, O_WRONLY | O_TRUNC, kTmpFileSymlink, 0, nullptr},
    {"dangling symbolic link", kDanglingSymlink, O_WRONLY, kTmpFileSymlink, 0, nullptr},
    {"hard link, truncating", kHardLinkToVictim, O_WRONLY | O_TRUNC, kTmpFileLinked, 0, nullptr},
    {"hard link, appending", kHardLinkToVictim, O_WRONLY | O_APPEND, kTmpFileLinked, 0, nullptr},
    {"hard link, read-write", kHardLinkToVictim, O_RDWR | O_TRUNC, kTmpFileLinked, 0, nullptr},
    {"FIFO without a reader", kFifo, O_WRONLY | O_TRUNC, kTmpFileFailed, ENXIO, nullptr},
    {"FIFO opened read-write", kFifo, O_RDWR | O_TRUNC, kTmpFileNotRegular, 0, nullptr},
    {"directory", kDirectory, O_WRONLY | O_TRUNC, kTmpFileFailed, EISDIR, nullptr},
};

bool plant(const TestDir& dir, Planted planted) {
  std::string name = dir.file("f");
  switch (planted) {
    case kNothing:
      return true;
    case kOwnFile:
      return TestFiles_write(name, "OLD");
    case kSymlinkToVictim:
      return symlink(dir.file("victim").c_str(), name.c_str()) == 0;
    case kDanglingSymlink:
      return symlink(dir.file("absent").c_str(), name.c_str()) == 0;
    case kHardLinkToVictim:
      return link(dir.file("victim").c_str(), name.c_str()) == 0;
    case kFifo:
      return mkfifo(name.c_str(), 0600) == 0;
    case kDirectory:
      return mkdir(name.c_str(), 0700) == 0;
  }
  return false;
}

mode_t fileType(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a planted link reports its own type; an empty name
  // gives 0.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST(TmpFile, OpensOnlyARegularFileOfItsOwnAndTruncatesOnlyAfterTheChecks) {
  // A FIFO that blocked the open would hang here: end the test instead.
  alarm(20);
  // With umask 022, the 0666 creation mode becomes the 0644 checked for a newly created file.
  mode_t umaskNow = umask(022);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDir dir("tmpfile");
    ASSERT_TRUE(TestFiles_write(dir.file("victim"), "VICTIM"));
    ASSERT_TRUE(plant(dir, c.planted));
    mode_t typeBefore = fileType(dir.file("f"));
    TmpFileWhy why = kTmpFileFailed;
    // errno is cleared so that a refusal which leaves it alone cannot pass on a stale value, and
    // it is saved right after the call, before any assertion runs.
    errno = 0;
    int fd = TmpFile_open_flags_mode_why_(dir.file("f").c_str(), c.flags, 0666, &why);
    int savedErrno = errno;
    EXPECT_EQ(why, c.want);
    if (c.want == kTmpFileOpened) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(write(fd, "N", 1), 1);
      close(fd);
      EXPECT_EQ(TestFiles_read(dir.file("f"), "(missing)"), c.wantText);
      struct stat st;
      ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
      if (c.planted == kNothing) {
        EXPECT_EQ(st.st_mode & 07777, 0644u);
      }
    } else {
      EXPECT_EQ(fd, -1);
      if (c.want == kTmpFileFailed) {
        EXPECT_EQ(savedErrno, c.wantErrno);
      }
      // Whatever was planted stays as it was, and nothing it leads to was written or created.
      EXPECT_EQ(fileType(dir.file("f")), typeBefore);
      // The dangling link's target must still not exist, which shows the open did not create a
      // file through the link.
      EXPECT_EQ(access(dir.file("absent").c_str(), F_OK), -1);
    }
    EXPECT_EQ(TestFiles_read(dir.file("victim")), "VICTIM");
  }
  umask(umaskNow);
  alarm(0);
}

}  // namespace
