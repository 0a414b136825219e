// A database directory as tallydb works on it: checked to be one, locked with the daemon's
// lock (mgr/dirlock.h) and its live database found through the switch file (mgr/dbswitch.h).
// Every function prints its own error ("tallydb: <dir>: ...") on standard error and returns
// one of the exit statuses below, so that a command can hand them straight back.
#pragma once

#include <stddef.h>

struct LadderDB;
struct UDB;

constexpr int kExitOk = 0;       // done; the store is sound
constexpr int kExitFailed = 1;   // findings, or the command failed
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitRefused = 3;  // missing, non-database or locked directory
constexpr size_t kPath = 512;

struct dbdir {
  char path[kPath];      // without trailing slashes
  char base[kPath + 8];  // "<dir>/<number>": the live database's base path
  int lockFd;            // -1 until locked
  int number;            // the live database
  int switchDamaged;     // the switch file exists but did not say 0 or 1
};

// Prints "tallydb: " and the message on standard error.
void tallydb_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A directory that exists, holds database files, is not in use and whose live database has
// its index and data files: locked, with `number` and `base` set.
int dbdir_open(dbdir* dir, const char* path);
// A missing or empty directory made into a new database directory (switch file naming 0),
// locked.
int dbdir_create(dbdir* dir, const char* path);
// Releases the lock.
void dbdir_release(dbdir* dir);
// 1 when the path is missing or an empty directory, 0 when it holds something, -1 when it is
// not a readable directory.
int dbdir_is_empty(const char* path);
// 1 when "<dir>/<name>" exists.
bool dbdir_has_file(const char* dir, const char* name);

// The store at a base path opened as the daemon opens it (recovery included), or null with
// the error printed.
LadderDB* dbdir_open_db(const char* base);
UDB* dbdir_open_store(const char* base);
