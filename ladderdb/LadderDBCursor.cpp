#include "ladderdb/LadderDBCursor.h"

#include <cstdlib>

#include "base/List.h"
#include "ladderdb/LadderDB.h"

LadderDBRecord* LadderDBCursor_goto_(LadderDBCursor* self, ByteSpan key) {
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
  self->record = LadderDB_successorOf_(self->database, self->record);
  return self->record;
}

void LadderDBCursor_release(LadderDBCursor* self) {
  if (!self) return;
  if (--self->referenceCount > 0) return;
  if (self->database) List_removeItem_(self->database->cursors, self);
  free(self);
}
