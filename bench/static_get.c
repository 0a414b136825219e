/* static_get: the least a `get` client can do, as the yardstick for tallyc's wall time. Built
 * statically: connect to the daemon's socket, send one get frame, read the reply frame with
 * blocking reads, print the value, exit. No daemon start, no time limits, no tracing.
 * Usage: static_get KEY [SOCKET_PATH]   (default socket /tmp/.tallyd_server) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int readExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, buf + got, n - got);
    if (k <= 0) return -1;
    got += (size_t)k;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* path = argc > 2 ? argv[2] : "/tmp/.tallyd_server";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 255;
  static char buf[65536 + 32];
  size_t keyLength = strlen(argv[1]);
  if (keyLength > 60000) return 2;
  int n = snprintf(buf, sizeof buf, "magicv1 %07zu get %s\n", keyLength + 5, argv[1]);
  if (write(fd, buf, (size_t)n) != n) return 1;
  if (readExact(fd, buf, 16) != 0) return 1;
  buf[15] = '\0';
  long length = atol(buf + 8);
  if (length <= 0 || length > 65536 || readExact(fd, buf, (size_t)length) != 0) return 1;
  buf[length] = '\0';
  /* "get <key> <value>": the value starts after the second space. */
  char* value = buf + 4 + keyLength + 1;
  if (length < (long)(4 + keyLength + 1)) return 1;
  puts(value);
  return 0;
}
