// Client connections: see mgr/connection.h.
#include "mgr/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "mgr/log.h"

namespace {

constexpr double kAcceptPause = 0.25;
constexpr double kAcceptLogEvery = 60.0;
constexpr int kReadGone = -1;  // beside the frame statuses: the peer closed or the read failed
// Replies to pipelined requests gather up to this many bytes and leave in one write: a write
// per reply would cost a system call each.
constexpr int32_t kReplyGather = 16384;
// One receive takes what the socket holds up to this much: a request and the ones pipelined
// behind it usually arrive in one call.
constexpr int32_t kClientInSize = 4096;

// Hands buffered bytes to the reader, receiving more only when none are buffered and `mayRecv`
// allows it. Returns the reader's verdict, kFrameMore when more bytes are needed (nothing is
// lost), or kReadGone.
int client_ccr_read_util(client* c, bool mayRecv) {
  for (;;) {
    int32_t room = 0;
    char* at = frame_reader_room(&c->reader, &room);
    if (!at) return kFrameNoMemory;
    int32_t buffered = c->inEnd - c->inStart;
    int32_t took = 0;
    if (buffered > 0) {
      took = buffered < room ? buffered : room;
      memcpy(at, c->in + c->inStart, static_cast<size_t>(took));
      c->inStart += took;
    } else {
      if (!mayRecv) return kFrameMore;
      // A large payload goes straight into the reader; anything else through the buffer,
      // which may then hold the start of the next request as well.
      bool direct = room >= kClientInSize;
      if (!direct && !c->in) {
        c->in = static_cast<char*>(malloc(kClientInSize));
        if (!c->in) return kFrameNoMemory;
      }
      ssize_t k = recv(c->fd, direct ? at : c->in, static_cast<size_t>(direct ? room : kClientInSize),
                       0);
      if (k == 0) return kReadGone;
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kFrameMore;
        return kReadGone;
      }
      if (direct) {
        took = static_cast<int32_t>(k);
      } else {
        c->inStart = 0;
        c->inEnd = static_cast<int32_t>(k);
        // Received bytes now sit in the buffer; a later call, which may not receive, must
        // still get its verdict from them.
        mayRecv = false;
        continue;
      }
    }
    frame_status status = frame_reader_took_(&c->reader, took);
    if (status != kFrameMore) return status;
  }
}

void client_close(struct ev_loop* loop, client* c) {
  ev_io_stop(loop, &c->readWatcher);
  ev_io_stop(loop, &c->writeWatcher);
  ev_timer_stop(loop, &c->stallTimer);
  if (c->cursor) {
    LadderDBCursor_release(c->cursor);
    c->cursor = nullptr;
  }
  if (c->yield == kYieldList || c->yield == kYieldListEnd || c->yield == kYieldFire) {
    c->server->iterations--;
  }
  if (c->fd >= 0) close(c->fd);
  frame_reader_release(&c->reader);
  free(c->in);
  free(c->reply);
  free(c->pathBuffer);
  tallyd_server* s = c->server;
  free(c);
  // The last client gone: the idle timer (mgr/batch.h) starts its count afresh.
  if (--s->clientCount == 0) ev_timer_again(loop, &s->idleTimer);
}

void request_finished(client* c) {
  c->command = nullptr;
  c->key = nullptr;
  frame_reader_reset(&c->reader);
}

enum flush_result { kFlushDone, kFlushBlocked, kFlushClosed };

// Writes the pending reply frame now. When the socket would block, the connection waits for
// write readiness (and reads nothing meanwhile); after a closing reply the connection is gone.
flush_result client_flush(struct ev_loop* loop, client* c) {
  if (!c->replyPending) return kFlushDone;
  while (c->replyWritten < c->replyLength) {
    ssize_t k = write(c->fd, c->reply + c->replyWritten,
                      static_cast<size_t>(c->replyLength - c->replyWritten));
    if (k > 0) {
      c->replyWritten += static_cast<int32_t>(k);
      c->lastProgress = ev_now(loop);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ev_is_active(&c->writeWatcher)) {
        ev_io_stop(loop, &c->readWatcher);
        ev_io_start(loop, &c->writeWatcher);
        // Most replies leave at once: the stall clock runs only for one that has to wait.
        if (c->replyWritten == 0) c->lastProgress = ev_now(loop);
        if (!ev_is_active(&c->stallTimer)) {
          ev_timer_set(&c->stallTimer, kReplyStall, 0.);
          ev_timer_start(loop, &c->stallTimer);
        }
      }
      return kFlushBlocked;
    } else {
      break;  // the peer is gone: the rest of the frame is dropped
    }
  }
  c->replyPending = false;
  c->replyLength = 0;
  c->replyWritten = 0;
  if (ev_is_active(&c->writeWatcher)) {
    ev_io_stop(loop, &c->writeWatcher);
    ev_io_start(loop, &c->readWatcher);
  }
  if (c->afterReply == kReplyThenClose) {
    client_close(loop, c);
    return kFlushClosed;
  }
  return kFlushDone;
}

// Whether the reply just queued may wait for the next one: while the requests that follow are
// received already. A closing reply, a full buffer and a yielding command (a listing goes on,
// and fire runs its handlers, only once its frame has left) write at once.
bool mayGather(const client* c, cmd_result r) {
  if (r != kCmdFinished || c->afterReply == kReplyThenClose) return false;
  return c->replyLength < kReplyGather && c->inEnd > c->inStart;
}

// The request parser: resumes a yielding or waiting command, or reads and carries out the next
// request, writing each reply before the next request is parsed. `mayRecv`: whether the socket
// may be read (on readiness and at accept); once a reply has gone out, only bytes already
// received are parsed, and the loop reports when more arrive.
void client_read_inner(struct ev_loop* loop, client* c, bool mayRecv) {
  for (;;) {
    if (c->waiting) return;
    if (c->yield != kYieldNone) {
      cmd_result r = c->server->hooks->resume(loop, c);
      if (r == kCmdWait) {
        c->waiting = true;
        return;
      }
      if (r != kCmdIdle) {
        if (r == kCmdFinished && c->afterReply != kReplyThenClose) request_finished(c);
        if (!mayGather(c, r) && client_flush(loop, c) != kFlushDone) return;
        mayRecv = false;
        continue;
      }
      request_finished(c);
    }
    int status = client_ccr_read_util(c, mayRecv);
    if (status == kFrameMore) {
      client_flush(loop, c);  // what was gathered
      return;
    }
    if (status == kFrameRequest) {
      cmd_result r = c->server->hooks->run(loop, c, c->reader.buf, c->reader.length);
      if (r == kCmdWait) {
        c->waiting = true;
        return;
      }
      if (r == kCmdFinished && c->afterReply != kReplyThenClose) request_finished(c);
      if (!mayGather(c, r) && client_flush(loop, c) != kFlushDone) return;
      mayRecv = false;
      continue;
    }
    // kReadGone is no frame status: converting it to one would be undefined.
    const char* refusal =
        status == kReadGone ? nullptr : frame_status_reply(static_cast<frame_status>(status));
    if (!refusal) {  // peer gone, read failed, empty frame or no memory: nothing to answer
      // Replies gathered for the requests before it were carried out: they still go out, and
      // the connection closes behind them.
      if (c->replyPending) {
        c->afterReply = kReplyThenClose;
        frame_reader_reset(&c->reader);
        client_flush(loop, c);
        return;
      }
      client_close(loop, c);
      return;
    }
    c->command = nullptr;
    c->key = nullptr;
    c->afterReply = kReplyThenClose;
    frame_reader_reset(&c->reader);
    client_reply_text(loop, c, refusal);
    client_flush(loop, c);
    return;
  }
}

void client_read_cb(struct ev_loop* loop, ev_io* watcher, int) {
  client_read_inner(loop, static_cast<client*>(watcher->data), true);
}

void client_write_cb(struct ev_loop* loop, ev_io* watcher, int) {
  client* c = static_cast<client*>(watcher->data);
  if (client_flush(loop, c) != kFlushDone) return;
  client_read_inner(loop, c, false);
}

// The stall timer, once started, stays armed while replies keep coming (re-arming it for every
// reply would cost a timer operation each); when it expires it looks at what happened since.
void client_stall_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  client* c = static_cast<client*>(watcher->data);
  if (!ev_is_active(&c->writeWatcher)) return;  // no reply pending: the timer rests
  ev_tstamp left = c->lastProgress + kReplyStall - ev_now(loop);
  if (left > 0.001) {
    ev_timer_set(watcher, left, 0.);
    ev_timer_start(loop, watcher);
    return;
  }
  client_close(loop, c);
}

// At the descriptor limit accept fails again at every retry for as long as clients wait: the
// first failure is logged, then at most one line per kAcceptLogEvery with the count since.
void logAcceptFailure(tallyd_server* s, int err) {
  ev_tstamp now = ev_now(s->loop);
  s->acceptUnlogged++;
  if (s->acceptLoggedAt > 0 && now - s->acceptLoggedAt < kAcceptLogEvery) return;
  if (s->acceptUnlogged > 1) {
    tallyd_log(LOG_ERR, "accept() failed errno=%i (%s), %d times since the last report", err,
               strerror(err), s->acceptUnlogged);
  } else {
    tallyd_log(LOG_ERR, "accept() failed errno=%i (%s)", err, strerror(err));
  }
  s->acceptLoggedAt = now;
  s->acceptUnlogged = 0;
}

bool acceptTransient(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO;
}

bool acceptOutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

bool client_reply(struct ev_loop* loop, client* c, const void* data, int32_t size) {
  const char* command = c->command ? c->command : "errcmd";
  const char* key = c->key ? c->key : "errkey";
  int32_t total = frame_reply_size(command, key, size);
  // Gathered frames not yet written stay in front; the new one goes behind them.
  int32_t keep = c->replyPending ? c->replyLength - c->replyWritten : 0;
  if (keep > 0 && c->replyWritten > 0) {
    memmove(c->reply, c->reply + c->replyWritten, static_cast<size_t>(keep));
  }
  c->replyWritten = 0;
  c->replyLength = keep;
  int32_t need = keep + total;
  if (!c->reply || need > c->replyCap) {
    // Doubling: gathered frames arrive one by one.
    int32_t cap = need > 2 * c->replyCap ? need : 2 * c->replyCap;
    if (cap < kFrameSmallBuffer) cap = kFrameSmallBuffer;
    char* grown = static_cast<char*>(realloc(c->reply, static_cast<size_t>(cap) + 1));
    if (!grown) {
      // Nothing can be sent; the connection ends once the command has unwound.
      free(c->reply);
      c->reply = nullptr;
      c->replyCap = 0;
      c->afterReply = kReplyThenClose;
      c->replyPending = true;
      c->replyLength = 0;
      return false;
    }
    c->reply = grown;
    c->replyCap = cap;
  }
  // Written by the parser once the command has returned (client_flush).
  c->replyLength = keep + frame_format_reply(c->reply + keep, command, key, data, size);
  c->replyPending = true;
  static_cast<void>(loop);
  return true;
}

bool client_reply_text(struct ev_loop* loop, client* c, const char* text) {
  return client_reply(loop, c, text, static_cast<int32_t>(strlen(text)));
}

cmd_result client_refuse(struct ev_loop* loop, client* c) {
  c->afterReply = kReplyThenClose;
  client_reply_text(loop, c, "run command error\n");
  return kCmdFinished;
}

void client_accept_cb(struct ev_loop* loop, ev_io* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  for (;;) {
    int fd = accept(s->listenSocket, nullptr, nullptr);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      logAcceptFailure(s, err);
      if (acceptTransient(err)) continue;
      if (acceptOutOfResources(err)) {
        // Retrying at once would spin: the pending connection stays queued until then.
        ev_io_stop(loop, &s->listenWatcher);
        ev_timer_set(&s->acceptPause, kAcceptPause, 0.);
        ev_timer_start(loop, &s->acceptPause);
        return;
      }
      // The daemon cannot serve any more: main's orderly stop commits what it acknowledged.
      s->exitStatus = 1;
      ev_break(loop, EVBREAK_ALL);
      return;
    }
    client_start(loop, s, fd);
  }
}

bool client_start(struct ev_loop* loop, tallyd_server* s, int fd) {
  client* c = static_cast<client*>(calloc(1, sizeof(client)));
  if (!c) {
    close(fd);
    return false;
  }
  // Scripts the daemon starts must not inherit a client's socket: it would keep the
  // connection open after the daemon closed it.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    close(fd);
    free(c);
    return false;
  }
  c->fd = fd;
  c->server = s;
  s->clientCount++;
  ev_io_init(&c->readWatcher, client_read_cb, fd, EV_READ);
  ev_io_init(&c->writeWatcher, client_write_cb, fd, EV_WRITE);
  c->readWatcher.data = c;
  c->writeWatcher.data = c;
  ev_init(&c->stallTimer, client_stall_cb);
  c->stallTimer.data = c;
  ev_io_start(loop, &c->readWatcher);
  // Read at once, in the order the connections were made: a script that runs the client
  // twice in a row leaves two connections pending, and if both waited for the loop's next
  // readiness round their requests could be carried out in the opposite order.
  client_read_inner(loop, c, true);
  return true;
}

void client_wait_over(struct ev_loop* loop, client* c) {
  c->waiting = false;
  client_read_inner(loop, c, false);
}

void client_accept_resume_cb(struct ev_loop* loop, ev_timer* watcher, int) {
  tallyd_server* s = static_cast<tallyd_server*>(watcher->data);
  ev_timer_stop(loop, watcher);
  ev_io_start(loop, &s->listenWatcher);
}
