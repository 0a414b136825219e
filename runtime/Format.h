// Format: printf-style formatting without floating point, for the router build, where it
// stands in for the C library's vfprintf (whose float conversions would otherwise be linked into
// every program). Conversions: d i u o x X c s p n %, flags - 0 + space #, width and precision
// (numbers or *), lengths hh h l ll j z t. The programs format no floating-point values; any
// other conversion fails with EINVAL.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Receives each piece of output in order; returns false to stop (a failed write).
typedef bool (*FormatSink)(const char* bytes, size_t size, void* context);

// Formats into the sink. Returns the number of bytes produced, or -1 (errno EINVAL) on a
// conversion it does not know, or -1 when the sink stopped.
int Format_vout(FormatSink sink, void* context, const char* format, va_list args);
