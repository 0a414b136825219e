/*
 * Frames a text protocol in which each message is a fixed-size header (magic, zero-padded decimal
 * length, space) followed by that many payload bytes ending in a newline. The caller drives a
 * frame_reader in a loop: frame_reader_room says where and how many bytes to read next, and
 * frame_reader_took_ reports how many arrived. It moves the reader from the header phase to the
 * payload phase, and returns kFrameRequest once a whole payload is terminated. The reader's single
 * buffer serves both phases and is replaced when more room is needed. Replies reuse the header
 * format through frame_format_reply, sized beforehand by frame_reply_size.
 */
#include "wire/frame.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kMagic[] = "magicv1 ";

// Guarantees room for need bytes plus a terminator, never less than kFrameSmallBuffer; after a
// failed allocation buf is null and cap 0, so the next call allocates again.
bool ensureRoom(frame_reader* self, int32_t need) {
  if (need < kFrameSmallBuffer) need = kFrameSmallBuffer;
  if (self->buf && self->cap >= need) return true;
  // The old contents are never needed: a buffer grows only between phases.
  free(self->buf);
  self->buf = static_cast<char*>(malloc(static_cast<size_t>(need) + 1));
  self->cap = self->buf ? need : 0;
  if (!self->buf) return false;
  self->buf[need] = '\0';
  return true;
}

}  // namespace

// Only failure statuses have reply text; kFrameMore, kFrameRequest and any other status yield
// null.
const char* frame_status_reply(frame_status status) {
  switch (status) {
    case kFrameBadMagic: return "magic not found\n";
    case kFrameBadPrefix: return "header prefix error\n";
    case kFrameBadLength: return "data len error\n";
    case kFrameTooLong: return "read data error\n";
    case kFrameBadValue: return "value error\n";
    default: return nullptr;
  }
}

bool str2int(const char* text, int32_t* out) {
  if (!text) return false;
  // Plain digits, as every frame header carries, are read here rather than by strtol, which
  // costs more than the lookup behind a get; nine digits cannot leave the 32-bit range.
  int32_t plain = 0;
  int digits = 0;
  while (digits < 9 && text[digits] >= '0' && text[digits] <= '9') {
    plain = plain * 10 + (text[digits] - '0');
    digits++;
  }
  if (digits > 0 && text[digits] == '\0') {
    *out = plain;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  // Needed where long is wider than 32 bits, since strtol then reports no ERANGE for such values.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool frame_has_magic(const char* header) {
  return memcmp(header, kMagic, kFrameMagicSize) == 0;
}

int32_t frame_header_length(const char* header) {
  char digits[8];
  // Reads the seven characters after the magic and gives -1 unless they form a non-negative
  // number.
  memcpy(digits, header + kFrameMagicSize, 7);
  digits[7] = '\0';
  int32_t n = 0;
  if (!str2int(digits, &n) || n < 0) return -1;
  return n;
}

frame_status frame_check_header(char* header, int32_t* length) {
  if (!frame_has_magic(header)) return kFrameBadMagic;
  if (header[15] != ' ') return kFrameBadPrefix;
  // Overwrites the separating space in place so str2int sees only the digits; a signed length
  // still parses, and the caller rejects it.
  header[15] = '\0';
  int32_t n = 0;
  if (!str2int(header + 8, &n)) return kFrameBadLength;
  *length = n;
  return kFrameMore;
}

int32_t frame_format_header(char* out, int32_t length) {
  // By hand: every reply passes here, and a formatted print cost more than the lookup behind it.
  uint32_t n = length < 0 ? 0u : length > 9999999 ? 9999999u : static_cast<uint32_t>(length);
  memcpy(out, kMagic, kFrameMagicSize);
  for (int32_t i = kFrameHeaderSize - 2; i >= kFrameMagicSize; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out[kFrameHeaderSize - 1] = ' ';
  // The terminator makes out need one byte beyond the header.
  out[kFrameHeaderSize] = '\0';
  return kFrameHeaderSize;
}

char* frame_reader_room(frame_reader* self, int32_t* size) {
  // Only at the start of a header read: reset left want at 0, so it is set here along with the
  // buffer.
  if (self->phase == kPhaseHeader && self->got == 0) {
    if (!ensureRoom(self, kFrameHeaderSize)) return nullptr;
    self->want = kFrameHeaderSize;
  }
  if (!self->buf) return nullptr;
  *size = self->want - self->got;
  return self->buf + self->got;
}

frame_status frame_reader_took_(frame_reader* self, int32_t count) {
  self->got += count;
  if (self->got < self->want) return kFrameMore;
  if (self->phase == kPhaseHeader) {
    int32_t n = 0;
    frame_status status = frame_check_header(self->buf, &n);
    if (status != kFrameMore) return status;
    if (n <= 0) return kFrameEmpty;
    if (n > kFrameMaxPayload) return kFrameTooLong;
    // May free the buffer holding the header, which is no longer needed once n is parsed.
    if (!ensureRoom(self, n)) return kFrameNoMemory;
    self->length = n;
    self->phase = kPhasePayload;
    self->want = n;
    self->got = 0;
    return kFrameMore;
  }
  char* p = self->buf;
  // Fits in the extra byte ensureRoom keeps past the payload.
  p[self->length] = '\0';
  // A length of 6 with payload "get k\n" yields the string "get k"; a payload without a final
  // newline fails.
  if (p[self->length - 1] != '\n') return kFrameBadValue;
  p[self->length - 1] = '\0';
  return kFrameRequest;
}

void frame_reader_reset(frame_reader* self) {
  // Buffers of at most kFrameSmallBuffer bytes are kept for the next frame.
  if (self->cap > kFrameSmallBuffer) {
    free(self->buf);
    self->buf = nullptr;
    self->cap = 0;
  }
  self->phase = kPhaseHeader;
  self->got = 0;
  self->want = 0;
  self->length = 0;
}

void frame_reader_release(frame_reader* self) {
  free(self->buf);
  self->buf = nullptr;
  self->cap = 0;
  frame_reader_reset(self);
}

int32_t frame_reply_size(const char* command, const char* key, int32_t size) {
  // Header, command, key, two separating spaces and the data, with no newline; "VALUE", "k" and 3
  // data bytes give the header size plus 11.
  return kFrameHeaderSize + static_cast<int32_t>(strlen(command) + strlen(key)) + size + 2;
}

int32_t frame_format_reply(char* out, const char* command, const char* key, const void* data,
                           int32_t size) {
  int32_t total = frame_reply_size(command, key, size);
  // The header's length counts everything after the header itself.
  int32_t at = frame_format_header(out, total - kFrameHeaderSize);
  size_t n = strlen(command);
  memcpy(out + at, command, n);
  at += static_cast<int32_t>(n);
  out[at++] = ' ';
  n = strlen(key);
  memcpy(out + at, key, n);
  at += static_cast<int32_t>(n);
  out[at++] = ' ';
  if (size > 0) memcpy(out + at, data, static_cast<size_t>(size));
  // With no data the reply ends as a C string, so out must then hold total plus one byte.
  if (size == 0) out[total] = '\0';
  return total;
}
