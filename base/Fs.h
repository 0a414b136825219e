// Fs: the one seam through which the store's files are opened, read, written, flushed, synced,
// truncated, renamed and removed. Production uses the C library (buffered stdio plus fsync);
// tests install another table to fail or stop the process at any chosen call, or to simulate
// what a power cut leaves on disk.
//
// An FsFile is opaque: for the stdio table it is a FILE*, for others whatever they need.
// Every call returns what its C library counterpart returns (counts, 0 / -1, null on failure)
// and leaves errno set on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct FsFile;

struct Fs {
  FsFile* (*open)(const char* path, const char* mode);  // fopen modes
  int (*close)(FsFile* f);
  size_t (*read)(FsFile* f, void* buf, size_t size, size_t count);
  size_t (*write)(FsFile* f, const void* buf, size_t size, size_t count);
  int (*seek)(FsFile* f, int64_t offset, int whence);
  int64_t (*tell)(FsFile* f);
  int (*flush)(FsFile* f);
  int (*sync)(FsFile* f);  // fdatasync of the file's descriptor; callers flush first
  int (*truncate)(FsFile* f, int64_t length);  // callers flush first
  int64_t (*size)(FsFile* f);                   // -1 on failure
  int (*eof)(FsFile* f);
  int (*error)(FsFile* f);
  void (*clearError)(FsFile* f);
  int (*remove)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*syncDir)(const char* dirPath);  // fsync of a directory, so names in it persist
  int (*exists)(const char* path);      // 1 when the path exists
  // Reads up to n bytes at offset without moving the stream (pread of the file's descriptor:
  // bytes still in the stream's write buffer are not seen, so callers flush first). Null in a
  // table that has none: callers then seek and read.
  int64_t (*pread)(FsFile* f, void* buf, size_t n, int64_t offset);
  // Writes n bytes at offset without moving the stream and without its buffer (pwrite of the
  // file's descriptor); a file written this way is read with pread. Null: seek and write.
  int64_t (*pwrite)(FsFile* f, const void* buf, size_t n, int64_t offset);
};

// The table every file operation of the store goes through. Never null.
const Fs* Fs_current();
// Installs a table (null restores the C library one); returns the previous table.
const Fs* Fs_install(const Fs* fs);
// The C library table.
const Fs* Fs_stdio();
// Syncs a directory through the current table so that the names in it persist. A filesystem
// that cannot sync a directory says EINVAL; its metadata is synchronous anyway, so that counts
// as done. 0, or -1 with errno set.
int Fs_syncNames(const char* dirPath);
