/*
 * Formats diagnostics into a fixed buffer and routes them to an installed sink or to flushed
 * standard output; fatal diagnostics take the same route before exiting.
 */
#include "base/Diag.h"

#include <stdio.h>
#include <stdlib.h>

namespace {
DiagSink gSink = nullptr;
void* gSinkContext = nullptr;
}  // namespace

void Diag_vprintf(const char* format, va_list args) {
  char text[1024];
  // Longer messages are cut to 1023 characters.
  vsnprintf(text, sizeof text, format, args);
  if (gSink) {
    gSink(text, gSinkContext);
    return;
  }
  fputs(text, stdout);
  fflush(stdout);
}

void Diag_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Diag_vprintf(format, args);
  va_end(args);
}

void Diag_setSink_context_(DiagSink sink, void* context) {
  gSink = sink;
  gSinkContext = context;
}

void Diag_fatal(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Diag_vprintf(format, args);
  va_end(args);
  exit(status);
}
