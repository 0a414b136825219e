/*
 * Turns reply payloads that were already read into printed output and trace lines.
 * reply_data_offset finds where a reply's data starts: right after the word and key that were
 * asked for, so a key may hold spaces, else after the second space. The get printer and the
 * listing-end check both rely on it. A get reply goes through reply_get_header for its length,
 * then reply_get_print; each listing frame is tested for the end, then printed by the list or
 * export printer.
 */
#include "client/replies.h"

#include <string.h>

#include "wire/frame.h"

void reply_trace_int(FILE* out, const char* where, const char* what, int value) {
  fprintf(out, "[%s]--[%s] = %d \n", where, what, value);
}

void reply_trace_text(FILE* out, const char* where, const char* what, const char* text) {
  fprintf(out, "[%s]--[%s] = %s \n", where, what, text);
}

long reply_data_offset(const char* payload, size_t n, const char* word, const char* key,
                       size_t keyLength) {
  size_t wordLength = strlen(word);
  // For word "get" and key "a b", keyed = 3 + 1 + 3 + 1 = 8, the offset of "v" in "get a b v".
  // When the match fails, "get b c d" asked as "a" falls back to the second space, giving offset 6
  // and data "c d".
  size_t keyed = wordLength + 1 + keyLength + 1;
  if (keyed <= n && memcmp(payload, word, wordLength) == 0 && payload[wordLength] == ' ' &&
      memcmp(payload + wordLength + 1, key, keyLength) == 0 && payload[keyed - 1] == ' ') {
    return static_cast<long>(keyed);
  }
  const char* first = static_cast<const char*>(memchr(payload, ' ', n));
  if (!first) return -1;
  size_t rest = n - static_cast<size_t>(first + 1 - payload);
  const char* second = static_cast<const char*>(memchr(first + 1, ' ', rest));
  if (!second) return -1;
  return static_cast<long>(second + 1 - payload);
}

int32_t reply_get_header(FILE* out, char* buf) {
  reply_trace_text(out, kReplyGetWhere, "client->buf", buf);
  // The cut replaces the header's trailing space, so "magicv1 0000008 " is read as "magicv1
  // 0000008", and whatever followed the header is no longer traced.
  buf[kFrameHeaderSize - 1] = '\0';
  reply_trace_text(out, kReplyGetWhere, "client->buf", buf);
  int32_t n = frame_header_length(buf);
  if (n < 0) return -1;
  reply_trace_int(out, kReplyGetWhere, "n2", n);
  return n;
}

bool reply_get_print(FILE* out, char* payload, int32_t n, const char* word, const char* key,
                     size_t keyLength) {
  payload[n] = '\0';
  reply_trace_text(out, kReplyGetWhere, "client->buf", payload);
  const char* p1 = static_cast<const char*>(memchr(payload, ' ', static_cast<size_t>(n)));
  if (!p1) return false;
  reply_trace_text(out, kReplyGetWhere, "p1", p1);
  long offset = reply_data_offset(payload, static_cast<size_t>(n), word, key, keyLength);
  if (offset < 0) return false;
  const char* value = payload + offset;
  // The reply is absent only when its data is exactly "none\n". A stored "none\n" keeps its NUL,
  // making six bytes, so it is printed.
  bool none = n - offset == 5 && memcmp(value, "none\n", 5) == 0;
  if (!none) {
    // fputs stops at a stored value's own NUL. A line feed is added unless the last byte already
    // is one, so text replies are not doubled.
    fputs(value, out);
    if (payload[n - 1] != '\n') fputc('\n', out);
    reply_trace_text(out, kReplyGetWhere, "p2+1", value);
    reply_trace_text(out, kReplyGetWhere, "client->buf", payload);
  } else {
    reply_trace_text(out, kReplyGetWhere, "client->buf", payload);
    reply_trace_text(out, kReplyGetWhere, "p2+1", value);
    fputc('\n', out);
  }
  return true;
}

bool reply_is_listing_end(const char* payload, size_t n, const char* prefix) {
  static const char kEnd[] = "__end__\n";
  constexpr size_t kEndLength = sizeof kEnd - 1;
  long offset = reply_data_offset(payload, n, "list", prefix, strlen(prefix));
  // Records end in their value's NUL, so "list p __end__" plus a NUL has the same eight data bytes
  // but fails on the last one.
  return offset >= 0 && n - static_cast<size_t>(offset) == kEndLength &&
         memcmp(payload + offset, kEnd, kEndLength) == 0;
}

bool reply_print_list_record(FILE* out, char* payload, size_t n) {
  char* key = static_cast<char*>(memchr(payload, ' ', n));
  if (!key) return false;
  key++;
  char* separator = static_cast<char*>(memchr(key, ' ', n - static_cast<size_t>(key - payload)));
  if (!separator) return false;
  *separator = '=';
  fputs(key, out);
  if (payload[n - 1] != '\n') fputc('\n', out);
  return true;
}

bool reply_print_export_record(FILE* out, FILE* err, char* payload, size_t n) {
  // "list " itself is not checked, and the key ends at the next space after it.
  constexpr size_t kKeyStart = 5;  // after "list "
  if (n <= kKeyStart) return false;
  char* key = payload + kKeyStart;
  char* separator = static_cast<char*>(memchr(key, ' ', n - kKeyStart));
  if (!separator) return false;
  size_t keyLength = static_cast<size_t>(separator - key);
  int shown = static_cast<int>(keyLength);
  // Only a line feed in the last byte is dropped. A stored value's line feed sits before its NUL,
  // so it stays inside the quotes.
  if (payload[n - 1] == '\n') payload[n - 1] = '\0';
  if (!reply_is_shell_name(key, keyLength)) {
    fprintf(err, "export: skipped key that is not a shell name: %.*s\n", shown, key);
    return true;
  }
  fprintf(out, "export %.*s=\"", shown, key);
  for (const char* c = separator + 1; *c; c++) {
    if (*c == '\\' || *c == '"' || *c == '$' || *c == '`') fputc('\\', out);
    fputc(*c, out);
  }
  fputs("\";", out);
  return true;
}

bool reply_is_shell_name(const char* text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Digits are allowed only after the first byte; any other byte fails.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
