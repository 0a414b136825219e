// tallyd_probe: a test client that speaks tallyd's wire protocol byte for byte, for the
// end-to-end tests (run inside the sandbox). Operations run in order, one per argument:
//   wait            connect, retrying for up to 5 s (a daemon that is starting)
//   conn / close    open a new connection / close the current one
//   req:TEXT        send one request frame with payload TEXT
//   raw:TEXT        send TEXT as it is
//   slow:TEXT       send the frame of TEXT one byte at a time
//   recv            read one reply frame and print it
//   do:TEXT         req then recv; a list request reads frames up to its "__end__\n"
//   eof             print EOF when the daemon closes the connection within 3 s, else OPEN
//   quiet:MS        print QUIET when no byte arrives within MS milliseconds
//   sleep:MS        pause
//   until:PATH      pause until the file exists (at most 60 s)
//   bulk:N:PREFIX   pipelined "set PREFIX<6 digits> <n>" x N, 16 in flight; prints BULK ok=N
//   listsum:PREFIX  list PREFIX; prints LIST n=<frames> sorted=<0|1> first=<key> last=<key>
//   rest            read frames up to a "__end__\n" one; prints REST n=<frames before it>
//   hold:N / drop   open N extra connections and keep them / close them
// TEXT takes the escapes \n \0 \\ \xHH. Frames print with the same escapes, one per line.
// Exit status: 0, or 2 when a connection or a read failed (the reason is printed).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const char* gPath = "/tmp/.tallyd_server";
int gFd = -1;
std::vector<int> gHeld;

[[noreturn]] void fail(const std::string& why) {
  printf("FAIL %s\n", why.c_str());
  fflush(stdout);
  exit(2);
}

std::string unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char e = in[++i];
    if (e == 'n') out += '\n';
    else if (e == '0') out += '\0';
    else if (e == 'x' && i + 2 < in.size() + 1) {
      out += static_cast<char>(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += e;
  }
  return out;
}

std::string escape(const std::string& in) {
  std::string out;
  for (unsigned char ch : in) {
    char buf[8];
    if (ch == '\n') out += "\\n";
    else if (ch == '\0') out += "\\0";
    else if (ch == '\\') out += "\\\\";
    else if (ch < 32 || ch > 126) { snprintf(buf, sizeof buf, "\\x%02x", ch); out += buf; }
    else out += static_cast<char>(ch);
  }
  return out;
}

int connectOnce() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", gPath);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void ensureConnected() {
  if (gFd >= 0) return;
  gFd = connectOnce();
  if (gFd < 0) fail(std::string("connect ") + strerror(errno));
}

void sendAll(const std::string& bytes) {
  ensureConnected();
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t k = write(gFd, bytes.data() + at, bytes.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fail(std::string("write ") + strerror(errno));
    at += static_cast<size_t>(k);
  }
}

std::string frameOf(const std::string& payload) {
  char head[32];
  snprintf(head, sizeof head, "magicv1 %07zu ", payload.size());
  return head + payload;
}

// Reads exactly n bytes; false on EOF or after timeoutMs without a byte.
bool readExact(std::string* out, size_t n, int timeoutMs) {
  out->clear();
  while (out->size() < n) {
    pollfd p = {gFd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    char buf[65536 + 64];
    size_t want = std::min(sizeof buf, n - out->size());
    ssize_t k = read(gFd, buf, want);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    out->append(buf, static_cast<size_t>(k));
  }
  return true;
}

// One reply frame, whole; fails the run when none comes.
std::string readFrame() {
  ensureConnected();
  std::string head, body;
  if (!readExact(&head, 16, 5000)) fail("no reply frame");
  long n = strtol(head.substr(8, 7).c_str(), nullptr, 10);
  if (head.compare(0, 8, "magicv1 ") != 0 || n < 0) fail("bad reply header " + escape(head));
  if (!readExact(&body, static_cast<size_t>(n), 5000)) fail("reply cut short");
  return head + body;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Key of a reply frame: between the command word's space and the next space.
std::string replyKey(const std::string& frame) {
  size_t a = frame.find(' ', 16);
  size_t b = frame.find(' ', a + 1);
  return frame.substr(a + 1, b - a - 1);
}

void bulk(long count, const std::string& prefix) {
  ensureConnected();
  long sent = 0, ok = 0;
  const long window = 16;
  while (ok < count) {
    while (sent < count && sent - ok < window) {
      char payload[256];
      snprintf(payload, sizeof payload, "set %s%06ld %ld\n", prefix.c_str(), sent, sent);
      sendAll(frameOf(payload));
      sent++;
    }
    std::string frame = readFrame();
    if (!endsWith(frame, " ok\n")) fail("bulk reply " + escape(frame));
    ok++;
  }
  printf("BULK ok=%ld\n", ok);
}

void listSummary(const std::string& prefix) {
  sendAll(frameOf("list " + prefix + "\n"));
  long n = 0;
  bool sorted = true;
  std::string first, last;
  for (;;) {
    std::string frame = readFrame();
    if (endsWith(frame, " __end__\n")) break;
    std::string key = replyKey(frame);
    if (n == 0) first = key;
    else if (!(last < key)) sorted = false;
    last = key;
    n++;
  }
  printf("LIST n=%ld sorted=%d first=%s last=%s\n", n, sorted ? 1 : 0, first.c_str(),
         last.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "-s") == 0) {
    gPath = argv[2];
    i = 3;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (; i < argc; i++) {
    std::string op = argv[i];
    std::string arg;
    size_t colon = op.find(':');
    if (colon != std::string::npos) {
      arg = op.substr(colon + 1);
      op = op.substr(0, colon);
    }
    if (op == "wait") {
      for (int tries = 0; gFd < 0; tries++) {
        gFd = connectOnce();
        if (gFd < 0 && tries > 250) fail("daemon not reachable");
        if (gFd < 0) usleep(20000);
      }
    } else if (op == "conn") {
      if (gFd >= 0) close(gFd);
      gFd = -1;
      ensureConnected();
    } else if (op == "close") {
      if (gFd >= 0) close(gFd);
      gFd = -1;
    } else if (op == "req") {
      sendAll(frameOf(unescape(arg)));
    } else if (op == "raw") {
      sendAll(unescape(arg));
    } else if (op == "slow") {
      std::string bytes = frameOf(unescape(arg));
      for (char ch : bytes) {
        sendAll(std::string(1, ch));
        usleep(2000);
      }
    } else if (op == "recv") {
      printf("%s\n", escape(readFrame()).c_str());
    } else if (op == "do") {
      std::string payload = unescape(arg);
      sendAll(frameOf(payload));
      bool list = payload.compare(0, 5, "list ") == 0;
      for (;;) {
        std::string frame = readFrame();
        printf("%s\n", escape(frame).c_str());
        if (!list || endsWith(frame, " __end__\n")) break;
      }
    } else if (op == "eof" || op == "quiet") {
      ensureConnected();
      int ms = op == "eof" ? 3000 : atoi(arg.c_str());
      pollfd p = {gFd, POLLIN, 0};
      int r = poll(&p, 1, ms);
      char ch;
      if (r == 0) {
        printf(op == "eof" ? "OPEN\n" : "QUIET\n");
      } else if (read(gFd, &ch, 1) <= 0) {  // a reset (unread request bytes) is a close too
        printf("EOF\n");
      } else {
        printf("DATA\n");
      }
    } else if (op == "until") {
      for (int tries = 0; access(arg.c_str(), F_OK) != 0 && tries < 3000; tries++) usleep(20000);
    } else if (op == "sleep") {
      usleep(static_cast<useconds_t>(atoi(arg.c_str())) * 1000);
    } else if (op == "bulk") {
      size_t c2 = arg.find(':');
      bulk(atol(arg.substr(0, c2).c_str()), c2 == std::string::npos ? "k" : arg.substr(c2 + 1));
    } else if (op == "listsum") {
      listSummary(arg);
    } else if (op == "rest") {
      long n = 0;
      while (!endsWith(readFrame(), " __end__\n")) n++;
      printf("REST n=%ld\n", n);
    } else if (op == "hold") {
      int n = atoi(arg.c_str()), got = 0;
      for (int k = 0; k < n; k++) {
        int fd = connectOnce();
        if (fd >= 0) {
          gHeld.push_back(fd);
          got++;
        }
      }
      printf("HELD %d\n", got);
    } else if (op == "drop") {
      for (int fd : gHeld) close(fd);
      gHeld.clear();
    } else {
      fail("unknown operation " + op);
    }
  }
  return 0;
}
