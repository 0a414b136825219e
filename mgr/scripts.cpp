// Delayed actions and events: see mgr/scripts.h.
#include "mgr/scripts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "base/TmpFile.h"
#include "mgr/batch.h"
#include "mgr/log.h"
#include "mgr/span.h"
#include "wire/frame.h"

namespace {

constexpr char kDelayPrefix[] = "__delay__";
constexpr char kEventPrefix[] = "__event__";
constexpr size_t kMaxDelayKey = 127;
constexpr size_t kMaxDelayValue = 300;  // values of this many characters or more are refused
constexpr size_t kMaxTickText = 511;
// The longest command run: what a 512-byte script line held with the wrapping that put it in the
// background. Longer ones are refused whole rather than cut.
constexpr size_t kMaxScriptCommand = 512 - 7;
constexpr size_t kPathBuffer = 256;
constexpr char kLongestScriptDir[] = "/jffs/scripts/";
constexpr char kScriptLog[] = "/tmp/tallyd.log";  // every run truncates it

}  // namespace

struct delay_entry {
  ev_timer timer;  // first, so the callback reaches the entry from its watcher
  char fullKey[140];
  int tick;
  tallyd_server* server;  // not owned
  delay_entry* next;      // the server's list of running actions
  delay_entry* previous;
  // A tick-0 action that has run before the stored actions were loaded: kept, its timer
  // stopped, until the load has passed it by, so that it does not run twice at a start.
  bool ranBeforeLoad;
};

namespace {

void delay_end(struct ev_loop* loop, delay_entry* entry) {
  ev_timer_stop(loop, &entry->timer);
  tallyd_server* s = entry->server;
  if (entry->previous) entry->previous->next = entry->next;
  else s->delays = entry->next;
  if (entry->next) entry->next->previous = entry->previous;
  free(entry);
}

delay_entry* delay_running(tallyd_server* s, const char* fullKey) {
  for (delay_entry* e = s->delays; e; e = e->next) {
    if (strcmp(e->fullKey, fullKey) == 0) return e;
  }
  return nullptr;
}

// Splits "<tick> <command>" at its first space; false when there is no space or the tick is
// not a number (*tooLong: its text has more than kMaxTickText characters). Callers refuse a
// negative tick: it cannot be a timer interval.
bool parseTick(const char* value, int32_t* tick, const char** command, bool* tooLong) {
  const char* space = strchr(value, ' ');
  *tooLong = false;
  if (!space) return false;
  size_t length = static_cast<size_t>(space - value);
  if (length > kMaxTickText) {
    *tooLong = true;
    return false;
  }
  char text[kMaxTickText + 1];
  memcpy(text, value, length);
  text[length] = '\0';
  if (!str2int(text, tick)) return false;
  *command = space + 1;
  return true;
}

// Opens the script output file afresh for one run. It sits in world-writable /tmp, where anyone
// may have planted a link to another file or a FIFO: TmpFile refuses those (-1), and the run's
// output is discarded.
int openScriptLog() {
  TmpFileWhy why;
  int fd = TmpFile_open_flags_mode_why_(kScriptLog, O_WRONLY | O_TRUNC, 0666, &why);
  if (why == kTmpFileFailed) {
    tallyd_log(LOG_ERR, "script output %s cannot be opened (%s); output discarded\n", kScriptLog,
               strerror(errno));
  } else if (fd < 0) {
    tallyd_log(LOG_ERR, "script output %s %s; output discarded\n", kScriptLog,
               TmpFile_refusal(why));
  }
  return fd;
}

void run_script(const char* command) {
  if (!command) return;
  if (strlen(command) > kMaxScriptCommand) {
    tallyd_log(LOG_ERR, "script command too long, not run: %.60s\n", command);
    return;
  }
  // The command reaches the shell as an argument, which a background `eval` reads: the shell
  // the daemon waits for parses nothing of it, so no ";", line feed, comment or unbalanced ")"
  // can run a part of it in the foreground and hold the daemon. The `shift` leaves the command
  // without positional parameters, as a plain shell line has none.
  char script[] = "eval \"shift\n$1\n\" &";
  // The shell gets the output file as its standard output and error (without it the output
  // goes nowhere: the daemon's own standard streams are no place for it), no blocked signals,
  // and the default SIGPIPE (the daemon ignores it for its sockets), so that pipelines end as
  // usual. Not system(): it ignores SIGINT in the daemon while the shell starts, and a stop
  // request arriving then would be lost.
  int log = openScriptLog();
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&files, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, log, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  }
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char shellName[] = "sh";
  char option[] = "-c";
  char* argv[] = {shellName, option, script, shellName, const_cast<char*>(command), nullptr};
  pid_t shell = -1;
  // A failed start is not reported: scripts report through /tmp/tallyd.log, never to the daemon.
  if (posix_spawn(&shell, "/bin/sh", &files, &attr, argv, environ) == 0) {
    // The shell only puts the command in the background and ends.
    while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (log >= 0) close(log);
}

void delay_expired_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  delay_entry* entry = static_cast<delay_entry*>(watcher->data);
  tallyd_server* s = entry->server;
  ByteSpan value = LadderDB_at_(s->db, span_of_text(entry->fullKey));
  if (value.size == 0) {
    tallyd_log(LOG_ERR, "delay cmd:%s, dvalue.data is null\n", entry->fullKey);
    delay_end(loop, entry);
    return;
  }
  const char* text = reinterpret_cast<const char*>(value.data);
  int32_t tick = 0;
  const char* command = nullptr;
  bool tooLong = false;
  if (text[value.size - 1] != '\0' || !strchr(text, ' ')) {
    tallyd_log(LOG_ERR, "delay cmd:%s, dvalue.data error\n", entry->fullKey);
    delay_end(loop, entry);
    return;
  }
  if (!parseTick(text, &tick, &command, &tooLong)) {
    if (tooLong) {
      tallyd_log(LOG_ERR, "delay cmd:%s, dvalue.data error\n", entry->fullKey);
    } else {
      tallyd_log(LOG_ERR, "delay cmd:%s, str2int error\n", entry->fullKey);
    }
    delay_end(loop, entry);
    return;
  }
  if (tick < 0) {
    tallyd_log(LOG_ERR, "delay cmd:%s, delay tick error\n", entry->fullKey);
    delay_end(loop, entry);
    return;
  }
  run_script(command);
  if (tick == 0) {
    tallyd_log(LOG_ERR, "delay cmd:%s, delay delete, tmpi = 0\n", entry->fullKey);
    if (ev_is_active(&s->loadTimer)) {
      ev_timer_stop(loop, watcher);
      entry->ranBeforeLoad = true;
    } else {
      delay_end(loop, entry);
    }
    return;
  }
  entry->tick = tick;
  watcher->repeat = tick;
  ev_timer_again(loop, watcher);
}

delay_entry* delay_start(struct ev_loop* loop, tallyd_server* s, const char* fullKey, int tick) {
  delay_entry* entry = static_cast<delay_entry*>(calloc(1, sizeof(delay_entry)));
  if (!entry) return nullptr;
  // Callers check the key's length first, so it fits; calloc gave the terminating zero.
  memcpy(entry->fullKey, fullKey, strnlen(fullKey, sizeof entry->fullKey - 1));
  entry->tick = tick;
  entry->server = s;
  ev_timer_init(&entry->timer, delay_expired_cb, tick, tick);
  entry->timer.data = entry;
  ev_timer_start(loop, &entry->timer);
  entry->next = s->delays;
  if (s->delays) s->delays->previous = entry;
  s->delays = entry;
  return entry;
}

// Event names go into a file path only when the shell and the file system take them
// literally; anything else could leave the script directories or run other commands.
bool eventNameIsPlain(const char* name) {
  for (const char* p = name; *p; p++) {
    char ch = *p;
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 strchr("_-.+,@:=", ch) != nullptr;
    if (!plain) return false;
  }
  return true;
}

// Runs the script file at the path when it exists; the path is quoted for the shell.
bool runScriptFile(const char* path) {
  if (access(path, F_OK) != 0) return false;
  char quoted[kPathBuffer + 2];
  snprintf(quoted, sizeof quoted, "'%s'", path);
  run_script(quoted);
  return true;
}

}  // namespace


cmd_result cmd_delay(struct ev_loop* loop, client* c, char* args, int32_t) {
  char* space = strchr(args, ' ');
  if (!space) return client_refuse(loop, c);
  *space = '\0';
  const char* key = args;
  char* value = space + 1;
  c->key = key;
  if (strlen(key) > kMaxDelayKey) {
    client_reply_text(loop, c, "key too big\n");
    return kCmdFinished;
  }
  size_t valueLength = strlen(value);
  if (valueLength >= kMaxDelayValue) {
    client_reply_text(loop, c, "value too big\n");
    return kCmdFinished;
  }
  if (!strchr(value, ' ')) {
    client_reply_text(loop, c, "value param error\n");
    return kCmdFinished;
  }
  int32_t tick = 0;
  const char* command = nullptr;
  bool tooLong = false;
  if (!parseTick(value, &tick, &command, &tooLong) || tick < 0) {
    client_reply_text(loop, c, "delay tick error\n");
    return kCmdFinished;
  }
  snprintf(c->keyText, sizeof c->keyText, "%s%s", kDelayPrefix, key);
  c->key = c->keyText;
  tallyd_server* s = c->server;
  batch_before_write(s);
  int existed =
      LadderDB_at_put_(s->db, span_of_text(c->keyText), span_of(value, valueLength + 1));
  batch_after_write(s);
  if (existed) {
    client_reply_text(loop, c, "exists\n");
    return kCmdFinished;
  }
  // The record was removed and stored again before the running action's next expiry: that
  // action starts over with the new tick, since a second timer would run the script twice.
  if (delay_entry* running = delay_running(s, c->keyText)) {
    running->ranBeforeLoad = false;
    running->tick = tick;
    ev_timer_stop(loop, &running->timer);
    ev_timer_set(&running->timer, tick, tick);
    ev_timer_start(loop, &running->timer);
  } else if (!delay_start(loop, s, c->keyText, tick)) {
    tallyd_log(LOG_ERR, "delay out of memory\n");
  }
  client_reply_text(loop, c, "delay_ok\n");
  return kCmdFinished;
}

cmd_result cmd_fire(struct ev_loop* loop, client* c, char* args, int32_t) {
  const char* name = args;
  c->key = name;
  // A name too long for any of the paths formed from it is refused as a whole: running only
  // the steps whose path happens to fit would pick handlers over a script file of that name.
  if (strlen(name) + strlen(kLongestScriptDir) + strlen(".sh") >= kPathBuffer) {
    client_reply_text(loop, c, "ok\n");
    return kCmdFinished;
  }
  c->pathBuffer = static_cast<char*>(malloc(kPathBuffer));
  if (!c->pathBuffer) {
    client_reply_text(loop, c, "ok\n");
    return kCmdFinished;
  }
  char* path = c->pathBuffer;
  if (eventNameIsPlain(name)) {
    const char* dirs[] = {"/usr/bin/", kLongestScriptDir};
    for (const char* dir : dirs) {
      snprintf(path, kPathBuffer, "%s%s.sh", dir, name);
      c->key = path;
      if (runScriptFile(path)) {
        client_reply_text(loop, c, "ok\n");
        free(c->pathBuffer);
        c->pathBuffer = nullptr;
        c->key = nullptr;  // the buffer is gone; the frame already holds the key
        return kCmdFinished;
      }
    }
  }
  snprintf(path, kPathBuffer, "%s%s", kEventPrefix, name);
  c->key = path;
  tallyd_server* s = c->server;
  s->iterations++;
  c->yield = kYieldFire;
  batch_before_read(s);
  ByteSpan prefix = span_of_text(path);
  LadderDBCursor* cursor = nullptr;
  for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(s->db, prefix, &cursor); r;
       r = LadderDB_nextWithPrefix_cursor_(s->db, prefix, cursor)) {
    ByteSpan value = LadderDBRecord_valueSpan(r);
    const char* text = reinterpret_cast<const char*>(value.data);
    if (value.size > 0 && text[value.size - 1] == '\0') run_script(text);
    batch_before_read(s);
  }
  if (cursor) LadderDBCursor_release(cursor);
  client_reply_text(loop, c, "ok\n");
  return kCmdYield;
}

cmd_result cmd_fire_resume(struct ev_loop*, client* c) {
  c->yield = kYieldNone;
  c->server->iterations--;
  free(c->pathBuffer);
  c->pathBuffer = nullptr;
  return kCmdIdle;
}

void delay_load_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  ev_timer_stop(loop, watcher);
  batch_before_read(s);
  ByteSpan prefix = span_of_text(kDelayPrefix);
  LadderDBCursor* cursor = nullptr;
  for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(s->db, prefix, &cursor); r;
       r = LadderDB_nextWithPrefix_cursor_(s->db, prefix, cursor)) {
    ByteSpan keySpan = LadderDBRecord_keySpan(r);
    ByteSpan valueSpan = LadderDBRecord_valueSpan(r);
    const char* key = reinterpret_cast<const char*>(keySpan.data);
    const char* value = reinterpret_cast<const char*>(valueSpan.data);
    if (keySpan.size == 0 || key[keySpan.size - 1] != '\0') continue;
    if (valueSpan.size == 0 || value[valueSpan.size - 1] != '\0') continue;
    if (!strchr(value, ' ')) continue;
    int32_t tick = 0;
    const char* command = nullptr;
    bool tooLong = false;
    bool parsed = parseTick(value, &tick, &command, &tooLong);
    if (tooLong || strlen(key) > kMaxDelayKey) {
      tallyd_log(LOG_ERR, "delay read key error: %s\n", key);
      continue;
    }
    if (!parsed || tick < 0) continue;
    // An action set up by `delay` since start-up already runs (or, of tick 0, has run); a
    // second timer would run its script twice. One of tick 0 whose record has since been
    // given a positive tick stands stopped, though: it starts as the load starts every other.
    if (delay_entry* known = delay_running(s, key)) {
      if (known->ranBeforeLoad && tick > 0) {
        known->ranBeforeLoad = false;
        known->tick = tick;
        ev_timer_set(&known->timer, tick, tick);
        ev_timer_start(loop, &known->timer);
      }
      continue;
    }
    if (!delay_start(loop, s, key, tick)) {
      tallyd_log(LOG_ERR, "delay out of memory\n");
      break;
    }
  }
  if (cursor) LadderDBCursor_release(cursor);
  for (delay_entry* e = s->delays; e;) {
    delay_entry* next = e->next;
    if (e->ranBeforeLoad) delay_end(loop, e);
    e = next;
  }
}
