// Read-only look at the parts of a record store that its open would change: the marker file and
// the two journals (formats in udb/UDB.h and udb/JFile.h). Nothing is written, so a store can be
// described as it stands before the recovery that every open runs.
#pragma once

#include <stdint.h>

enum journalscan_state {
  kJournalMissing = 0,    // no such file
  kJournalEmpty,          // zero bytes
  kJournalCommitted,      // whole records, the last ending a committed run
  kJournalTail,           // whole committed runs (maybe none), then records never marked
  kJournalCut,            // as kJournalTail, but the last record is cut short
  kJournalDamaged,        // a record no writer makes: bad terminator, total below 1, or a
                          // position the replay refuses
  kJournalUnreadable,     // the file exists but cannot be read
};

struct journalscan_result {
  journalscan_state state;
  int64_t size;             // bytes in the file
  int32_t records;          // whole records read
  int64_t committedLength;  // end of the last record with terminator 2 (what an open keeps)
  int64_t problemAt;        // offset of the cut or damaged record; -1 when none
};

// Scans the journal at `path`, which applies to a file of `appliedSize` bytes: a record's
// position is judged as the replay judges it (not negative, its end within 32 bits, and no
// further beyond the data than kJFileMaxHole, for all the replay's holes together).
void journalscan_read_fileSize_into_(const char* path, int64_t appliedSize,
                                     journalscan_result* out);
// The state's name as shown to operators ("empty", "uncommitted tail", ...).
const char* journalscan_stateName_(journalscan_state state);

// The marker file at `path`: its byte (0 to 255), -1 when the file is missing, -2 when it is
// empty or unreadable. *size is its length (0 when missing).
int journalscan_marker_size_(const char* path, int64_t* size);
