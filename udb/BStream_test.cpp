/*
 * Tests for the tagged stream, run against its byte encoding rather than its internals. Small
 * helpers own streams and arrays through unique_ptr deleters, load input bytes for reading, and
 * copy written bytes or array text out for comparison. The cases cover byte-exact writing, round
 * trips, which int tags a read accepts, raw reads that stop at the end, mismatch reports with
 * their dump, the dump's line format and damaged input. Printed reports are captured through the
 * diagnostics sink, so tests compare the exact text.
 */
#include "udb/BStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Diag.h"
#include "base/UArray.h"
#include "testkit/DiagCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using StreamPtr = std::unique_ptr<BStream, void (*)(BStream*)>;
using ArrayPtr = std::unique_ptr<UArray, void (*)(UArray*)>;

// The deleter frees the stream even when an ASSERT leaves a test early.
StreamPtr newStream() { return StreamPtr(BStream_new(), BStream_free); }
ArrayPtr newArray() { return ArrayPtr(UArray_newEmpty(), UArray_destroy); }

StreamPtr streamOf(const Bytes& bytes) {
  StreamPtr s = newStream();
  BStream_assignBytes_count_(s.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  return s;
}

// The stream's own array is valid only until the stream changes, so its bytes are copied into a
// vector here.
Bytes bytesOf(BStream* s) {
  UArray* a = BStream_byteArray(s);
  return Bytes(UArray_rawBytes(a), UArray_rawBytes(a) + UArray_byteCount(a));
}

// Built from byteCount rather than a terminating zero, so an empty errorText compares as "" and
// embedded zeros are kept.
std::string textOf(const UArray* a) {
  return std::string(reinterpret_cast<const char*>(UArray_rawBytes(a)), UArray_byteCount(a));
}

// What the stream prints goes through the diagnostics sink: DiagCapture collects it.
using Capture = DiagCapture;

}  // namespace

// Each writer runs on a stream that was written and then cleared, so the expected bytes also show
// that clear resets both the contents and the position.
TEST(BStream, ItemsEncodeByteForByte) {
  struct Case {
    const char* name;
    void (*write)(BStream*);
    Bytes want;
  };
  const Case kCases[] = {
      {"uint8 200", [](BStream* s) { BStream_writeUint8Item_(s, 200); }, {0x01, 0xC8}},
      {"int32 -2",
       [](BStream* s) { BStream_writeInt32Item_(s, -2); },
       {0x24, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int32 min",
       [](BStream* s) { BStream_writeInt32Item_(s, INT32_MIN); },
       {0x24, 0x00, 0x00, 0x00, 0x80}},
      {"bytes a b",
       [](BStream* s) { BStream_writeBytesItem_count_(s, "ab", 2); },
       {0x81, 0x24, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
      {"empty byte array",
       [](BStream* s) { BStream_writeBytesItem_count_(s, nullptr, 0); },
       {0x81, 0x24, 0x00, 0x00, 0x00, 0x00}},
      {"UArray item uses the array's bytes",
       [](BStream* s) {
         UArray* a = UArray_newEmpty();
         UArray_assignCString_(a, "k");
         BStream_writeByteArrayItem_(s, a);
         UArray_destroy(a);
       },
       {0x81, 0x24, 0x01, 0x00, 0x00, 0x00, 0x6B}},
      {"tag fields",
       [](BStream* s) { BStream_writeTagType_byteCount_isArray_(s, kBStreamPointer, 31, 1); },
       {0xFF}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamPtr s = newStream();
    BStream_writeUint8Item_(s.get(), 7);  // a stream that is reused starts from a clear
    BStream_clear(s.get());
    c.write(s.get());
    EXPECT_EQ(bytesOf(s.get()), c.want);
    // While a stream is written, its position equals the number of bytes written.
    EXPECT_EQ(s->position, c.want.size());
  }
}

TEST(BStream, RecordOfMixedItemsRoundTrips) {
  StreamPtr out = newStream();
  BStream_writeBytesItem_count_(out.get(), "ab", 2);
  BStream_writeInt32Item_(out.get(), -2);
  BStream_writeUint8Item_(out.get(), 200);
  // 8 bytes for the array item (tag, int32 length item, 2 bytes), 5 for the int32 and 2 for the
  // uint8: 15 in all.
  const Bytes want = {0x81, 0x24, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62,
                      0x24, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0xC8};
  ASSERT_EQ(bytesOf(out.get()), want);

  StreamPtr in = streamOf(want);
  ArrayPtr target = newArray();
  BStream_readByteArrayItem_(in.get(), target.get());
  EXPECT_EQ(textOf(target.get()), "ab");
  // Index 2 is one past the array's two bytes; a zero there lets the key be read as C text.
  EXPECT_EQ(UArray_rawBytes(target.get())[2], 0) << "a read key can be used as text";
  EXPECT_EQ(BStream_readInt32Item(in.get()), -2);
  EXPECT_FALSE(BStream_atEnd(in.get()));
  EXPECT_EQ(BStream_readUint8Item(in.get()), 200);
  EXPECT_TRUE(BStream_atEnd(in.get()));
  EXPECT_EQ(textOf(in->errorText), "");

  // An empty byte array replaces whatever the target held.
  StreamPtr empty = streamOf({0x81, 0x24, 0x00, 0x00, 0x00, 0x00});
  // The target still holds "ab" from above and must come back empty.
  BStream_readByteArrayItem_(empty.get(), target.get());
  EXPECT_EQ(UArray_itemCount(target.get()), 0u);
  EXPECT_TRUE(BStream_atEnd(empty.get()));
}

TEST(BStream, IntItemReadsAcceptFourTagsAndReportTheRest) {
  struct Case {
    const char* name;
    Bytes in;
    int32_t want;
    uint32_t wantPosition;
    bool wantError;
  };
  const Case kCases[] = {
      {"uint8", {0x01, 0xC8}, 200, 2, false},
      {"uint8 with array bit", {0x81, 0x07}, 7, 2, false},
      {"int32", {0x24, 0xFE, 0xFF, 0xFF, 0xFF}, -2, 5, false},
      {"int32 with array bit", {0xA4, 0x2C, 0x01, 0x00, 0x00}, 300, 5, false},
      {"uint32 is not handled", {0x04, 0x2A, 0x00, 0x00, 0x00}, 0, 1, true},
      {"float32 is not handled", {0x44, 0x2A, 0x00, 0x00, 0x00}, 0, 1, true},
      {"empty stream", {}, 0, 0, true},
      {"uint8 cut after tag", {0x01}, 0, 1, false},
      {"int32 cut after two bytes", {0x24, 0x05, 0x06}, 0, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamPtr s = streamOf(c.in);
    EXPECT_EQ(BStream_readInt32Item(s.get()), c.want);
    EXPECT_EQ(s->position, c.wantPosition);
    EXPECT_EQ(textOf(s->errorText), c.wantError ? "unhandled int type/size combination" : "");
  }
  StreamPtr s = streamOf({0x24, 0x2C, 0x01, 0x00, 0x00});
  // 300 is 0x12C; its low byte 0x2C is 44.
  EXPECT_EQ(BStream_readUint8Item(s.get()), 44) << "300 keeps its low 8 bits";
}

TEST(BStream, RawReadsNeverPassTheEnd) {
  StreamPtr s = streamOf({0x61, 0x62, 0x63});
  uint8_t buffer[4] = {9, 9, 9, 9};
  // Four bytes are asked of three: the buffer is zeroed and the position does not move.
  BStream_rawRead_count_(s.get(), buffer, 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(s->position, 0u);

  ByteSpan none = BStream_rawReadBytes_(s.get(), 4);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.size, 0u);
  ByteSpan two = BStream_rawReadBytes_(s.get(), 2);
  ASSERT_NE(two.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two.data), two.size), "ab");
  EXPECT_EQ(s->position, 2u);
  ByteSpan zero = BStream_rawReadBytes_(s.get(), 0);
  EXPECT_NE(zero.data, nullptr) << "no bytes is a view, not none";
  // At position 2 only one byte remains, so a request of UINT32_MAX gives the empty span.
  EXPECT_EQ(BStream_rawReadBytes_(s.get(), UINT32_MAX).data, nullptr);

  EXPECT_EQ(BStream_rawReadByte(s.get()), 0x63);
  // At the end the read gives 0 and the position stays at 3.
  EXPECT_EQ(BStream_rawReadByte(s.get()), 0);
  EXPECT_EQ(s->position, 3u);
  EXPECT_TRUE(BStream_atEnd(s.get()));
}

TEST(BStream, WrongArrayTagIsReportedWithDumpAndReadingGoesOn) {
  // 0x24 stands where the array tag 0x81 is expected. After the report the reader still reads a
  // length item, finds tag 0x05 (uint, 5 bytes), which is no accepted int tag, and so gets length
  // 0.
  StreamPtr s = streamOf({0x24, 0x05, 0x00, 0x00, 0x00});
  ArrayPtr target = newArray();
  UArray_assignCString_(target.get(), "old");
  Capture out;
  BStream_readByteArrayItem_(s.get(), target.get());
  EXPECT_EQ(out.text(),
            "BStream error: read:\n"
            " [Tag isArray: 0 type: 1 byteCount: 4] but expected:\n"
            " [Tag isArray: 1 type: 0 byteCount: 1]\n"
            "  int32 5\n"
            "\n");
  EXPECT_EQ(UArray_itemCount(target.get()), 0u);
  EXPECT_EQ(textOf(s->errorText), "unhandled int type/size combination");
  EXPECT_EQ(s->position, 2u) << "tag 0x24, then the failed length tag 0x05";

  StreamPtr right = streamOf({0x81});
  // The matching tag gives 0 and consumes exactly its one byte.
  EXPECT_EQ(BStream_expectTagType_byteCount_isArray_(right.get(), kBStreamUint, 1, 1), 0);
  EXPECT_EQ(right->position, 1u);
}

TEST(BStream, DumpPrintsOneLinePerItemAndKeepsThePosition) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;
  };
  // Example: 02 34 12 is a uint with 2 bytes, 0x1234 = 4660. A length whose item runs past the end
  // prints the bytes that are there, with no error.
  const Case kCases[] = {
      {"array, int32, uint8",
       {0x81, 0x24, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0x24, 0x05, 0x00, 0x00, 0x00, 0x01, 0x01},
       "  uint8 array [int32 2 'ab']\n  int32 5\n  uint8 1\n"},
      {"empty array", {0x81, 0x24, 0x00, 0x00, 0x00, 0x00}, "  uint8 array [int32 0 '']\n"},
      {"uint16 and negative int32",
       {0x02, 0x34, 0x12, 0x24, 0xFF, 0xFF, 0xFF, 0xFF},
       "  uint16 4660\n  int32 -1\n"},
      {"text stops at a zero byte",
       {0x81, 0x01, 0x03, 0x61, 0x00, 0x62, 0x01, 0x09},
       "  uint8 array [uint8 3 'a']\n  uint8 9\n"},
      // Damage: reported on its line, the dump stops, the process goes on.
      {"scalar byteCount 0",
       {0x01, 0x07, 0x20},
       "  uint8 7\n  int0 ERROR: byteCount out of range\n"},
      {"scalar byteCount 5", {0x25, 0, 0, 0, 0, 0}, "  int40 ERROR: byteCount out of range\n"},
      {"array element byteCount 2",
       {0x82, 0x24, 0x01, 0, 0, 0, 0x61},
       "  uint16 array [ERROR: array element byteCount not 1\n"},
      {"array length byteCount 5",
       {0x81, 0x25, 0x01, 0, 0, 0, 0},
       "  uint8 array [int40 ERROR: byteCount out of range\n"},
      {"array length past the end",
       {0x81, 0x24, 0x10, 0x00, 0x00, 0x00, 0x61, 0x62},
       "  uint8 array [int32 16 'ab']\n"},
      {"array length negative",
       {0x81, 0x24, 0xFE, 0xFF, 0xFF, 0xFF, 0x61},
       "  uint8 array [int32 -2 'a']\n"},
      {"cut inside a scalar", {0x24, 0x01}, "  int32 1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamPtr s = streamOf(c.in);
    // One byte is read first, so each case also checks that the dump starts from the beginning and
    // restores position 1.
    BStream_rawReadByte(s.get());
    Capture out;
    BStream_dump(s.get());
    EXPECT_EQ(out.text(), c.want);
    EXPECT_EQ(s->position, 1u);
  }
}

TEST(BStream, DumpShowsLongTextWhole) {
  // 3003 bytes of text must be printed in full, not cut to a fixed buffer.
  std::string text(3000, 'x');
  text += "end";
  StreamPtr s = newStream();
  BStream_writeBytesItem_count_(s.get(), text.data(), static_cast<uint32_t>(text.size()));
  Capture out;
  BStream_dump(s.get());
  EXPECT_EQ(out.text(), "  uint8 array [int32 3003 '" + text + "']\n");
}

// Truncated, bit-flipped and random inputs read as a record (key, value, level, links): no read
// past the end (the sanitizer build checks), no target larger than the input, no position past
// the end, and the process survives every report.
TEST(BStream, DamagedInputIsReadSafely) {
  StreamPtr out = newStream();
  // The 4 includes the terminating zero of "key", as record keys are stored.
  BStream_writeBytesItem_count_(out.get(), "key", 4);
  BStream_writeBytesItem_count_(out.get(), "value", 6);
  BStream_writeInt32Item_(out.get(), 2);
  for (int i = 0; i < 2; i++) {
    BStream_writeInt32Item_(out.get(), 1000 + i);
    BStream_writeUint8Item_(out.get(), 3);
  }
  const Bytes record = bytesOf(out.get());

  std::vector<Bytes> inputs;
  // Every proper prefix of the record, from empty to one byte short.
  for (size_t cut = 0; cut < record.size(); cut++) {
    inputs.emplace_back(record.begin(), record.begin() + cut);
  }
  for (size_t at = 0; at < record.size(); at++) {
    // XOR 0x80 toggles the array bit and 0x02 changes a byteCount; 0x00 keeps the byte as it was.
    for (uint8_t flip : {0xFF, 0x00, 0x02, 0x80}) {
      Bytes damaged = record;
      damaged[at] ^= flip;
      inputs.push_back(damaged);
    }
  }
  // The length 0x7FFFFFFF far exceeds the one byte after it, so the read must not reserve or copy
  // that much.
  inputs.push_back({0x81, 0x24, 0xFF, 0xFF, 0xFF, 0x7F, 0x61});  // 2 GiB announced
  inputs.push_back({0x81, 0x24, 0x00, 0x00, 0x00, 0x80});        // negative length
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    Bytes random(rng() % 40);
    // About one byte in four is 0x81 or 0x82, so array tags and array lengths come up often in
    // random input.
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng() % 4 ? rng() : 0x81 + rng() % 2);
    inputs.push_back(random);
  }

  Capture out2;  // mismatch reports are expected; keep them off the test log
  for (const Bytes& in : inputs) {
    StreamPtr s = streamOf(in);
    ArrayPtr key = newArray();
    ArrayPtr value = newArray();
    BStream_readByteArrayItem_(s.get(), key.get());
    BStream_readByteArrayItem_(s.get(), value.get());
    int32_t level = BStream_readInt32Item(s.get());
    // A damaged level could be huge; the bound of 64 and the end check keep the loop short.
    for (int32_t i = 0; i < level && i < 64 && !BStream_atEnd(s.get()); i++) {
      BStream_readInt32Item(s.get());
      BStream_readUint8Item(s.get());
    }
    // Read arrays are copies of input bytes, so together they cannot exceed the input size.
    ASSERT_LE(UArray_byteCount(key.get()) + UArray_byteCount(value.get()), in.size());
    ASSERT_LE(s->position, in.size());
    // The key stays zero-terminated even when its read failed or it came back empty.
    ASSERT_EQ(UArray_rawBytes(key.get())[UArray_byteCount(key.get())], 0);
    BStream_dump(s.get());
  }
  // At least one input must have reached a tag mismatch report.
  EXPECT_NE(out2.text().find("BStream error: read:"), std::string::npos);
}
