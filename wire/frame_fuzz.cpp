// Fuzz target for the request reader: any byte stream, fed whole, byte by byte and in pieces
// chosen by the input, must give the same verdicts and payloads, and never touch memory out
// of bounds (the sanitizers watch). Build with clang: -DTALLYD_FUZZ=ON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/frame.h"

namespace {

struct Trace {
  std::vector<int> verdicts;
  std::vector<std::string> payloads;
  bool operator==(const Trace& o) const {
    return verdicts == o.verdicts && payloads == o.payloads;
  }
};

// Feeds the stream in pieces of the given sizes (cycled); a refusal ends it, as the daemon
// closes the connection after one.
Trace feed(const uint8_t* data, size_t size, const std::vector<size_t>& pieces) {
  frame_reader reader = {};
  Trace trace;
  size_t at = 0, piece = 0;
  while (at < size) {
    int32_t room = 0;
    char* dst = frame_reader_room(&reader, &room);
    if (!dst) abort();
    size_t n = pieces[piece++ % pieces.size()];
    if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
    if (n > size - at) n = size - at;
    memcpy(dst, data + at, n);
    at += n;
    frame_status status = frame_reader_took_(&reader, static_cast<int32_t>(n));
    if (status == kFrameMore) continue;
    trace.verdicts.push_back(status);
    if (status != kFrameRequest) break;
    if (reader.buf[reader.length] != '\0' || reader.buf[reader.length - 1] != '\0') abort();
    trace.payloads.emplace_back(reader.buf, static_cast<size_t>(reader.length));
    frame_reader_reset(&reader);
  }
  frame_reader_release(&reader);
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t seed = data[0];
  data++;
  size--;
  std::vector<size_t> pieces;
  for (int i = 0; i < 8; i++) pieces.push_back(1 + ((seed * 31u + i * 17u) % 53u));
  Trace whole = feed(data, size, {size + 1});
  if (!(feed(data, size, {1}) == whole)) abort();
  if (!(feed(data, size, pieces) == whole)) abort();
  return 0;
}
