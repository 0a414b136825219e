/*
 * Opens, creates, locks and releases a tallydb database directory, printing every refusal through
 * tallydb_fail and returning an exit status a command can pass on. setPath trims and bounds the
 * path first, then takeLock takes the directory lock that a running tallyd also holds. Only after
 * that is the live database read from the switch file. Stores are opened in one of two ways:
 * tallydb_open_db opens one by base path, while tallydb_look_open opens the locked directory's
 * live store with its storecheck image, and tallydb_look_release must free both.
 */
#include "tallydb/dbdir.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "dbdir/dirlock.h"
#include "ladderdb/LadderDB.h"
#include "udb/UDB.h"

void tallydb_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("tallydb: ", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
}

// A path that does not exist (ENOENT) counts as empty, so create can make it; any other opendir
// failure, such as a plain file, gives -1.
int tallydb_dir_is_empty(const char* path) {
  DIR* d = opendir(path);
  if (!d) return errno == ENOENT ? 1 : -1;
  int empty = 1;
  for (struct dirent* e; (e = readdir(d)) != nullptr;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = 0;
  }
  closedir(d);
  return empty;
}

namespace {

// Trailing slashes are trimmed but one character is kept, so "db//" becomes "db" and "/" stays
// "/"; only "" reaches n == 0.
bool setPath(tallydb_dir* dir, const char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') n--;
  if (n == 0) {
    tallydb_fail("%s: bad directory path\n", path);
    return false;
  }
  // The daemon takes no longer one either; the switch file's names would not fit.
  if (n > kDbswitchDirMax) {
    tallydb_fail("%.40s...: directory path longer than %d bytes\n", path,
                 static_cast<int>(kDbswitchDirMax));
    return false;
  }
  // n is at most kDbswitchDirMax, so with the terminator it fits the kDbswitchDirMax + 1 byte
  // array.
  memcpy(dir->path, path, n);
  dir->path[n] = '\0';
  // Reset here so every open or create starts out unlocked before takeLock fills it.
  dir->lockFd = -1;
  return true;
}

int takeLock(tallydb_dir* dir) {
  switch (dirlock_take_wait_fd_(dir->path, 0, &dir->lockFd)) {
    case kDirlockTaken:
      return kExitOk;
    case kDirlockBusy:
      tallydb_fail("%s: in use by a running tallyd; stop it first\n", dir->path);
      return kExitRefused;
    // A failure falls out of the switch so that errno from the lock call is reported.
    case kDirlockFailed:
      break;
  }
  tallydb_fail("%s: cannot take the directory lock: %s\n", dir->path, strerror(errno));
  return kExitRefused;
}

}  // namespace

int tallydb_dir_open(tallydb_dir* dir, const char* path) {
  if (!setPath(dir, path)) return kExitRefused;
  switch (dbdir_kindOf_(dir->path)) {
    case kDbdirDirectory:
      break;
    case kDbdirMissing:
      tallydb_fail("%s: no such directory\n", dir->path);
      return kExitRefused;
    case kDbdirUnreachable:
      tallydb_fail("%s: %s\n", dir->path, strerror(errno));
      return kExitRefused;
    case kDbdirNotDirectory:
      tallydb_fail("%s: not a directory\n", dir->path);
      return kExitRefused;
  }
  if (!dbdir_holdsDatabase_(dir->path)) {
    tallydb_fail("%s: not a tally database (no switch file, no database files)\n", dir->path);
    return kExitRefused;
  }
  // The live database is read from the switch file only after the lock is held, so it is read from
  // a directory no running tallyd holds.
  int status = takeLock(dir);
  if (status != kExitOk) return status;
  dbdir_findLive_into_(dir->path, &dir->live);
  char name[32];
  if (dbdir_lacksFile_into_(dir->path, &dir->live, name)) {
    tallydb_fail("%s: database %d (named by the switch file) has no file %s\n", dir->path,
                 dir->live.number, name);
    // The lock is still held on this return; tallydb_dir_release frees it.
    return kExitFailed;
  }
  return kExitOk;
}

int tallydb_dir_open_scan(tallydb_dir* dir, const char* path, UDBFileScan* files) {
  int status = tallydb_dir_open(dir, path);
  if (status == kExitOk) UDB_scanFilesAt_into_(dir->live.base, files);
  return status;
}

int tallydb_dir_create(tallydb_dir* dir, const char* path) {
  if (!setPath(dir, path)) return kExitRefused;
  int empty = tallydb_dir_is_empty(dir->path);
  if (empty != 1) {
    tallydb_fail("%s: %s\n", dir->path, empty == 0 ? "not empty" : "not a usable directory");
    return kExitRefused;
  }
  // EEXIST is accepted because an existing empty directory passed the check above.
  if (mkdir(dir->path, 0700) != 0 && errno != EEXIST) {
    tallydb_fail("%s: cannot create: %s\n", dir->path, strerror(errno));
    return kExitFailed;
  }
  // The lock needs the directory to exist, and the switch file naming 0 is written only once the
  // lock is held.
  int status = takeLock(dir);
  if (status != kExitOk) return status;
  if (dbswitch_write_number_(dir->path, 0) != 0) {
    tallydb_fail("%s: cannot write the switch file\n", dir->path);
    return kExitFailed;
  }
  dbdir_findLive_into_(dir->path, &dir->live);
  return kExitOk;
}

void tallydb_dir_release(tallydb_dir* dir) {
  dirlock_release(dir->lockFd);
  dir->lockFd = -1;
}

LadderDB* tallydb_open_db(const char* base) {
  LadderDB* db = nullptr;
  // db starts null and is returned as dbdir_openBase_into_ leaves it, with each failure kind given
  // its own message.
  switch (dbdir_openBase_into_(base, &db)) {
    case kDbdirOpened:
      break;
    case kDbdirOpenFailed:
      tallydb_fail("%s: the store cannot be opened\n", base);
      break;
    case kDbdirHeaderLost:
      tallydb_fail("%s: the header record (pid 1) cannot be read, so no record is reachable: "
                   "see check, or use salvage\n",
                   base);
      break;
  }
  return db;
}

bool tallydb_look_open(const tallydb_dir* dir, storecheck_sink sink, void* context,
                       tallydb_look* look) {
  // image is nulled before the open so a failed look leaves both pointers null.
  look->image = nullptr;
  look->store = UDB_new();
  UDB_setPath_(look->store, dir->live.base);
  if (UDB_open(look->store) != kUDBOk) {
    tallydb_fail("%s: the store cannot be opened\n", dir->live.base);
    UDB_free(look->store);
    look->store = nullptr;
    return false;
  }
  look->image = storecheck_load_sink_context_(look->store, sink, context);
  storecheck_verifyList(look->image);
  return true;
}

void tallydb_look_release(tallydb_look* look) {
  storecheck_free(look->image);
  UDB_free(look->store);
  look->image = nullptr;
  look->store = nullptr;
}
