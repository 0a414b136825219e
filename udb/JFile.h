// JFile: a random-access data file whose writes are grouped into crash-safe transactions by a
// journal beside it ("<dataPath>.log"). Writes go only to the journal; reads come only from the
// data file. Applying a transaction marks the journal committed (synced), copies every journaled
// write into the data file, syncs it and empties the journal.
//
// Journal: records back to back, no file header, little-endian.
//   pos    int32    where the bytes go in the data file
//   total  int32    n, at least 1
//   bytes  n
//   term   uint8    1 more follows, 2 ends a committed transaction
// A journal is zero or more committed runs (terminators 1 ... 1 2) and at most one trailing run
// that was never marked (all 1). The data file has no format at this level.
//
// All file access goes through Fs_current(). One thread, no locks; two processes must not open
// the same paths. The data file is written and read with the table's pwrite and pread where it
// has them. Memory: besides the replay buffer, a copy of the journal while it holds at most
// kJFileShadowMax bytes, so an apply need not read it back.
//
// Decisions where damage or failure leaves a choice:
// - A data file or journal that can be neither opened nor created fails JFile_open with
//   kJFileIoError and leaves the JFile closed; a file that exists but cannot be opened is never
//   recreated (that would truncate it). A newly created file has its directory synced.
// - The replay buffer never grows beyond what the journal still holds: a `total` below 1 or
//   beyond the journal's remaining bytes is the "error reading buf" failure, not an allocation.
// - A write past the end of the data journals the hole as a record of zeros first, so no record
//   this JFile writes starts beyond the data before it. The replay refuses, as damage, a record
//   that starts more than kJFileMaxHole bytes beyond it, or whose hole brings the holes of the
//   replay to more than kJFileMaxHole together: no damaged `pos`, nor a chain of them, can blow
//   a file up. (The allowance keeps journals that left small holes readable.)
// - A record with `total` 0 is damage like any other: the replay fails instead of stopping
//   quietly, since stopping would leave later commits unapplied for good.
// - After a replay failed on a damaged journal, the next write starts a fresh journal, so the
//   damaged records do not hide every later transaction from the replay.
// - A failed journal write or flush leaves the journal's tail unknown (stdio may drop or keep
//   the buffered bytes), so the JFile refuses to mark it committed until it is emptied again;
//   JFile_markCommitted then reports kJFileIoError and writes nothing.
// - A replay whose copy into the data file, its flush or fsync fails, or that has no memory
//   for a record, keeps the journal and reports kJFileIoError: the journal is emptied only once
//   its writes are durable in the data file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/Fs.h"

enum JFileTerm : uint8_t { kTermMore = 1, kTermCommitted = 2 };  // on disk
constexpr int32_t kJFileRecordOverhead = 9;                      // pos, total, terminator
static_assert(kJFileRecordOverhead == sizeof(int32_t) + sizeof(int32_t) + sizeof(JFileTerm),
              "journal record overhead is fixed on disk");
constexpr int32_t kJFileRecordHead = 8;                          // pos and total
constexpr int64_t kJFileMaxHole = 65536;                         // see the replay decision above

// The replay's rule for a record's position (the replay decision above), for the replay and for
// readers that judge a journal without replaying it: false for a position refused as damage;
// otherwise the end of the data and the holes of the replay so far take the record in.
inline bool JFile_takePosition_total_end_holes_(int32_t pos, int32_t total, int64_t* end,
                                                int64_t* holes) {
  if (pos < 0 || pos > INT32_MAX - total || pos > *end + kJFileMaxHole - *holes) return false;
  if (pos > *end) *holes += pos - *end;
  if (pos + total > *end) *end = pos + total;
  return true;
}
constexpr int64_t kJFileShadowMax = 65536;  // journal bytes an apply copies from memory

enum JFileStatus : int {
  kJFileOk = 0,
  kJFileDamaged = 1,  // the journal could not be replayed whole; reported, work goes on
  kJFileIoError = 2,  // a file could not be opened, written, flushed, synced or truncated
};

struct JFile {
  char* dataPath;      // owned; null until set
  char* logPath;       // owned; dataPath + ".log"
  FsFile* data;        // owned; null while closed
  FsFile* log;         // owned; null while closed
  int32_t pos;         // next read or write in the data file
  int32_t maxPos;      // end of the data as the running transaction sees it
  int64_t logLength;   // bytes in the journal, buffered ones included
  uint8_t* replayBuf;  // owned
  uint32_t replayCap;
  int64_t markedLength;  // logLength when the journal was last marked and synced; -1 unknown
  int64_t dataSize;      // bytes in the data file as last opened or replayed into
  // The journal's bytes kept in memory while they fit in kJFileShadowMax, so an apply copies
  // them without reading the journal back; valid while shadowLength == logLength.
  uint8_t* shadow;        // owned
  int64_t shadowCap;
  int64_t shadowLength;   // -1: the journal outgrew it (or was not written here) until emptied
  uint8_t termPending;    // the last record's terminator is not written yet (see JFile.cpp)
  int64_t markWrittenLength;  // logLength when a 2 was last written as the last terminator
  uint8_t logFailed;   // a journal write or flush failed since it was last emptied
  uint8_t logDamaged;  // the last replay failed on damage; the next write empties the journal
  // A direct transaction (JFile_beginDirect) is running: writes go into the data file, gathered
  // in replayBuf while they continue one another (directLength bytes for directStart).
  uint8_t direct;
  int64_t directStart;
  int64_t directLength;
};

JFile* JFile_new();
// Closes what is open and releases the object, its paths and buffer; null is fine.
void JFile_free(JFile* self);
// dataPath = base + "." + suffix; logPath = dataPath + ".log".
void JFile_setPath_suffix_(JFile* self, const char* base, const char* suffix);

// Opens or creates both files, cuts an unmarked journal tail ("incomplete transaction") and
// replays the committed rest. kJFileDamaged: the journal was damaged, reported on stdout, and
// the JFile is open with whatever the data file holds. kJFileIoError: the JFile is closed, or
// (when the replay could not write the data file) open with the journal kept for a later open.
[[nodiscard]] JFileStatus JFile_open(JFile* self);
void JFile_close(JFile* self);
// Closes both files and deletes them; kJFileIoError when a file existed and stayed.
[[nodiscard]] JFileStatus JFile_removeFiles(JFile* self);
int JFile_isOpen(const JFile* self);

// A transaction is everything journaled since the journal was last emptied; begin marks nothing.
void JFile_begin(JFile* self);
// Starts a transaction whose writes go straight into the data file instead of the journal, for
// a file that nothing reads after a crash until the caller names it somewhere durable (a
// compaction's fresh copy, named by the switch file only after JFile_syncDirect). Halves what
// such a copy writes. What the journal holds is applied first (a failure there fails the
// transaction's JFile_syncDirect). Reads still see the data as it was until then.
void JFile_beginDirect(JFile* self);
// Ends a direct transaction: writes what is gathered, syncs the data file and makes the writes
// visible to reads. kJFileIoError when a write or the sync failed: the file then holds an
// unknown part of the transaction and must not be named.
[[nodiscard]] JFileStatus JFile_syncDirect(JFile* self);
// Journals size * nobjs bytes at pos and advances pos (and maxPos); a hole between maxPos and
// pos is journaled as zeros first. Returns the items the journal took; on a short write prints
// "Error: JFile_fwrite nobjs != nobjsWritten". A write outside 0 .. 2^31 - 1 is misuse.
size_t JFile_fwrite(JFile* self, const void* bytes, size_t size, size_t nobjs);
// Journals headSize + bodySize bytes at pos as one record, the head's bytes first; 1 when the
// journal took them. One record instead of two saves a record's overhead in the journal and a
// write at the replay.
int JFile_fwriteHead_size_body_size_(JFile* self, const void* head, size_t headSize,
                                     const void* body, size_t bodySize);
// Reads from the data file at pos (journaled bytes are not seen); pos follows the read.
size_t JFile_fread(JFile* self, void* buffer, size_t size, size_t nobjs);
// Reads up to n bytes of the data file at pos in one call, leaving pos alone; the count read.
size_t JFile_preadInto_count_at_(JFile* self, void* buffer, size_t n, int32_t pos);
void JFile_seek_(JFile* self, int32_t pos);
int32_t JFile_seekToEnd(JFile* self);
// Size of the data file as last opened or applied (journaled writes not included), without a
// file call.
int64_t JFile_dataFileSize(JFile* self);

// Syncs the journal, turns its last terminator into 2 and syncs again; an empty journal is left
// alone. kJFileIoError: the journal is not known to be marked (see the decisions above).
// A journal already marked with nothing written since is left alone.
[[nodiscard]] JFileStatus JFile_markCommitted(JFile* self);
// The same with one sync instead of two, for a journal that an outer marker keeps from being
// replayed: the caller has the marker saying "never replay" on disk while this runs and sets it
// only once both its journals are marked. A journal torn by a power cut in between is then
// thrown away whole, so the records need not be on disk before their terminator is.
[[nodiscard]] JFileStatus JFile_markCommittedUnderMarker(JFile* self);
// JFile_markCommittedUnderMarker of a store's two journals, with both 2s written before either
// is synced: on a flash file system with one write buffer for all files (JFFS2, UBIFS) the
// first sync then programs both in the same pages, and on a journaling one the second sync
// finds its blocks carried by the first's commit. Stops at the first failure.
[[nodiscard]] JFileStatus JFile_markCommittedUnderMarkerWith_(JFile* self, JFile* other);
// The sync half of marking: the 2 written for the journal's last record is synced, and only
// then is the journal marked.
[[nodiscard]] JFileStatus JFile_syncMark(JFile* self);
// JFile_markCommitted, then the replay. kJFileOk: every journaled write is durable in the data
// file and the journal is empty.
[[nodiscard]] JFileStatus JFile_apply(JFile* self);
// JFile_apply of a store's two journals, for the same reason: both replays are written before
// either data file is synced, and both synced before either journal is emptied. Stops at the
// first failure, which leaves every journal not yet emptied whole.
[[nodiscard]] JFileStatus JFile_applyWith_(JFile* self, JFile* other);
// Truncates the journal to zero bytes, opening it first if needed (nothing when it does not
// exist). Also forgets a failed or damaged journal.
[[nodiscard]] JFileStatus JFile_emptyLog(JFile* self);

// Opens an existing file for update or creates it (syncing its directory); never truncates a
// file that exists. Null, with a line on stdout, when neither works. Shared with the marker file.
FsFile* JFile_openOrCreatePath_(const char* path);

// A journal as it stands, read without changing anything (for a check that describes a store
// before the recovery every open runs): what the open keeps and what its replay would refuse.
enum JFileJournalState {
  kJournalMissing = 0,    // no such file
  kJournalEmpty,          // zero bytes
  kJournalCommitted,      // whole records, the last ending a committed run
  kJournalTail,           // whole committed runs (maybe none), then records never marked,
                          // or records no writer makes beyond the last kTermCommitted
  kJournalCut,            // as kJournalTail, but the last record is cut short
  kJournalDamaged,        // what an open keeps holds a record no writer makes: bad
                          // terminator, total below 1, or a position the replay refuses
  kJournalUnreadable,     // the file exists but cannot be read
};

struct JFileJournalScan {
  JFileJournalState state;
  int64_t size;             // bytes in the file
  int32_t records;          // whole records read
  int64_t committedLength;  // end of the last record ending in kTermCommitted before any problem
  int64_t keptLength;       // what an open keeps and replays (JFile_dropIncomplete's cut)
  int64_t problemAt;        // offset of the cut or damaged record; -1 when none
};

// Scans the journal at `path`, which applies to a data file of `appliedSize` bytes: a record's
// position is judged as the replay judges it (JFile_takePosition_total_end_holes_). The file's
// size and kind come from stat, its bytes through the file seam.
void JFile_scanJournal_appliedSize_into_(const char* path, int64_t appliedSize,
                                         JFileJournalScan* out);
// The state's name as shown to operators ("empty", "uncommitted tail", ...).
const char* JFile_journalStateName_(JFileJournalState state);

// Used inside JFile and by its tests.
[[nodiscard]] JFileStatus JFile_replay(JFile* self);
int64_t JFile_committedLength(JFile* self);
[[nodiscard]] JFileStatus JFile_dropIncomplete(JFile* self);
[[nodiscard]] JFileStatus JFile_syncData(JFile* self);
