/*
 * Checks the reply functions with gtest tables, capturing what each one prints in memory. Payloads
 * are built as std::string so they can carry the NUL that ends a stored value. Each is copied with
 * one spare byte, because the functions write a NUL at n or need one there. The get tests pin the
 * return value, the printed output and the exact trace text and order. The listing test runs every
 * case through the end check and then runs each record through both printers.
 */
#include "client/replies.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

// Collects what a function prints to its stream(s).
struct Capture {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  // fclose stores the final buffer address in text, and the caller then owns it and frees it.
  ~Capture() {
    if (stream) fclose(stream);
    free(text);
  }
  std::string take() {
    // The memory stream updates text and size only on a flush or close, so take flushes before it
    // copies.
    fflush(stream);
    return std::string(text, size);
  }
};

// A plain literal would end at an embedded NUL, so payloads append kNul to end a stored value the
// way the daemon's replies do.
const std::string kNul(1, '\0');

// A payload with room for the NUL the functions put after it.
std::string room(const std::string& payload) { return payload + '#'; }

TEST(ReplyGet, HeaderIsTracedAndItsLengthRead) {
  struct Case {
    const char* name;
    std::string buf;  // header, then what the buffer held before
    int32_t want;
    std::string trace;
  };
  const std::string where = "[parse_get_result]--[client->buf] = ";
  // The string's own NUL ends the first trace, so leftover request bytes show up in it. Each case
  // then expects the cut header and, only when the length was usable, the n2 line.
  const Case kCases[] = {
      {"request left behind", "magicv1 0000008 get a\n", 8,
       where + "magicv1 0000008 get a\n \n" + where + "magicv1 0000008 \n" +
           "[parse_get_result]--[n2] = 8 \n"},
      {"blanks before digits", "magicv1       8 ", 8,
       where + "magicv1       8  \n" + where + "magicv1       8 \n[parse_get_result]--[n2] = 8 \n"},
      {"magic is not checked", "magicv2 0000003 ", 3,
       where + "magicv2 0000003  \n" + where + "magicv2 0000003 \n[parse_get_result]--[n2] = 3 \n"},
      {"length not a number", "magicv1 00x0008 ", -1,
       where + "magicv1 00x0008  \n" + where + "magicv1 00x0008 \n"},
      {"negative length", "magicv1 -000001 ", -1,
       where + "magicv1 -000001  \n" + where + "magicv1 -000001 \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string buf = c.buf;
    Capture out;
    EXPECT_EQ(reply_get_header(out.stream, &buf[0]), c.want);
    EXPECT_EQ(out.take(), c.trace);
  }
}

TEST(ReplyGet, DataIsPrintedAfterTheKeyThatWasAsked) {
  struct Case {
    const char* name;
    const char* word;
    const char* key;  // as asked: the whole argument or the part before "="
    std::string payload;
    bool ok;
    std::string printed;  // standard output less the trace lines
  };
  // The "a b" keys show the keyed match winning over counting spaces, and "get b c d" asked as "a"
  // shows the fallback. "none\n" followed by a NUL is a stored value, so it is printed with an
  // extra line feed.
  const Case kCases[] = {
      {"stored value gets a line feed", "get", "a", "get a 1" + kNul, true, "1\n"},
      {"text reply printed as it is", "inc", "n", "inc n error\n", true, "error\n"},
      {"absent key is an empty line", "get", "b", "get b none\n", true, "\n"},
      {"value with spaces", "get", "a", "get a x y" + kNul, true, "x y\n"},
      {"empty value", "get", "a", "get a " + kNul, true, "\n"},
      {"key with a space", "get", "a b", "get a b v" + kNul, true, "v\n"},
      {"key with a space, absent", "get", "a b", "get a b none\n", true, "\n"},
      {"\"none\" as part of a value", "get", "a", "get a none\n" + kNul, true, "none\n\n"},
      {"other key: data after the second space", "get", "a", "get b c d" + kNul, true, "c d\n"},
      {"no space", "get", "a", "oops", false, ""},
      {"one space", "get", "a", "get a", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string payload = room(c.payload);
    Capture out;
    // The length excludes room's spare byte, which reply_get_print overwrites with its NUL.
    EXPECT_EQ(reply_get_print(out.stream, &payload[0], static_cast<int32_t>(c.payload.size()),
                              c.word, c.key, strlen(c.key)),
              c.ok);
    std::string text = out.take();
    std::string printed;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      // Trace lines can hold line feeds of the data; what is not a trace line is the output.
      if (text.compare(at, 19, "[parse_get_result]-") == 0) {
        size_t next = text.find(" \n", at);
        at = next == std::string::npos ? text.size() : next + 2;
        continue;
      }
      printed += text.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(printed, c.printed) << text;
  }
}

TEST(ReplyGet, FullTraceInOrder) {
  std::string payload = room("get a 1" + kNul);
  Capture out;
  // 8 counts the value's NUL. The p1 trace starts at the first space, which is why two blanks
  // follow "=".
  ASSERT_TRUE(reply_get_print(out.stream, &payload[0], 8, "get", "a", 1));
  // With a value, the data is printed before its p2+1 and client->buf traces. With "none\n", the
  // traces come first and the empty line comes last.
  EXPECT_EQ(out.take(),
            "[parse_get_result]--[client->buf] = get a 1 \n"
            "[parse_get_result]--[p1] =  a 1 \n"
            "1\n"
            "[parse_get_result]--[p2+1] = 1 \n"
            "[parse_get_result]--[client->buf] = get a 1 \n");
  payload = room("get b none\n");
  Capture none;
  ASSERT_TRUE(reply_get_print(none.stream, &payload[0], 11, "get", "b", 1));
  EXPECT_EQ(none.take(),
            "[parse_get_result]--[client->buf] = get b none\n \n"
            "[parse_get_result]--[p1] =  b none\n \n"
            "[parse_get_result]--[client->buf] = get b none\n \n"
            "[parse_get_result]--[p2+1] = none\n \n"
            "\n");
}

TEST(ReplyListing, EndFrameAndRecords) {
  struct Case {
    const char* name;
    const char* prefix;
    std::string payload;
    bool end;
    bool ok;              // for a record: whether it could be printed
    std::string list;     // as list prints it
    std::string export_;  // as export prints it
    std::string note;     // what export says on its error stream
  };
  // End frames match through the keyed path even for an empty prefix or one with a space. Every
  // record ends in a NUL, so none is taken for an end frame, even with "__end__" as its value or
  // in its key.
  const Case kCases[] = {
      {"end frame", "p", "list p __end__\n", true, true, "", "", ""},
      {"end frame of the empty prefix", "", "list  __end__\n", true, true, "", "", ""},
      {"end frame of a prefix with a space", "a b", "list a b __end__\n", true, true, "", "", ""},
      {"record", "p", "list p1 a" + kNul, false, true, "p1=a\n", "export p1=\"a\";", ""},
      {"value with spaces", "p", "list p2 b c" + kNul, false, true, "p2=b c\n",
       "export p2=\"b c\";", ""},
      {"__end__ as a value", "p", "list p2 __end__" + kNul, false, true, "p2=__end__\n",
       "export p2=\"__end__\";", ""},
      {"__end__ in a key", "p", "list p__end__ x" + kNul, false, true, "p__end__=x\n",
       "export p__end__=\"x\";", ""},
      {"key that is the prefix, value __end__", "p", "list p __end__" + kNul, false, true,
       "p=__end__\n", "export p=\"__end__\";", ""},
      {"value ending in a line feed", "p", "list p3 a __end__\n" + kNul, false, true,
       "p3=a __end__\n\n", "export p3=\"a __end__\n\";", ""},
      {"characters the shell would read", "p", "list p1 a\"b$c`d\\e" + kNul, false, true,
       "p1=a\"b$c`d\\e\n", "export p1=\"a\\\"b\\$c\\`d\\\\e\";", ""},
      {"key that is no shell name", "p", "list p-x 1" + kNul, false, true, "p-x=1\n", "",
       "export: skipped key that is not a shell name: p-x\n"},
      {"key starting with a digit", "", "list 9p 1" + kNul, false, true, "9p=1\n", "",
       "export: skipped key that is not a shell name: 9p\n"},
      {"no value", "p", "list p1", false, false, "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_is_listing_end(c.payload.data(), c.payload.size(), c.prefix), c.end);
    // Records are printed from two fresh copies because both printers change the payload in place.
    if (c.end) continue;
    std::string payload = room(c.payload);
    // The spare byte becomes the NUL that both printers need at n.
    payload[c.payload.size()] = '\0';
    Capture list;
    EXPECT_EQ(reply_print_list_record(list.stream, &payload[0], c.payload.size()), c.ok);
    EXPECT_EQ(list.take(), c.list);
    payload = room(c.payload);
    payload[c.payload.size()] = '\0';
    Capture out, err;
    EXPECT_EQ(reply_print_export_record(out.stream, err.stream, &payload[0], c.payload.size()),
              c.ok);
    EXPECT_EQ(out.take(), c.export_);
    // A skipped key leaves standard output empty and writes only the note to the error stream,
    // while ok stays true.
    EXPECT_EQ(err.take(), c.note);
  }
}

TEST(ReplyShellName, LettersDigitsAndUnderscore) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case kCases[] = {
      {"a", true},    {"_", true},    {"A_9", true},  {"p1", true},
      {"", false},    {"9p", false},  {"p-x", false}, {"p;id", false},
      {"a b", false}, {"a=b", false}, {"p$", false},  {"\xc3\xa9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reply_is_shell_name(c.text, strlen(c.text)), c.want);
  }
  // Only the given length counts.
  EXPECT_TRUE(reply_is_shell_name("ab-c", 2));
}

}  // namespace
