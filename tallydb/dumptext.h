// The text form of a database that `tallydb dump` writes and `tallydb load` reads: line by
// line, so that backups diff and move as text, and exact for any key and value bytes.
//
//   line 1     "tallydb dump 1" (format name and version)
//   then one line per record, in key order when dumped:
//              <key> TAB <value> LF
// Each field is its bytes escaped:
//   0x20 .. 0x7E except '\'   as themselves
//   '\'                        as "\\"
//   every other byte           as "\x" and two hex digits (lower case when written; either case
//                              is read), e.g. LF "\x0a", TAB "\x09", NUL "\x00", 0xFF "\xff"
// So a field never holds a raw TAB or LF, and the first TAB of a line splits it. The daemon's
// keys and values end in a zero byte, which shows as a trailing "\x00". An empty field is an
// empty text (the key "" and the empty value are both possible).
// Nothing else is allowed: no comments, no blank lines, no CR; a reader refuses the whole text
// at the first line that breaks these rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* kDumpTextHeader = "tallydb dump 1";

// Writes the escaped form of n bytes into `out`, which holds at least 4 * n bytes; returns the
// length written (no terminator).
size_t dumptext_escape_count_into_(const uint8_t* bytes, size_t n, char* out);

// Reads an escaped field of n characters into `out`, which holds at least n bytes; returns the
// number of bytes, or -1 when the field holds a raw byte or an escape the rules above refuse.
long dumptext_unescape_count_into_(const char* text, size_t n, uint8_t* out);

// Splits one record line (without its LF) at its TAB: *keyLength and *valueAt/*valueLength
// locate the two escaped fields inside `line`. 0, or -1 when there is no TAB.
int dumptext_split_count_(const char* line, size_t n, size_t* keyLength, size_t* valueAt,
                          size_t* valueLength);
