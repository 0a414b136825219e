#include "ladderdb/LadderDBCursor.h"

#include <stdlib.h>

#include "base/List.h"
#include "ladderdb/LadderDB.h"

// A record a cursor leaves may have been kept only for it: the next trim looks at them all.
namespace {
void noteMove(LadderDBCursor* self) {
  if (self->database) self->database->trimSettled = 0;
}
}  // namespace

LadderDBRecord* LadderDBCursor_goto_(LadderDBCursor* self, ByteSpan key) {
  noteMove(self);
  self->isAhead = 0;
  self->record = self->database ? LadderDB_goto_(self->database, key) : nullptr;
  return self->record;
}

LadderDBRecord* LadderDBCursor_next(LadderDBCursor* self) {
  if (!self->record) return nullptr;
  if (self->isAhead) {
    self->isAhead = 0;
    return self->record;
  }
  noteMove(self);
  self->record = LadderDB_successorOf_(self->database, self->record);
  return self->record;
}

void LadderDBCursor_release(LadderDBCursor* self) {
  if (!self) return;
  if (--self->referenceCount > 0) return;
  noteMove(self);
  if (self->database) List_removeItem_(self->database->cursors, self);
  free(self);
}
