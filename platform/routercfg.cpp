#include "platform/routercfg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Replacing the file, in this order, is what keeps every key through a crash:
//   1. the new image is written completely to "<path>.tmp" and fsynced;
//   2. rename() swaps it in, atomically for readers and for a crash;
//   3. the directory is fsynced, so the new name survives a power cut.
// Until step 2 the old file is untouched; after it only the new one is visible. The lock
// serialises read-modify-write cycles of concurrent writers; readers need none.

namespace {

constexpr const char* kDefaultPath = "/jffs/routercfg";

char* gValue;  // owned; the last config_get result
size_t gValueCap;

const char* cfgPath() {
  const char* path = getenv("ROUTERCFG");
  return path && *path ? path : kDefaultPath;
}

bool validKey(const char* key) { return key && *key && !strchr(key, '=') && !strchr(key, '\n'); }

// `path` followed by `suffix`, malloc'd; null when out of memory.
char* withSuffix(const char* path, const char* suffix) {
  size_t a = strlen(path), b = strlen(suffix);
  char* out = static_cast<char*>(malloc(a + b + 1));
  if (!out) return nullptr;
  memcpy(out, path, a);
  memcpy(out + a, suffix, b + 1);
  return out;
}

// The whole file, malloc'd, in *text and *size. A missing file reads as empty (text null).
// Returns false on any other failure.
bool readFile(const char* path, char** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char* buf = nullptr;
  size_t used = 0, cap = 0;
  bool ok = true;
  for (;;) {
    if (used == cap) {
      size_t next = cap ? cap * 2 : 1024;
      char* grown = static_cast<char*>(realloc(buf, next));
      if (!grown) {
        ok = false;
        break;
      }
      buf = grown;
      cap = next;
    }
    ssize_t n = read(fd, buf + used, cap - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok) {
    free(buf);
    return false;
  }
  *text = buf;
  *size = used;
  return true;
}

// Finds the first line of `key` in text[0, size); sets *value and *len to its value.
bool findValue(const char* text, size_t size, const char* key, const char** value, size_t* len) {
  size_t keyLen = strlen(key);
  const char* end = text + size;
  for (const char* line = text; line < end;) {
    const char* nl = static_cast<const char*>(memchr(line, '\n', end - line));
    const char* stop = nl ? nl : end;
    if (static_cast<size_t>(stop - line) > keyLen && memcmp(line, key, keyLen) == 0 &&
        line[keyLen] == '=') {
      *value = line + keyLen + 1;
      *len = stop - *value;
      return true;
    }
    line = nl ? nl + 1 : end;
  }
  return false;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Appends n bytes to the image; false when out of memory.
bool append(char** buf, size_t* used, size_t* cap, const char* p, size_t n) {
  if (*used + n > *cap) {
    size_t next = *cap ? *cap : 256;
    while (next < *used + n) next *= 2;
    char* grown = static_cast<char*>(realloc(*buf, next));
    if (!grown) return false;
    *buf = grown;
    *cap = next;
  }
  memcpy(*buf + *used, p, n);
  *used += n;
  return true;
}

bool appendEntry(char** buf, size_t* used, size_t* cap, const char* key, const char* value) {
  return append(buf, used, cap, key, strlen(key)) && append(buf, used, cap, "=", 1) &&
         append(buf, used, cap, value, strlen(value)) && append(buf, used, cap, "\n", 1);
}

// Writes `old` with every line of `key` dropped and "key=value" put where its first line
// was (at the end when there was none), in one piece.
bool writeImage(int fd, const char* old, size_t size, const char* key, const char* value) {
  size_t keyLen = strlen(key);
  char* buf = nullptr;
  size_t used = 0, cap = 0;
  bool placed = false, ok = true;
  const char* end = old + size;
  for (const char* line = old; ok && line < end;) {
    const char* nl = static_cast<const char*>(memchr(line, '\n', end - line));
    const char* stop = nl ? nl : end;
    bool ours = static_cast<size_t>(stop - line) > keyLen && memcmp(line, key, keyLen) == 0 &&
                line[keyLen] == '=';
    if (!ours) {
      ok = append(&buf, &used, &cap, line, stop - line) && append(&buf, &used, &cap, "\n", 1);
    } else if (!placed) {
      ok = appendEntry(&buf, &used, &cap, key, value);
      placed = true;
    }
    line = nl ? nl + 1 : end;
  }
  if (ok && !placed) ok = appendEntry(&buf, &used, &cap, key, value);
  ok = ok && writeAll(fd, buf, used);
  free(buf);
  return ok;
}

int syncDirOf(const char* path) {
  const char* slash = strrchr(path, '/');
  char* dir;
  if (!slash) {
    dir = withSuffix(".", "");
  } else if (slash == path) {
    dir = withSuffix("/", "");
  } else {
    dir = static_cast<char*>(malloc(slash - path + 1));
    if (dir) {
      memcpy(dir, path, slash - path);
      dir[slash - path] = 0;
    }
  }
  if (!dir) return -1;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(dir);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Writes the new image to `tmp` and renames it over `path`; the lock is held by the caller.
int replaceFile(const char* path, const char* tmp, const char* key, const char* value) {
  char* old;
  size_t size;
  if (!readFile(path, &old, &size)) return -1;
  struct stat st;
  mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0600;
  int rc = -1;
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0) {
    bool ok = fchmod(fd, mode) == 0 && writeImage(fd, old, size, key, value) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp, path) == 0) {
      rc = 0;
      // The value is in place; a failed directory sync only widens the power-cut window.
      syncDirOf(path);
    } else {
      unlink(tmp);
    }
  }
  free(old);
  return rc;
}

// The router's configuration tool, when ROUTERCFG_TOOL names one; else null (the file store).
const char* configTool() {
  const char* tool = getenv("ROUTERCFG_TOOL");
  return tool && *tool ? tool : nullptr;
}

// Appends `text` to `out` (at *used) inside single quotes, each ' as '\'': the shell takes
// every byte literally. `out` must have room for 4 * strlen(text) + 3 more bytes.
void appendQuoted(char* out, size_t* used, const char* text) {
  char* p = out + *used;
  *p++ = '\'';
  for (; *text; text++) {
    if (*text == '\'') {
      memcpy(p, "'\\''", 4);
      p += 4;
    } else {
      *p++ = *text;
    }
  }
  *p++ = '\'';
  *p = 0;
  *used = (size_t)(p - out);
}

// "'TOOL' VERB 'A'" or, with b, "'TOOL' VERB 'A=B'", followed by `tail`; malloc'd, null when
// out of memory.
char* toolCommand(const char* tool, const char* verb, const char* a, const char* b,
                  const char* tail) {
  size_t argLen = strlen(a) + (b ? 1 + strlen(b) : 0);
  size_t cap = 4 * strlen(tool) + 3 + strlen(verb) + 2 + 4 * argLen + 3 + strlen(tail) + 1;
  char* out = static_cast<char*>(malloc(cap));
  char* arg = static_cast<char*>(malloc(argLen + 1));
  if (!out || !arg) {
    free(out);
    free(arg);
    return nullptr;
  }
  snprintf(arg, argLen + 1, "%s%s%s", a, b ? "=" : "", b ? b : "");
  size_t used = 0;
  appendQuoted(out, &used, tool);
  used += (size_t)snprintf(out + used, cap - used, " %s ", verb);
  appendQuoted(out, &used, arg);
  snprintf(out + used, cap - used, "%s", tail);
  free(arg);
  return out;
}

// The output of "TOOL get KEY" without its final line feed, malloc'd and terminated, in *text
// (length *size). Returns false when the tool cannot be run or memory is short.
bool toolRead(const char* tool, const char* key, char** text, size_t* size) {
  *text = nullptr;
  *size = 0;
  char* command = toolCommand(tool, "get", key, nullptr, "");
  FILE* pipe = command ? popen(command, "r") : nullptr;
  free(command);
  if (!pipe) return false;
  char* buf = nullptr;
  size_t used = 0, cap = 0;
  bool ok = true;
  for (;;) {
    if (used + 1 >= cap) {
      size_t next = cap ? cap * 2 : 256;
      char* grown = static_cast<char*>(realloc(buf, next));
      if (!grown) {
        ok = false;
        break;
      }
      buf = grown;
      cap = next;
    }
    size_t n = fread(buf + used, 1, cap - 1 - used, pipe);
    if (n == 0) break;
    used += n;
  }
  pclose(pipe);
  if (!ok) {
    free(buf);
    return false;
  }
  if (used && buf[used - 1] == '\n') used--;
  buf[used] = 0;
  *text = buf;
  *size = used;
  return true;
}

// Keeps `len` bytes at `value` as the last config_get result; the result, or "" when memory
// is short.
const char* keepValue(const char* value, size_t len) {
  if (len + 1 > gValueCap) {
    char* grown = static_cast<char*>(realloc(gValue, len + 1));
    if (!grown) return "";
    gValue = grown;
    gValueCap = len + 1;
  }
  memcpy(gValue, value, len);
  gValue[len] = 0;
  return gValue;
}

}  // namespace

const char* config_get(const char* key) {
  if (!validKey(key)) return "";
  char* text;
  size_t size;
  if (const char* tool = configTool()) {
    if (!toolRead(tool, key, &text, &size)) return "";
    const char* result = keepValue(text, strlen(text));  // stops at a NUL in the output
    free(text);
    return result;
  }
  if (!readFile(cfgPath(), &text, &size)) return "";
  const char* value;
  size_t len;
  const char* result = "";
  if (text && findValue(text, size, key, &value, &len)) result = keepValue(value, len);
  free(text);
  return result;
}

int config_match(const char* key, const char* value) {
  if (!validKey(key) || !value) return 0;
  char* text;
  size_t size;
  if (const char* tool = configTool()) {
    if (!toolRead(tool, key, &text, &size)) return 0;
    int same = strcmp(text, value) == 0;
    free(text);
    return same;
  }
  if (!readFile(cfgPath(), &text, &size)) return 0;
  const char* stored = "";
  size_t len = 0;
  if (text) findValue(text, size, key, &stored, &len);
  int same = strlen(value) == len && memcmp(stored, value, len) == 0;
  free(text);
  return same;
}

int config_set(const char* key, const char* value) {
  if (!validKey(key) || !value || strchr(value, '\n')) return -1;
  if (const char* tool = configTool()) {
    // The tool's own messages on standard output would mix with the program's.
    char* command = toolCommand(tool, "set", key, value, " >/dev/null");
    int status = command ? system(command) : -1;
    free(command);
    return status == 0 ? 0 : -1;
  }
  const char* path = cfgPath();
  char* lockPath = withSuffix(path, ".lock");
  char* tmp = withSuffix(path, ".tmp");
  int rc = -1;
  int lock = lockPath ? open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (lock >= 0 && tmp) {
    int locked;
    while ((locked = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked == 0) rc = replaceFile(path, tmp, key, value);
  }
  if (lock >= 0) close(lock);  // releases the lock
  free(tmp);
  free(lockPath);
  return rc;
}
