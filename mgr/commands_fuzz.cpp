// Fuzz target for tallyd's command layer: the real commands, batching, compaction and
// connection code, driven through a socket pair on the in-memory file table, checked against a
// model (a map of what is stored and a copy of it as last committed).
//
// The input is a program of operations. Requests go out in groups of one to three written at
// once (pipelined); every reply is checked byte for byte, in order. Between groups the daemon
// may be stopped in order, killed (its database dropped without a commit), or killed and then
// cut from power in one of the three modes of the file table. After every start the whole
// database is listed and compared with the model: what was committed must be there, exactly,
// and nothing of an uncommitted batch. A commit is what the model sees as the server's batch
// closing; after a get or a listing the batch must be closed (reads commit first).
//
// delay and fire are left out: they start shell commands.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "mgr/batch.h"
#include "mgr/commands.h"
#include "mgr/connection.h"
#include "mgr/server.h"
#include "base/MtRandom.h"
#include "testkit/SimFs.h"

namespace {

// COMMANDS_FUZZ_TRACE=1 prints every step, for reading a failing input.
bool tracing() {
  static int on = -1;
  if (on < 0) on = getenv("COMMANDS_FUZZ_TRACE") != nullptr;
  return on == 1;
}

void trace(const char* what, const std::string& detail = std::string()) {
  if (!tracing()) return;
  fprintf(stderr, "%s", what);
  for (unsigned char ch : detail) {
    if (ch >= 32 && ch < 127) {
      fputc(ch, stderr);
    } else {
      fprintf(stderr, "\\x%02x", ch);
    }
  }
  fputc('\n', stderr);
}

// Every file of the device: its size now and as a power cut that drops everything pending
// would leave it.
void traceFiles(const char* when) {
  if (!tracing()) return;
  for (const std::string& path : SimFs_paths()) {
    fprintf(stderr, "%s%s %zu (durable %s %zu) pending=%d\n", when, path.c_str(),
            SimFs_contents_durable_(path, false).size(),
            SimFs_exists_durable_(path, true) ? "yes" : "no",
            SimFs_contents_durable_(path, true).size(), SimFs_pendingOps(path));
  }
}

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "commands_fuzz: %s\n", what);
    abort();
  }
}

// The input, read a byte at a time; zeros once it runs out.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint8_t next(Input* in) { return in->at < in->size ? in->data[in->at++] : 0; }
bool more(const Input* in) { return in->at < in->size; }

const char* const kKeys[] = {"a", "ab", "abc", "b", "B", "\xff", "a-1", ""};
const char* const kAmounts[] = {"1", "-1", "0", "2147483647", "-2147483648",
                                "x", "", " 5", "+3", "99999999999"};

// ---- the model ----

typedef std::map<std::string, std::string> Store;  // key text -> value bytes with their NUL

// The daemon commits before every read, at the commit timer, at a stop, and also on its own
// in the middle of a batch (once the batch holds more records than its cache may keep). So
// after a kill the database may be in the last state known to be committed or in any state a
// write reached since: `since` holds those, in order. Never a mix, never older.
struct Model {
  Store now;
  Store committed;
  std::vector<Store> since;
};

void committedNow(Model* m) {
  m->committed = m->now;
  m->since.clear();
}

void wrote(Model* m) { m->since.push_back(m->now); }

// A number as the daemon reads one: the whole text, base 10, blanks and a sign allowed before
// it, within 32 bits.
bool readNumber(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

std::string cText(const std::string& bytes) { return std::string(bytes.c_str()); }

struct Frame {
  std::string payload;
};

// One request: its payload (without the final line feed) and the replies the model expects.
// `refused`: the daemon answers "run command error" and closes the connection.
struct Expect {
  std::vector<std::string> replies;
  bool refused = false;
  bool reads = false;  // a get or a listing: the batch is closed after it
};

Expect model_apply(Model* m, const std::string& payload) {
  Expect e;
  size_t space = payload.find(' ');
  // The daemon reads the request as text: a NUL ends it.
  std::string text = cText(payload);
  if (space == std::string::npos || space >= text.size()) {
    e.refused = true;
    return e;
  }
  std::string command = text.substr(0, space);
  std::string args = payload.substr(space + 1);  // all bytes: values may hold NULs
  std::string argsText = cText(args);
  if (command == "set" || command == "ram" || command == "replace") {
    size_t sep = argsText.find(' ');
    if (sep == std::string::npos) {
      e.refused = true;
      return e;
    }
    std::string key = argsText.substr(0, sep);
    std::string value = args.substr(sep + 1) + std::string(1, '\0');
    std::string head = command + " " + key + " ";
    if (command != "replace") {
      m->now[key] = value;
      wrote(m);
      e.replies.push_back(head + "ok\n");
    } else if (m->now.count(key)) {
      m->now[key] = value;
      wrote(m);
      e.replies.push_back(head + value);
    } else {
      e.replies.push_back(head + "none\n");
    }
    return e;
  }
  if (command == "get") {
    e.reads = true;
    committedNow(m);
    auto it = m->now.find(argsText);
    e.replies.push_back("get " + argsText + " " + (it == m->now.end() ? "none\n" : it->second));
    return e;
  }
  if (command == "remove") {
    m->now.erase(argsText);
    wrote(m);
    e.replies.push_back("remove " + argsText + " ok\n");
    return e;
  }
  if (command == "list") {
    e.reads = true;
    committedNow(m);
    for (auto it = m->now.lower_bound(argsText); it != m->now.end(); ++it) {
      if (it->first.compare(0, argsText.size(), argsText) != 0) break;
      e.replies.push_back("list " + it->first + " " + it->second);
    }
    e.replies.push_back("list " + argsText + " __end__\n");
    return e;
  }
  if (command == "inc" || command == "desc") {
    size_t sep = argsText.find(' ');
    int32_t amount = 0;
    if (sep == std::string::npos || !readNumber(argsText.substr(sep + 1), &amount)) {
      e.refused = true;
      return e;
    }
    std::string key = argsText.substr(0, sep);
    committedNow(m);
    int32_t current = 0;
    auto it = m->now.find(key);
    if (it != m->now.end() && !readNumber(cText(it->second), &current)) {
      e.replies.push_back(command + " " + key + " error\n");
      return e;
    }
    uint32_t v = command == "inc" ? static_cast<uint32_t>(current) + static_cast<uint32_t>(amount)
                                  : static_cast<uint32_t>(current) - static_cast<uint32_t>(amount);
    char number[16];
    snprintf(number, sizeof number, "%d", static_cast<int32_t>(v));
    std::string value = std::string(number) + std::string(1, '\0');
    m->now[key] = value;
    wrote(m);
    e.replies.push_back(command + " " + key + " " + value);
    return e;
  }
  e.refused = true;
  return e;
}

// ---- the daemon, in this process ----

const client_hooks kHooks = {commands_run, commands_resume};

struct Daemon {
  tallyd_server server;
  struct ev_loop* loop = nullptr;
  int peer = -1;  // our end of the connection; -1 when none
  std::string received;
  bool peerClosed = false;
  const LadderDB* seeded = nullptr;  // the database object whose levels were seeded
};

void connect_(Daemon* d) {
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  d->peer = fds[1];
  d->received.clear();
  d->peerClosed = false;
  check(client_start(d->loop, &d->server, fds[0]), "client_start");
}

// Tiny cache limits, so that records are released and read back all the time (a compaction's
// new database starts with the defaults).
void tune(Daemon* d) {
  LadderDB* db = d->server.db;
  db->cacheHighLimit = 6;
  db->cacheKeepCount = 2;
  // Records' levels are drawn at random, seeded from the clock: a fixed seed for every new
  // database object makes an input mean one run.
  if (db != d->seeded) {
    MtRandom_seed_(db->random, 20261213);
    d->seeded = db;
  }
}

void start(Daemon* d, int32_t threshold) {
  memset(&d->server, 0, sizeof d->server);
  d->seeded = nullptr;
  tallyd_server* s = &d->server;
  d->loop = ev_loop_new(EVFLAG_AUTO);
  check(d->loop != nullptr, "ev_loop_new");
  s->loop = d->loop;
  s->hooks = &kHooks;
  s->lockFd = -1;
  s->listenSocket = -1;
  snprintf(s->dbDir, sizeof s->dbDir, "%s", "/jffs/db");
  batch_open_at_start(s);
  tune(d);
  // A small threshold so that compactions come often.
  s->switchThreshold = threshold;
  ev_init(&s->commitTimer, batch_commit_cb);
  s->commitTimer.repeat = kBatchQuiet;
  s->commitTimer.data = s;
  connect_(d);
}

// Runs the loop without waiting and takes whatever the daemon sent.
void turn(Daemon* d) {
  ev_run(d->loop, EVRUN_NOWAIT);
  char buf[8192];
  for (;;) {
    ssize_t n = recv(d->peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      d->received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) d->peerClosed = true;
    break;
  }
}

// The next whole reply frame's payload, if one has arrived ("magicv1 " + %07d + ' ').
bool takeFrame(Daemon* d, std::string* payload) {
  if (d->received.size() < 16) return false;
  check(d->received.compare(0, 8, "magicv1 ") == 0, "reply magic");
  check(d->received[15] == ' ', "reply header");
  int32_t length = 0;
  check(readNumber(d->received.substr(8, 7), &length) && length >= 0, "reply length");
  if (d->received.size() < 16 + static_cast<size_t>(length)) return false;
  *payload = d->received.substr(16, static_cast<size_t>(length));
  d->received.erase(0, 16 + static_cast<size_t>(length));
  return true;
}

// Waits (in loop turns) for the next reply frame; false when the connection closed first.
bool awaitFrame(Daemon* d, std::string* payload) {
  for (int i = 0; i < 10000; i++) {
    if (takeFrame(d, payload)) return true;
    if (d->peerClosed) return false;
    turn(d);
  }
  check(false, "no reply: the daemon hangs");
  return false;
}

void disconnect(Daemon* d) {
  if (d->peer < 0) return;
  close(d->peer);
  d->peer = -1;
  // The daemon notices the hang-up and frees the connection.
  for (int i = 0; i < 4; i++) ev_run(d->loop, EVRUN_NOWAIT);
}

void observeCommit(Daemon* d, Model* m) {
  if (!d->server.batchOpen) committedNow(m);
}

void stopLoop(Daemon* d) {
  ev_loop_destroy(d->loop);
  d->loop = nullptr;
}

void stopInOrder(Daemon* d, Model* m) {
  disconnect(d);
  batch_shutdown(&d->server);
  committedNow(m);
  LadderDB_free(d->server.db);
  stopLoop(d);
}

// Killed: the open batch is dropped, on disk and in memory, without a commit.
void kill_(Daemon* d, Model* m) {
  disconnect(d);
  observeCommit(d, m);
  LadderDB_free(d->server.db);
  stopLoop(d);
}

std::string frameOf(const std::string& payload) {
  char header[17];
  snprintf(header, sizeof header, "magicv1 %07d ", static_cast<int>(payload.size() + 1));
  return header + payload + "\n";
}

void sendAll(Daemon* d, const std::string& bytes) {
  size_t at = 0;
  int idle = 0;
  while (at < bytes.size()) {
    ssize_t n = send(d->peer, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    // The daemon may have closed after a refusal earlier in the group: the rest goes nowhere.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    check(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK), "send");
    turn(d);
    check(++idle < 100000, "send stalls");
  }
}

// Sends a group of requests at once and checks every reply, in order, against the model.
void runGroup(Daemon* d, Model* m, const std::vector<std::string>& payloads) {
  if (d->peer < 0) connect_(d);
  std::string bytes;
  for (const std::string& p : payloads) bytes += frameOf(p);
  sendAll(d, bytes);
  bool lastReads = false;
  for (const std::string& p : payloads) {
    trace("request ", p);
    Expect e = model_apply(m, p);
    std::string got;
    if (e.refused) {
      check(awaitFrame(d, &got), "no refusal");
      check(got.size() >= 18 && got.compare(got.size() - 18, 18, "run command error\n") == 0,
            "refusal text");
      std::string after;
      check(!awaitFrame(d, &after), "a reply after a refusal");
      close(d->peer);
      d->peer = -1;
      for (int i = 0; i < 4; i++) ev_run(d->loop, EVRUN_NOWAIT);
      // Requests behind the refusal were never read.
      observeCommit(d, m);
      return;
    }
    for (const std::string& want : e.replies) {
      check(awaitFrame(d, &got), "connection closed instead of a reply");
      trace("  reply ", got);
      if (got != want) {
        trace("mismatch; wanted ", want);
        trace("  got ", got);
        for (int i = 0; i < 64; i++) {
          turn(d);
          while (takeFrame(d, &got)) trace("  then ", got);
        }
        check(false, "reply differs from the model");
      }
    }
    lastReads = e.reads;
  }
  if (lastReads) check(!d->server.batchOpen, "a read left the batch open");
  observeCommit(d, m);
}

// The whole database against the model, after a start (everything there is committed).
void checkAll(Daemon* d, Model* m) {
  runGroup(d, m, {"list "});
}

// Every key and value of the database, by a listing (keys never hold a space: set splits
// there).
Store listing(Daemon* d) {
  if (d->peer < 0) connect_(d);
  sendAll(d, frameOf("list "));
  Store got;
  std::string frame;
  for (;;) {
    check(awaitFrame(d, &frame), "listing cut short");
    trace("  listed ", frame);
    if (frame == "list  __end__\n") return got;
    check(frame.compare(0, 5, "list ") == 0, "listing frame");
    size_t space = frame.find(' ', 5);
    check(space != std::string::npos, "listing frame without a value");
    got[frame.substr(5, space - 5)] = frame.substr(space + 1);
  }
}

// After a kill: the database holds the last committed state or one a write reached since.
void checkAfterKill(Daemon* d, Model* m) {
  Store got = listing(d);
  bool known = got == m->committed;
  for (size_t i = 0; !known && i < m->since.size(); i++) known = got == m->since[i];
  check(known, "after a kill the database is in no state the model allows");
  m->now = got;
  committedNow(m);
}

std::string key(Input* in) { return kKeys[next(in) % 8]; }

std::string value(Input* in) {
  uint8_t n = next(in);
  // Mostly short; now and then past the connection's small buffers and the record cache's
  // notion of small.
  size_t length = n < 240 ? n % 40 : static_cast<size_t>(n - 239) * 700;
  std::string v;
  for (size_t i = 0; i < length; i++) v += static_cast<char>(more(in) ? next(in) : 'v');
  return v;
}

// Operands of + are not evaluated in a fixed order: every byte is taken in a statement of its
// own, so that an input means the same program whatever the compiler.
std::string request(Input* in) {
  uint8_t kind = next(in) % 12;
  if (kind == 11) {
    // Any bytes at all, but never a command that starts the shell.
    std::string raw = value(in);
    if (raw.compare(0, 6, "delay ") == 0 || raw.compare(0, 5, "fire ") == 0) raw = "x" + raw;
    return raw;
  }
  std::string k = key(in);
  switch (kind) {
    case 0: return "set " + k + " " + value(in);
    case 1: return "ram " + k + " " + value(in);
    case 2: return "replace " + k + " " + value(in);
    case 3: return "get " + k;
    case 4: return "remove " + k;
    case 5: return "list " + k;
    case 6: return "inc " + k + " " + kAmounts[next(in) % 10];
    case 7: return "desc " + k + " " + kAmounts[next(in) % 10];
    case 8: return "set " + k + " 7";
    case 9: return "get " + k + " " + value(in);  // the key holds a space
    default: return "set " + k;                   // no value: refused
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    once = true;
    // The daemon's log lines go nowhere (none is at debug priority).
    setlogmask(LOG_MASK(LOG_DEBUG));
  }
  Input in = {data, size, 0};
  SimFs_install();
  static Daemon d;
  Model m;
  int32_t threshold = 1024 + (next(&in) % 16) * 512;
  start(&d, threshold);
  int ops = 0;
  while (more(&in) && ops++ < 200) {
    tune(&d);
    uint8_t op = next(&in);
    switch (op % 16) {
      case 0:  // the commit timer expires (and compacts when due)
        trace("commit timer");
        batch_commit_cb(d.loop, &d.server.commitTimer, 0);
        check(!d.server.batchOpen, "the commit timer left the batch open");
        committedNow(&m);
        break;
      case 1:
        trace("stop and start");
        stopInOrder(&d, &m);
        traceFiles("  stopped: ");
        start(&d, threshold);
        checkAll(&d, &m);
        break;
      case 2:
        trace("kill and start");
        kill_(&d, &m);
        start(&d, threshold);
        checkAfterKill(&d, &m);
        break;
      case 3: {
        trace("kill, power cut and start");
        kill_(&d, &m);
        SimFsMode mode = static_cast<SimFsMode>(next(&in) % 3);
        uint32_t seed = next(&in);
        if (tracing()) fprintf(stderr, "  mode %d seed %u\n", static_cast<int>(mode), seed);
        traceFiles("  before: ");
        SimFs_powerCut_mode_seed_(mode, seed);
        traceFiles("  after: ");
        start(&d, threshold);
        checkAfterKill(&d, &m);
        break;
      }
      default: {
        std::vector<std::string> group;
        int count = 1 + (op >> 4) % 3;
        for (int i = 0; i < count; i++) group.push_back(request(&in));
        runGroup(&d, &m, group);
        break;
      }
    }
  }
  trace("end: kill and start");
  kill_(&d, &m);
  start(&d, threshold);
  checkAfterKill(&d, &m);
  checkAll(&d, &m);
  stopInOrder(&d, &m);
  SimFs_uninstall();
  return 0;
}
