// tallyd: the key-value store daemon. Start-up (options, directory check, detach, log,
// signals, directory lock, database, socket, timers), the event loop and the orderly stop.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/StdStreams.h"
#include "base/TmpFile.h"
#include "dbdir/dbdir.h"
#include "dbdir/dirlock.h"
#include "mgr/batch.h"
#include "mgr/commands.h"
#include "mgr/connection.h"
#include "mgr/log.h"
#include "mgr/scripts.h"
#include "mgr/server.h"

namespace {

constexpr double kLoadDelay = 5.0;
constexpr int kLockWaitTenths = 50;  // a second daemon waits this long for the first to stop

const client_hooks kCommandHooks = {commands_run, commands_resume};

// SIGINT, SIGUSR2 and SIGTERM (what killall and the client's restart send) all stop the
// daemon in order, so that no acknowledged write is lost on a normal stop.
void stop_cb(struct ev_loop* loop, ev_signal* watcher, int) {
  ev_signal_stop(loop, watcher);
  ev_break(loop, EVBREAK_ALL);
}

bool copyOption(char* field, size_t limit, const char* value, const char* what) {
  if (strlen(value) > limit) {
    fprintf(stderr, "%s too long (at most %zu characters)\n", what, limit);
    return false;
  }
  snprintf(field, kPathField, "%s", value);
  return true;
}

// Checks the database directory, creating it when missing. False on a bad path.
bool checkDirectory(char* dir) {
  size_t length = strlen(dir);
  if (length == 0) return false;
  if (dir[length - 1] == '/') dir[length - 1] = '\0';
  switch (dbdir_kindOf_(dir)) {
    case kDbdirDirectory:
      return true;
    case kDbdirMissing:
      mkdir(dir, 0700);
      return true;
    case kDbdirNotDirectory:
    case kDbdirUnreachable:
      break;
  }
  return false;
}

// Writes the detached daemon's pid. The file sits in world-writable /tmp, where anyone may have
// planted a link to another file (root would overwrite it) or a FIFO (the start would hang):
// TmpFile refuses those. Without a pid file the daemon still serves: nothing of the system
// depends on it to stop or find the daemon.
bool writePidFile(const char* pidPath, pid_t pid) {
  TmpFileWhy why;
  int fd = TmpFile_open_flags_mode_why_(pidPath, O_WRONLY | O_TRUNC, 0644, &why);
  if (fd < 0 && why != kTmpFileFailed) {
    tallyd_log(LOG_ERR, "pid file %s %s; not written\n", pidPath, TmpFile_refusal(why));
  }
  if (fd < 0) return false;
  char text[16];
  int n = snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  bool ok = write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  return ok;
}

void daemonize(const char* pidPath) {
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) {
    if (!writePidFile(pidPath, pid)) {
      fprintf(stderr, "Invalid pid file\n");
      exit(1);
    }
    exit(0);
  }
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  umask(0);
  if (setsid() < 0 || chdir("/") != 0) exit(1);
  if (!freopen("/dev/null", "r", stdin)) {
    fprintf(stderr, "unable to freopen() stdin, code %d (%s)", errno, strerror(errno));
  }
  if (!freopen("/dev/null", "w", stdout)) {
    fprintf(stderr, "unable to freopen() stdout, code %d (%s)", errno, strerror(errno));
  }
  if (!freopen("/dev/null", "w", stderr)) {
    fprintf(stderr, "unable to freopen() stderr, code %d (%s)", errno, strerror(errno));
  }
}

// One daemon per database directory: two would interleave their journals and destroy the
// store. The lock lives as long as the process.
bool lockDirectory(tallyd_server* s) {
  switch (dirlock_take_wait_fd_(s->dbDir, kLockWaitTenths, &s->lockFd)) {
    case kDirlockTaken:
      return true;
    case kDirlockBusy:
      tallyd_log(LOG_ERR, "database %s is in use by another tallyd; exiting\n", s->dbDir);
      return false;
    case kDirlockFailed:
      break;
  }
  tallyd_log(LOG_ERR, "cannot lock %s/lock: %s\n", s->dbDir, strerror(errno));
  return false;
}

void openSocket(tallyd_server* s) {
  unlink(s->sockPath);
  s->listenSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenSocket < 0) {
    perror("echo server socket");
    exit(1);
  }
  int flags = fcntl(s->listenSocket, F_GETFL);
  if (flags < 0 || fcntl(s->listenSocket, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("echo server socket nonblock");
    exit(1);
  }
  s->address.sun_family = AF_UNIX;
  // The path was checked to fit at start-up.
  memcpy(s->address.sun_path, s->sockPath, strlen(s->sockPath) + 1);
  s->addressLength = static_cast<socklen_t>(strlen(s->sockPath) + 2);
  // Only the daemon's own user may connect (connecting lets a client run scripts as that
  // user); the umask makes bind create the file 0600, with no moment open to others.
  mode_t old = umask(0177);
  int rc = bind(s->listenSocket, reinterpret_cast<struct sockaddr*>(&s->address),
                s->addressLength);
  umask(old);
  if (rc < 0) {
    perror("echo server bind");
    exit(1);
  }
  if (listen(s->listenSocket, 64) < 0) {
    perror("listen");
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started with descriptors 0 to 2 closed (as an init script may), the loop and the directory
  // lock would take their numbers: detaching reopens them on /dev/null, which would close the
  // lock and let a second daemon into the store, and log lines would go into those files.
  StdStreams_keepOpen();
#if defined(__GLIBC__)
  // Fixed thresholds: glibc otherwise raises both after a large buffer is freed (a compaction's,
  // a listing's) and then keeps up to twice that much free memory resident for good.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
#endif
  struct ev_loop* loop = ev_default_loop(0);
  if (!loop) {
    fprintf(stderr, "cannot start the event loop\n");
    return 1;
  }
  // Static storage: zero-filled, and alive until exit on every path out of main.
  static tallyd_server server;
  tallyd_server* s = &server;
  s->loop = loop;
  s->hooks = &kCommandHooks;
  s->lockFd = -1;
  snprintf(s->dbDir, sizeof s->dbDir, "%s", "/jffs/db");
  snprintf(s->sockPath, sizeof s->sockPath, "%s", "/tmp/.tallyd_server");
  snprintf(s->pidPath, sizeof s->pidPath, "%s", "/tmp/.tallyd_pid");

  static const struct option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"db_path", required_argument, nullptr, 'd'},
      {"daemon", required_argument, nullptr, 'D'},
      {"sock_path", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  bool foreground = false;
  int option;
  while ((option = getopt_long(argc, argv, "hd:D:s:", kOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        fprintf(stderr, "Usage: tallyd xxx todo\n");
        return 1;
      case 'd':
        if (!copyOption(s->dbDir, kPathField - 1, optarg, "Database path")) return 1;
        break;
      case 's':
        if (!copyOption(s->sockPath, kSocketPathMax, optarg, "Socket path")) return 1;
        break;
      case 'D':
        foreground = true;
        break;
      default:
        break;
    }
  }
  if (!checkDirectory(s->dbDir)) {
    fprintf(stderr, "Database path error\n");
    return 1;
  }
  // The log is opened before detaching, so that the parent can report a refused pid file;
  // LOG_ODELAY leaves the connection to the child's first message.
  setlogmask(255);
  openlog("tallyd", LOG_PID | LOG_CONS | LOG_ODELAY | LOG_PERROR, LOG_DAEMON);
  // The lock is taken before detaching, so that a start on a directory in use fails where it was
  // asked for, before the pid file is rewritten to name a process that gives up. The child
  // inherits the locked descriptor and holds the lock once the parent has gone.
  if (!lockDirectory(s)) return 1;
  if (!foreground) daemonize(s->pidPath);
  ev_loop_fork(loop);

  signal(SIGPIPE, SIG_IGN);
  signal(SIGABRT, SIG_IGN);
  const int kStopSignals[] = {SIGINT, SIGUSR2, SIGTERM};
  for (int i = 0; i < 3; i++) {
    ev_signal_init(&s->signals[i], stop_cb, kStopSignals[i]);
    ev_signal_start(loop, &s->signals[i]);
  }

  batch_open_at_start(s);
  openSocket(s);

  ev_io_init(&s->listenWatcher, client_accept_cb, s->listenSocket, EV_READ);
  s->listenWatcher.data = s;
  ev_io_start(loop, &s->listenWatcher);
  ev_timer_init(&s->acceptPause, client_accept_resume_cb, 0., 0.);
  s->acceptPause.data = s;
  ev_timer_init(&s->loadTimer, delay_load_cb, kLoadDelay, 0.);
  s->loadTimer.data = s;
  ev_timer_start(loop, &s->loadTimer);
  ev_init(&s->commitTimer, batch_commit_cb);
  s->commitTimer.repeat = kBatchQuiet;
  s->commitTimer.data = s;

  ev_run(loop, 0);

  // The one orderly stop, after a stop signal or a failure the daemon cannot serve past: what
  // it acknowledged is committed before it goes.
  batch_shutdown(s);
  tallyd_log(LOG_ERR, "exit..\n");
  close(s->listenSocket);
  return s->exitStatus;
}
