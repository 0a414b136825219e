/*
 * Creates and deletes scratch directories for tests, and reads or writes whole files through
 * stdio. A directory made by TestFiles_makeDir is meant to be given back to TestFiles_removeTree
 * later, which is what TestDir does.
 */
#include "testkit/TestFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string TestFiles_makeDir(const char* prefix, bool inMemory) {
  std::string root = testing::TempDir();
  // /dev/shm replaces the gtest temp root only when it is writable.
  if (inMemory && access("/dev/shm", W_OK) == 0) root = "/dev/shm/";
  std::string dir = root + prefix + "_XXXXXX";
  // mkdtemp replaces the six X's inside dir itself, so dir becomes the returned path.
  if (!mkdtemp(&dir[0])) {
    ADD_FAILURE() << "cannot make a temporary directory under " << root;
    return "";
  }
  return dir;
}

void TestFiles_removeTree(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st;
      // lstat does not follow a symlink to a directory, so such a link is unlinked rather than
      // descended into.
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        TestFiles_removeTree(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  // Errors from unlink and rmdir are ignored, and rmdir succeeds only once dir is empty.
  rmdir(dir.c_str());
}

std::string TestFiles_read(const std::string& path, const char* ifMissing) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return ifMissing;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

bool TestFiles_write(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose can still fail while flushing buffered bytes, so both results must hold.
  return fclose(f) == 0 && ok;
}
