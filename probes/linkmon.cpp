// linkmon: measures how long the router has been cut off. Every 600 seconds it pings a public
// internet host and the default gateway; for each target that does not answer it adds 10
// (minutes) to "internetDisconnDuration" or "gwDisconnDuration" in the configuration store.
// The internet host is PingHost's: TALLY_PING_HOST or the shared default; a refused value
// stops the monitor at start-up with a message on standard error and status 1.
// The internet host is skipped while the WAN link dials on demand, so the monitor never
// brings the link up. One instance runs; "/var/run/linkmon.pid" marks it.
//
// Targets come from command output and from the resolver file, so a target reaches the shell
// only when it is made of letters, digits, dots and hyphens (a dotted IPv4 address is) and
// does not start with a hyphen; anything else is a failed ping and runs nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/StdStreams.h"
#include "base/TmpFile.h"
#include "platform/PingHost.h"
#include "platform/routercfg.h"

namespace {

constexpr const char* kPidPath = "/var/run/linkmon.pid";
constexpr const char* kGatewayPath = "/tmp/default_gw";
constexpr const char* kResolverPath = "/tmp/resolv.conf";
constexpr const char* kInternetResult = "/tmp/ping_internet_result";
constexpr const char* kGatewayResult = "/tmp/ping_gw_result";
constexpr const char* kLogPath = "/tmp/tov_log.txt";
constexpr int kPingCount = 3;
constexpr unsigned kPingWaitSeconds = 5;
constexpr unsigned kCycleSeconds = 600;
constexpr int kCycleMinutes = 10;
constexpr size_t kCmdSize = 128;
constexpr size_t kDurSize = 32;  // a counter's text: at most 31 characters are read

}  // namespace

// Opens (creating, mode 0666 less the umask, as the shell did) a file this monitor writes in
// /tmp, under TmpFile's rules for a name anyone may have planted a link or a FIFO at. `flags` adds
// O_APPEND or O_TRUNC. -1 with a message on standard error when the path is refused, -1 alone
// when the file cannot be opened.
static int open_tmp_file(const char* path, int flags) {
  TmpFileWhy why;
  int fd = TmpFile_open_flags_mode_why_(path, O_WRONLY | flags, 0666, &why);
  switch (why) {
    case kTmpFileOpened:
    case kTmpFileFailed:
      break;
    case kTmpFileSymlink:
      fprintf(stderr, "linkmon: %s is a symbolic link; not written\n", path);
      break;
    case kTmpFileNotRegular:
    case kTmpFileLinked:
      fprintf(stderr, "linkmon: %s is not a regular file of its own; not written\n", path);
      break;
  }
  return fd;
}

// Replaces the contents of a file of ours in /tmp with text; false when the path is refused.
static bool write_tmp_file(const char* path, const char* text) {
  int fd = open_tmp_file(path, O_TRUNC);
  if (fd < 0) return false;
  (void)!write(fd, text, strlen(text));
  close(fd);
  return true;
}

// The debug log; formats at most 1023 characters and appends them while "tov_log" is "1".
__attribute__((format(printf, 1, 2))) static void dprintf(const char* fmt, ...) {
  char logbuf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(logbuf, sizeof logbuf, fmt, ap);
  va_end(ap);
  if (!config_match("tov_log", "1")) return;
  int fd = open_tmp_file(kLogPath, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  (void)!write(fd, logbuf, strlen(logbuf));
  close(fd);
}

// First line of the file without its line end; "" when it cannot be opened or is empty.
// The result lives in one static buffer, overwritten by the next call.
static const char* cat_file(const char* path) {
  static char buf[512];
  buf[0] = 0;
  FILE* f = fopen(path, "r");
  if (!f) return buf;
  if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
  fclose(f);
  buf[strcspn(buf, "\r\n")] = 0;
  return buf;
}

// Decimal text of n in one static buffer, overwritten by the next call.
static const char* itoa(int n) {
  static char output[32];
  snprintf(output, sizeof output, "%d", n);
  return output;
}

// Formats a command into `cmd` (kCmdSize bytes); false when it does not fit: cut short, it
// could lose its redirections or its trailing "&", so it is not run.
static bool format_command(char* cmd, const char* fmt, va_list ap) {
  int n = vsnprintf(cmd, kCmdSize, fmt, ap);
  return n >= 0 && static_cast<size_t>(n) < kCmdSize;
}

// Formats a command into 128 bytes and runs it through the shell (not when it does not fit).
__attribute__((format(printf, 1, 2))) static bool run_command(const char* fmt, ...) {
  char cmd[kCmdSize];
  va_list ap;
  va_start(ap, fmt);
  bool fits = format_command(cmd, fmt, ap);
  va_end(ap);
  if (!fits) return false;
  // Failed commands are not looked at: the files they leave decide.
  (void)!system(cmd);
  return true;
}

// Runs a command through the shell with its standard output on `out` and its standard error
// on `err` (descriptors of files this monitor opened itself), so that the shell opens nothing
// in /tmp. The monitor's own standard streams are back in place when it returns.
__attribute__((format(printf, 3, 4))) static bool run_command_to(int out, int err,
                                                                 const char* fmt, ...) {
  char cmd[kCmdSize];
  va_list ap;
  va_start(ap, fmt);
  bool fits = format_command(cmd, fmt, ap);
  va_end(ap);
  if (!fits) return false;
  const int streams[2] = {STDOUT_FILENO, STDERR_FILENO};
  const int targets[2] = {out, err};
  int saved[2];
  fflush(stdout);
  fflush(stderr);
  for (int i = 0; i < 2; i++) {
    saved[i] = fcntl(streams[i], F_DUPFD_CLOEXEC, 3);  // -1: closed, and closed again after
    if (targets[i] >= 0) dup2(targets[i], streams[i]);
  }
  (void)!system(cmd);
  for (int i = 0; i < 2; i++) {
    if (targets[i] < 0) continue;
    if (saved[i] >= 0) {
      dup2(saved[i], streams[i]);
    } else {
      close(streams[i]);
    }
  }
  for (int i = 0; i < 2; i++) {
    if (saved[i] >= 0) close(saved[i]);
  }
  return true;
}

// A longer text is cut to the field; the rest of the field is zeroed.
static void copy_text(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

static int is_valid_ipaddr(const char* text) {
  struct in_addr addr;
  if (inet_pton(AF_INET, text, &addr) != 1) {
    printf("Invalid IP Address:%s", text);
    fflush(stdout);
    return 0;
  }
  if (addr.s_addr == htonl(INADDR_ANY) || addr.s_addr == htonl(INADDR_BROADCAST)) {
    printf("Invalid IP Address:%s\n", text);
    fflush(stdout);
    return 0;
  }
  return 1;
}


// Whether the ping output holds an echo reply. The header line alone proves nothing: ping
// prints it before any answer, and "Destination Host Unreachable" lines follow it too.
static bool ping_replied(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[256];
  bool replied = false;
  while (!replied && fgets(line, sizeof line, f)) replied = strstr(line, " bytes from ") != nullptr;
  fclose(f);
  return replied;
}

static void report_unreachable(const char* host) {
  printf("Cannot connect to %s", host);
  fflush(stdout);
}

// Pings `host` `count` times with output in `output` and errors beside it; judges the result
// 5 seconds after the start. Returns 1 reachable, 0 not, -1 unknown: a result file could not be
// written (a link planted in its place must not count as a lost connection).
static int rtx_ping(int count, const char* host, const char* output, int background) {
  char error[64];
  char msg[128];
  char ping_result[256];
  ping_result[0] = 0;
  if (strncmp(output, "/tmp/", 5) == 0)
    snprintf(error, sizeof error, "%s_error", output);
  else
    snprintf(error, sizeof error, "/tmp/ping_error");
  run_command("rm -fr %s", output);
  run_command("rm -fr %s", error);

  if (!is_valid_ipaddr(host)) {
    copy_text(msg, sizeof msg, cat_file(kResolverPath));
    if (!msg[0]) {  // no resolver: a name cannot resolve
      bool written = write_tmp_file(output, "\n");
      if (!write_tmp_file(error, "Unknown host\n") || !written) return -1;
      return 0;
    }
  }
  if (!PingHost_isPlain(host)) {
    report_unreachable(host);
    return 0;
  }
  int out = open_tmp_file(output, O_TRUNC);
  int err = open_tmp_file(error, O_TRUNC);
  bool ran = out >= 0 && err >= 0 &&
             run_command_to(out, err, "ping -c %d %s%s", count, host, background ? " &" : "");
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (out < 0 || err < 0) return -1;
  if (!ran) {
    report_unreachable(host);
    return 0;
  }
  sleep(kPingWaitSeconds);
  copy_text(msg, sizeof msg, cat_file(error));
  copy_text(ping_result, sizeof ping_result, cat_file(output));
  if (strstr(msg, "Unknown host") || strstr(msg, "Network is unreachable") || !ping_result[0] ||
      !ping_replied(output)) {
    report_unreachable(host);
    return 0;
  }
  return 1;
}

// Fills buf with the default gateway's address, or with the second word of the first
// resolver line when there is no default route, or with "".
static void get_default_gw(char* buf, int len) {
  int out = open_tmp_file(kGatewayPath, O_TRUNC);
  if (out >= 0) {
    run_command_to(out, -1, "route -n| sed -n '/^0.0.0.0/'p | awk '{print $2}'");
    close(out);
    copy_text(buf, len, cat_file(kGatewayPath));
  } else {
    buf[0] = 0;
  }
  if (buf[0]) return;
  char line[64];
  copy_text(line, sizeof line, cat_file(kResolverPath));
  if (!line[0]) return;
  // The second blank-separated word (what sscanf's "%*s%63s" reads, without linking scanf).
  const char* p = line;
  for (int i = 0; i < 2; i++) {
    while (*p && isspace((unsigned char)*p)) p++;
    if (i == 0) {
      while (*p && !isspace((unsigned char)*p)) p++;
    }
  }
  char word[64];
  int n = 0;
  while (p[n] && !isspace((unsigned char)p[n]) && n < 63) {
    word[n] = p[n];
    n++;
  }
  word[n] = 0;
  if (n) copy_text(buf, len, word);
}

static int is_wan_on_demand() {
  if (config_match("wan_proto", "pppoe") && config_match("wan_pppoe_demand", "1")) return 1;
  if (config_match("wan_proto", "pptp") && config_match("wan_pptp_demand", "1")) return 1;
  return 0;
}

// Adds one cycle to the counter under key, read through dur (kDurSize bytes). Text that is not
// a number counts as 0; the sum stops at the largest int instead of wrapping to a negative
// duration.
static void add_disconnect_time(char* dur, const char* key) {
  copy_text(dur, kDurSize, config_get(key));
  long v = strtol(dur, nullptr, 10);
  if (v > INT_MAX - kCycleMinutes) v = INT_MAX - kCycleMinutes;
  if (v < INT_MIN) v = INT_MIN;
  config_set(key, itoa(static_cast<int>(v) + kCycleMinutes));
}

int main() {
  StdStreams_keepOpen();
  // A console pipe whose reader has gone must not end the monitor: its pid file would then
  // refuse every later start.
  StdStreams_outliveReaders();
  char default_gw[64];
  char idur[kDurSize];
  char gdur[kDurSize];
  memset(default_gw, 0, sizeof default_gw);
  const char* internet_host = PingHost_get_program_("linkmon");
  if (!internet_host) return 1;

  // Creating the pid file exclusively is the "already running" test, so two monitors
  // started together cannot both pass it and double every count.
  // O_EXCL never follows a link planted at the path (nor does O_NOFOLLOW); such a link is
  // reported and then taken as an instance already running, as any file there is.
  int pidfd = open(kPidPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st;
  if (pidfd < 0 && errno == EEXIST && lstat(kPidPath, &st) == 0 && S_ISLNK(st.st_mode)) {
    fprintf(stderr, "linkmon: %s is a symbolic link; not written\n", kPidPath);
  }
  if (pidfd < 0 && errno == EEXIST) {
    dprintf("DEBUG:   %s L#%d ", "main", 11);
    dprintf("linkmon is already running!!!");
    dprintf("\n");
    return 0;
  }
  // The file holds the id of the process as started, written before detaching; a monitor
  // that cannot create it runs on without it.
  if (pidfd >= 0) {
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    (void)!write(pidfd, text, n);
    close(pidfd);
  }
  // Not detached: run on in the foreground rather than not at all.
  (void)!daemon(1, 1);

  for (;;) {
    get_default_gw(default_gw, sizeof default_gw);
    if (is_wan_on_demand() != 1 && rtx_ping(kPingCount, internet_host, kInternetResult, 1) == 0)
      add_disconnect_time(idur, "internetDisconnDuration");
    if (rtx_ping(kPingCount, default_gw, kGatewayResult, 1) == 0)
      add_disconnect_time(gdur, "gwDisconnDuration");
    sleep(kCycleSeconds);
  }
}
