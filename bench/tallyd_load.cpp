// tallyd_load: a load generator for tallyd speaking its wire protocol.
//   round trip  one client: set, then get of the same key, one request at a time
//   pipelined   one client streaming sets with 16 requests in flight
// Usage: tallyd_load [-s socket] [-n requests]   (defaults /tmp/.tallyd_server, 20000)
// Prints requests per second and, for the round trips, the latency percentiles.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "tallyd_load: cannot connect to %s: %s\n", path, strerror(errno));
    exit(1);
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t k = write(fd, bytes.data() + at, bytes.size() - at);
    if (k <= 0) {
      fprintf(stderr, "tallyd_load: write failed\n");
      exit(1);
    }
    at += static_cast<size_t>(k);
  }
}

void appendFrame(std::string* out, const std::string& payload) {
  char head[32];
  snprintf(head, sizeof head, "magicv1 %07zu ", payload.size());
  out->append(head);
  out->append(payload);
}

// Reads one reply frame; its data must end with `want`.
void readReply(int fd, std::string* buffer, const std::string& want) {
  auto fill = [&](size_t n) {
    while (buffer->size() < n) {
      char chunk[4096];
      ssize_t k = read(fd, chunk, sizeof chunk);
      if (k <= 0) {
        fprintf(stderr, "tallyd_load: connection lost\n");
        exit(1);
      }
      buffer->append(chunk, static_cast<size_t>(k));
    }
  };
  fill(16);
  size_t n = static_cast<size_t>(atol(buffer->substr(8, 7).c_str()));
  fill(16 + n);
  std::string frame = buffer->substr(0, 16 + n);
  buffer->erase(0, 16 + n);
  size_t w = want.size();
  if (frame.size() < w || frame.compare(frame.size() - w, w, want) != 0) {
    fprintf(stderr, "tallyd_load: unexpected reply %s\n", frame.c_str());
    exit(1);
  }
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void roundTrips(const char* path, int count) {
  int fd = connectTo(path);
  std::string buffer;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count) * 2);
  auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    char key[32], value[32];
    snprintf(key, sizeof key, "rt%07d", i % 1000);
    snprintf(value, sizeof value, "%d", i);
    std::string frame;
    appendFrame(&frame, std::string("set ") + key + " " + value + "\n");
    auto t0 = Clock::now();
    sendAll(fd, frame);
    readReply(fd, &buffer, " ok\n");
    auto t1 = Clock::now();
    frame.clear();
    appendFrame(&frame, std::string("get ") + key + "\n");
    sendAll(fd, frame);
    readReply(fd, &buffer, std::string(value) + '\0');
    auto t2 = Clock::now();
    micros.push_back(seconds(t0, t1) * 1e6);
    micros.push_back(seconds(t1, t2) * 1e6);
  }
  double total = seconds(start, Clock::now());
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  printf("round trip: %d set+get pairs in %.2f s = %.0f requests/s; latency us p50=%.0f "
         "p99=%.0f max=%.0f\n",
         count, total, 2.0 * count / total, pct(0.5), pct(0.99), micros.back());
  close(fd);
}

void pipelined(const char* path, int count, int window) {
  int fd = connectTo(path);
  std::string buffer;
  auto start = Clock::now();
  int sent = 0, done = 0;
  while (done < count) {
    std::string batch;
    while (sent < count && sent - done < window) {
      char payload[64];
      snprintf(payload, sizeof payload, "set pl%07d %d\n", sent, sent);
      appendFrame(&batch, payload);
      sent++;
    }
    if (!batch.empty()) sendAll(fd, batch);
    readReply(fd, &buffer, " ok\n");
    done++;
  }
  double total = seconds(start, Clock::now());
  printf("pipelined: %d sets, %d in flight, in %.2f s = %.0f requests/s\n", count, window, total,
         count / total);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = "/tmp/.tallyd_server";
  int count = 20000;
  int opt;
  while ((opt = getopt(argc, argv, "s:n:")) != -1) {
    if (opt == 's') path = optarg;
    if (opt == 'n') count = atoi(optarg);
  }
  if (count < 1) {
    fprintf(stderr, "usage: tallyd_load [-s socket] [-n requests, at least 1]\n");
    return 1;
  }
  roundTrips(path, count);
  pipelined(path, count, 16);
  return 0;
}
