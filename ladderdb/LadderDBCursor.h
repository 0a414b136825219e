// LadderDBCursor: a position in a LadderDB's level-0 walk, registered with its database while
// it lives so that the cache trim keeps the record it stands on. Made by LadderDB_newCursor or
// LadderDB_firstWithPrefix_cursor_ (LadderDB.h); its owner releases it.
//
// When the record a cursor stands on is removed, the cursor moves ahead to the removed record's
// former successor and its next step yields that record (or ends), never freed memory.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"

struct LadderDB;
struct LadderDBRecord;

struct LadderDBCursor {
  int32_t referenceCount;  // 1 at creation
  LadderDB* database;      // not owned
  LadderDBRecord* record;  // not owned; current record or none
  // The cursor was moved onto `record` by a removal: the next step yields it without moving.
  uint8_t isAhead;
};

// Current record = LadderDB_goto_ (key); returns it.
LadderDBRecord* LadderDBCursor_goto_(LadderDBCursor* self, ByteSpan key);
// Moves to the next record if there is a current one; returns the current record.
LadderDBRecord* LadderDBCursor_next(LadderDBCursor* self);
// Reference count - 1; at 0 the cursor leaves its database's list and is freed. Null is fine.
void LadderDBCursor_release(LadderDBCursor* self);
