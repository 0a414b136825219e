#include "tallydb/dbdir.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "ladderdb/LadderDB.h"
#include "mgr/dbswitch.h"
#include "mgr/dirlock.h"
#include "udb/UDB.h"

void tallydb_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("tallydb: ", stderr);
  vfprintf(stderr, format, args);
  va_end(args);
}

bool dbdir_has_file(const char* dir, const char* name) {
  char path[kPath + 32];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  struct stat st;
  return stat(path, &st) == 0;
}

namespace {

bool looksLikeDatabase(const char* dir) {
  const char* kNames[] = {"switch", "0.udbIndex", "1.udbIndex", "0.committed", "1.committed"};
  for (const char* name : kNames) {
    if (dbdir_has_file(dir, name)) return true;
  }
  return false;
}

}  // namespace

int dbdir_is_empty(const char* path) {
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

bool setPath(dbdir* dir, const char* path) {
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
  memcpy(dir->path, path, n);
  dir->path[n] = '\0';
  dir->lockFd = -1;
  return true;
}

int takeLock(dbdir* dir) {
  switch (dirlock_take_wait_fd_(dir->path, 0, &dir->lockFd)) {
    case kDirlockTaken:
      return kExitOk;
    case kDirlockBusy:
      tallydb_fail("%s: in use by a running tallyd; stop it first\n", dir->path);
      return kExitRefused;
    case kDirlockFailed:
      break;
  }
  tallydb_fail("%s: cannot take the directory lock: %s\n", dir->path, strerror(errno));
  return kExitRefused;
}

void pickLive(dbdir* dir) {
  dir->number = dbswitch_read_damaged_(dir->path, &dir->switchDamaged);
  snprintf(dir->base, sizeof dir->base, "%s/%d", dir->path, dir->number);
}

}  // namespace

int dbdir_open(dbdir* dir, const char* path) {
  if (!setPath(dir, path)) return kExitRefused;
  struct stat st;
  if (stat(dir->path, &st) != 0) {
    tallydb_fail("%s: %s\n", dir->path, errno == ENOENT ? "no such directory" : strerror(errno));
    return kExitRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    tallydb_fail("%s: not a directory\n", dir->path);
    return kExitRefused;
  }
  if (!looksLikeDatabase(dir->path)) {
    tallydb_fail("%s: not a tally database (no switch file, no database files)\n", dir->path);
    return kExitRefused;
  }
  int status = takeLock(dir);
  if (status != kExitOk) return status;
  pickLive(dir);
  char name[32];
  const char* kSuffixes[] = {"udbIndex", "udbData"};
  for (const char* suffix : kSuffixes) {
    snprintf(name, sizeof name, "%d.%s", dir->number, suffix);
    if (!dbdir_has_file(dir->path, name)) {
      tallydb_fail("%s: database %d (named by the switch file) has no file %s\n", dir->path, dir->number,
           name);
      return kExitFailed;
    }
  }
  return kExitOk;
}

int dbdir_create(dbdir* dir, const char* path) {
  if (!setPath(dir, path)) return kExitRefused;
  int empty = dbdir_is_empty(dir->path);
  if (empty != 1) {
    tallydb_fail("%s: %s\n", dir->path, empty == 0 ? "not empty" : "not a usable directory");
    return kExitRefused;
  }
  if (mkdir(dir->path, 0700) != 0 && errno != EEXIST) {
    tallydb_fail("%s: cannot create: %s\n", dir->path, strerror(errno));
    return kExitFailed;
  }
  int status = takeLock(dir);
  if (status != kExitOk) return status;
  if (dbswitch_write_number_(dir->path, 0) != 0) {
    tallydb_fail("%s: cannot write the switch file\n", dir->path);
    return kExitFailed;
  }
  pickLive(dir);
  return kExitOk;
}

LadderDB* dbdir_open_db(const char* base) {
  LadderDB* db = LadderDB_new();
  LadderDB_setPath_(db, base);
  if (LadderDB_open(db) != 0) {
    tallydb_fail("%s: the store cannot be opened\n", base);
    LadderDB_free(db);
    return nullptr;
  }
  // Over stored records a fresh header would show an empty database, and a load would commit
  // beside them.
  if (db->headerLost) {
    tallydb_fail("%s: the header record (pid 1) cannot be read, so no record is reachable: see "
                 "check, or use salvage\n",
                 base);
    LadderDB_free(db);
    return nullptr;
  }
  return db;
}

UDB* dbdir_open_store(const char* base) {
  UDB* store = UDB_new();
  UDB_setPath_(store, base);
  if (UDB_open(store) != kUDBOk) {
    tallydb_fail("%s: the store cannot be opened\n", base);
    UDB_free(store);
    return nullptr;
  }
  return store;
}

void dbdir_release(dbdir* dir) {
  dirlock_release(dir->lockFd);
  dir->lockFd = -1;
}
