// The daemon's process-wide state: the one server record every callback reaches, the
// connection record, and the entry points the front-end files share.
#pragma once

#include <ev.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <stdint.h>

#include "ladderdb/LadderDB.h"
#include "mgr/protocol.h"

struct delay_entry;

constexpr int kPathField = 128;
constexpr int kSocketPathMax = 107;  // sun_path less its NUL
constexpr int32_t kSwitchThreshold = 8388608;
// A batch is committed one second after the last write, but at the latest this long after it
// was opened and once it holds more records than the database's cache may keep, so neither the
// loss window nor memory grows without end under a steady stream of writes.
constexpr double kBatchQuiet = 1.0;
constexpr double kBatchMaxAge = 5.0;

struct tallyd_server {
  ev_io listenWatcher;
  int listenSocket;
  struct sockaddr_un address;
  socklen_t addressLength;
  ev_timer commitTimer;
  int batchOpen;
  LadderDB* db;  // owned
  int dbNumber;
  int32_t switchThreshold;
  int iterations;  // list and event walks holding a cursor on db
  char dbDir[kPathField];
  char sockPath[kPathField];
  char pidPath[kPathField];

  struct ev_loop* loop;  // not owned
  ev_timer loadTimer;
  ev_timer acceptPause;  // restarts accepting after running out of descriptors
  ev_signal signals[3];
  delay_entry* delays;  // running delayed actions (owned by their timers)
  ev_tstamp batchOpenedAt;
  int lockFd;            // holds the directory lock for the life of the process
};

// The one server record (null until start-up made it).
extern tallyd_server* g_server;

enum yield_kind { kYieldNone = 0, kYieldList, kYieldListEnd, kYieldFire };

struct client {
  ev_io readWatcher;   // callback client_read_cb
  ev_io writeWatcher;  // active only while a reply frame is pending
  int breakLevel;      // 3: close once the pending reply is written
  int fd;
  const char* command;  // not owned: into the read buffer or a literal; null until known
  const char* key;      // not owned: into the read buffer, keyText or a literal
  frame_reader reader;
  char* reply;  // owned; replyCap + 1 bytes
  int32_t replyCap;
  int32_t replyLength;
  int32_t replyWritten;
  tallyd_server* server;  // not owned

  // A command that yields between frames (list, fire) keeps its place here.
  int yield;
  LadderDBCursor* cursor;  // owned reference, released when the walk ends
  const char* prefix;      // not owned: into the read buffer
  char* pathBuffer;        // owned: the event path or prefix of fire
  char keyText[160];       // keys the command formed itself ("__delay__" + key)
};

// Logs through syslog at LOG_ERR; at most 255 characters survive.
void tallyd_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// connection.cpp
void client_accept_cb(struct ev_loop* loop, ev_io* watcher, int events);
void client_accept_resume_cb(struct ev_loop* loop, ev_timer* watcher, int events);
// Queues one reply frame; false when no buffer could be had (the connection is then closing).
bool client_reply(struct ev_loop* loop, client* c, const void* data, int32_t size);
inline bool client_reply_text(struct ev_loop* loop, client* c, const char* text);
void client_close(struct ev_loop* loop, client* c);

// commands.cpp
enum cmd_result {
  kCmdFinished,  // the last reply frame is queued
  kCmdYield,     // a frame is queued; resume once it is written
  kCmdIdle,      // (resume only) done, nothing more to send
};
cmd_result commands_run(struct ev_loop* loop, client* c, char* payload, int32_t length);
cmd_result commands_resume(struct ev_loop* loop, client* c);
// Refuses the request: "run command error\n", connection closed after the reply.
cmd_result commands_refuse(struct ev_loop* loop, client* c);
// Spans over daemon texts include the terminating NUL.
ByteSpan span_of(const void* data, uint32_t size);
ByteSpan span_of_text(const char* text);

// scripts.cpp
void run_script(const char* command);
cmd_result cmd_delay(struct ev_loop* loop, client* c, char* args);
cmd_result cmd_fire(struct ev_loop* loop, client* c, char* args);
cmd_result cmd_fire_resume(struct ev_loop* loop, client* c);
void delay_load_cb(struct ev_loop* loop, ev_timer* watcher, int events);

// batch.cpp
// Opens the live database of the directory (switch file, recovery); exits 1 on failure.
void batch_open_at_start(tallyd_server* s);
void batch_before_write(tallyd_server* s);
void batch_after_write(tallyd_server* s);
void batch_before_read(tallyd_server* s);
void batch_commit_cb(struct ev_loop* loop, ev_timer* watcher, int events);
// Commits an open batch and closes the database.
void batch_shutdown(tallyd_server* s);

inline bool client_reply_text(struct ev_loop* loop, client* c, const char* text) {
  return client_reply(loop, c, text, static_cast<int32_t>(__builtin_strlen(text)));
}
