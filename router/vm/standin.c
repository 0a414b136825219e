// standin: the add-on's two sibling services, as much of them as the watchdog sees, chosen by
// the name it runs under (svcwatch starts and kills them by name, so each must run as itself).
//   velmar_daemon  listens on /tmp/.velmar_daemon_sock and accepts; SIGUSR1 makes it deaf:
//                  it closes the socket and stays, as a hung daemon would, with a stale path
//   velmar_httpd   answers every connection on 127.0.0.1:12300 with a small page, or with
//                  headers alone while /tmp/velmar_httpd.empty exists; the last request it
//                  read goes to /tmp/velmar_httpd.req
// Each start, and the moment it listens, is a line in /tmp/standin.log: "NAME PID started
// ARGS" and "NAME PID listening".
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t deaf;

static void on_usr1(int sig) {
  (void)sig;
  deaf = 1;
}

static void note(const char* name, const char* what, int argc, char** argv) {
  FILE* log = fopen("/tmp/standin.log", "a");
  if (!log) return;
  fprintf(log, "%s %d %s", name, (int)getpid(), what);
  for (int i = 1; i < argc; i++) fprintf(log, " %s", argv[i]);
  fputc('\n', log);
  fclose(log);
}

// The service being replaced may still hold its address for a moment after killall.
static int bind_retry(int fd, const struct sockaddr* addr, socklen_t size) {
  for (int tries = 0; tries < 50; tries++) {
    if (bind(fd, addr, size) == 0) return 0;
    if (errno != EADDRINUSE) break;
    usleep(100000);
  }
  return -1;
}

static int run_daemon(int argc, char** argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_usr1;  // no SA_RESTART: accept must return to see it
  sigaction(SIGUSR1, &action, NULL);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/.velmar_daemon_sock");
  unlink(addr.sun_path);
  if (fd < 0 || bind_retry(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
    perror("velmar_daemon");
    return 1;
  }
  note("velmar_daemon", "listening", argc, argv);
  while (!deaf) {
    int c = accept(fd, NULL, NULL);
    if (c >= 0) close(c);
  }
  close(fd);
  note("velmar_daemon", "deaf", 1, argv);
  for (;;) pause();
}

static int run_httpd(int argc, char** argv) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(12300);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind_retry(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
    perror("velmar_httpd");
    return 1;
  }
  note("velmar_httpd", "listening", argc, argv);
  for (;;) {
    int c = accept(fd, NULL, NULL);
    if (c < 0) continue;
    // The request ends at its empty line; it may come in pieces.
    char req[4096];
    size_t got = 0;
    while (got < sizeof req - 1) {
      ssize_t n = read(c, req + got, sizeof req - 1 - got);
      if (n <= 0) break;
      got += (size_t)n;
      req[got] = 0;
      if (strstr(req, "\r\n\r\n")) break;
    }
    int out = open("/tmp/velmar_httpd.req", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      (void)!write(out, req, got);
      close(out);
    }
    const char* reply = access("/tmp/velmar_httpd.empty", F_OK) == 0
                            ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nscan ok\n";
    (void)!write(c, reply, strlen(reply));
    close(c);
  }
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  note(name, "started", argc, argv);
  if (strcmp(name, "velmar_daemon") == 0) return run_daemon(argc, argv);
  if (strcmp(name, "velmar_httpd") == 0) return run_httpd(argc, argv);
  fprintf(stderr, "standin: run me as velmar_daemon or velmar_httpd\n");
  return 2;
}
