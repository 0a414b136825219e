// Small file helpers shared by the tests: temporary directories and whole-file reads and writes.
#pragma once

#include <string>

// Makes a fresh directory named after `prefix` under the test temp directory, or under
// /dev/shm when `inMemory` and it is writable (fsync is cheap there; a SIGKILL loses the same
// bytes on any filesystem). Returns its path, or "" on failure.
std::string TestFiles_makeDir(const char* prefix, bool inMemory = false);
// Removes a directory and everything below it.
void TestFiles_removeTree(const std::string& dir);
// The whole file, or `ifMissing` when it cannot be opened.
std::string TestFiles_read(const std::string& path, const char* ifMissing = "");
// Replaces the file with `content`; false on failure.
bool TestFiles_write(const std::string& path, const std::string& content);

// A temporary directory that lives as long as the object.
class TestDir {
 public:
  explicit TestDir(const char* prefix = "t", bool inMemory = false)
      : path_(TestFiles_makeDir(prefix, inMemory)) {}
  ~TestDir() { TestFiles_removeTree(path_); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
