// tallyd_clients: many clients of tallyd at once, for the load runner (scripts/rel/load).
// Each of C client processes opens one connection and does R round trips of
// "set <prefix><c>_<r> <value>" then "get" of the same key, checking every reply (right frame,
// right key, right value, in order). Prints one line:
//   CLIENTS c=<C> requests=<n> errors=<n> secs=<elapsed> req_s=<n> p50_us=<n> p99_us=<n>
// Usage: tallyd_clients [-s socket] [-c clients] [-r rounds] [-v value bytes] [-p prefix]
// Exit status 0 when every reply was right, 1 otherwise.
// Hostile modes (-m): "half" opens c connections that each send half a header, "stall" c that
// announce a 65536-byte payload and send 100 bytes of it, both then hold still for -t seconds
// and close ("HELD n=<connections made>"); "badmagic" makes c connections one after another
// with a wrong magic and checks each is answered "magic not found" and closed
// ("BADMAGIC n=<c> answered=<n>").
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const char* path) {
  for (int tries = 0; tries < 500; tries++) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(10000);
  }
  return -1;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t k = write(fd, bytes.data() + at, bytes.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

bool readExact(int fd, std::string* out, size_t n) {
  out->clear();
  char buf[65600];
  while (out->size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    ssize_t k = read(fd, buf, std::min(sizeof buf, n - out->size()));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    out->append(buf, static_cast<size_t>(k));
  }
  return true;
}

std::string frame(const std::string& payload) {
  char head[32];
  snprintf(head, sizeof head, "magicv1 %07zu ", payload.size());
  return head + payload;
}

// One reply's payload, or "" when none came.
std::string reply(int fd) {
  std::string head, body;
  if (!readExact(fd, &head, 16) || head.compare(0, 8, "magicv1 ") != 0) return "";
  long n = strtol(head.substr(8, 7).c_str(), nullptr, 10);
  if (n <= 0 || !readExact(fd, &body, static_cast<size_t>(n))) return "";
  return body;
}

// Runs one client; writes its latencies (microseconds) to `out`, errors count last.
void client(const char* path, int id, int rounds, const std::string& value,
            const std::string& prefix, int out) {
  std::vector<uint32_t> lat;
  uint32_t errors = 0;
  int fd = connectTo(path);
  if (fd < 0) errors = static_cast<uint32_t>(rounds) * 2;
  for (int r = 0; fd >= 0 && r < rounds; r++) {
    std::string key = prefix + std::to_string(id) + "_" + std::to_string(r);
    std::string v = value + std::to_string(r);
    auto t0 = Clock::now();
    bool ok =
        sendAll(fd, frame("set " + key + " " + v + "\n")) && reply(fd) == "set " + key + " ok\n";
    auto t1 = Clock::now();
    ok = ok && sendAll(fd, frame("get " + key + "\n")) &&
         reply(fd) == "get " + key + " " + v + std::string(1, '\0');
    auto t2 = Clock::now();
    if (!ok) {
      errors++;
      break;
    }
    lat.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    lat.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count()));
  }
  lat.push_back(errors);
  (void)!write(out, lat.data(), lat.size() * sizeof(uint32_t));
}

int hostile(const char* path, const std::string& mode, int count, int holdSeconds) {
  if (mode == "badmagic") {
    int answered = 0;
    for (int i = 0; i < count; i++) {
      int fd = connectTo(path);
      if (fd < 0) continue;
      std::string r;
      char ch;
      if (sendAll(fd, "magicv2 0000004 a b\n") &&
          (r = reply(fd)) == "errcmd errkey magic not found\n" && read(fd, &ch, 1) <= 0) {
        answered++;
      }
      close(fd);
    }
    printf("BADMAGIC n=%d answered=%d\n", count, answered);
    return answered == count ? 0 : 1;
  }
  std::string bytes = mode == "half" ? "magicv1 00" : "magicv1 0065536 " + std::string(100, 'x');
  std::vector<int> fds;
  for (int i = 0; i < count; i++) {
    int fd = connectTo(path);
    if (fd >= 0 && sendAll(fd, bytes)) fds.push_back(fd);
  }
  printf("HELD n=%zu\n", fds.size());
  fflush(stdout);
  sleep(static_cast<unsigned>(holdSeconds));
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = "/tmp/.tallyd_server";
  int clients = 200, rounds = 100, valueBytes = 16;
  std::string prefix = "load", mode;
  int holdSeconds = 2;
  int opt;
  while ((opt = getopt(argc, argv, "s:c:r:v:p:m:t:")) != -1) {
    if (opt == 's')
      path = optarg;
    else if (opt == 'c')
      clients = atoi(optarg);
    else if (opt == 'r')
      rounds = atoi(optarg);
    else if (opt == 'v')
      valueBytes = atoi(optarg);
    else if (opt == 'p')
      prefix = optarg;
    else if (opt == 'm')
      mode = optarg;
    else if (opt == 't')
      holdSeconds = atoi(optarg);
    else
      return 2;
  }
  if (!mode.empty()) return hostile(path, mode, clients, holdSeconds);
  std::string value(static_cast<size_t>(valueBytes), 'v');
  std::vector<int> pipes;
  std::vector<pid_t> pids;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; c++) {
    char name[64];
    snprintf(name, sizeof name, "/tmp/.tallyd_clients.%d.%d", getpid(), c);
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    unlink(name);
    if (fd < 0) return 2;
    pid_t pid = fork();
    if (pid == 0) {
      client(path, c, rounds, value, prefix, fd);
      _exit(0);
    }
    pids.push_back(pid);
    pipes.push_back(fd);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<uint32_t> all;
  uint64_t errors = 0;
  for (int fd : pipes) {
    std::vector<uint32_t> got;
    lseek(fd, 0, SEEK_SET);
    uint32_t x;
    while (read(fd, &x, sizeof x) == sizeof x) got.push_back(x);
    close(fd);
    if (got.empty()) {
      errors++;
      continue;
    }
    errors += got.back();
    all.insert(all.end(), got.begin(), got.end() - 1);
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0u : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  printf("CLIENTS c=%d requests=%zu errors=%llu secs=%.2f req_s=%.0f p50_us=%u p99_us=%u\n",
         clients, all.size(), static_cast<unsigned long long>(errors), secs,
         secs > 0 ? all.size() / secs : 0.0, pct(0.50), pct(0.99));
  return errors == 0 ? 0 : 1;
}
