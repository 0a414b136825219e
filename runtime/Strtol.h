// Strtol: the C library's strtol, for the router build, where it replaces the library's general
// number scanner (about 3 KB, shared with the scanf family the programs do not use).
#pragma once

// As strtol: leading white space, an optional sign, base 0 (decimal, 0x hex, 0 octal) or 2 to
// 36; on overflow LONG_MAX or LONG_MIN and errno ERANGE; *end (when not null) past the last
// digit taken, or at s when there is none; errno EINVAL and 0 for an invalid base.
long Strtol_parse(const char* s, char** end, int base);
