// The daemon's one way to syslog. tallyd opens the log at start-up (openlog with LOG_PERROR,
// so lines also reach stderr while it runs in the foreground).
#pragma once

// Logs one line at the priority (syslog's LOG_* values, a facility may be or-ed in); at most
// 255 characters survive.
void tallyd_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
