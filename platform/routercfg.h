// routercfg: the router's configuration store, callable from C and C++.
//
// On the router, the environment variable ROUTERCFG_TOOL names its configuration command-line
// tool (a path or a name on PATH), and every call goes through it: a read runs
// "TOOL get KEY" through the shell and takes its output without the final line feed (up to a
// NUL byte, if any; a tool that cannot be run reads as the empty text); a write runs
// "TOOL set KEY=VALUE", its standard output discarded, and succeeds when the tool exits 0.
// The tool, the key and the value are each single-quoted, so no byte of them is shell syntax.
// Keys and values are checked as below either way.
//
// Without ROUTERCFG_TOOL, the store is a text file, one "key=value" line per key (the value is the rest of the line),
// at the path in the environment variable ROUTERCFG, default "/jffs/routercfg". A missing
// file or key reads as the empty text. A key is non-empty and holds neither '=' nor a line
// feed; a value holds no line feed.
//
// Writers replace the whole file (temporary file "<path>.tmp", fsync, rename, fsync of the
// directory) under an exclusive lock on "<path>.lock", so a crash or power cut leaves either
// the old or the new file, never one that lost other keys, and concurrent writers do not
// drop each other's keys. Not thread-safe: one caller per process at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The value stored under `key`, or the empty text when the file, the key or memory is
// missing. Never null. The text is owned by the library and stays valid until the next
// config_get call; config_set and config_match leave it alone.
const char* config_get(const char* key);

// Stores `value` under `key`, replacing every earlier line of that key and keeping the other
// lines as they are. Returns 0 when stored; -1 (nothing changed) when the key or value is
// refused, the old file cannot be read, or the new one cannot be written.
int config_set(const char* key, const char* value);

// Non-zero when the value stored under `key` equals `value` (a missing key equals ""), else 0.
int config_match(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
