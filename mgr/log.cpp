/*
 * Formats one line into 256 bytes, cutting longer text, and passes it to syslog as plain data.
 */
#include "mgr/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

void tallyd_log(int priority, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
}
