// Read-only look at the parts of a record store that its open would change: the marker file and
// the two journals (formats in udb/UDB.h and udb/JFile.h). Nothing is written, so a store can be
// described as it stands before the recovery that every open runs.
#pragma once

#include <stdint.h>

#include "udb/UDB.h"

enum journalscan_state {
  kJournalMissing = 0,    // no such file
  kJournalEmpty,          // zero bytes
  kJournalCommitted,      // whole records, the last ending a committed run
  kJournalTail,           // whole committed runs (maybe none), then records never marked,
                          // or records no writer makes beyond the last terminator 2
  kJournalCut,            // as kJournalTail, but the last record is cut short
  kJournalDamaged,        // what an open keeps holds a record no writer makes: bad
                          // terminator, total below 1, or a position the replay refuses
  kJournalUnreadable,     // the file exists but cannot be read
};

struct journalscan_result {
  journalscan_state state;
  int64_t size;             // bytes in the file
  int32_t records;          // whole records read
  int64_t committedLength;  // end of the last record with terminator 2 before any problem
  int64_t keptLength;       // what an open keeps and replays: the end of the last record whose
                            // terminator is 2, found by reading lengths and terminators only
  int64_t problemAt;        // offset of the cut or damaged record; -1 when none
};

// Scans the journal at `path`, which applies to a file of `appliedSize` bytes: a record's
// position is judged as the replay judges it (not negative, its end within 32 bits, and no
// further beyond the data than kJFileMaxHole, for all the replay's holes together).
void journalscan_read_fileSize_into_(const char* path, int64_t appliedSize,
                                     journalscan_result* out);
// The state's name as shown to operators ("empty", "uncommitted tail", ...).
const char* journalscan_stateName_(journalscan_state state);

struct journalscan_marker {
  UDBMarkerState state;
  uint8_t byte;  // kUDBMarkerByte only
  int64_t size;  // bytes in the file; 0 when missing
  bool regular;  // a regular file (false when missing)
};

// The marker file at `path` as an open reads it; UDB_replaysJournalsForMarker_byte_ says what
// the open then does with the journals.
void journalscan_readMarker_into_(const char* path, journalscan_marker* out);
