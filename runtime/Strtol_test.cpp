/*
 * Checks Strtol_parse against the host's strtol over a table of inputs, then on its own checks the
 * refusal of bad bases and that a null end pointer is accepted.
 */
#include "runtime/Strtol.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Every input goes through Strtol_parse and the host's strtol: value, end and errno must agree.
TEST(Strtol, AgreesWithTheHost) {
  struct Case {
    const char* in;
    int base;
  };
  // Cases cover white space and signs, empty and digitless input where end stays at the start, 0x
  // prefixes with no hex digit after them, bases 2 to 36, and both edges of 32- and 64-bit long.
  const Case kCases[] = {
      {"0", 10}, {"42", 10}, {"  \t\n-17xyz", 10}, {"+5", 10}, {"-", 10}, {"", 10},
      {"abc", 10}, {" ", 10}, {"12 34", 10}, {"007", 10}, {"007", 0}, {"089", 0},
      {"0x1F", 0}, {"0X1f", 16}, {"1f", 16}, {"0x", 16}, {"0xg", 0}, {"-0x10", 0},
      {"z", 36}, {"Zz", 36}, {"101", 2}, {"102", 2}, {"777", 8},
      {"9223372036854775807", 10}, {"9223372036854775808", 10},
      {"-9223372036854775808", 10}, {"-9223372036854775809", 10},
      {"2147483647", 10}, {"2147483648", 10}, {"-2147483649", 10},
      {"99999999999999999999999999999tail", 10}, {"-99999999999999999999999", 10},
      {"7fffffffffffffff", 16}, {"8000000000000000", 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in) + " base " + std::to_string(c.base));
    char* wantEnd = nullptr;
    char* gotEnd = nullptr;
    // errno is cleared before each call, since a successful strtol does not reset it.
    errno = 0;
    long want = strtol(c.in, &wantEnd, c.base);
    int wantErrno = errno;
    errno = 0;
    long got = Strtol_parse(c.in, &gotEnd, c.base);
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotEnd - c.in, wantEnd - c.in);
    EXPECT_EQ(errno, wantErrno);
  }
}

TEST(Strtol, RefusesInvalidBases) {
  // -1, 1 and 37 sit just outside the accepted bases 0 and 2 to 36.
  for (int base : {-1, 1, 37}) {
    char* end = nullptr;
    errno = 0;
    EXPECT_EQ(Strtol_parse("10", &end, base), 0);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(Strtol, NullEndIsAllowed) { EXPECT_EQ(Strtol_parse(" 12", nullptr, 10), 12); }

}  // namespace
