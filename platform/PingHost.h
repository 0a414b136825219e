// PingHost: the public host the probes ping to learn whether the internet answers. linkmon and
// autostartd share one default; TALLY_PING_HOST overrides it for both, for networks where that
// host is unreachable. A value that is not a plain host name or dotted IPv4 address is refused,
// since the host reaches the shell in a ping command line.
#pragma once

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

constexpr const char kPingHostDefault[] = "www.google.com";
constexpr const char kPingHostVariable[] = "TALLY_PING_HOST";
constexpr size_t kPingHostMax = 253;  // the longest DNS name

// A host the shell may see: 1 to 253 letters, digits, dots and hyphens, not starting with a
// hyphen (which ping would take for an option).
static inline bool PingHost_isPlain(const char* host) {
  if (!host[0] || host[0] == '-' || strlen(host) > kPingHostMax) return false;
  for (const char* p = host; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// The host to ping: TALLY_PING_HOST when set, else the default. A refused value is reported on
// standard error under `program`'s name and gives null: the caller stops rather than run with a
// host nobody asked for.
static inline const char* PingHost_get_program_(const char* program) {
  const char* value = getenv(kPingHostVariable);
  if (!value) return kPingHostDefault;
  if (PingHost_isPlain(value)) return value;
  fprintf(stderr, "%s: %s=\"%s\" is not a host name or dotted IPv4 address\n", program,
          kPingHostVariable, value);
  return nullptr;
}
