// Diagnostics of the store layers: one line per event on standard output, led by the reporting
// type's name ("JFile: ..."). Tests capture the lines by installing a sink.
#pragma once

#include <stdarg.h>

// Formats one diagnostic and hands it to the sink (standard output by default, flushed so a
// crash that follows does not swallow it).
void Diag_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Diag_vprintf(const char* format, va_list args);

// A sink receives each formatted text as written (with its own line ends). Null restores stdout.
typedef void (*DiagSink)(const char* text, void* context);
void Diag_setSink_context_(DiagSink sink, void* context);

// Misuse or a structural impossibility: prints the message on standard output and ends the
// process with the status (1 or 255).
[[noreturn]] void Diag_fatal(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
