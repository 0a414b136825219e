// A database directory as one tallydb command holds it: the steps of dbdir/ (path check, the
// daemon's lock, the live database from the switch file, its open) with the tool's messages, and
// the one open-scan-release of the live store that stat, check, salvage and compact share.
// Every function prints its own error ("tallydb: <dir>: ...") on standard error and returns
// one of the exit statuses below, so that a command can hand them straight back.
#pragma once

#include <stddef.h>

#include "dbdir/dbdir.h"
#include "tallydb/storecheck.h"
#include "udb/UDB.h"

struct LadderDB;

constexpr int kExitOk = 0;       // done; the store is sound
constexpr int kExitFailed = 1;   // findings, or the command failed
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitRefused = 3;  // missing, non-database or locked directory

struct tallydb_dir {
  char path[kDbswitchDirMax + 1];  // without trailing slashes
  int lockFd;                      // -1 until locked
  dbdir_live live;                 // the live database (number, base path, switch file state)
};

// Prints "tallydb: " and the message on standard error.
void tallydb_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A directory that exists, holds database files, is not in use and whose live database has
// its index and data files: locked, with `live` set.
int tallydb_dir_open(tallydb_dir* dir, const char* path);
// tallydb_dir_open, then the live store's marker and journals as they stand before any open
// recovers them (UDB_scanFilesAt_into_).
int tallydb_dir_open_scan(tallydb_dir* dir, const char* path, UDBFileScan* files);
// A missing or empty directory made into a new database directory (switch file naming 0),
// locked.
int tallydb_dir_create(tallydb_dir* dir, const char* path);
// Releases the lock.
void tallydb_dir_release(tallydb_dir* dir);
// 1 when the path is missing or an empty directory, 0 when it holds something, -1 when it is
// not a readable directory.
int tallydb_dir_is_empty(const char* path);

// The database at a base path opened as the daemon opens it (dbdir_openBase_into_), or null
// with the error printed.
LadderDB* tallydb_open_db(const char* base);

// The live store of a locked directory, opened (recovery included) with its picture read and
// its list checked; findings go to the sink.
struct tallydb_look {
  UDB* store;
  storecheck_image* image;
};
// True, or false with the error printed when the store cannot be opened.
bool tallydb_look_open(const tallydb_dir* dir, storecheck_sink sink, void* context,
                       tallydb_look* look);
void tallydb_look_release(tallydb_look* look);
