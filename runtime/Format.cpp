/*
 * Formats a printf-style string into a caller's sink and returns the number of bytes produced.
 * Format_vout reads each conversion's flags, width, precision and length, writes integer digits
 * backwards into a small array, and passes the pieces to field(), which pads through pad() and
 * put(). put() gathers bytes in Out's 128-byte buffer, and flush() hands them on. Once a sink call
 * fails, later output is dropped but still counted. The result is -1 on an unknown conversion, on
 * a sink failure, or when the total exceeds INT_MAX.
 */
#include "runtime/Format.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

namespace {

// Collects output in a small buffer so that the sink (a stdio stream) sees few calls.
struct Out {
  FormatSink sink;
  void* context;
  char buf[128];
  // Bytes waiting in buf; always below sizeof buf between put calls.
  size_t used;
  // Every byte given to put, including bytes dropped after a failure; %n and the return value
  // report it.
  size_t total;
  bool failed;
};

void flush(Out* o) {
  // used is reset even after a failure, so put can keep filling the buffer without calling the
  // sink again.
  if (o->used && !o->failed && !o->sink(o->buf, o->used, o->context)) o->failed = true;
  o->used = 0;
}

void put(Out* o, const char* s, size_t n) {
  o->total += n;
  while (n) {
    size_t room = sizeof o->buf - o->used;
    size_t k = n < room ? n : room;
    memcpy(o->buf + o->used, s, k);
    o->used += k;
    s += k;
    n -= k;
    // Flushes only a full buffer. For example, 200 bytes put into an empty buffer send 128 now and
    // leave 72 until the next fill or the final flush.
    if (o->used == sizeof o->buf) flush(o);
  }
}

// A count of zero or less writes nothing, so callers may pass width - len when the field is
// already wider than the width.
void pad(Out* o, char c, int n) {
  char block[16];
  memset(block, c, sizeof block);
  while (n > 0) {
    int k = n < 16 ? n : 16;
    put(o, block, (size_t)k);
    n -= k;
  }
}

enum Flag { kLeft = 1, kZero = 2, kPlus = 4, kSpace = 8, kAlt = 16 };
enum Length { kInt, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff };

// Lays out one converted field: sign or prefix, zeros for precision or the 0 flag, digits,
// spaces for the width on the side the - flag names.
void field(Out* o, int flags, int width, const char* prefix, int zeros, const char* body,
           int bodyLen) {
  int prefixLen = (int)strlen(prefix);
  int len = prefixLen + zeros + bodyLen;
  // "%05d" of -7 gives prefix "-", three zeros from the width, then "7", which is "-0007". Without
  // the 0 flag the result is "   -7".
  if (!(flags & kLeft) && !(flags & kZero)) pad(o, ' ', width - len);
  put(o, prefix, (size_t)prefixLen);
  if (!(flags & kLeft) && (flags & kZero)) pad(o, '0', width - len);
  pad(o, '0', zeros);
  put(o, body, (size_t)bodyLen);
  if (flags & kLeft) pad(o, ' ', width - len);
}

}  // namespace

int Format_vout(FormatSink sink, void* context, const char* format, va_list args) {
  Out o;
  o.sink = sink;
  o.context = context;
  o.used = 0;
  o.total = 0;
  o.failed = false;
  va_list ap;
  // Working on a copy leaves the caller's va_list unadvanced.
  va_copy(ap, args);
  int result = 0;
  const char* p = format;
  while (*p) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      put(&o, p, strlen(p));
      break;
    }
    put(&o, p, (size_t)(pct - p));
    p = pct + 1;

    int flags = 0;
    for (;; p++) {
      if (*p == '-') flags |= kLeft;
      else if (*p == '0') flags |= kZero;
      else if (*p == '+') flags |= kPlus;
      else if (*p == ' ') flags |= kSpace;
      else if (*p == '#') flags |= kAlt;
      else break;
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        flags |= kLeft;
        // Negating INT_MIN would overflow, so it becomes INT_MAX.
        width = width == INT_MIN ? INT_MAX : -width;
      }
      p++;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      p++;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(ap, int);  // negative: as if none was given
        if (precision < 0) precision = -1;
        p++;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    Length length = kInt;
    if (*p == 'h') {
      p++;
      length = kShort;
      if (*p == 'h') p++, length = kChar;
    } else if (*p == 'l') {
      p++;
      length = kLong;
      if (*p == 'l') p++, length = kLongLong;
    } else if (*p == 'j') {
      p++, length = kIntMax;
    } else if (*p == 'z') {
      p++, length = kSize;
    } else if (*p == 't') {
      p++, length = kPtrDiff;
    }

    char conv = *p++;
    // Digits are written backwards from end; d ends at the first digit, and end - d is the count.
    char digits[24];  // the octal digits of a 64-bit value fit
    char* end = digits + sizeof digits;
    char* d = end;
    const char* prefix = "";
    switch (conv) {
      case '%':
        put(&o, "%", 1);
        // "%%" ignores any flags or width given with it.
        continue;
      case 'c': {
        char c = (char)va_arg(ap, int);
        // Only the - flag is passed on, so 0, + and space never pad or sign a character or string.
        field(&o, flags & kLeft, width, "", 0, &c, 1);
        continue;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "(null)";
        // strnlen stops at the precision, so a precision-limited array need not be NUL-terminated.
        size_t n = precision < 0 ? strlen(s) : strnlen(s, (size_t)precision);
        field(&o, flags & kLeft, width, "", 0, s, (int)n);
        continue;
      }
      case 'n': {
        // What has been produced so far; the C library's syslog measures its header this way.
        switch (length) {
          case kChar: *va_arg(ap, signed char*) = (signed char)o.total; break;
          case kShort: *va_arg(ap, short*) = (short)o.total; break;
          case kLong: *va_arg(ap, long*) = (long)o.total; break;
          case kLongLong: *va_arg(ap, long long*) = (long long)o.total; break;
          case kIntMax: *va_arg(ap, intmax_t*) = (intmax_t)o.total; break;
          case kSize: *va_arg(ap, ssize_t*) = (ssize_t)o.total; break;
          case kPtrDiff: *va_arg(ap, ptrdiff_t*) = (ptrdiff_t)o.total; break;
          default: *va_arg(ap, int*) = (int)o.total; break;
        }
        continue;
      }
      case 'd':
      case 'i': {
        long long v;
        switch (length) {
          case kChar: v = (signed char)va_arg(ap, int); break;
          case kShort: v = (short)va_arg(ap, int); break;
          case kLong: v = va_arg(ap, long); break;
          case kLongLong: v = va_arg(ap, long long); break;
          case kIntMax: v = va_arg(ap, intmax_t); break;
          case kSize: v = va_arg(ap, ssize_t); break;
          case kPtrDiff: v = va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        // Negating in unsigned arithmetic also handles LLONG_MIN, whose positive value does not
        // fit in long long.
        unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
        prefix = v < 0 ? "-" : (flags & kPlus) ? "+" : (flags & kSpace) ? " " : "";
        // A zero value with precision 0 produces no digits: "%.0d" of 0 prints nothing but
        // padding.
        if (u || precision) {
          do *--d = (char)('0' + u % 10); while (u /= 10);
        }
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p': {
        unsigned long long u;
        if (conv == 'p') {
          u = (uintptr_t)va_arg(ap, void*);
        } else {
          switch (length) {
            case kChar: u = (unsigned char)va_arg(ap, unsigned); break;
            case kShort: u = (unsigned short)va_arg(ap, unsigned); break;
            case kLong: u = va_arg(ap, unsigned long); break;
            case kLongLong: u = va_arg(ap, unsigned long long); break;
            case kIntMax: u = va_arg(ap, uintmax_t); break;
            case kSize: u = va_arg(ap, size_t); break;
            case kPtrDiff: u = (unsigned long long)va_arg(ap, ptrdiff_t); break;
            default: u = va_arg(ap, unsigned); break;
          }
        }
        unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // Captured before the digit loop, which reduces u to zero.
        bool nonZero = u != 0;
        if (u || precision) {
          do *--d = set[u % base]; while (u /= base);
        }
        if (conv == 'p') {
          prefix = "0x";
        } else if ((flags & kAlt) && conv == 'o') {
          // The # flag on octal forces a leading 0 by raising the precision one above the digit
          // count. For 8, the digits are "10" and the precision becomes 3, giving "010". For 0
          // with ".0" there are no digits, so the precision becomes 1 and the output is "0".
          if (d == end || *d != '0') {
            if (precision <= end - d) precision = (int)(end - d) + 1;
          }
        } else if ((flags & kAlt) && nonZero && (conv == 'x' || conv == 'X')) {
          prefix = conv == 'x' ? "0x" : "0X";
        }
        break;
      }
      default:
        errno = EINVAL;
        result = -1;
        break;
    }
    // Output stops at an unknown conversion; nothing of that conversion is written, but the
    // earlier text is still flushed.
    if (result) break;
    int bodyLen = (int)(end - d);
    // "%.5d" of 42 has two digits, so three zeros go between the sign and the digits.
    int zeros = precision > bodyLen ? precision - bodyLen : 0;
    if (precision >= 0) flags &= ~kZero;  // a precision overrides the 0 flag
    field(&o, flags, width, prefix, zeros, d, bodyLen);
  }
  va_end(ap);
  flush(&o);
  if (result) return result;
  if (o.failed) return -1;
  // total is a size_t and can exceed what an int return can hold.
  return o.total > INT_MAX ? (errno = EOVERFLOW, -1) : (int)o.total;
}
