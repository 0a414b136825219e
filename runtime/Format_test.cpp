#include "runtime/Format.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

// Some cases are the corners the compiler warns about (a 0 flag that a precision or a - flag
// overrides): they are here on purpose.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

bool append(const char* bytes, size_t size, void* context) {
  static_cast<std::string*>(context)->append(bytes, size);
  return true;
}

// Formats with Format_vout; `count` receives its result.
std::string format(int* count, const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  *count = Format_vout(append, &out, fmt, ap);
  va_end(ap);
  return out;
}

// Each case formats the same arguments through Format_vout and the host's snprintf, which must
// agree byte for byte and on the count.
#define EXPECT_LIKE_HOST(...)                                    \
  do {                                                           \
    char want[4096];                                             \
    int wantCount = snprintf(want, sizeof want, __VA_ARGS__);    \
    int gotCount = 0;                                            \
    std::string got = format(&gotCount, __VA_ARGS__);            \
    EXPECT_EQ(got, std::string(want, wantCount)) << #__VA_ARGS__; \
    EXPECT_EQ(gotCount, wantCount) << #__VA_ARGS__;              \
  } while (0)

TEST(Format, IntegersAgreeWithTheHost) {
  EXPECT_LIKE_HOST("%d|%i|%u", 0, -1, 4000000000u);
  EXPECT_LIKE_HOST("%d %d", INT_MIN, INT_MAX);
  EXPECT_LIKE_HOST("%07d|%07d|%-7d|%7d|%+d|% d|%+d", 42, -42, 42, -42, 5, 5, -5);
  EXPECT_LIKE_HOST("%.3d|%.0d|%5.0d|%05.3d|%-05d", 7, 0, 0, -7, 3);
  EXPECT_LIKE_HOST("%x|%X|%#x|%#X|%#x|%o|%#o|%#o|%#.3o", 255u, 255u, 255u, 255u, 0u, 8u, 8u, 0u, 8u);
  EXPECT_LIKE_HOST("%hhd|%hhu|%hd|%hu", 300, 300, 70000, 70000);
  EXPECT_LIKE_HOST("%ld|%lu|%lld|%llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  EXPECT_LIKE_HOST("%zu|%zi|%jd|%td|%llo", (size_t)-1, (ssize_t)-3, (intmax_t)INT64_MIN,
                   (ptrdiff_t)-9, ULLONG_MAX);
  EXPECT_LIKE_HOST("%*d|%-*d|%*d|%.*d|%.*d", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6);
}

TEST(Format, TextAgreesWithTheHost) {
  EXPECT_LIKE_HOST("plain text, no conversions");
  EXPECT_LIKE_HOST("%s|%10s|%-10s|%.2s|%.*s|%*s|", "abc", "abc", "abc", "abc", 1, "abc", 4, "");
  EXPECT_LIKE_HOST("%c%c|%3c|%-3c|%%|100%%", 'o', 'k', 'x', 'y');
  EXPECT_LIKE_HOST("%.60s", "a string shorter than the precision");
  EXPECT_LIKE_HOST("%p", (void*)0x1234);
  // Longer than the internal buffer, in one piece and through many conversions.
  std::string big(1000, 'q');
  EXPECT_LIKE_HOST("<%s>", big.c_str());
  EXPECT_LIKE_HOST("%300d|%-300s|", 1, "x");
}

TEST(Format, CountsWhatItProducedSoFar) {
  // As the C library's syslog builds its header: "%n" marks where the message starts.
  int at = -1, atEnd = -1, count = 0;
  long long atLong = -1;
  signed char atChar = -1;
  std::string out = format(&count, "<%d>%s %n%s%.0d: %lln%hhn", 30, "Jan  1", &at, "tallyd", 0,
                           &atLong, &atChar);
  EXPECT_EQ(out, "<30>Jan  1 tallyd: ");
  EXPECT_EQ(at, 11);
  EXPECT_EQ(atLong, 19);
  EXPECT_EQ(atChar, 19);
  std::string tail = format(&count, "%s%n", "abc", &atEnd);
  EXPECT_EQ(atEnd, 3);
}

TEST(Format, PrecisionStopsReadingText) {
  // Not terminated: the precision is all that may be read.
  const char unterminated[3] = {'a', 'b', 'c'};
  int count = 0;
  EXPECT_EQ(format(&count, "[%.3s]", unterminated), "[abc]");
  EXPECT_EQ(count, 5);
}

TEST(Format, RefusesConversionsItDoesNotKnow) {
  std::string out;
  int count = 0;
  errno = 0;
  format(&count, "%d %f", 1, 2.0);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Format, StopsWhenTheSinkFails) {
  auto refuse = [](const char*, size_t, void*) { return false; };
  va_list none;
  auto run = [&](const char* fmt, ...) {
    va_start(none, fmt);
    int n = Format_vout(refuse, nullptr, fmt, none);
    va_end(none);
    return n;
  };
  EXPECT_EQ(run("%s", "anything"), -1);
}

}  // namespace
