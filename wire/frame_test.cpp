/*
 * Drives the request reader from wire/frame.h through a test copy of the daemon's loop and checks
 * the header and reply helpers beside it. The loop asks the reader for room, copies at most that
 * many bytes into it and reports them with frame_reader_took_, and stops at the first verdict
 * other than a request. Payload text is read from buf and length before frame_reader_reset, and
 * frame_reader_release ends every reader. Other tests cover str2int, reading and formatting reply
 * headers, and building whole replies.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a well-formed frame whose header is 16 bytes for any payload under ten million bytes,
// e.g. "get a\n" gives "magicv1 0000006 get a\n".
std::string frame(const std::string& payload) {
  char head[32];
  snprintf(head, sizeof head, "magicv1 %07zu ", payload.size());
  return head + payload;
}

struct Outcome {
  std::vector<frame_status> statuses;  // every verdict, in order
  std::vector<std::string> payloads;   // payload text of each request
  size_t consumed = 0;                 // bytes the reader took before its first refusal
};

// Feeds `stream` to a reader in pieces of the given sizes (cycled); a refusal ends the feed,
// as the daemon closes the connection after it.
Outcome feed(const std::string& stream, const std::vector<size_t>& pieces) {
  // A zeroed reader is the starting state every test uses before the first room call.
  frame_reader reader = {};
  Outcome out;
  size_t at = 0;
  size_t piece = 0;
  while (at < stream.size()) {
    int32_t room = 0;
    char* dst = frame_reader_room(&reader, &room);
    EXPECT_NE(dst, nullptr);
    if (!dst) break;
    // Capping by room means the reader is never handed more than it asked for, which is what lets
    // consumed show that it stops at a frame's end.
    size_t n = std::min({pieces[piece++ % pieces.size()], static_cast<size_t>(room),
                         stream.size() - at});
    memcpy(dst, stream.data() + at, n);
    at += n;
    frame_status status = frame_reader_took_(&reader, static_cast<int32_t>(n));
    if (status == kFrameMore) continue;
    out.statuses.push_back(status);
    if (status != kFrameRequest) break;
    // The payload is copied out before reset, because reset can free the buffer.
    out.payloads.emplace_back(reader.buf, static_cast<size_t>(reader.length));
    frame_reader_reset(&reader);
  }
  // Without a refusal this counts the whole stream, a cut-short trailing frame included.
  out.consumed = at;
  frame_reader_release(&reader);
  return out;
}

TEST(FrameReader, HeaderAndPayloadChecks) {
  struct Case {
    const char* name;
    std::string stream;
    frame_status want;
    std::string payload;  // for kFrameRequest: the text with the line feed made a NUL
  };
  const std::string twelve = "set ab cdefg\n";  // 13 bytes
  // Worked case: "set ab cdef\n" is 12 bytes, so length 11 makes the last counted byte 'f' and
  // gives kFrameBadValue. Zero-length, negative and too-long streams are header only, since those
  // verdicts come before any payload.
  const Case kCases[] = {
      {"example set", "magicv1 0000008 set a 1\n", kFrameRequest, std::string("set a 1\0", 8)},
      {"length counts payload only", "magicv1 0000012 set ab cdef\n", kFrameRequest,
       std::string("set ab cdef\0", 12)},
      {"last counted byte not a line feed", "magicv1 0000011 set ab cdef\n", kFrameBadValue, ""},
      {"blanks before digits", "magicv1      12 set ab cdef\n", kFrameRequest,
       std::string("set ab cdef\0", 12)},
      {"signed length", "magicv1 +000012 set ab cdef\n", kFrameRequest,
       std::string("set ab cdef\0", 12)},
      {"letters after digits", "magicv1 12abcde set ab cdef\n", kFrameBadLength, ""},
      {"blank length", "magicv1         set\n", kFrameBadLength, ""},
      {"bad magic", "magicv2 0000008 set a 1\n", kFrameBadMagic, ""},
      {"magic case", "MAGICV1 0000008 set a 1\n", kFrameBadMagic, ""},
      {"byte 15 not a space", "magicv1 0000008xset a 1\n", kFrameBadPrefix, ""},
      {"zero length", "magicv1 0000000 ", kFrameEmpty, ""},
      {"negative length", "magicv1 -000001 ", kFrameEmpty, ""},
      {"just over the limit", "magicv1 0065537 ", kFrameTooLong, ""},
      {"huge", "magicv1 9999999 ", kFrameTooLong, ""},
      {"payload with NULs", std::string("magicv1 0000006 a\0b c\n", 22), kFrameRequest,
       std::string("a\0b c\0", 6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One huge piece means each copy is limited only by room.
    Outcome whole = feed(c.stream, {1u << 20});
    // Each stream holds one frame, so exactly one verdict is expected.
    ASSERT_EQ(whole.statuses.size(), 1u);
    EXPECT_EQ(whole.statuses[0], c.want);
    if (c.want == kFrameRequest) {
      EXPECT_EQ(whole.payloads[0], c.payload);
    } else {
      // Every refusal but an empty frame is answered before the connection closes.
      EXPECT_EQ(frame_status_reply(c.want) != nullptr, c.want != kFrameEmpty);
    }
  }
}

TEST(FrameReader, PiecesDoNotMatterAndNothingBeyondAFrameIsTaken) {
  // The 5000-byte payload outgrows a small buffer, and the payload of spaces checks that blanks
  // are kept. The cut-short tail gives no verdict, so five requests are expected.
  std::string stream = frame("set a 1\n") + frame("get a\n") + frame(std::string(5000, 'v') + "\n") +
                       frame("list \n") + frame("set k " + std::string(70, ' ') + "\n") +
                       "magicv1 0000003 ab";  // cut short: never a verdict
  Outcome whole = feed(stream, {1u << 20});
  ASSERT_EQ(whole.payloads.size(), 5u);
  EXPECT_EQ(whole.payloads[1], std::string("get a\0", 6));
  // 5000 'v' bytes plus the line feed turned into a NUL.
  EXPECT_EQ(whole.payloads[2].size(), 5001u);

  Outcome bytewise = feed(stream, {1});
  EXPECT_EQ(bytewise.statuses, whole.statuses);
  EXPECT_EQ(bytewise.payloads, whole.payloads);

  // A fixed seed keeps the random piece sizes of 1 to 40 repeatable while they still cut across
  // header and payload boundaries.
  std::mt19937 random(7);
  for (int round = 0; round < 20; round++) {
    std::vector<size_t> pieces;
    for (int i = 0; i < 50; i++) pieces.push_back(1 + random() % 40);
    Outcome chunked = feed(stream, pieces);
    EXPECT_EQ(chunked.payloads, whole.payloads);
  }
}

TEST(FrameReader, RefusalStopsAtTheBadFrame) {
  // The reader never takes bytes of the next frame, so the bad one is answered alone.
  std::string stream = frame("get a\n") + "magicv1 0000005 get a\n" + frame("get b\n");
  Outcome out = feed(stream, {1u << 20});
  ASSERT_EQ(out.statuses.size(), 2u);
  EXPECT_EQ(out.statuses[1], kFrameBadValue);
  // The bad frame claims 5 bytes of "get a\n", so the last counted byte is 'a'; only its 16 header
  // bytes and 5 payload bytes are taken, leaving its line feed and the third frame unread.
  EXPECT_EQ(out.consumed, frame("get a\n").size() + 16 + 5);
}

TEST(FrameReader, LargestPayloadAndBufferRelease) {
  // 6 bytes of "set k " plus kFrameMaxPayload - 7 fillers plus the line feed make exactly
  // kFrameMaxPayload.
  std::string big = "set k " + std::string(kFrameMaxPayload - 7, 'x') + "\n";
  ASSERT_EQ(big.size(), static_cast<size_t>(kFrameMaxPayload));
  frame_reader reader = {};
  std::string stream = frame(big);
  size_t at = 0;
  frame_status status = kFrameMore;
  while (status == kFrameMore) {
    int32_t room = 0;
    char* dst = frame_reader_room(&reader, &room);
    ASSERT_NE(dst, nullptr);
    // Copying all of room each time relies on room ending at the frame's end, so at never passes
    // the stream.
    memcpy(dst, stream.data() + at, static_cast<size_t>(room));
    at += static_cast<size_t>(room);
    status = frame_reader_took_(&reader, room);
  }
  EXPECT_EQ(status, kFrameRequest);
  EXPECT_EQ(reader.length, kFrameMaxPayload);
  EXPECT_EQ(reader.buf[kFrameMaxPayload - 1], '\0');
  frame_reader_reset(&reader);
  // After reset the buffer of a largest-size request is gone, not kept for the next frame.
  EXPECT_EQ(reader.buf, nullptr);  // a large request's buffer does not outlive it

  // A small request keeps its buffer for the next one.
  int32_t room = 0;
  char* first = frame_reader_room(&reader, &room);
  // The 16 header bytes go into the first room, then the payload is written at the start of buf.
  memcpy(first, frame("get a\n").data(), 16);
  frame_reader_took_(&reader, 16);
  frame_reader_room(&reader, &room);
  memcpy(reader.buf, "get a\n", 6);
  EXPECT_EQ(frame_reader_took_(&reader, 6), kFrameRequest);
  char* kept = reader.buf;
  frame_reader_reset(&reader);
  // The same pointer after reset shows that the small buffer was kept.
  EXPECT_EQ(reader.buf, kept);
  frame_reader_release(&reader);
}

TEST(Str2int, AcceptsWhatStrtolReadsWhole) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Leading blanks, a sign and leading zeros are accepted; a trailing blank, any other trailing
  // character, hex prefixes and values outside int32_t are refused.
  const Case kCases[] = {
      {"0", true, 0},           {"12", true, 12},
      {"-2", true, -2},         {"+7", true, 7},
      {"  42", true, 42},       {"0000012", true, 12},
      {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"99999999999999999999", false, 0}, {"", false, 0},
      {"   ", false, 0},        {"12 ", false, 0},
      {"five", false, 0},       {"5x", false, 0},
      {"0x10", false, 0},       {"-", false, 0},
      // Around the nine digits read without strtol.
      {"999999999", true, 999999999},  {"1000000000", true, 1000000000},
      {"000000000012", true, 12},      {"1234567890x", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // value starts at -99 and is checked only when the call succeeds.
    int32_t value = -99;
    EXPECT_EQ(str2int(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  int32_t value = 0;
  // A null text is refused, not read.
  EXPECT_FALSE(str2int(nullptr, &value));
}

// The client reads reply headers with these: it checks the magic only where it walks a listing,
// and a header whose length it cannot use ends the reply.
TEST(ReplyHeader, MagicAndLength) {
  struct Case {
    const char* name;
    const char* header;
    bool magic;
    int32_t length;
  };
  // A length that is negative or not all digits after leading blanks reads as -1, and the magic is
  // judged on its own, so a wrong magic still yields its length.
  const Case kCases[] = {
      {"reply of get", "magicv1 0000008 ", true, 8},
      {"largest", "magicv1 9999999 ", true, 9999999},
      {"zero", "magicv1 0000000 ", true, 0},
      {"blanks before digits", "magicv1      12 ", true, 12},
      {"byte 15 is not looked at", "magicv1 0000012x", true, 12},
      {"negative", "magicv1 -000001 ", true, -1},
      {"letters", "magicv1 00001x2 ", true, -1},
      {"blank length", "magicv1         ", true, -1},
      {"other magic", "magicv2 0000008 ", false, 8},
      {"upper case", "MAGICV1 0000008 ", false, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_has_magic(c.header), c.magic);
    EXPECT_EQ(frame_header_length(c.header), c.length);
  }
}

TEST(ReplyHeader, FormattedHeaderReadsBack) {
  // 9999999 is the widest value seven digits hold.
  for (int32_t n : {0, 1, 8, 65536, 9999999}) {
    SCOPED_TRACE(n);
    char out[kFrameHeaderSize + 8];
    memset(out, '#', sizeof out);
    // The return value counts the header without its NUL; the '#' after the NUL proves no further
    // byte was written.
    EXPECT_EQ(frame_format_header(out, n), kFrameHeaderSize);
    EXPECT_EQ(out[kFrameHeaderSize], '\0');
    EXPECT_EQ(out[kFrameHeaderSize + 1], '#');
    EXPECT_TRUE(frame_has_magic(out));
    EXPECT_EQ(frame_header_length(out), n);
    int32_t checked = -1;
    // For each length here, zero and 9999999 included, frame_check_header answers kFrameMore and
    // reports the length.
    EXPECT_EQ(frame_check_header(out, &checked), kFrameMore);
    EXPECT_EQ(checked, n);
  }
  char out[kFrameHeaderSize + 1];
  frame_format_header(out, 12);
  EXPECT_STREQ(out, "magicv1 0000012 ");
}

TEST(ReplyFrame, MatchesTheExamples) {
  struct Case {
    const char* command;
    const char* key;
    std::string data;
    std::string want;
  };
  // Reply length counts command, blank, key, blank and data, e.g. 3+1+1+1+3 = 9 for "set a ok\n";
  // an empty key leaves two blanks, giving 6.
  const Case kCases[] = {
      {"set", "a", "ok\n", "magicv1 0000009 set a ok\n"},
      {"get", "a", std::string("1\0", 2), std::string("magicv1 0000008 get a 1\0", 24)},
      {"get", "b", "none\n", "magicv1 0000011 get b none\n"},
      {"list", "a", "__end__\n", "magicv1 0000015 list a __end__\n"},
      {"errcmd", "errkey", "magic not found\n", "magicv1 0000030 errcmd errkey magic not found\n"},
      {"get", "", std::string("\0", 1), std::string("magicv1 0000006 get  \0", 22)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    int32_t size = frame_reply_size(c.command, c.key, static_cast<int32_t>(c.data.size()));
    // The buffer gets one byte beyond the reported size, and only the first n bytes are compared.
    std::string out(static_cast<size_t>(size) + 1, '#');
    int32_t n = frame_format_reply(&out[0], c.command, c.key, c.data.data(),
                                   static_cast<int32_t>(c.data.size()));
    EXPECT_EQ(n, size);
    EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), c.want);
  }
}

}  // namespace
