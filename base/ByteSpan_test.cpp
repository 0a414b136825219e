/*
 * Checks how spans are built from text and arrays, the byte order of ByteSpan_compare_, and the
 * common prefix length, running each table case in both argument orders.
 */
#include "base/ByteSpan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/UArray.h"
#include "testkit/TestBytes.h"

namespace {

ByteSpan spanOf(const std::string& bytes) { return TestBytes_span(bytes); }

ByteSpan textSpan(const char* text) {
  ByteSpan span;
  ByteSpan_fromCString_(&span, text);
  return span;
}

// Folds a comparison result to -1, 0 or 1, since only its sign is specified.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(ByteSpan, TextSpansIncludeTheTerminatorArraySpansDoNot) {
  ByteSpan empty = textSpan("");
  EXPECT_EQ(empty.size, 1u);
  EXPECT_EQ(empty.data[0], 0);
  EXPECT_EQ(textSpan("abc").size, 4u);

  // The array holds the same three characters as the text span below, but its span stops before
  // the zero byte.
  UArray* array = UArray_newEmpty();
  UArray_assignCString_(array, "abc");
  ByteSpan view;
  ByteSpan_fromUArray_(&view, array);
  EXPECT_EQ(view.size, 3u);
  // The array span views the array's own storage, so it is read before the array is destroyed.
  EXPECT_EQ(view.data, UArray_rawBytes(array));
  UArray_destroy(array);

  ByteSpan none = textSpan("x");
  ByteSpan_clear(&none);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.data, nullptr);
}

TEST(ByteSpan, CompareOrdersUnsignedBytesThenShorterFirst) {
  struct Case {
    const char* name;
    ByteSpan a, b;
    int want;
  };
  ByteSpan none;
  ByteSpan_clear(&none);
  // 0x80 and 0x7f differ in sign as signed char, so their case shows that the comparison treats
  // bytes as unsigned.
  const std::string abc("abc"), abd("abd"), ab("ab"), x7f("\x7f"), x80("\x80");
  const Case kCases[] = {
      {"equal texts", textSpan("key"), textSpan("key"), 0},
      {"text after its proper prefix", textSpan("ab"), textSpan("a"), 1},
      {"prefix before longer text", textSpan("a"), textSpan("ab"), -1},
      {"empty text before any text", textSpan(""), textSpan("a"), -1},
      {"0x80 after 0x7f", spanOf(x80), spanOf(x7f), 1},
      {"first difference decides", spanOf(abd), spanOf(abc), 1},
      {"shorter raw span first", spanOf(ab), spanOf(abc), -1},
      {"two empty spans", none, spanOf(std::string()), 0},
      {"empty before non-empty", none, spanOf(ab), -1},
      {"non-empty after empty", spanOf(ab), none, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(ByteSpan_compare_(c.a, c.b)), c.want);
    // Swapping the operands must flip the sign, which also checks the mirror of each ordering
    // case.
    EXPECT_EQ(sign(ByteSpan_compare_(c.b, c.a)), -c.want);
  }
}

TEST(ByteSpan, CommonPrefixLength) {
  struct Case {
    const char* name;
    std::string a, b;
    uint32_t want;
  };
  // The "equal" case builds its strings with an explicit length so that the embedded zero byte is
  // kept and counted.
  const Case kCases[] = {
      {"share two", "abcd", "abxy", 2},
      {"prefix of longer", "abc", "abcdef", 3},
      {"equal", std::string("a\0b", 3), std::string("a\0b", 3), 3},
      {"different first byte", "abc", "xbc", 0},
      {"one empty", "", "abc", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByteSpan_commonPrefixLength_(spanOf(c.a), spanOf(c.b)), c.want);
    EXPECT_EQ(ByteSpan_commonPrefixLength_(spanOf(c.b), spanOf(c.a)), c.want);
  }
  ByteSpan none;
  ByteSpan_clear(&none);
  // Two empty spans with null data give 0 without either pointer being read.
  EXPECT_EQ(ByteSpan_commonPrefixLength_(none, none), 0u);
}
