// A database directory as tallyd and tallydb find it and open its live database. The directory
// holds the lock (dbdir/dirlock.h), the switch file and the two databases at "<dir>/0" and
// "<dir>/1" (dbdir/dbswitch.h), each a record store's files (udb/UDB.h). Both programs take the
// same steps in the same order: the path is checked (at most kDbswitchDirMax bytes), the
// directory locked, the switch file read for the live database, and that database opened with
// the store's recovery. These functions print nothing: each program words its own messages from
// their results.
#pragma once

#include <stddef.h>

#include "dbdir/dbswitch.h"

struct LadderDB;

// What stands at a path that should be a database directory.
enum dbdir_kind {
  kDbdirDirectory = 0,
  kDbdirMissing,       // nothing
  kDbdirNotDirectory,  // something else
  kDbdirUnreachable,   // it cannot be looked at; errno says why
};
dbdir_kind dbdir_kindOf_(const char* path);

// Whether the directory holds any file of a database directory (the switch file, or a
// database's index or marker): a tool that must never work on another directory asks first.
bool dbdir_holdsDatabase_(const char* dir);

// The live database of a directory as its switch file names it.
struct dbdir_live {
  int number;                    // 0 or 1
  int switchDamaged;             // the file exists but did not hold a clean 0 or 1
  char base[kDbswitchBaseSize];  // "<dir>/<number>"
};
// Reads the switch file (dbswitch_read_damaged_). The directory is locked.
void dbdir_findLive_into_(const char* dir, dbdir_live* live);
// When the live database lacks its index or its data file (which an open would create empty
// over data that went elsewhere), the missing file's name ("<number>.udbIndex", ...) into
// `name` (32 bytes) and true; false when both are there.
bool dbdir_lacksFile_into_(const char* dir, const dbdir_live* live, char* name);

enum dbdir_status {
  kDbdirOpened = 0,  // *db is the open database (owned by the caller)
  kDbdirOpenFailed,  // the store could not be opened (LadderDB_open failed): *db null
  // The store holds records but the header (pid 1) cannot be read. Opened, it would show an
  // empty database and the first write would hide every record for good: not opened, *db null.
  kDbdirHeaderLost,
};
// Opens the database at a base path as every program opens it: recovery included, and never
// over a lost header.
[[nodiscard]] dbdir_status dbdir_openBase_into_(const char* base, LadderDB** db);
