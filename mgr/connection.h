// Client connections of tallyd: accepting, gathering request frames from non-blocking sockets
// that deliver bytes in any pieces, and writing one reply frame at a time. What a request
// means is not known here: a whole request goes to the server's hooks (the commands).
//
// A reply frame is written after the command that queued it; only when the socket would block
// does the connection wait for write readiness (write watcher active, read watcher stopped).
// Bytes are received as many as the socket holds, but the next request is parsed only once the
// reply of the one before is queued, and nothing is parsed while a reply waits for the socket.
// Requests on one connection are therefore carried out strictly in order. Replies to requests
// received already gather (up to a bound) and leave in one write; a command that yields (list,
// fire) goes on only after its frame has left.
#pragma once

#include <ev.h>
#include <stdint.h>

#include "ladderdb/LadderDBCursor.h"
#include "mgr/server.h"
#include "wire/frame.h"

// A connection whose pending reply takes no byte for this long is closed, so that a client that
// stops reading cannot hold a listing (and with it compaction) for ever. Waiting for a request
// has no time limit.
constexpr double kReplyStall = 30.0;

// What a command did with the request it was handed.
enum cmd_result {
  kCmdFinished,  // the last reply frame is queued
  kCmdYield,     // a frame is queued; resume once it is written
  kCmdIdle,      // (resume only) done, nothing more to send
  kCmdWait,      // nothing queued: the command waits (client_wait_over resumes it)
};

// Where a command that yields between frames stands.
enum yield_kind { kYieldNone = 0, kYieldList, kYieldListEnd, kYieldFire, kYieldGet };

// What follows once the pending reply is written.
enum reply_then {
  kReplyThenRead = 0,  // the next request
  kReplyThenClose,     // the connection ends: a refusal, or no buffer for the reply
};

struct client {
  ev_io readWatcher;   // reads requests
  ev_io writeWatcher;  // active only while a reply frame is pending
  reply_then afterReply;
  int fd;
  const char* command;  // not owned: into the read buffer or a literal; null until known
  const char* key;      // not owned: into the read buffer, keyText or a literal
  frame_reader reader;
  char* in;  // owned; kClientInSize bytes received but not yet handed to the reader
  int32_t inStart;
  int32_t inEnd;
  bool replyPending;  // a frame is queued and not yet all written
  bool waiting;       // a command waits (kCmdWait): nothing is read meanwhile
  client* nextWaiting;  // not owned: the next connection waiting for the same thing
  char* reply;  // owned; replyCap + 1 bytes
  int32_t replyCap;
  int32_t replyLength;
  int32_t replyWritten;
  tallyd_server* server;  // not owned
  // Closes a connection whose pending reply took no byte for kReplyStall; started by a reply,
  // it rests once none is pending at its expiry.
  ev_timer stallTimer;
  ev_tstamp lastProgress;  // when the pending reply was queued or last took a byte

  // A command that yields between frames (list, fire) keeps its place here.
  yield_kind yield;
  LadderDBCursor* cursor;  // owned reference, released when the walk ends
  const char* prefix;      // not owned: into the read buffer
  char* pathBuffer;        // owned: the event path or prefix of fire
  char keyText[160];       // keys the command formed itself ("__delay__" + key)
};

// The command layer's entry points, installed in the server record by main.
struct client_hooks {
  // Carries out a whole request: `payload` holds `length` bytes of text, NUL-terminated, and
  // stays valid until the request is finished.
  cmd_result (*run)(struct ev_loop* loop, client* c, char* payload, int32_t length);
  // Goes on with a yielding command once its last frame was written.
  cmd_result (*resume)(struct ev_loop* loop, client* c);
};

// The listening socket's callbacks (watcher data: the server). A failure of accept that no
// retry can mend stops the loop with exit status 1.
void client_accept_cb(struct ev_loop* loop, ev_io* watcher, int events);
void client_accept_resume_cb(struct ev_loop* loop, ev_timer* watcher, int events);
// Serves a connected socket (made non-blocking and close-on-exec here) as a client of the
// server. False, with fd closed, when it could not be set up.
bool client_start(struct ev_loop* loop, tallyd_server* s, int fd);

// Queues one reply frame "<command> <key> <data>" (command and key as the client record
// holds them); false when no buffer could be had (the connection is then closing).
bool client_reply(struct ev_loop* loop, client* c, const void* data, int32_t size);
bool client_reply_text(struct ev_loop* loop, client* c, const char* text);
// Refuses the request: "run command error\n", connection closed after the reply.
cmd_result client_refuse(struct ev_loop* loop, client* c);
// Goes on with a command that returned kCmdWait: resumes it (hooks->resume), writes its reply
// and serves the requests that follow on the connection.
void client_wait_over(struct ev_loop* loop, client* c);
