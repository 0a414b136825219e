#include "mgr/dbswitch.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/Fs.h"

namespace {

constexpr size_t kPath = 160;
static_assert(kDbswitchDirMax + sizeof "/switch.tmp" <= kPath, "room for every name");

// "<dir>/<name>" into path; false when the directory is beyond kDbswitchDirMax, so that no
// file is ever looked for, written or deleted under a shortened name.
bool joinPath(char (&path)[kPath], const char* dir, const char* name) {
  if (strlen(dir) > kDbswitchDirMax) return false;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return true;
}

bool fileExists(const char* dir, const char* name) {
  char path[kPath];
  return joinPath(path, dir, name) && Fs_current()->exists(path) == 1;
}

}  // namespace

bool dbswitch_due_threshold_compacted_(int64_t size, int64_t threshold, int64_t compacted) {
  if (size <= threshold) return false;
  return compacted <= threshold || size > 2 * compacted;
}

int dbswitch_read_damaged_(const char* dir, int* damaged) {
  char path[kPath];
  const Fs* fs = Fs_current();
  FsFile* f = joinPath(path, dir, "switch") ? fs->open(path, "rb") : nullptr;
  char text[11] = {0};
  size_t n = 0;
  if (f) {
    n = fs->read(f, text, 1, 10);
    fs->close(f);
  }
  *damaged = 0;
  if (n > 0 && (text[0] == '0' || text[0] == '1') && (n == 1 || text[1] < '0' || text[1] > '9')) {
    return text[0] - '0';
  }
  // A compaction deletes the old database only after the switch file names the new one, so
  // when the file cannot say, the database whose files exist is the live one.
  bool one = fileExists(dir, "1.committed");
  bool zero = fileExists(dir, "0.committed");
  *damaged = f != nullptr;
  return (one && !zero) ? 1 : 0;
}

int dbswitch_write_number_(const char* dir, int number) {
  char temp[kPath];
  char path[kPath];
  if (!joinPath(temp, dir, "switch.tmp") || !joinPath(path, dir, "switch")) return -1;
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
  char path[kPath];
  if (!joinPath(path, dir, other == 0 ? "0" : "1")) return kSwitchCopyFailed;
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
