// tallyc's reply handling: what the client makes of the daemon's reply frames (wire/frame.h),
// over bytes already received, printing to the streams it is given. The socket reads and their
// time limits stay in tallyc.cpp.
//
// Reply payload: "<command> <key> <data>"; fixed texts end in a line feed, stored values and
// numbers in a NUL. A listing is one record frame per key, "list <key> <value>", then the end
// frame, "list <prefix> __end__\n".
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Where the reading of a get, inc or desc reply says its trace lines come from.
constexpr char kReplyGetWhere[] = "parse_get_result";

// The client's trace lines, "[where]--[what] = value \n".
void reply_trace_int(FILE* out, const char* where, const char* what, int value);
void reply_trace_text(FILE* out, const char* where, const char* what, const char* text);

// Offset of the reply data in a payload of n bytes: after "word key " when the reply carries
// the key that was asked for (a key may hold spaces), else after the second space; -1 when
// the payload has fewer than two spaces.
long reply_data_offset(const char* payload, size_t n, const char* word, const char* key,
                       size_t keyLength);

// get, inc and desc. `buf` holds the 16 header bytes of the reply, NUL-terminated further on
// (whatever the buffer held before follows them and is traced too). Traces the header, cuts it
// at byte 15 and returns the payload length it gives, or -1 when that is not usable.
int32_t reply_get_header(FILE* out, char* buf);
// Traces and prints the reply data of a payload of n bytes (payload[n] must be writable: it
// becomes a NUL): the data as it is, a line feed added after a stored value, an empty line for
// "none\n". False when the payload holds no data.
bool reply_get_print(FILE* out, char* payload, int32_t n, const char* word, const char* key,
                     size_t keyLength);

// Whether a payload of n bytes is the end frame of the listing of `prefix`. Records end in the
// NUL of their stored value, so only the end frame's data is exactly "__end__\n".
bool reply_is_listing_end(const char* payload, size_t n, const char* prefix);
// Prints one record of list as "key=value" (payload NUL-terminated at n, changed in place).
// False when the payload has fewer than two spaces.
bool reply_print_list_record(FILE* out, char* payload, size_t n);
// Prints one record of export as a shell assignment that is safe to evaluate, "export
// key=\"value\";": the value is escaped for double quotes, and a key that is not a shell name
// is left out, with a note on `err`. Payload NUL-terminated at n, changed in place. False when
// the payload has no key and value.
bool reply_print_export_record(FILE* out, FILE* err, char* payload, size_t n);

// Whether the text is a shell variable name: a letter or "_", then letters, digits or "_".
bool reply_is_shell_name(const char* text, size_t length);
