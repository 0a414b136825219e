/*
 * Implements one skip-list node: its key and value in one block, its links, its back link, and its
 * stored form. A link always holds a pid and may also cache a pointer.
 * LadderDBRecord_pointerRecordAt_ and LadderDBRecord_previousRecord fill that pointer on demand
 * through LadderDB_recordAtPid_. dropShell, LadderDBRecord_dropPointers,
 * LadderDBRecord_dropUnmarkedPointers and LadderDBRecord_forgetRecord_ turn pointers back into
 * pids. LadderDBRecord_release frees the contents and leaves a shell while pointers to the record
 * remain; the shell is freed by pointTo when its last pointer goes. LadderDBRecord_writeTo_ and
 * LadderDBRecord_readFrom_ convert to and from the stored form, repairing what they can, while
 * LadderDBRecord_decodeStrict_count_into_why_ reads the same layout and rejects any deviation.
 */
#include "ladderdb/LadderDBRecord.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"
#include "base/LE.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB.h"
#include "udb/BStream.h"
#include "udb/UDB.h"

// Every pointer one record holds to another (link entries and the back link) changes through
// pointTo, which keeps the target's inboundCount exact. A removal relies on that count to know
// that no cached record still points to the record it frees, and a released shell is freed
// when its count reaches 0.

namespace {

[[noreturn]] void levelOutOfRange() { Diag_fatal(1, "LadderDBRecord level out of range\n"); }

// Every access to a link by index checks it against level, so a record whose contents were freed
// (level 0) rejects all indexes.
LadderDBLink* entryAt(LadderDBRecord* self, int32_t i) {
  if (i < 0 || i >= self->level) levelOutOfRange();
  return &self->entries[i];
}

// Setting the same pointer again changes no count. A record whose count reaches 0 stays in memory
// unless it is a released shell.
void pointTo(LadderDBRecord** slot, LadderDBRecord* target) {
  LadderDBRecord* old = *slot;
  if (old == target) return;
  if (target) target->inboundCount++;
  *slot = target;
  if (old && --old->inboundCount == 0 && old->isReleased) {
    LadderDB_noteShellFreed_(old->database, old);
    free(old);
  }
}

// A pointer to a released shell is dropped (the link keeps the pid) so that the record is
// looked up again.
void dropShell(LadderDBRecord** slot, int32_t* pid) {
  if (*slot && (*slot)->isReleased) {
    *pid = (*slot)->pid;
    pointTo(slot, nullptr);
  }
}

// The link pointers are left as they are, so LadderDBRecord_release drops them before calling
// this. Zero sizes make the spans view the static zero bytes.
void freeContents(LadderDBRecord* self) {
  free(self->entries);
  self->entries = nullptr;
  self->level = 0;
  free(self->bytes);
  self->bytes = nullptr;
  self->keySize = 0;
  self->valueSize = 0;
}

const uint8_t kNoBytes[2] = {0, 0};  // what the spans of a record without bytes view

// Key and value become copies of the two spans, which may view the record's own bytes.
void assignKey_value_(LadderDBRecord* self, ByteSpan key, ByteSpan value) {
  // Key, a zero byte, value, a zero byte: a 1-byte key and a 1-byte value take 4 bytes. The sum is
  // taken in 64 bits so that sizes near UINT32_MAX are rejected before the allocation.
  uint64_t total = static_cast<uint64_t>(key.size) + value.size + 2;
  if (total > UINT32_MAX) Diag_fatal(1, "LadderDBRecord: key and value too large\n");
  uint8_t* fresh = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
  if (!fresh) Diag_fatal(1, "LadderDBRecord: out of memory\n");
  if (key.size) memcpy(fresh, key.data, key.size);
  fresh[key.size] = 0;
  if (value.size) memcpy(fresh + key.size + 1, value.data, value.size);
  fresh[key.size + 1 + value.size] = 0;
  // The old block is freed only after both copies, because key or value may be views into it.
  free(self->bytes);
  self->bytes = fresh;
  self->keySize = key.size;
  self->valueSize = value.size;
}

}  // namespace

LadderDBRecord* LadderDBRecord_new(LadderDB* database) {
  // calloc leaves level 0, pid 0, no links, no bytes and every flag and count at 0.
  LadderDBRecord* self = static_cast<LadderDBRecord*>(calloc(1, sizeof(LadderDBRecord)));
  if (!self) Diag_fatal(1, "LadderDBRecord: out of memory\n");
  self->database = database;
  return self;
}

void LadderDBRecord_free(LadderDBRecord* self) {
  if (!self) return;
  LadderDB_noteWillFreeRecord_(self->database, self);
  freeContents(self);
  free(self);
}

// The database is told first, so the record leaves the cache before its contents go. Dropping its
// own pointers lowers its targets' inbound counts, which can free shells it pointed to. A record
// still pointed to keeps its pid as a shell.
void LadderDBRecord_release(LadderDBRecord* self) {
  LadderDB_noteWillFreeRecord_(self->database, self);
  LadderDBRecord_dropPointers(self);
  freeContents(self);
  if (self->inboundCount == 0) {
    free(self);
    return;
  }
  self->isReleased = 1;
  LadderDB_noteShellKept_(self->database, self);
}

// The value span views the record's own bytes; assignKey_value_ copies it before freeing them.
void LadderDBRecord_key_(LadderDBRecord* self, ByteSpan key) {
  assignKey_value_(self, key, LadderDBRecord_valueSpan(self));
}

void LadderDBRecord_value_(LadderDBRecord* self, ByteSpan value) {
  assignKey_value_(self, LadderDBRecord_keySpan(self), value);
}

ByteSpan LadderDBRecord_valueSpan(const LadderDBRecord* self) {
  ByteSpan span;
  ByteSpan_init_size_(&span, self->bytes ? self->bytes + self->keySize + 1 : kNoBytes,
                      self->valueSize);
  return span;
}

void LadderDBRecord_level_(LadderDBRecord* self, int32_t n) {
  if (n < 0 || n > kLadderDBMaxLevel) levelOutOfRange();
  if (n == self->level) return;
  // Links being cut release their pointers through pointTo before the array shrinks, so the
  // targets' counts stay exact. Going from level 3 to 1 clears links 1 and 2.
  for (int32_t i = n; i < self->level; i++) pointTo(&self->entries[i].record, nullptr);
  if (n == 0) {
    free(self->entries);
    self->entries = nullptr;
  } else {
    LadderDBLink* entries =
        static_cast<LadderDBLink*>(realloc(self->entries, sizeof(LadderDBLink) * n));
    if (!entries) Diag_fatal(1, "LadderDBRecord: out of memory\n");
    // New links start with pid 0, no pointer and a match length of 0.
    if (n > self->level) memset(entries + self->level, 0, sizeof(LadderDBLink) * (n - self->level));
    self->entries = entries;
  }
  self->level = n;
}

LadderDBRecord* LadderDBRecord_pointerRecordAt_(LadderDBRecord* self, int32_t i) {
  LadderDBLink* e = entryAt(self, i);
  dropShell(&e->record, &e->pid);
  if (e->record) return e->record;
  if (e->pid == 0) return nullptr;
  // The pointer to what the database returns is cached. When it returns none, the link keeps its
  // pid and the load is tried again on the next call.
  LadderDBRecord* r = LadderDB_recordAtPid_(self->database, e->pid);
  pointTo(&e->record, r);
  return r;
}

LadderDBRecord* LadderDBRecord_nextRecord(LadderDBRecord* self) {
  // A data record of level 0 only comes from damaged bytes: it ends the walk.
  if (self->level == 0) return nullptr;
  return LadderDBRecord_pointerRecordAt_(self, 0);
}

void LadderDBRecord_atLevel_setRecord_(LadderDBRecord* self, int32_t i, LadderDBRecord* r) {
  LadderDBLink* e = entryAt(self, i);
  if (!r) {
    e->pid = 0;
    pointTo(&e->record, nullptr);
    return;
  }
  // The pid is copied even when it is 0; LadderDBRecord_writeTo_ gives r a pid when it stores this
  // link.
  e->pid = r->pid;
  pointTo(&e->record, r);
  // The cast keeps the shared length modulo 256: 300 shared bytes store 44.
  e->matchLength = static_cast<uint8_t>(
      ByteSpan_commonPrefixLength_(LadderDBRecord_keySpan(self), LadderDBRecord_keySpan(r)));
}

void LadderDBRecord_atLevel_setPid_(LadderDBRecord* self, int32_t i, int32_t pid) {
  LadderDBLink* e = entryAt(self, i);
  e->pid = pid;
  pointTo(&e->record, nullptr);
}

void LadderDBRecord_copyLevel_from_(LadderDBRecord* self, int32_t i, LadderDBRecord* r) {
  LadderDBLink* theirs = entryAt(r, i);
  // A shell in r's link becomes a pid first, so self never takes a pointer to a shell.
  dropShell(&theirs->record, &theirs->pid);
  if (theirs->record) {
    LadderDBRecord_atLevel_setRecord_(self, i, theirs->record);
  } else {
    LadderDBRecord_atLevel_setPid_(self, i, theirs->pid);
  }
}

void LadderDBRecord_removeRecord_(LadderDBRecord* self, LadderDBRecord* r) {
  // Each level is checked, from the top down. A link leads to r when it holds r's nonzero pid, or
  // when following it reaches r; that second test may load a record from the store.
  for (int32_t i = self->level - 1; i >= 0; i--) {
    LadderDBLink* e = &self->entries[i];
    bool leads = (r->pid != 0 && e->pid == r->pid) ||
                 LadderDBRecord_pointerRecordAt_(self, i) == r;
    if (!leads) continue;
    // r's own link at a level beyond its reach (damage) empties ours rather than stopping.
    if (i < r->level) {
      // Taking r's own link at that level makes the level skip r.
      LadderDBRecord_copyLevel_from_(self, i, r);
    } else {
      LadderDBRecord_atLevel_setRecord_(self, i, nullptr);
    }
    LadderDBRecord_markAsDirty(self);
  }
}

LadderDBRecord* LadderDBRecord_previousRecord(LadderDBRecord* self) {
  dropShell(&self->previousRecord, &self->previousPid);
  if (self->previousRecord) return self->previousRecord;
  if (self->previousPid == 0) return nullptr;
  LadderDBRecord* r = LadderDB_recordAtPid_(self->database, self->previousPid);
  // A back link to itself is refused, so a record never counts itself as inbound.
  if (r == self) return nullptr;
  pointTo(&self->previousRecord, r);
  return r;
}

void LadderDBRecord_previousRecord_(LadderDBRecord* self, LadderDBRecord* r) {
  // Clearing a link whose record a trim released still forgets its pid: that record may be gone
  // from the store, or its pid handed to another, by the time the link is followed.
  if (r == self->previousRecord && (r || self->previousPid == 0)) return;
  // Refused with a printed message; the back link stays as it was.
  if (r == self) {
    Diag_printf("LadderDB error: attempt to set previousRecord to self\n");
    return;
  }
  pointTo(&self->previousRecord, r);
  self->previousPid = r ? r->pid : 0;
}

void LadderDBRecord_markAsDirty(LadderDBRecord* self) {
  // The database is told only the first time, so a record is listed once until isDirty is cleared.
  if (self->isDirty) return;
  self->isDirty = 1;
  LadderDB_noteDirtyRecord_(self->database, self);
}

void LadderDBRecord_pid_(LadderDBRecord* self, int32_t pid) {
  self->pid = pid;
  if (pid != 0) PHash_at_put_(self->database->pidMap, pid, self);
}

int32_t LadderDBRecord_ensurePid(LadderDBRecord* self) {
  if (self->pid == 0) {
    // The new pid from the store is registered in the pid map before the database is told.
    LadderDBRecord_pid_(self, static_cast<int32_t>(UDB_newPid(self->database->store)));
    LadderDB_notePidGiven_(self->database, self);
  }
  return self->pid;
}

void LadderDBRecord_writeTo_(LadderDBRecord* self, BStream* stream) {
  ByteSpan key = LadderDBRecord_keySpan(self), value = LadderDBRecord_valueSpan(self);
  BStream_writeBytesItem_count_(stream, key.data, key.size);
  BStream_writeBytesItem_count_(stream, value.data, value.size);
  BStream_writeInt32Item_(stream, self->level);
  for (int32_t i = 0; i < self->level; i++) {
    LadderDBLink* e = &self->entries[i];
    int32_t pid = e->pid;
    // Only the local copy gets the pid; the link's own pid stays 0, and the next write reads the
    // same, now nonzero, pid from the record.
    if (pid == 0 && e->record) pid = LadderDBRecord_ensurePid(e->record);
    BStream_writeInt32Item_(stream, pid);
    BStream_writeUint8Item_(stream, e->matchLength);
  }
}

void LadderDBRecord_readFrom_(LadderDBRecord* self, BStream* stream) {
  // Both views point into the stream, which nothing changes until they are copied.
  ByteSpan key = BStream_readBytesItem(stream);
  ByteSpan value = BStream_readBytesItem(stream);
  // A missing item is read as empty, so assignKey_value_ never copies from a null pointer.
  if (!key.data) key.size = 0;
  if (!value.data) value.size = 0;
  assignKey_value_(self, key, value);
  int32_t n = BStream_readInt32Item(stream);
  if (n < 0 || n > kLadderDBMaxLevel) {
    Diag_printf("LadderDBRecord: stored level %d out of range\n", n);
    // A stored level of 40 is read as 16, and -3 as 0.
    n = n < 0 ? 0 : kLadderDBMaxLevel;
  }
  LadderDBRecord_level_(self, n);
  for (int32_t i = 0; i < n; i++) {
    self->entries[i].pid = BStream_readInt32Item(stream);
    self->entries[i].matchLength = BStream_readUint8Item(stream);
    // Links start as pids only; each record is loaded when its link is followed.
    pointTo(&self->entries[i].record, nullptr);
  }
}

namespace {

// A cursor over the bytes decoded strictly: any item but the expected one is damage.
struct StrictReader {
  const uint8_t* at;
  uint32_t left;
  bool bad;
};

bool takeTag(StrictReader* r, uint8_t tag) {
  // One tag byte is consumed only if it matches; otherwise the reader is marked bad.
  if (r->bad || r->left < 1 || r->at[0] != tag) return r->bad = true, false;
  r->at++;
  r->left--;
  return true;
}

int32_t takeInt32(StrictReader* r) {
  // The int32 tag, then four bytes read with LE_get32.
  if (!takeTag(r, kBStreamTagInt32) || r->left < 4) return r->bad = true, 0;
  int32_t v = static_cast<int32_t>(LE_get32(r->at));
  r->at += 4;
  r->left -= 4;
  return v;
}

const uint8_t* takeBytes(StrictReader* r, uint32_t* n) {
  *n = 0;
  if (!takeTag(r, kBStreamTagBytes)) return nullptr;
  // The length is itself a tagged int32 item. A negative length, or one longer than the bytes
  // left, is damage. The returned pointer views the input without copying.
  int32_t length = takeInt32(r);
  if (r->bad || length < 0 || static_cast<uint32_t>(length) > r->left) {
    r->bad = true;
    return nullptr;
  }
  const uint8_t* bytes = r->at;
  *n = static_cast<uint32_t>(length);
  r->at += *n;
  r->left -= *n;
  return bytes;
}

}  // namespace

int LadderDBRecord_decodeStrict_count_into_why_(const uint8_t* bytes, uint32_t n,
                                                LadderDBRecordDecoded* out, const char** why) {
  StrictReader r{bytes, n, false};
  // Zeroing first leaves links beyond the decoded level at 0.
  memset(out, 0, sizeof *out);
  out->key = takeBytes(&r, &out->keyLength);
  out->value = takeBytes(&r, &out->valueLength);
  if (r.bad) return *why = "key or value item malformed", -1;
  out->level = takeInt32(&r);
  if (r.bad) return *why = "level item malformed", -1;
  // The level is checked before the loop, so links[] is never indexed past kLadderDBMaxLevel.
  if (out->level < 0 || out->level > kLadderDBMaxLevel) return *why = "level out of range", -1;
  for (int32_t l = 0; l < out->level; l++) {
    out->links[l] = takeInt32(&r);
    // The match byte: any value, but its item must be whole.
    takeTag(&r, kBStreamTagUint8);
    if (r.bad || r.left < 1) return *why = "link item malformed", -1;
    r.at++;
    r.left--;
  }
  // Trailing bytes make the whole record malformed, even when every item before them was whole.
  if (r.left != 0) return *why = "bytes after the last link", -1;
  return 0;
}

void LadderDBRecord_dropPointers(LadderDBRecord* self) {
  for (int32_t i = 0; i < self->level; i++) {
    LadderDBLink* e = &self->entries[i];
    if (e->record) {
      // The pid is refreshed from the pointer because LadderDBRecord_atLevel_setRecord_ may have
      // stored pid 0 for a record that got its pid later.
      e->pid = e->record->pid;
      pointTo(&e->record, nullptr);
    }
  }
  if (self->previousRecord) {
    self->previousPid = self->previousRecord->pid;
    pointTo(&self->previousRecord, nullptr);
  }
}

void LadderDBRecord_dropUnmarkedPointers(LadderDBRecord* self) {
  for (int32_t i = 0; i < self->level; i++) {
    LadderDBLink* e = &self->entries[i];
    // Pointers between records that the trim keeps (isMarked) survive; only pointers to records
    // about to leave become pids.
    if (e->record && !e->record->isMarked) {
      e->pid = e->record->pid;
      pointTo(&e->record, nullptr);
    }
  }
  if (self->previousRecord && !self->previousRecord->isMarked) {
    self->previousPid = self->previousRecord->pid;
    pointTo(&self->previousRecord, nullptr);
  }
}

void LadderDBRecord_forgetRecord_(LadderDBRecord* self, LadderDBRecord* r) {
  for (int32_t i = 0; i < self->level; i++) {
    LadderDBLink* e = &self->entries[i];
    // Every level is checked, since several links of one record can lead to the same r.
    if (e->record == r) {
      e->pid = r->pid;
      pointTo(&e->record, nullptr);
    }
  }
  if (self->previousRecord == r) {
    self->previousPid = r->pid;
    pointTo(&self->previousRecord, nullptr);
  }
}
