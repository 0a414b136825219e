/* echo_server: the ceiling for any server on a Unix socket. Accepts connections and writes
 * back every byte it reads, at once, with epoll and no other work: what the load generator
 * measures against it is the cost of the socket round trips alone.
 * Usage: echo_server SOCKET_PATH   (runs until killed) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: echo_server SOCKET_PATH\n");
    return 2;
  }
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (lfd < 0 || bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 128) != 0) {
    perror("echo_server");
    return 1;
  }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  static char buf[65536];
  for (;;) {
    struct epoll_event events[64];
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t k = read(fd, buf, sizeof buf);
      if (k <= 0) {
        if (k < 0 && errno == EAGAIN) continue;
        close(fd);
        continue;
      }
      /* Replies are small: a full socket buffer would need a writer state, which the
       * generator's bounded in-flight count never calls for; block briefly instead. */
      ssize_t at = 0;
      while (at < k) {
        ssize_t w = write(fd, buf + at, (size_t)(k - at));
        if (w > 0) at += w;
        else if (w < 0 && errno == EAGAIN) usleep(10);
        else break;
      }
    }
  }
}
