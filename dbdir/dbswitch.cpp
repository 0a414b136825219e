#include "dbdir/dbswitch.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/Fs.h"
#include "udb/UDB.h"

// The directory's names ("switch.tmp", "1.committed", ...) are all far shorter than 31 bytes.
static_assert(kDbswitchDirMax + sizeof "/" + 31 <= kDbswitchPathSize, "room for every name");

bool dbswitch_join_name_into_(const char* dir, const char* name, char* path) {
  if (strlen(dir) > kDbswitchDirMax) return false;
  snprintf(path, kDbswitchPathSize, "%s/%s", dir, name);
  return true;
}

bool dbswitch_has_(const char* dir, const char* name) {
  char path[kDbswitchPathSize];
  return dbswitch_join_name_into_(dir, name, path) && Fs_current()->exists(path) == 1;
}

bool dbswitch_base_number_into_(const char* dir, int number, char* base) {
  if (strlen(dir) > kDbswitchDirMax) return false;
  snprintf(base, kDbswitchBaseSize, "%s/%d", dir, number);
  return true;
}

namespace {

// Whether database `number` has its marker file: it has been opened at least once.
bool hasMarker(const char* dir, int number) {
  char name[32];
  snprintf(name, sizeof name, "%d.%s", number, kUDBMarkerSuffix);
  return dbswitch_has_(dir, name);
}

}  // namespace

long dbswitch_readText_capacity_into_(const char* dir, size_t capacity, char* text) {
  char path[kDbswitchPathSize];
  const Fs* fs = Fs_current();
  FsFile* f = dbswitch_join_name_into_(dir, kDbswitchFile, path) ? fs->open(path, "rb") : nullptr;
  if (!f) return -1;
  size_t n = fs->read(f, text, 1, capacity);
  fs->close(f);
  return static_cast<long>(n);
}

bool dbswitch_isExact_count_(const char* text, size_t n) {
  return n == 1 && (text[0] == '0' || text[0] == '1');
}

bool dbswitch_due_threshold_compacted_(int64_t size, int64_t threshold, int64_t compacted) {
  if (size <= threshold) return false;
  return compacted <= threshold || size > 2 * compacted;
}

int dbswitch_read_damaged_(const char* dir, int* damaged) {
  char text[11] = {0};
  long n = dbswitch_readText_capacity_into_(dir, 10, text);
  *damaged = 0;
  if (n > 0 && (text[0] == '0' || text[0] == '1') && (n == 1 || text[1] < '0' || text[1] > '9')) {
    return text[0] - '0';
  }
  // A compaction deletes the old database only after the switch file names the new one, so
  // when the file cannot say, the database whose files exist is the live one.
  bool one = hasMarker(dir, 1);
  bool zero = hasMarker(dir, 0);
  *damaged = n >= 0;
  return (one && !zero) ? 1 : 0;
}

int dbswitch_write_number_(const char* dir, int number) {
  char temp[kDbswitchPathSize];
  char path[kDbswitchPathSize];
  if (!dbswitch_join_name_into_(dir, "switch.tmp", temp) ||
      !dbswitch_join_name_into_(dir, kDbswitchFile, path))
    return -1;
  const Fs* fs = Fs_current();
  mode_t old = umask(027);  // the file is created 0640
  FsFile* f = fs->open(temp, "wb");
  umask(old);
  if (!f) return -1;
  char text[16];
  int n = snprintf(text, sizeof text, "%d", number);
  bool ok = fs->write(f, text, 1, static_cast<size_t>(n)) == static_cast<size_t>(n);
  ok = fs->flush(f) == 0 && ok;
  ok = fs->sync(f) == 0 && ok;
  ok = fs->close(f) == 0 && ok;
  if (!ok || fs->rename(temp, path) != 0) {
    fs->remove(temp);
    return -1;
  }
  return Fs_syncNames(dir) == 0 ? 0 : -1;
}

dbswitch_status dbswitch_compact_number_copied_stored_(LadderDB** live, const char* dir,
                                                       int* number, int32_t* copied,
                                                       int32_t* stored) {
  int other = 1 - *number;
  char path[kDbswitchBaseSize];
  if (!dbswitch_base_number_into_(dir, other, path)) return kSwitchCopyFailed;
  LadderDB* fresh = LadderDB_new();
  LadderDB_setPath_(fresh, path);
  // Leftovers of an earlier, interrupted switch must go: records of a file that stayed would
  // survive into the copy.
  if (LadderDB_delete(fresh) != kUDBOk || LadderDB_open(fresh) != kUDBOk) {
    LadderDB_free(fresh);
    return kSwitchCopyFailed;
  }
  // The switch file names the copy only after its commit, and nothing else opens it: it needs
  // no journal, which would write every byte twice.
  LadderDB_beginDirect(fresh);
  uint32_t damageBefore = (*live)->damageCount;
  int32_t n = LadderDB_copyTo_(*live, fresh);
  // Every stored record but the header must have reached the copy: what a damaged list no
  // longer links to is still in the old files, where a salvage can find it, and the switch
  // would delete them.
  uint32_t held = UDB_storedCount((*live)->store);
  int32_t records = held > 0 ? static_cast<int32_t>(held - 1) : 0;
  if (copied) *copied = n;
  if (stored) *stored = records;
  if ((*live)->damageCount != damageBefore || (*live)->headerLost || n < records) {
    static_cast<void>(LadderDB_delete(fresh));
    LadderDB_free(fresh);
    return kSwitchLosesRecords;
  }
  if (LadderDB_commit(fresh) != kUDBOk) {
    // What stays is deleted before the next attempt.
    static_cast<void>(LadderDB_delete(fresh));
    LadderDB_free(fresh);
    return kSwitchCopyFailed;
  }
  if (dbswitch_write_number_(dir, other) != 0) {
    LadderDB_free(fresh);
    return kSwitchFileFailed;
  }
  LadderDB* old = *live;
  *live = fresh;
  *number = other;
  // The switch file no longer names it; what stays is deleted before the next switch into it.
  static_cast<void>(LadderDB_delete(old));
  LadderDB_free(old);
  // Without this a power cut could bring the old files back: harmless while the switch file is
  // sound, but a damaged one would then choose between two whole databases.
  static_cast<void>(Fs_current()->syncDir(dir));
  return kSwitchDone;
}
