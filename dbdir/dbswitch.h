// The two databases of a database directory and the switch between them.
//
// Files in the directory: "switch" (the live number, 0 or 1, in decimal without a newline,
// mode 0640) and the record stores at base paths "<dir>/0" and "<dir>/1". Crash safety of a
// switch rests on this order:
//   1. the new database is complete and committed before the switch file names it;
//   2. the switch file is replaced atomically: a temporary file is written and synced, renamed
//      over "switch", and the directory synced, so a power cut leaves the old or the new name,
//      never an empty or torn file;
//   3. the old database is deleted only after step 2.
// All file work goes through the file seam (base/Fs.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ladderdb/LadderDB.h"

// The longest directory path these functions take (the daemon's own limit); a longer one makes
// them fail rather than work on a shortened path.
constexpr size_t kDbswitchDirMax = 127;
// Room for "<dir>/<name>" with any name of the directory's files (up to 31 bytes), and for
// "<dir>/<number>".
constexpr size_t kDbswitchPathSize = 160;
constexpr size_t kDbswitchBaseSize = kDbswitchDirMax + sizeof "/-2147483648";
constexpr const char* kDbswitchFile = "switch";

// "<dir>/<name>" into `path` (kDbswitchPathSize bytes); false when the directory is beyond
// kDbswitchDirMax, so that no file is ever looked for, written or deleted under a shortened name.
bool dbswitch_join_name_into_(const char* dir, const char* name, char* path);
// Whether "<dir>/<name>" exists.
bool dbswitch_has_(const char* dir, const char* name);
// "<dir>/<number>", the base path of database `number` (kDbswitchBaseSize bytes); false as
// dbswitch_join_name_into_.
bool dbswitch_base_number_into_(const char* dir, int number, char* base);

// The live number recorded in the directory. A missing, empty or damaged switch file falls back
// on the database whose files exist (1 only when 1 exists and 0 does not); *damaged tells
// whether the file existed but did not hold a clean 0 or 1.
int dbswitch_read_damaged_(const char* dir, int* damaged);
// The switch file's first bytes (up to `capacity`), for a check stricter than the reader: their
// count, or -1 when the file cannot be opened.
long dbswitch_readText_capacity_into_(const char* dir, size_t capacity, char* text);
// Whether the bytes are exactly what dbswitch_write_number_ writes: "0" or "1", nothing more.
// (The reader also takes a 0 or 1 followed by anything but a digit, such as a line feed.)
bool dbswitch_isExact_count_(const char* text, size_t n);

// Records the live number; 0 on success, -1 when the file could not be written in full (the
// old file then still stands, or the new one when only the directory sync failed).
[[nodiscard]] int dbswitch_write_number_(const char* dir, int number);

// Whether the live database is due for a compaction: its data file (size) is beyond the
// threshold and, when the last compaction left a file of `compacted` bytes beyond the threshold
// too (0: none since start-up), beyond twice that. Without the second rule live data beyond the
// threshold would be copied again at every commit; a copy that left less is copied again as
// soon as it passes the threshold, as if none had been made.
bool dbswitch_due_threshold_compacted_(int64_t size, int64_t threshold, int64_t compacted);

enum dbswitch_status {
  kSwitchDone = 0,      // *live is the new database, *number the other path
  kSwitchCopyFailed,    // the copy could not be opened or committed: nothing changed
  kSwitchFileFailed,    // the copy is complete but the switch file could not be written
  // The copy holds fewer records than the store does, or damage ended its walk: the records it
  // could not reach would go with the old files. The copy is deleted, nothing else changed.
  kSwitchLosesRecords,
};

// Copies every record of *live (committed, no open transaction) into the other database path
// and makes it the live one; the old database is deleted and freed. `copied` and `stored` (may
// be null) get the records copied and the records the live store holds.
[[nodiscard]] dbswitch_status dbswitch_compact_number_copied_stored_(LadderDB** live,
                                                                     const char* dir, int* number,
                                                                     int32_t* copied,
                                                                     int32_t* stored);
[[nodiscard]] inline dbswitch_status dbswitch_compact_number_(LadderDB** live, const char* dir,
                                                              int* number) {
  return dbswitch_compact_number_copied_stored_(live, dir, number, nullptr, nullptr);
}
