#include "tallydb/journalscan.h"

#include <stdio.h>
#include <sys/stat.h>

#include "base/LE.h"
#include "udb/JFile.h"

namespace {

int64_t fileSize(const char* path, bool* exists) {
  struct stat st;
  *exists = stat(path, &st) == 0;
  return *exists ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

const char* journalscan_stateName_(journalscan_state state) {
  switch (state) {
    case kJournalMissing: return "missing";
    case kJournalEmpty: return "empty";
    case kJournalCommitted: return "committed";
    case kJournalTail: return "uncommitted tail";
    case kJournalCut: return "cut";
    case kJournalDamaged: return "damaged";
    case kJournalUnreadable: return "unreadable";
  }
  return "?";
}

namespace {

// The open's cut (JFile_dropIncomplete): records are followed by their lengths, the bytes
// unread, until a length is negative or runs past the end; whatever their positions and
// terminators say, the journal is kept up to the last terminator 2.
int64_t keptByTheOpen(FILE* f, int64_t size) {
  int64_t at = 0, kept = 0;
  while (size - at >= 8) {
    uint8_t head[8];
    if (fseek(f, at, SEEK_SET) != 0 || fread(head, 1, 8, f) != 8) break;
    int32_t total = static_cast<int32_t>(LE_get32(head + 4));
    if (total < 0 || total > size - at - 8) break;
    uint8_t term = 0;
    if (fseek(f, at + 8 + total, SEEK_SET) != 0 || fread(&term, 1, 1, f) != 1) break;
    at += kJFileRecordOverhead + static_cast<int64_t>(total);
    if (term == kTermCommitted) kept = at;
  }
  return kept;
}

}  // namespace

void journalscan_read_fileSize_into_(const char* path, int64_t appliedSize,
                                     journalscan_result* out) {
  bool exists = false;
  out->size = fileSize(path, &exists);
  out->records = 0;
  out->committedLength = 0;
  out->keptLength = 0;
  out->problemAt = -1;
  if (!exists) {
    out->state = kJournalMissing;
    return;
  }
  if (out->size == 0) {
    out->state = kJournalEmpty;
    return;
  }
  FILE* f = fopen(path, "rb");
  if (!f) {
    out->state = kJournalUnreadable;
    return;
  }
  out->keptLength = keptByTheOpen(f, out->size);
  if (fseek(f, 0, SEEK_SET) != 0) {
    out->state = kJournalUnreadable;
    fclose(f);
    return;
  }
  int64_t at = 0;
  int64_t end = appliedSize, holes = 0;  // as the replay tracks them
  uint8_t lastTerm = 0;
  out->state = kJournalCommitted;
  while (at < out->size) {
    uint8_t head[8];
    if (out->size - at < 9 || fread(head, 1, 8, f) != 8) {
      out->state = kJournalCut;
      break;
    }
    int32_t pos = static_cast<int32_t>(LE_get32(head));
    int32_t total = static_cast<int32_t>(LE_get32(head + 4));
    if (total < 1) {
      out->state = kJournalDamaged;
      break;
    }
    if (total > out->size - at - 9) {
      out->state = kJournalCut;
      break;
    }
    uint8_t term = 0;
    if (fseek(f, total, SEEK_CUR) != 0 || fread(&term, 1, 1, f) != 1) {
      out->state = kJournalUnreadable;
      break;
    }
    if (term != 1 && term != 2) {
      out->state = kJournalDamaged;
      break;
    }
    if (!JFile_takePosition_total_end_holes_(pos, total, &end, &holes)) {
      out->state = kJournalDamaged;
      break;
    }
    at += 9 + total;
    out->records++;
    lastTerm = term;
    if (term == 2) out->committedLength = at;
  }
  if (out->state != kJournalCommitted) {
    out->problemAt = at;
    // The open cuts before such a record: it is part of a tail that was never marked.
    if (out->state == kJournalDamaged && at >= out->keptLength) out->state = kJournalTail;
  } else if (lastTerm != 2) {
    out->state = kJournalTail;
  }
  fclose(f);
}

void journalscan_readMarker_into_(const char* path, journalscan_marker* out) {
  struct stat st;
  out->byte = 0;
  out->size = 0;
  out->regular = false;
  if (stat(path, &st) != 0) {
    out->state = kUDBMarkerMissing;
    return;
  }
  out->size = static_cast<int64_t>(st.st_size);
  out->regular = S_ISREG(st.st_mode);
  // Measured as the open measures it. Only a regular file is read: a FIFO would block, and the
  // open cannot take a directory for update at all.
  if (out->size == 0) {
    out->state = kUDBMarkerEmpty;
    return;
  }
  out->state = kUDBMarkerUnreadable;
  if (!out->regular) return;
  FILE* f = fopen(path, "rb");
  if (!f) return;
  int c = fgetc(f);
  fclose(f);
  if (c == EOF) return;
  out->state = kUDBMarkerByte;
  out->byte = static_cast<uint8_t>(c);
}
