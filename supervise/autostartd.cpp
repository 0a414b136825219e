// autostartd: brings the add-on back up when it should run but does not. Every 3 seconds it
// counts the routes in routing table 168 (routes there mean the add-on runs); when the table is
// empty and the stored start flag and status say the add-on is meant to run, and a ping of a
// public host gets an answer, it runs the start script with the stored account type and area.
// Only the C library is used, so the binary stays small. The public host is PingHost's:
// TALLY_PING_HOST or the shared default; a refused value stops the daemon before it detaches,
// with a message on standard error and status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/PingHost.h"

constexpr char kStatusPath[] = "/data/velmar/config/values/velmar_status";
constexpr char kStartFlagPath[] = "/data/velmar/config/values/velmar_start_flag";
constexpr char kAccTypePath[] = "/data/velmar/config/values/velmar_accType";
constexpr char kAccAreaPath[] = "/data/velmar/config/values/velmar_accArea";
constexpr char kStartScript[] = "/data/velmar/bin/velmar.sh";
// `list`, not `ls`: busybox's ip refuses the abbreviation.
constexpr char kRouteCountCommand[] = "ip route list table 168 2>&1";
constexpr char kNoTableAnswer[] = "FIB table does not exist";
constexpr char kDumpTerminated[] = "Dump terminated\n";
constexpr char kNoValue[] = "NOVALUE";
constexpr unsigned kPassSeconds = 3;
constexpr size_t kFieldSize = 10;  // a stored value: at most 9 characters and a zero byte

// The last value read by get_config_value; the next call overwrites it.
static char buffValue[64];
// "ping -c 1 " and the host, built once at start-up.
static char ping_command[16 + kPingHostMax];
// All the ping output of one internet test, cut at 1023 bytes.
static char tmp_string[1024];

// Detaches from the caller's session and terminal the classic way, in two forks.
static void init_daemon() {
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  setsid();
  pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  for (int fd = 0; fd < 256; ++fd) close(fd);
  // Keep the three standard descriptors taken: otherwise the next pipe or file this daemon
  // or the start script opens lands on 0, 1 or 2 and receives whatever is printed.
  int null = open("/dev/null", O_RDWR);
  if (null == STDIN_FILENO) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  if (chdir("/") != 0) {
    // Nothing to do about it: the loop uses absolute paths only.
  }
  umask(0);
}

// Number of routes in table 168: the lines ip lists. 1 (the add-on counts as running) when it
// cannot be learnt: the pipe cannot be opened, or ip fails or cannot run. Reading a failure as
// an empty table would run the start script on every pass. The one failure that is an answer
// is iproute2's on kernels that filter dumps by table: a table that never held a route "does
// not exist", with status 2, and that table is empty; ip's standard error comes through the
// pipe to tell it apart (a listing that succeeds says nothing there).
static int one_does_service_work() {
  FILE* pipe = popen(kRouteCountCommand, "r");
  if (!pipe) return 1;
  char line[150];
  int lines = 0;
  int complaints = 0;  // lines saying the table does not exist
  int dumpEnds = 0;    // iproute2's line after such a complaint
  bool atLineStart = true;
  while (fgets(line, sizeof line, pipe)) {
    if (atLineStart) {
      if (lines < INT_MAX) lines++;
      if (strstr(line, kNoTableAnswer)) complaints++;
      if (strcmp(line, kDumpTerminated) == 0) dumpEnds++;
    }
    // A line longer than the buffer arrives in pieces; a last line without a line end counts.
    size_t size = strlen(line);
    atLineStart = size > 0 && line[size - 1] == '\n';
  }
  int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return lines;
  // Only when that complaint is all ip said: anything more may be routes.
  bool noTable =
      status != -1 && WIFEXITED(status) && complaints > 0 && complaints + dumpEnds == lines;
  return noTable ? 0 : 1;
}

// The first line of a value file without its line end, or "NOVALUE" when the file cannot be
// read. The text lives in buffValue until the next call.
static const char* get_config_value(const char* path) {
  char file[512];
  snprintf(file, sizeof file, "%s", path);
  if (access(file, F_OK) != 0) return kNoValue;
  FILE* in = fopen(file, "r");
  if (!in) return kNoValue;
  memset(buffValue, 0, sizeof buffValue);
  if (!fgets(buffValue, sizeof buffValue, in)) buffValue[0] = '\0';
  fclose(in);
  // A line of only a line end stays as it is and matches no condition.
  if (buffValue[0] != '\0' && buffValue[0] != '\n') {
    char* end = strchr(buffValue, '\n');
    if (end) *end = '\0';
  }
  return buffValue;
}

// Copies a value into a field of kFieldSize bytes, cutting what does not fit.
static void autostart_copy_value(char* field, const char* text) {
  size_t size = strnlen(text, kFieldSize - 1);
  memcpy(field, text, size);
  field[size] = '\0';
}

// 1 when a ping of a public host got an answer (its output says "bytes"), else 0.
static int check_network() {
  printf("check_network \n");
  memset(buffValue, 0, sizeof buffValue);
  memset(tmp_string, 0, sizeof tmp_string);
  FILE* pipe = popen(ping_command, "r");
  if (!pipe) return 0;
  // Ping lines are longer than buffValue; read them into a buffer of their own.
  char line[512];
  size_t used = 0;
  while (fgets(line, sizeof line, pipe)) {
    printf("check_network buffValue=%s\n", line);
    size_t size = strlen(line);
    if (size > sizeof tmp_string - 1 - used) size = sizeof tmp_string - 1 - used;
    memcpy(tmp_string + used, line, size);
    used += size;
  }
  pclose(pipe);
  printf("check_network tmp_string=%s\n", tmp_string);
  int rv = strstr(tmp_string, "bytes") != nullptr ? 1 : 0;
  printf("rv=%d\n", rv);
  return rv;
}

// Writes text in single quotes for the shell into out[0, capacity); a quote inside becomes
// '\'' so that no value can end the quoting. Returns the length written, or 0 when it does
// not fit.
static size_t autostart_quote(char* out, size_t capacity, const char* text) {
  size_t n = 0;
  auto put = [&](const char* piece) {
    size_t size = strlen(piece);
    if (n + size >= capacity) return false;
    memcpy(out + n, piece, size);
    n += size;
    return true;
  };
  if (!put("'")) return 0;
  for (const char* c = text; *c; ++c) {
    char one[2] = {*c, '\0'};
    if (!put(*c == '\'' ? "'\\''" : one)) return 0;
  }
  if (!put("'")) return 0;
  out[n] = '\0';
  return n;
}

static bool autostart_status_allows(const char* status) {
  return strcmp(status, "1") == 0 || strcmp(status, "2") == 0 || strcmp(status, "10") == 0 ||
         strcmp(status, "6") == 0;
}

static void autostart_start(int rv) {
  printf("执行自启动 rv = %d \n", rv);
  char acc_Type[kFieldSize];
  char acc_Area[kFieldSize];
  memset(acc_Type, 0, sizeof acc_Type);
  memset(acc_Area, 0, sizeof acc_Area);
  autostart_copy_value(acc_Type, get_config_value(kAccTypePath));
  autostart_copy_value(acc_Area, get_config_value(kAccAreaPath));

  // One call of the start script with exactly two arguments, whatever the values hold.
  char type[sizeof acc_Type * 4 + 3];
  char area[sizeof acc_Area * 4 + 3];
  autostart_quote(type, sizeof type, acc_Type);
  autostart_quote(area, sizeof area, acc_Area);
  char cmd[512];
  memset(cmd, 0, sizeof cmd);
  snprintf(cmd, sizeof cmd, "%s start %s %s", kStartScript, type, area);
  int ignored = system(cmd);  // the next pass looks at table 168 again
  (void)ignored;
}

static void autostart_pass() {
  int count = one_does_service_work();
  printf("count=%d\n", count);
  time_t now = time(nullptr);
  if (count > 0) {
    char when[64] = "?\n";
    struct tm local;
    if (localtime_r(&now, &local) && !asctime_r(&local, when)) strcpy(when, "?\n");
    printf("current time is:%s and the process exists, the count is %d\n", when, count);
    return;
  }

  char status[kFieldSize];
  char getValue[kFieldSize];
  memset(status, 0, sizeof status);
  memset(getValue, 0, sizeof getValue);
  autostart_copy_value(status, get_config_value(kStatusPath));
  autostart_copy_value(getValue, get_config_value(kStartFlagPath));
  printf("status=%s\n", status);
  printf("velmar_start_flag=%s\n", getValue);
  if (strcmp(getValue, "1") != 0 || !autostart_status_allows(status)) {
    printf("服务不用自启动\n");
    return;
  }
  printf("服务自启动\n");
  int rv = check_network();
  printf("main rv=%d\n", rv);
  if (rv != 0) autostart_start(rv);
}

int main() {
  const char* host = PingHost_get_program_("autostartd");
  if (!host) return 1;
  snprintf(ping_command, sizeof ping_command, "ping -c 1 %s", host);
  init_daemon();
  // Line-buffered so messages keep their order with what the commands print.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (;;) {
    autostart_pass();
    sleep(kPassSeconds);
  }
}
