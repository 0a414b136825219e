// Wire protocol of tallyd: frame checks, a resumable request reader, reply framing, str2int.
//
// Frame, requests and replies alike (ASCII):
//   bytes 0..7    "magicv1 "
//   bytes 8..14   payload length N, decimal, "%07d" (leading blanks accepted when reading)
//   byte  15      ' '
//   bytes 16..    N payload bytes
// A request payload ends in a line feed, which the reader replaces by a NUL so the payload can
// be read as text. A reply payload is "<command> <key> <data>".
//
// Nothing here touches a socket: the connection code asks the reader where the next bytes go,
// receives them there and reports how many arrived, so the reader can be fed in any pieces.
#pragma once

#include <stdint.h>

constexpr int32_t kFrameHeaderSize = 16;
constexpr int32_t kFrameMaxPayload = 65536;
// Buffers of this size are kept for the life of a connection; larger ones only per request.
constexpr int32_t kFrameSmallBuffer = 2048;

enum frame_status {
  kFrameMore = 0,   // feed more bytes
  kFrameRequest,    // a whole request: payload() holds `length` bytes of text, NUL-terminated
  kFrameBadMagic,   // "magic not found\n"
  kFrameBadPrefix,  // "header prefix error\n"
  kFrameBadLength,  // "data len error\n"
  kFrameTooLong,    // "read data error\n"
  kFrameBadValue,   // "value error\n"
  kFrameEmpty,      // length of zero or below: close without a reply
  kFrameNoMemory,   // no buffer could be had: close without a reply
};

// The refusal text sent for a status, or null when the status is not a refusal with a reply.
const char* frame_status_reply(frame_status status);

// Whole text as one base-10 signed 32-bit number, as strtol reads it (leading blanks and a
// sign allowed); refuses empty text, trailing characters and values out of range.
[[nodiscard]] bool str2int(const char* text, int32_t* out);

// Checks a 16-byte header; on success stores the payload length. Byte 15 becomes a NUL.
frame_status frame_check_header(char* header, int32_t* length);

struct frame_reader {
  char* buf;       // owned; cap + 1 bytes, null until the first header
  int32_t cap;
  int32_t want;    // bytes the current phase needs
  int32_t got;     // bytes of the current phase received
  int32_t length;  // payload length once the header is checked
  int phase;       // 0 header, 1 payload
};

// Where the next bytes of the stream go and how many may come: never more than the current
// frame still needs, so a pipelined next request stays in the socket. Null when out of memory.
char* frame_reader_room(frame_reader* self, int32_t* size);
// Records `count` bytes received at the room; returns the verdict once a phase is complete.
frame_status frame_reader_took_(frame_reader* self, int32_t count);
// After a request was handled or refused: back to the header; a buffer grown beyond the small
// size for one request is released.
void frame_reader_reset(frame_reader* self);
void frame_reader_release(frame_reader* self);

// Length of the reply frame for a command word, a key and reply data of `size` bytes.
int32_t frame_reply_size(const char* command, const char* key, int32_t size);
// Writes the whole reply frame into `out` (room for frame_reply_size bytes); returns its size.
int32_t frame_format_reply(char* out, const char* command, const char* key, const void* data,
                           int32_t size);
