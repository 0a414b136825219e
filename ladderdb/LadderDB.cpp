// The skip list itself: opening, search, insertion, removal, walks, cursors and copying.
// Loading, saving and the cache trim live in LadderDBCache.cpp.
//
// Walks and searches only ever move to a record whose key orders after the current one (the
// header's key is never compared). A well-formed list always does; damaged stored links that
// lead back (a cycle, or to the header) end the walk there instead of looping.

#include <stdint.h>
#include <stdlib.h>

#include "base/Diag.h"
#include "base/List.h"
#include "base/MtRandom.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDBHint.h"
#include "udb/BStream.h"
#include "udb/UDB.h"

namespace {

// True when a walk may go from r to next.
bool leadsForward(LadderDB* self, LadderDBRecord* r, LadderDBRecord* next) {
  if (next != self->header &&
      (r == self->header ||
       ByteSpan_compare_(LadderDBRecord_keySpan(next), LadderDBRecord_keySpan(r)) > 0)) {
    return true;
  }
  Diag_printf("LadderDB: link from pid %d to pid %d goes back in key order; treated as the end\n",
              r->pid, next->pid);
  LadderDB_noteDamage(self);
  return false;
}

}  // namespace

LadderDB* LadderDB_new() {
  LadderDB* self = static_cast<LadderDB*>(calloc(1, sizeof(LadderDB)));
  if (!self) Diag_fatal(1, "LadderDB: out of memory\n");
  self->store = UDB_new();
  self->headerPid = 1;
  self->probability = 0.5f;
  self->stream = BStream_new();
  self->cursors = List_create();
  self->dirtyList = List_create();
  self->removalList = List_create();
  self->cacheHighLimit = 10000;
  self->cacheKeepCount = 500;
  self->pidMap = PHash_new();
  self->random = MtRandom_new();
  self->commitEpoch = 1;
  self->hint = LadderDBHint_new();
  return self;
}

void LadderDB_free(LadderDB* self) {
  if (!self) return;
  for (int i = 0; i < kLadderDBMaxLevel; i++) self->update[i] = nullptr;
  BStream_free(self->stream);
  self->stream = nullptr;
  LadderDB_releaseAllRecords(self);
  while (self->cursors->count > 0) {
    LadderDBCursor* c = static_cast<LadderDBCursor*>(List_itemAt_(self->cursors, 0));
    c->record = nullptr;
    c->referenceCount = 1;
    LadderDBCursor_release(c);
  }
  List_destroy(self->cursors);
  UDB_free(self->store);
  List_destroy(self->dirtyList);
  List_destroy(self->removalList);
  PHash_free(self->pidMap);
  MtRandom_free(self->random);
  LadderDBHint_free(self->hint);
  free(self);
}

void LadderDB_setPath_(LadderDB* self, const char* path) { UDB_setPath_(self->store, path); }

namespace {

// The header under headerPid, or a new one.
void readHeader(LadderDB* self) {
  LadderDBRecord* r = LadderDB_recordAtPid_(self, self->headerPid);
  if (!r) {
    r = LadderDB_newRecord(self);
    ByteSpan empty;
    ByteSpan_clear(&empty);
    LadderDBRecord_key_(r, empty);
    LadderDBRecord_level_(r, 0);
    LadderDBRecord_markAsDirty(r);
    self->headerPid = r->pid;
  }
  self->header = r;
}

// After a commit that failed, the store is back at its previous commit and the pids it handed
// out since are void: nothing cached may be saved again.
void forgetTransaction(LadderDB* self) {
  for (uint32_t i = 0; i < self->cursors->count; i++) {
    LadderDBCursor* c = static_cast<LadderDBCursor*>(List_itemAt_(self->cursors, i));
    c->record = nullptr;
    c->isAhead = 0;
  }
  List_clear(self->dirtyList);
  List_clear(self->removalList);
  LadderDB_releaseAllRecords(self);
  self->commitEpoch++;
  self->uncommittedCount = 0;
  self->headerPid = 1;
  LadderDBHint_clear(self->hint);
  if (UDB_isOpen(self->store)) readHeader(self);
}

}  // namespace

UDBStatus LadderDB_open(LadderDB* self) {
  UDBStatus status = UDB_open(self->store);
  if (status != kUDBOk || !UDB_isOpen(self->store)) return status != kUDBOk ? status : kUDBIoError;
  if (!self->header) {  // a reopened object keeps its cached header
    readHeader(self);
    if (self->header->pid == 0 && UDB_holdsRecords(self->store)) {
      self->headerLost = 1;
      Diag_printf("LadderDB: the header record (pid 1) cannot be read though the store holds "
                  "records\n");
      LadderDB_noteDamage(self);
    }
  }
  return kUDBOk;
}

void LadderDB_close(LadderDB* self) { UDB_close(self->store); }

UDBStatus LadderDB_delete(LadderDB* self) {
  UDB_close(self->store);
  LadderDBHint_clear(self->hint);
  return UDB_delete(self->store);
}

void LadderDB_begin(LadderDB* self) { UDB_begin(self->store); }

void LadderDB_beginDirect(LadderDB* self) { UDB_beginDirect(self->store); }

UDBStatus LadderDB_commit(LadderDB* self) {
  LadderDB_sync(self);
  UDBStatus status = UDB_commit(self->store);
  if (status != kUDBOk) {
    forgetTransaction(self);
    return status;
  }
  // The transaction's records are now what the store gives back: they may leave memory.
  self->commitEpoch++;
  self->uncommittedCount = 0;
  self->trimSettled = 0;
  LadderDB_trimCache(self);
  return kUDBOk;
}

int32_t LadderDB_maxPos(LadderDB* self) { return UDB_maxPos(self->store); }

namespace {

// The search of LadderDB_find_quick_ from record r at link n downwards.
LadderDBRecord* searchFrom(LadderDB* self, LadderDBRecord* r, int32_t n, ByteSpan key, int quick) {
  while (n >= 0) {
    LadderDBRecord* next = LadderDBRecord_pointerRecordAt_(r, n);
    self->update[n] = r;
    if (next && leadsForward(self, r, next)) {
      int d = ByteSpan_compare_(LadderDBRecord_keySpan(next), key);
      if (d < 0) {
        r = next;
        n = r->level - 1;
        continue;
      }
      if (d == 0 && (quick || n == 0)) return next;
    }
    n--;
  }
  return nullptr;
}

// Walks link `level - 1` from the header into the hint. False when damage ended the walk.
bool walkIntoHint(LadderDB* self, int32_t level) {
  LadderDBHint_startAtLevel_(self->hint, level);
  LadderDBRecord* r = self->header;
  while (LadderDBRecord* next = LadderDBRecord_pointerRecordAt_(r, level - 1)) {
    if (!leadsForward(self, r, next)) break;
    r = next;
    LadderDBHint_add_pid_level_(self->hint, LadderDBRecord_keySpan(r), r->pid, r->level);
    LadderDB_trimAfterRead_(self, r);
  }
  return self->damageCount == 0;
}

// A hint for a database that has none: its top level first, then one level lower at a time
// while the hint stays under half its bound, so the walks read at most about twice the records
// the hint ends up with.
void buildHint(LadderDB* self) {
  LadderDBRecord* header = self->header;
  if (!header || header->level == 0 || !UDB_isOpen(self->store)) return;
  for (int32_t level = header->level; level >= 1; level--) {
    if (!walkIntoHint(self, level)) return;
    if (self->hint->level > level || self->hint->count * 2 >= kLadderDBHintMaxEntries) return;
  }
}

// After a search from the hint's entry `before` (or from the header when it is -1) missed its
// key below link `walked`: `update` gets for every link from `walked` up the last record before
// the key that reaches it. Only hint entries reach those links, so they are taken from the
// hint, going back from `before`. False when an entry cannot be used (no pid yet, or its pid
// holds another key); `update` is then incomplete.
bool fillUpperLinks(LadderDB* self, LadderDBRecord* start, int32_t before, int32_t walked) {
  LadderDBHint* hint = self->hint;
  LadderDBRecord* header = self->header;
  LadderDBRecord* u = start;
  int32_t at = before;
  for (int32_t i = walked; i < header->level; i++) {
    while (u != header && u->level <= i) {
      do at--; while (at >= 0 && hint->entries[at].level <= i);
      if (at < 0) {
        u = header;
        break;
      }
      int32_t pid = hint->entries[at].pid;
      u = pid != 0 ? LadderDB_recordAtPid_(self, pid) : nullptr;
      if (!u || hint->level == 0) return false;
      if (ByteSpan_compare_(LadderDBRecord_keySpan(u),
                            LadderDBHint_keyAt_(hint, static_cast<uint32_t>(at))) != 0) {
        LadderDBHint_clear(hint);
        return false;
      }
    }
    self->update[i] = u;
  }
  return true;
}

// What LadderDB_find_quick_(key, 1) returns, found from the hint when there is one. *complete
// is set when `update` holds the last record before the key on every level, as a search from
// the header leaves it when the key is absent: an insertion can use it.
LadderDBRecord* findByHint(LadderDB* self, ByteSpan key, bool* complete) {
  LadderDBHint* hint = self->hint;
  if (hint->level == 0 && self->damageCount == 0) buildHint(self);
  *complete = false;
  if (hint->level > 0 && self->header) {
    for (int i = 0; i < kLadderDBMaxLevel; i++) self->update[i] = nullptr;
    int32_t before = LadderDBHint_indexBefore_(hint, key);
    uint32_t at = static_cast<uint32_t>(before + 1);
    bool listed = at < hint->count && ByteSpan_compare_(LadderDBHint_keyAt_(hint, at), key) == 0;
    uint32_t from = listed ? at : static_cast<uint32_t>(before);
    LadderDBRecord* start = self->header;
    bool usable = true;
    if (listed || before >= 0) {
      int32_t pid = hint->entries[from].pid;
      start = pid != 0 ? LadderDB_recordAtPid_(self, pid) : nullptr;
      // A record not saved yet, or damage met on the way: the search from the header decides.
      usable = start && hint->level > 0 &&
               ByteSpan_compare_(LadderDBRecord_keySpan(start), LadderDBHint_keyAt_(hint, from)) == 0;
      // A pid that holds another key: the hint is not to be trusted; a new one is made.
      if (start && hint->level > 0 && !usable) LadderDBHint_clear(hint);
    }
    if (usable && listed) return start;
    if (usable) {
      int32_t n = hint->level - 1 < start->level ? hint->level - 1 : start->level;
      LadderDBRecord* r = searchFrom(self, start, n - 1, key, 1);
      if (!r && self->damageCount == 0 && hint->level > 0) {
        *complete = fillUpperLinks(self, start, before, n);
      }
      return r;
    }
  }
  *complete = true;
  return LadderDB_find_quick_(self, key, 1);
}

}  // namespace

LadderDBRecord* LadderDB_find_quick_(LadderDB* self, ByteSpan key, int quick) {
  for (int i = 0; i < kLadderDBMaxLevel; i++) self->update[i] = nullptr;
  LadderDBRecord* r = self->header;
  if (!r) return nullptr;
  return searchFrom(self, r, r->level - 1, key, quick);
}

LadderDBRecord* LadderDB_lookup_(LadderDB* self, ByteSpan key) {
  return LadderDB_find_quick_(self, key, 0);
}

int32_t LadderDB_randomLevel(LadderDB* self) {
  return MtRandom_drawLevelWithProbability_headerLevel_(self->random, self->probability,
                                                         self->header ? self->header->level : 0);
}

ByteSpan LadderDB_at_(LadderDB* self, ByteSpan key) {
  bool complete;
  LadderDBRecord* r = findByHint(self, key, &complete);
  LadderDB_trimAfterRead_(self, r);
  if (r) return LadderDBRecord_valueSpan(r);
  ByteSpan none;
  ByteSpan_clear(&none);
  return none;
}

namespace {

void replaceValue(LadderDBRecord* r, ByteSpan value) {
  LadderDBRecord_value_(r, value);
  LadderDBRecord_markAsDirty(r);
}

}  // namespace

int LadderDB_at_replace_(LadderDB* self, ByteSpan key, ByteSpan value) {
  bool complete;
  LadderDBRecord* r = findByHint(self, key, &complete);
  if (!r) return 0;
  replaceValue(r, value);
  return 1;
}

int LadderDB_at_put_(LadderDB* self, ByteSpan key, ByteSpan value) {
  bool complete;
  LadderDBRecord* found = findByHint(self, key, &complete);
  // An insertion needs the last record before the key on every level.
  if (!found && !complete) found = LadderDB_lookup_(self, key);
  if (found) {
    replaceValue(found, value);
    return 1;
  }
  LadderDBRecord* header = self->header;
  if (!header) Diag_fatal(255, "LadderDB error: insertion into a database that is not open\n");
  LadderDBRecord* r = LadderDB_newRecord(self);
  LadderDBRecord_key_(r, key);
  LadderDBRecord_value_(r, value);
  int32_t level = LadderDB_randomLevel(self);
  LadderDBRecord_level_(r, level);
  if (level > header->level) {
    for (int32_t i = header->level; i < level; i++) self->update[i] = header;
    LadderDBRecord_level_(header, level);
    LadderDBRecord_markAsDirty(header);
  }
  LadderDBRecord_markAsDirty(r);
  for (int32_t i = level - 1; i >= 0; i--) {
    LadderDBRecord* u = self->update[i];
    if (!u) continue;  // only in a damaged list
    LadderDBRecord_copyLevel_from_(r, i, u);
    if (i == 0) {
      LadderDBRecord* n = LadderDBRecord_nextRecord(u);
      LadderDBRecord_previousRecord_(r, u);
      // The back link is not stored: n's bytes stay as they are, and n is not written again.
      if (n && n != r) LadderDBRecord_previousRecord_(n, r);
    }
    LadderDBRecord_atLevel_setRecord_(u, i, r);
    LadderDBRecord_markAsDirty(u);
  }
  LadderDBHint_add_pid_level_(self->hint, key, r->pid, level);
  return 0;
}

void LadderDB_removeAt_(LadderDB* self, ByteSpan key) {
  LadderDBRecord* r = LadderDB_lookup_(self, key);
  if (!r) return;
  LadderDBRecord* successor = LadderDB_successorOf_(self, r);
  for (int i = 0; i < kLadderDBMaxLevel; i++) {
    LadderDBRecord* u = self->update[i];
    if (u == r) break;
    if (u && (i == 0 || u != self->update[i - 1])) LadderDBRecord_removeRecord_(u, r);
    if (i == 0 && successor) {
      LadderDBRecord* p = LadderDBRecord_previousRecord(r);
      if (p != successor) LadderDBRecord_previousRecord_(successor, p);
    }
  }
  // Cursors standing on r move ahead to its former successor; their next step yields it.
  for (uint32_t i = 0; i < self->cursors->count; i++) {
    LadderDBCursor* c = static_cast<LadderDBCursor*>(List_itemAt_(self->cursors, i));
    if (c && c->record == r) {
      c->record = successor;
      c->isAhead = 1;
      self->trimSettled = 0;
    }
  }
  if (UDB_isOpen(self->store) && r->pid != 0) {
    List_push_(self->removalList,
               reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(r->pid))));
  }
  List_removeItem_(self->dirtyList, r);
  LadderDBHint_remove_(self->hint, LadderDBRecord_keySpan(r));
  LadderDBRecord_dropPointers(r);
  if (r->inboundCount > 0) {
    // Only a damaged list links to a record from outside its search path.
    Diag_printf("LadderDB: removed record pid %d was still linked; links dropped\n", r->pid);
    LadderDB_noteDamage(self);
    for (LadderDBRecord* x = self->youngest; x; x = x->olderRecord) {
      LadderDBRecord_forgetRecord_(x, r);
    }
  }
  LadderDBRecord_free(r);
}

LadderDBRecord* LadderDB_successorOf_(LadderDB* self, LadderDBRecord* r) {
  LadderDBRecord* next = LadderDBRecord_nextRecord(r);
  if (next && !leadsForward(self, r, next)) return nullptr;
  return next;
}

LadderDBRecord* LadderDB_firstRecord(LadderDB* self) {
  if (!self->header || self->header->level <= 0) return nullptr;
  return LadderDB_successorOf_(self, self->header);
}

int32_t LadderDB_count(LadderDB* self) {
  // The count meets every record: the hint is made anew on the way, at no extra read.
  if (self->damageCount == 0) LadderDBHint_startAtLevel_(self->hint, 1);
  int32_t n = 0;
  UDB_startWalk_(self->store);
  for (LadderDBRecord* r = LadderDB_firstRecord(self); r; r = LadderDB_successorOf_(self, r)) {
    n++;
    LadderDBHint_add_pid_level_(self->hint, LadderDBRecord_keySpan(r), r->pid, r->level);
    LadderDB_trimAfterRead_(self, r);
  }
  UDB_endWalk(self->store);
  return n;
}

LadderDBRecord* LadderDB_goto_(LadderDB* self, ByteSpan key) {
  LadderDBRecord* r = LadderDB_lookup_(self, key);
  return r ? r : self->update[0];
}

namespace {

// Saves a record of a copy whose links are all final into the open transaction and frees it.
// Nothing points to it: the copy links by pid only.
void copyFinish(LadderDB* target, LadderDBRecord* r) {
  r->isDirty = 1;
  LadderDB_saveRecord_(target, r);
  LadderDBRecord_free(r);
}

// A copy into an empty target sees the keys in ascending order, so a new record always goes
// at the end of every level it reaches: its predecessors are the last record of each level
// (`spine`), and no search is needed. A record's links are final once later records have
// reached all of its levels; it is then saved once and leaves memory. Inserting one by one
// instead would write every predecessor again at each insertion and keep every record of the
// copy cached until the commit (records of an open transaction cannot be read back).
int32_t copyAppending(LadderDB* self, LadderDB* target) {
  int32_t copied = 0;
  LadderDBRecord* header = target->header;
  if (target->headerPid == 0) target->headerPid = LadderDBRecord_ensurePid(header);
  LadderDBRecord* spine[kLadderDBMaxLevel] = {};
  LadderDBHint_startAtLevel_(target->hint, 1);
  UDB_startWalk_(self->store);
  for (LadderDBRecord* s = LadderDB_firstRecord(self); s; s = LadderDB_successorOf_(self, s)) {
    copied++;
    LadderDBRecord* r = LadderDB_newRecord(target);
    LadderDBRecord_key_(r, LadderDBRecord_keySpan(s));
    LadderDBRecord_value_(r, LadderDBRecord_valueSpan(s));
    int32_t level = LadderDB_randomLevel(target);
    LadderDBRecord_level_(r, level);
    LadderDBRecord_ensurePid(r);
    if (level > header->level) {
      for (int32_t i = header->level; i < level; i++) spine[i] = header;
      LadderDBRecord_level_(header, level);
      LadderDBRecord_markAsDirty(header);
    }
    ByteSpan key = LadderDBRecord_keySpan(r);
    LadderDBHint_add_pid_level_(target->hint, key, r->pid, level);
    for (int32_t i = 0; i < level; i++) {
      LadderDBRecord* u = spine[i];
      u->entries[i].pid = r->pid;
      u->entries[i].matchLength =
          static_cast<uint8_t>(ByteSpan_commonPrefixLength_(LadderDBRecord_keySpan(u), key));
      spine[i] = r;
      if (u != header && i == u->level - 1) copyFinish(target, u);
    }
    LadderDB_trimAfterRead_(self, s);
  }
  UDB_endWalk(self->store);
  // The last record of each level ends it; each is the spine at its own top level.
  for (int32_t i = 0; i < header->level; i++) {
    LadderDBRecord* u = spine[i];
    if (u && u != header && i == u->level - 1) copyFinish(target, u);
  }
  return copied;
}

}  // namespace

int32_t LadderDB_copyTo_(LadderDB* self, LadderDB* target) {
  if (target->header && target->header->level == 0 && UDB_isOpen(target->store)) {
    return copyAppending(self, target);
  }
  int32_t copied = 0;
  for (LadderDBRecord* r = LadderDB_firstRecord(self); r; r = LadderDB_successorOf_(self, r)) {
    copied++;
    LadderDB_at_put_(target, LadderDBRecord_keySpan(r), LadderDBRecord_valueSpan(r));
    LadderDB_sync(target);
    LadderDB_trimAfterRead_(self, r);
  }
  return copied;
}

LadderDBCursor* LadderDB_newCursor(LadderDB* self) {
  LadderDBCursor* c = static_cast<LadderDBCursor*>(calloc(1, sizeof(LadderDBCursor)));
  if (!c) Diag_fatal(1, "LadderDB: out of memory\n");
  c->referenceCount = 1;
  c->database = self;
  List_push_(self->cursors, c);
  return c;
}

int LadderDB_record_matchesPrefix_(LadderDB* self, LadderDBRecord* r, ByteSpan prefix) {
  if (r == self->header) return 0;
  if (prefix.size == 0) return 1;
  ByteSpan key = LadderDBRecord_keySpan(r);
  if (key.size < prefix.size) return 0;
  // Compared as zero-terminated texts over the prefix's text: a zero byte common to both ends
  // the comparison.
  for (uint32_t i = 0; i + 1 < prefix.size; i++) {
    if (key.data[i] != prefix.data[i]) return 0;
    if (key.data[i] == 0) return 1;
  }
  return 1;
}

LadderDBRecord* LadderDB_firstWithPrefix_cursor_(LadderDB* self, ByteSpan prefix,
                                                 LadderDBCursor** place) {
  LadderDBCursor* k = LadderDB_newCursor(self);
  *place = k;
  LadderDBRecord* r = LadderDBCursor_goto_(k, prefix);
  if (r && !LadderDB_record_matchesPrefix_(self, r, prefix)) {
    return LadderDB_nextWithPrefix_cursor_(self, prefix, k);
  }
  LadderDB_trimAfterRead_(self, nullptr);  // the cursor's record stays
  return r;
}

LadderDBRecord* LadderDB_nextWithPrefix_cursor_(LadderDB* self, ByteSpan prefix,
                                                LadderDBCursor* cursor) {
  LadderDBRecord* r = LadderDBCursor_next(cursor);
  LadderDB_trimAfterRead_(self, nullptr);  // the cursor's record stays
  if (!r || !LadderDB_record_matchesPrefix_(self, r, prefix)) return nullptr;
  return r;
}
