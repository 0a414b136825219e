// tallyd_load: a load generator for key-value servers on a Unix socket. It speaks tallyd's
// frames, Redis's RESP, or plain echo (tallyd frames sent, the same bytes expected back: the
// ceiling any server on this socket can reach), and checks every reply it gets.
//
// Usage: tallyd_load [options]
//   -s PATH   socket (default /tmp/.tallyd_server)
//   -P tally|resp|echo   protocol (default tally)
//   -o set|get|mix|load  workload (default set):
//        set   SET of random keys            get   GET of random keys (loaded: values checked)
//        mix   every connection alternates SET and GET of the same random key (value checked)
//        load  SET of every key once, in order (fills the store before get runs)
//   -c N      connections (default 1)        -d N   requests in flight per connection (1)
//   -k N      distinct keys (default 10000)  -K N   key size in bytes (16)   -V N value size (16)
//   -n N      requests at most (default unlimited)   -t S   seconds at most (default 2)
//   -r N      seed of the key choice (default 1)
// Keys are split between connections (key i belongs to connection i % N), so a mix's GET
// always finds the value its own SET wrote. A value is derived from its key and a round, so a
// GET after a load can be checked too. Exits 1 at the first wrong reply or lost connection.
//
// Prints one line: key=value pairs, machine-readable (requests, seconds, rps, p50_us, p99_us).
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

enum Proto { kTally, kResp, kEcho };
enum Op { kSet, kGet, kMix, kLoad };

struct Options {
  const char* path = "/tmp/.tallyd_server";
  Proto proto = kTally;
  Op op = kSet;
  int conns = 1;
  int depth = 1;
  long keys = 10000;
  int keySize = 16;
  int valueSize = 16;
  long maxRequests = -1;
  double seconds = 2.0;
  unsigned seed = 1;
};

double nowS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void die(const char* what, const std::string& detail = "") {
  fprintf(stderr, "tallyd_load: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  exit(1);
}

std::string keyOf(const Options& o, long i) {
  std::string k(static_cast<size_t>(o.keySize), '0');
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%ld", i);
  k[0] = 'k';
  if (o.keySize > n) memcpy(&k[k.size() - n], digits, static_cast<size_t>(n));
  return k;
}

std::string valueOf(const Options& o, long i, uint32_t round) {
  std::string v(static_cast<size_t>(o.valueSize), 'x');
  char digits[40];
  int n = snprintf(digits, sizeof digits, "v%ld.%u", i, round);
  memcpy(&v[0], digits, static_cast<size_t>(std::min(n, o.valueSize)));
  return v;
}

// One request on the wire and what its reply must be.
struct Pending {
  std::string expect;  // tally/echo: the whole reply frame; resp: the whole reply
  size_t checked;      // bytes of expect that must match (the rest: a value's round and pad)
  double sentAt;
};

struct Conn {
  int fd;
  int index;
  std::string out;  // bytes not yet written
  std::string in;   // bytes not yet matched
  std::vector<Pending> pending;  // in order
  size_t pendingHead = 0;
  long nextLoad;         // load: next key of this connection
  long mixKey = -1;      // mix: the key whose GET comes next
  uint32_t round = 0;
  uint64_t rng;
};

uint64_t nextRandom(uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

std::string tallyFrame(const std::string& payload) {
  char head[17];
  snprintf(head, sizeof head, "magicv1 %07zu ", payload.size());
  return std::string(head, 16) + payload;
}

std::string respCommand(const std::vector<std::string>& words) {
  std::string s = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return s;
}

struct Request {
  std::string bytes;
  std::string expect;
  size_t checked = 0;  // 0: all of expect
};

Request makeSet(const Options& o, const std::string& key, const std::string& value) {
  Request r;
  if (o.proto == kResp) {
    r.bytes = respCommand({"SET", key, value});
    r.expect = "+OK\r\n";
  } else {
    r.bytes = tallyFrame("set " + key + " " + value + "\n");
    r.expect = o.proto == kEcho ? r.bytes : tallyFrame("set " + key + " ok\n");
  }
  return r;
}

// `anyRound`: a mix may have rewritten the value since the load, so only its key part
// ("v<number>.") is checked.
Request makeGet(const Options& o, const std::string& key, const std::string& value,
                bool anyRound = false) {
  Request r;
  if (o.proto == kResp) {
    r.bytes = respCommand({"GET", key});
    r.expect = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
  } else {
    r.bytes = tallyFrame("get " + key + "\n");
    r.expect = o.proto == kEcho ? r.bytes : tallyFrame("get " + key + " " + value + '\0');
  }
  if (anyRound && o.proto != kEcho) {
    size_t at = r.expect.find(value.substr(0, value.find('.') + 1));
    if (at != std::string::npos) r.checked = at + value.find('.') + 1;
  }
  return r;
}

// A random key of this connection's share.
long pickKey(const Options& o, Conn* c) {
  long share = (o.keys - c->index + o.conns - 1) / o.conns;
  if (share <= 0) return -1;
  long j = static_cast<long>(nextRandom(&c->rng) % static_cast<uint64_t>(share));
  return j * o.conns + c->index;
}

// The next request of a connection; false when it has nothing more to send (load done).
bool nextRequest(const Options& o, Conn* c, Request* r) {
  switch (o.op) {
    case kLoad: {
      if (c->nextLoad >= o.keys) return false;
      long i = c->nextLoad;
      c->nextLoad += o.conns;
      *r = makeSet(o, keyOf(o, i), valueOf(o, i, 0));
      return true;
    }
    case kSet: {
      long i = pickKey(o, c);
      if (i < 0) return false;
      *r = makeSet(o, keyOf(o, i), valueOf(o, i, 0));
      return true;
    }
    case kGet: {
      long i = pickKey(o, c);
      if (i < 0) return false;
      *r = makeGet(o, keyOf(o, i), valueOf(o, i, 0), true);
      return true;
    }
    case kMix: {
      if (c->mixKey >= 0) {
        *r = makeGet(o, keyOf(o, c->mixKey), valueOf(o, c->mixKey, c->round));
        c->mixKey = -1;
        return true;
      }
      long i = pickKey(o, c);
      if (i < 0) return false;
      c->round++;
      c->mixKey = i;
      *r = makeSet(o, keyOf(o, i), valueOf(o, i, c->round));
      return true;
    }
  }
  return false;
}

// The length of the first complete reply in `in`, or 0 when it is not all there.
size_t replyLength(Proto proto, const std::string& in, size_t want) {
  if (proto == kEcho) return in.size() >= want ? want : 0;
  if (proto == kTally) {
    if (in.size() < 16) return 0;
    size_t n = static_cast<size_t>(atol(in.substr(8, 7).c_str()));
    return in.size() >= 16 + n ? 16 + n : 0;
  }
  size_t eol = in.find("\r\n");
  if (eol == std::string::npos) return 0;
  if (in[0] != '$') return eol + 2;
  long n = atol(in.c_str() + 1);
  if (n < 0) return eol + 2;
  size_t total = eol + 2 + static_cast<size_t>(n) + 2;
  return in.size() >= total ? total : 0;
}

int connectTo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("cannot connect", std::string(path) + ": " + strerror(errno));
  }
  return fd;
}

bool parseArgs(int argc, char** argv, Options* o) {
  int opt;
  while ((opt = getopt(argc, argv, "s:P:o:c:d:k:K:V:n:t:r:")) != -1) {
    switch (opt) {
      case 's': o->path = optarg; break;
      case 'P':
        if (!strcmp(optarg, "tally")) o->proto = kTally;
        else if (!strcmp(optarg, "resp")) o->proto = kResp;
        else if (!strcmp(optarg, "echo")) o->proto = kEcho;
        else return false;
        break;
      case 'o':
        if (!strcmp(optarg, "set")) o->op = kSet;
        else if (!strcmp(optarg, "get")) o->op = kGet;
        else if (!strcmp(optarg, "mix")) o->op = kMix;
        else if (!strcmp(optarg, "load")) o->op = kLoad;
        else return false;
        break;
      case 'c': o->conns = atoi(optarg); break;
      case 'd': o->depth = atoi(optarg); break;
      case 'k': o->keys = atol(optarg); break;
      case 'K': o->keySize = atoi(optarg); break;
      case 'V': o->valueSize = atoi(optarg); break;
      case 'n': o->maxRequests = atol(optarg); break;
      case 't': o->seconds = atof(optarg); break;
      case 'r': o->seed = static_cast<unsigned>(atol(optarg)); break;
      default: return false;
    }
  }
  // Keys need room for 'k' and their number; a mix's GET depends on its SET, one at a time.
  if (o->conns < 1 || o->depth < 1 || o->keys < 1 || o->keySize < 8 || o->valueSize < 1 ||
      o->seconds <= 0) {
    return false;
  }
  if (o->op == kMix) o->depth = 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, &o)) {
    fprintf(stderr,
            "usage: tallyd_load [-s socket] [-P tally|resp|echo] [-o set|get|mix|load] [-c conns]"
            " [-d in_flight] [-k keys] [-K key_size] [-V value_size] [-n requests] [-t seconds]"
            " [-r seed]\n");
    return 2;
  }
  std::vector<Conn> conns(static_cast<size_t>(o.conns));
  std::vector<pollfd> fds(conns.size());
  for (int i = 0; i < o.conns; i++) {
    Conn& c = conns[static_cast<size_t>(i)];
    c.fd = connectTo(o.path);
    c.index = i;
    c.nextLoad = i;
    c.rng = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(o.seed) << 20) ^
            static_cast<uint64_t>(i + 1);
    fds[static_cast<size_t>(i)].fd = c.fd;
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  long issued = 0, done = 0;
  double start = nowS(), deadline = start + o.seconds;
  bool stopIssuing = false;
  for (;;) {
    double now = nowS();
    if (now >= deadline) stopIssuing = true;
    // Fill every connection up to its depth.
    size_t inFlight = 0;
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      while (!stopIssuing && c.pending.size() - c.pendingHead < static_cast<size_t>(o.depth)) {
        if (o.maxRequests >= 0 && issued >= o.maxRequests) {
          stopIssuing = true;
          break;
        }
        // A mix's GET waits for its SET's reply.
        if (o.op == kMix && c.pending.size() > c.pendingHead) break;
        Request r;
        if (!nextRequest(o, &c, &r)) break;
        c.out += r.bytes;
        c.pending.push_back({r.expect, r.checked ? r.checked : r.expect.size(), now});
        issued++;
      }
      inFlight += c.pending.size() - c.pendingHead;
      fds[i].events = static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT));
    }
    if (inFlight == 0) break;
    // Generous: a daemon may stop answering for a while (a database copy) without being wrong.
    if (poll(fds.data(), fds.size(), 300000) <= 0) die("no reply within 300 s");
    now = nowS();
    for (size_t i = 0; i < conns.size(); i++) {
      Conn& c = conns[i];
      if (fds[i].revents & POLLOUT) {
        ssize_t k = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno != EAGAIN && errno != EINTR) die("write failed", strerror(errno));
        if (k > 0) c.out.erase(0, static_cast<size_t>(k));
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t k = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (k == 0) die("connection closed by the server");
      if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        die("read failed", strerror(errno));
      }
      c.in.append(chunk, static_cast<size_t>(k));
      while (c.pendingHead < c.pending.size()) {
        const Pending& p = c.pending[c.pendingHead];
        size_t n = replyLength(o.proto, c.in, p.expect.size());
        if (n == 0) break;
        if (n != p.expect.size() || c.in.compare(0, p.checked, p.expect, 0, p.checked) != 0) {
          die("unexpected reply", "got [" + c.in.substr(0, n) + "] want [" + p.expect + "]");
        }
        c.in.erase(0, n);
        latencies.push_back((now - p.sentAt) * 1e6);
        c.pendingHead++;
        done++;
      }
      if (c.pendingHead == c.pending.size()) {
        c.pending.clear();
        c.pendingHead = 0;
      }
    }
  }
  double elapsed = nowS() - start;
  for (Conn& c : conns) close(c.fd);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  printf("requests=%ld seconds=%.3f rps=%.0f p50_us=%.0f p99_us=%.0f\n", done, elapsed,
         done / elapsed, pct(0.5), pct(0.99));
  return 0;
}
