/*
 * Parses a long the way strtol does: it skips white space, takes a sign and an optional 0x prefix,
 * settles the base, then accumulates digits with an overflow check.
 */
#include "runtime/Strtol.h"

#include <errno.h>
#include <limits.h>

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every accepted base, so any other character ends the digit loop.
  return 99;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

long Strtol_parse(const char* s, char** end, int base) {
  if (end) *end = (char*)s;
  if (base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return 0;
  }
  const char* p = s;
  while (isSpace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // "0x" counts as a prefix only when a hex digit follows; otherwise the 0 alone is the number.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }
  unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
  unsigned long value = 0;
  bool any = false, overflow = false;
  for (int d; (d = digitValue(*p)) < base; p++) {
    any = true;
    // True when value * base + d would pass limit; limit is LONG_MAX + 1 for a negative number so
    // that LONG_MIN still parses. Once overflowed, value stays frozen but digits are still taken,
    // so end lands past all of them.
    if (value > (limit - (unsigned long)d) / (unsigned long)base) {
      overflow = true;
    } else {
      value = value * (unsigned long)base + (unsigned long)d;
    }
  }
  if (!any) return 0;
  if (end) *end = (char*)p;
  if (overflow) {
    errno = ERANGE;
    return negative ? LONG_MIN : LONG_MAX;
  }
  return negative ? (long)(0 - value) : (long)value;
}
