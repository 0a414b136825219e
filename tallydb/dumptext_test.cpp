// The dump text must give back every byte string exactly and never hold a raw TAB or LF.
#include "tallydb/dumptext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string escape(const std::string& bytes) {
  std::string out(4 * bytes.size(), '?');
  out.resize(dumptext_escape_count_into_(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), &out[0]));
  return out;
}

// The bytes, or "<refused>".
std::string unescape(const std::string& text) {
  std::string out(text.size(), '?');
  long n = dumptext_unescape_count_into_(text.data(), text.size(),
                                         reinterpret_cast<uint8_t*>(&out[0]));
  if (n < 0) return "<refused>";
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(DumpText, EscapesExactlyTheBytesOutsidePrintableAscii) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain text and space", "set a b", "set a b"},
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"daemon key with its zero byte", std::string("key\0", 4), "key\\x00"},
      {"tab and line feed", "a\tb\nc", "a\\x09b\\x0ac"},
      {"DEL and high bytes", "\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"tilde is printable", "~", "~"},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape(c.in), c.want);
    EXPECT_EQ(unescape(c.want), c.in);
  }
}

TEST(DumpText, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  std::string text = escape(all + all);
  for (char c : text) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "raw byte " << static_cast<int>(c);
  }
  EXPECT_EQ(unescape(text), all + all);
  // Upper-case hex is read too.
  EXPECT_EQ(unescape("\\xFF\\xAb"), "\xff\xab");
}

TEST(DumpText, RefusesWhatNoWriterMakes) {
  const char* kBad[] = {
      "a\tb",      // raw TAB
      "a\nb",      // raw LF
      "a\rb",      // raw CR
      "\x80",      // raw high byte
      "ab\\",      // lone backslash at the end
      "\\n",       // an escape the format does not have
      "\\x4",      // short hex
      "\\x4g",     // not hex
      "\\x",       // nothing after x
  };
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(unescape(bad), "<refused>");
  }
}

TEST(DumpText, SplitsAtTheFirstTab) {
  std::string line = "k\\x00\tv\tw";
  size_t keyLength = 0, valueAt = 0, valueLength = 0;
  ASSERT_EQ(dumptext_split_count_(line.data(), line.size(), &keyLength, &valueAt, &valueLength), 0);
  EXPECT_EQ(line.substr(0, keyLength), "k\\x00");
  EXPECT_EQ(line.substr(valueAt, valueLength), "v\tw");  // then refused by unescape
  EXPECT_EQ(unescape(line.substr(valueAt, valueLength)), "<refused>");
  line = "\t";
  ASSERT_EQ(dumptext_split_count_(line.data(), line.size(), &keyLength, &valueAt, &valueLength), 0);
  EXPECT_EQ(keyLength, 0u);
  EXPECT_EQ(valueLength, 0u);
  line = "no tab";
  EXPECT_EQ(dumptext_split_count_(line.data(), line.size(), &keyLength, &valueAt, &valueLength), -1);
}

}  // namespace
