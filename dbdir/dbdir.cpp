/*
 * Answers what the programs ask of a database directory before and while opening it: what stands
 * at the path, whether it holds database files, which database the switch file names, whether that
 * database lacks its index or data file, and how to open it. The functions share no state; each
 * works from the directory or base path through the dbswitch helpers.
 */
#include "dbdir/dbdir.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "ladderdb/LadderDB.h"
#include "udb/UDB.h"
#include "udb/UDBData.h"
#include "udb/UDBIndex.h"

dbdir_kind dbdir_kindOf_(const char* path) {
  struct stat st;
  // Any stat failure but ENOENT, such as EACCES, counts as unreachable, with errno left for the
  // caller's message.
  if (stat(path, &st) != 0) return errno == ENOENT ? kDbdirMissing : kDbdirUnreachable;
  return S_ISDIR(st.st_mode) ? kDbdirDirectory : kDbdirNotDirectory;
}

bool dbdir_holdsDatabase_(const char* dir) {
  if (dbswitch_has_(dir, kDbswitchFile)) return true;
  const char* kSuffixes[] = {kUDBIndexSuffix, kUDBMarkerSuffix};
  for (const char* suffix : kSuffixes) {
    // Both databases count: a name such as "1.<suffix>" is enough.
    for (int number = 0; number < 2; number++) {
      char name[32];
      snprintf(name, sizeof name, "%d.%s", number, suffix);
      if (dbswitch_has_(dir, name)) return true;
    }
  }
  return false;
}

void dbdir_findLive_into_(const char* dir, dbdir_live* live) {
  live->number = dbswitch_read_damaged_(dir, &live->switchDamaged);
  // The base stays empty when the directory exceeds kDbswitchDirMax, because the result below is
  // discarded.
  live->base[0] = '\0';
  static_cast<void>(dbswitch_base_number_into_(dir, live->number, live->base));
}

bool dbdir_lacksFile_into_(const char* dir, const dbdir_live* live, char* name) {
  const char* kSuffixes[] = {kUDBIndexSuffix, kUDBDataSuffix};
  for (const char* suffix : kSuffixes) {
    // Writes at most 32 bytes, the size the caller's buffer must have.
    snprintf(name, 32, "%d.%s", live->number, suffix);
    if (!dbswitch_has_(dir, name)) return true;
  }
  return false;
}

dbdir_status dbdir_openBase_into_(const char* base, LadderDB** db) {
  LadderDB* opened = LadderDB_new();
  LadderDB_setPath_(opened, base);
  *db = nullptr;
  dbdir_status status = kDbdirOpened;
  if (LadderDB_open(opened) != kUDBOk) {
    status = kDbdirOpenFailed;
  } else if (opened->headerLost) {
    // Over stored records a fresh header would show an empty database, and a write would
    // commit beside them.
    status = kDbdirHeaderLost;
  }
  // A store with a lost header is freed like a failed one, so *db is null on every status but
  // kDbdirOpened.
  if (status != kDbdirOpened) {
    LadderDB_free(opened);
    return status;
  }
  *db = opened;
  return kDbdirOpened;
}
