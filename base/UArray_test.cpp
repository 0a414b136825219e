/*
 * Tests of UArray through its public functions and record fields. Each test builds an array with
 * UArray_newEmpty or a copying assignment, changes it by assignment, resize, retype or append,
 * then checks the contents together with the zero byte that must follow them, and the hash, type,
 * encoding and capacity fields where the rule concerns them. The death tests run the
 * borrowed-storage and byte-count failures in child processes and match their exit status and
 * message. Arrays live in a unique_ptr whose deleter is UArray_destroy, so each case frees its
 * storage even when an assertion fails.
 */
#include "base/UArray.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/Diag.h"
#include "testkit/DiagCapture.h"

namespace {

using ArrayPtr = std::unique_ptr<UArray, void (*)(UArray*)>;

ArrayPtr newArray() { return ArrayPtr(UArray_newEmpty(), UArray_destroy); }

// Built by a copying assignment, so the terminator is written; the count comes from the string's
// size, so embedded zero bytes are kept.
ArrayPtr arrayOf(const std::string& bytes) {
  ArrayPtr a = newArray();
  UArray_assignBytes_type_count_copy_(a.get(), bytes.data(), kUArrayUint8,
                                      static_cast<uint32_t>(bytes.size()), 1);
  return a;
}

// Contents plus the byte that must follow them.
std::string withTerminator(const UArray* a) {
  // Reads one byte past the contents, so a missing terminator shows as a wrong last character: an
  // array holding "ab" yields the 3 bytes "ab\0".
  return std::string(reinterpret_cast<const char*>(UArray_rawBytes(a)), UArray_byteCount(a) + 1);
}

}  // namespace

TEST(UArray, NewArrayIsEmptyTextOwnedUint8Ascii) {
  ArrayPtr a = newArray();
  EXPECT_EQ(UArray_itemCount(a.get()), 0u);
  EXPECT_EQ(UArray_byteCount(a.get()), 0u);
  ASSERT_NE(UArray_rawBytes(a.get()), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(UArray_rawBytes(a.get())), "");
  EXPECT_EQ(a->itemType, kUArrayUint8);
  EXPECT_EQ(a->itemSize, 1);
  EXPECT_EQ(a->encoding, kUArrayAscii);
  EXPECT_EQ(a->borrowed, 0);
  EXPECT_EQ(a->hash, 0u);
}

TEST(UArray, CopyingAssignmentKeepsBytesAndTerminatesThem) {
  struct Case {
    const char* name;
    std::string before, bytes;
  };
  const Case kCases[] = {
      {"nothing into empty", "", ""},
      {"nothing over contents", "abcdef", ""},
      {"text", "", "key"},
      {"embedded zeros and high bytes", "xy", std::string("\0\x80\xff\0z", 5)},
      {"shorter than before", "a longer previous value", "ab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = arrayOf(c.before);
    UArray_assignBytes_type_count_copy_(a.get(), c.bytes.data(), kUArrayUint8,
                                        static_cast<uint32_t>(c.bytes.size()), 1);
    EXPECT_EQ(UArray_itemCount(a.get()), c.bytes.size());
    EXPECT_EQ(withTerminator(a.get()), c.bytes + std::string(1, '\0'));
  }
}

TEST(UArray, ResizeZeroFillsGrowthMovesTerminatorAndResetsHashOnlyOnChange) {
  struct Case {
    const char* name;
    std::string before;
    uint32_t to;
    std::string want;
  };
  const Case kCases[] = {
      {"same size", "abc", 3, "abc"},
      {"grow 3 to 8", "abc", 8, std::string("abc\0\0\0\0\0", 8)},
      {"shrink 8 to 2", "abcdefgh", 2, "ab"},
      {"to empty", "abc", 0, ""},
      {"from empty", "", 2, std::string("\0\0", 2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = arrayOf(c.before);
    // A non-zero hash set beforehand makes the reset visible; only the "same size" case must keep
    // 77.
    a->hash = 77;
    UArray_resizeTo_(a.get(), c.to);
    EXPECT_EQ(withTerminator(a.get()), c.want + std::string(1, '\0'));
    EXPECT_EQ(a->hash, c.to == c.before.size() ? 77u : 0u);
  }
}

// The block keeps spare room: bytes left in it by a shrink must not come back with a growth, and
// a large block that is mostly emptied is given back (a stream reused after one large record).
TEST(UArray, SpareRoomIsReusedCleanAndLargeBlocksGoBack) {
  // Shrinking to 2 and growing back to 8 must give zeros, not the "cdefgh" still lying in the
  // spare room of the block.
  ArrayPtr a = arrayOf("abcdefgh");
  UArray_resizeTo_(a.get(), 2);
  UArray_resizeTo_(a.get(), 8);
  EXPECT_EQ(withTerminator(a.get()), std::string("ab\0\0\0\0\0\0\0", 9));
  UArray_resizeTo_(a.get(), 2);
  UArray_appendBytes_count_(a.get(), "XY", 2);
  EXPECT_EQ(withTerminator(a.get()), std::string("abXY\0", 5));

  std::string want;
  // 100000 one-byte appends exercise the doubling growth; the bound below allows at most twice the
  // 100004 items plus terminator.
  for (int i = 0; i < 100000; i++) {
    UArray_appendByte_(a.get(), 'a' + i % 26);
    want += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(withTerminator(a.get()), "abXY" + want + std::string(1, '\0'));
  EXPECT_LE(a->capacity, 2 * (100004u + 1));
  // Ten bytes in a block of over 100000 is far below a quarter use and above kUArrayKeptBytes, so
  // the block must shrink to at most 4096 bytes.
  UArray_resizeTo_(a.get(), 10);
  EXPECT_EQ(withTerminator(a.get()), "abXY" + want.substr(0, 6) + std::string(1, '\0'));
  EXPECT_LE(a->capacity, kUArrayKeptBytes);
}

TEST(UArray, AssignCStringMakesUint8TextOfAnyPreviousArray) {
  ArrayPtr a = newArray();
  uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Two int32 items read 8 bytes from `words`; the assignment that follows must also reset the
  // item type to uint8.
  UArray_assignBytes_type_count_copy_(a.get(), words, kUArrayInt32, 2, 1);
  ASSERT_EQ(UArray_byteCount(a.get()), 8u);

  UArray_assignCString_(a.get(), "abc");
  EXPECT_EQ(a->itemType, kUArrayUint8);
  EXPECT_EQ(UArray_itemCount(a.get()), 3u);
  EXPECT_EQ(withTerminator(a.get()), std::string("abc\0", 4));

  UArray_assignCString_(a.get(), "");
  EXPECT_EQ(UArray_itemCount(a.get()), 0u);
  EXPECT_EQ(withTerminator(a.get()), std::string(1, '\0'));
}

TEST(UArray, AppendsAddItemsKeepTerminatorAndResetHash) {
  ArrayPtr a = arrayOf("ab");
  a->hash = 5;
  // Empty appends, including a null source with count 0, must leave both the contents and the hash
  // untouched.
  UArray_appendChars_(a.get(), "");
  UArray_appendBytes_count_(a.get(), nullptr, 0);
  EXPECT_EQ(withTerminator(a.get()), std::string("ab\0", 3));
  EXPECT_EQ(a->hash, 5u) << "appending nothing must change nothing";

  // 0x1C8 keeps its low byte 0xC8.
  UArray_appendByte_(a.get(), 0x1C8);  // only the low 8 bits are kept
  EXPECT_EQ(a->hash, 0u);
  a->hash = 5;
  // Two bytes, the first a zero, so the expected result below has an embedded zero before "q".
  UArray_appendBytes_count_(a.get(), "\0q", 2);
  EXPECT_EQ(a->hash, 0u);
  UArray_appendChars_(a.get(), "xyz");
  EXPECT_EQ(withTerminator(a.get()), std::string("ab\xC8\0qxyz\0", 9));
}

// Sources inside the array's own storage: the reallocation may move or cut the block they
// lie in, so a naive copy would read freed memory (caught by the sanitizer build) or lose bytes.
TEST(UArray, OwnBytesCanBeAssignedAndAppended) {
  ArrayPtr a = arrayOf("0123456789");
  // The source is this array's own block, which the growth may move.
  UArray_appendBytes_count_(a.get(), UArray_rawBytes(a.get()), 10);
  EXPECT_EQ(withTerminator(a.get()), std::string("01234567890123456789\0", 21));

  // Offset 15 of "01234567890123456789" starts "56789", ended by the array's own terminator.
  UArray_appendChars_(a.get(), reinterpret_cast<char*>(UArray_rawBytes(a.get())) + 15);
  EXPECT_EQ(withTerminator(a.get()), std::string("0123456789012345678956789\0", 26));

  // Offset 20 holds "56789" again; the assignment shrinks the array to just those five bytes.
  UArray_assignBytes_type_count_copy_(a.get(), UArray_rawBytes(a.get()) + 20, kUArrayUint8, 5, 1);
  EXPECT_EQ(withTerminator(a.get()), std::string("56789\0", 6));
}

TEST(UArray, RetypeKeepsBytesPadsToWholeItemsAndFollowsEncodingRule) {
  struct Case {
    const char* name;
    uint8_t encodingBefore;
    uint32_t to;
    uint32_t wantCount;
    uint32_t wantBytes;
    uint8_t wantEncoding;
  };
  // Expected encodings as listed: from ascii, 2-byte items give utf16, int32 gives utf32 and
  // uint64 gives number; float32 gives number even from utf8, while utf8 stays for uint32.
  const Case kCases[] = {
      {"uint8 stays", kUArrayAscii, kUArrayUint8, 3, 3, kUArrayAscii},
      {"uint16 pads one byte", kUArrayAscii, kUArrayUint16, 2, 4, kUArrayUtf16},
      {"int32", kUArrayAscii, kUArrayInt32, 1, 4, kUArrayUtf32},
      {"uint64", kUArrayAscii, kUArrayUint64, 1, 8, kUArrayNumber},
      {"float32 is a number", kUArrayUtf8, kUArrayFloat32, 1, 4, kUArrayNumber},
      {"utf8 stays", kUArrayUtf8, kUArrayUint32, 1, 4, kUArrayUtf8},
      {"unknown code refused", kUArrayAscii, 11, 3, 3, kUArrayAscii},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = arrayOf("abc");
    a->encoding = c.encodingBefore;
    UArray_retypeTo_(a.get(), c.to);
    EXPECT_EQ(UArray_itemCount(a.get()), c.wantCount);
    EXPECT_EQ(UArray_byteCount(a.get()), c.wantBytes);
    EXPECT_EQ(a->encoding, c.wantEncoding);
    // Padding plus terminator: for uint16, 4 - 3 + 1 gives two zeros after "abc".
    std::string want = std::string("abc") + std::string(c.wantBytes - 3 + 1, '\0');
    EXPECT_EQ(withTerminator(a.get()), want);
  }
  // Back to uint8: the item count becomes the byte count.
  ArrayPtr a = arrayOf("abc");
  UArray_retypeTo_(a.get(), kUArrayUint16);
  // The pad byte added for uint16 stays, so uint8 counts 4 items, not 3.
  UArray_retypeTo_(a.get(), kUArrayUint8);
  EXPECT_EQ(UArray_itemCount(a.get()), 4u);
}

TEST(UArray, UnknownItemTypeHoldsNoBytes) {
  ArrayPtr a = newArray();
  // Type 42 is above 10, so the item size is 0: four items, no bytes.
  UArray_assignBytes_type_count_copy_(a.get(), "zzzz", 42, 4, 1);
  EXPECT_EQ(a->itemSize, 0);
  EXPECT_EQ(UArray_itemCount(a.get()), 4u);
  EXPECT_EQ(UArray_byteCount(a.get()), 0u);
  UArray_appendBytes_count_(a.get(), "0123456789", 10);
  UArray_appendByte_(a.get(), 'x');
  UArray_appendChars_(a.get(), "abc");
  // 4 + 10 + 1 + 3 items, still with zero bytes, so byte 0 of the storage stays the terminator.
  EXPECT_EQ(UArray_itemCount(a.get()), 18u);
  EXPECT_EQ(UArray_rawBytes(a.get())[0], 0) << "the terminator must survive";
}

TEST(UArray, BorrowedStorageIsNeverFreed) {
  uint8_t outside[4] = {'a', 'b', 'c', 0};
  UArray* a = UArray_newEmpty();
  // The owned one-byte block is freed before stack storage is swapped in, so nothing leaks and
  // destroy must skip freeing `data`.
  free(UArray_rawBytes(a));
  a->data = outside;
  a->size = 3;
  a->borrowed = 1;
  UArray_destroy(a);  // freeing stack memory would abort here
  EXPECT_STREQ(reinterpret_cast<char*>(outside), "abc");
}

TEST(UArrayDeathTest, ReallocatingBorrowedStorageEndsTheProcess) {
  auto borrowedThen = [](void (*change)(UArray*)) {
    // Set inside the child, before the failing call, so the message EXPECT_EXIT matches goes
    // through this sink.
    Diag_setSink_context_(DiagCapture_toStderr, nullptr);
    static uint8_t outside[4] = {'a', 'b', 'c', 0};
    UArray* a = UArray_newEmpty();
    free(UArray_rawBytes(a));
    a->data = outside;
    a->size = 3;
    a->borrowed = 1;
    // Each change is expected to end the process, so the array is never destroyed.
    change(a);
  };
  const char* message =
      "^UArray debug error: attempt to io_realloc UArray data that this UArray does not own$";
  EXPECT_EXIT(borrowedThen([](UArray* a) { UArray_resizeTo_(a, 4); }), testing::ExitedWithCode(255),
              message);
  // Item type 0 is kUArrayUint8.
  EXPECT_EXIT(borrowedThen([](UArray* a) { UArray_assignBytes_type_count_copy_(a, "x", 0, 1, 1); }),
              testing::ExitedWithCode(255), message);
  EXPECT_EXIT(borrowedThen([](UArray* a) { UArray_appendByte_(a, 1); }),
              testing::ExitedWithCode(255), message);
}

// A byte count that wraps 32 bits would allocate a few bytes and then zero-fill gigabytes.
TEST(UArrayDeathTest, ByteCountsBeyond32BitsEndTheProcess) {
  auto resizeWords = [](uint32_t count) {
    Diag_setSink_context_(DiagCapture_toStderr, nullptr);
    UArray* a = UArray_newEmpty();
    // An empty copying assignment makes the array uint32 with item size 4 before the resize.
    UArray_assignBytes_type_count_copy_(a, nullptr, kUArrayUint32, 0, 1);
    UArray_resizeTo_(a, count);
  };
  // 0x40000000 words of 4 bytes is 2^32, which wraps to 0; 0x40000001 wraps to 4. Both must end
  // the process with status 1.
  EXPECT_EXIT(resizeWords(0x40000000u), testing::ExitedWithCode(1), "UArray error");
  EXPECT_EXIT(resizeWords(0x40000001u), testing::ExitedWithCode(1), "UArray error");
}
