// tallyc: the command-line client of tallyd for shell scripts.
//
// One invocation = one connection to "/tmp/.tallyd_server" (the daemon is started when it
// cannot be reached; one that is still starting is waited for), one request frame built from
// the command line (or one frame per matching environment variable for save/update), and for
// the reading commands a bounded wait for the reply frames, which are printed.
//
// Frames: wire/frame.h. Request payload: command word, space, arguments, final line feed.
// Replies are read here and made sense of in client/replies.h.
//
// Exit statuses: 0 done (also after the help text), 1 reply unreadable, listing cut short or
// request not written or above the frame limit, 255 daemon unreachable even after starting it.

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "client/replies.h"
#include "wire/frame.h"

extern char** environ;

namespace {

constexpr const char* kSocketPath = "/tmp/.tallyd_server";
constexpr const char* kDaemonDir = "/data/velmar/bin";
constexpr const char* kConfigDir = "/data/velmar/config";
constexpr const char* kPidPath = "/tmp/.tallyd_pid";  // written by the detached daemon's parent
constexpr const char* kDaemonName = "tallyd";
// How long a call waits for a daemon that is alive but does not listen yet. It opens its store
// before it binds the socket, and start-up walks every record: 1.4 s for 10^6 keys on a PC,
// and on an emulated router even an empty store took over a second; a router's CPU and flash
// are many times slower than a PC's. Killing it earlier only starts the same open again; one
// that hangs still gives way, to the start below, after this long.
constexpr int kStartWaitMs = 30000;
constexpr int kStartPollMs = 50;
constexpr long kMaxPid = 4194304;       // the kernel's highest
constexpr int kHeaderTimeoutMs = 800;   // for a reply header (traced as READ_TIMEOUT)
constexpr int kPayloadTimeoutMs = 510;  // for a reply payload
constexpr int kEnvWriteLimitMs = 20;    // per frame of save/update
constexpr size_t kMinCapacity = kFrameSmallBuffer + 1;  // one frame plus its terminating byte

constexpr const char kHelp[] =
    "help:\n"
    "tallyc set key=value\n"
    "tallyc ram key=value\n"
    "tallyc replace key=value\n"
    "tallyc get key\n"
    "tallyc list key\n"
    "tallyc remove key\n"
    "tallyc export key\n"
    "tallyc update key\n"
    "tallyc delay key tick path_of_shell.sh\n"
    "tallyc time key H:M:S path_of_shell.sh\n"
    "tallyc fire key\n"
    "tallyc event key path_of_shell.sh\n"
    "tallyc inc key=value\n"
    "tallyc desc key=value\n";

struct client {
  int socket;         // -1 while unconnected
  char command[260];  // the request's command word
  char* buf;          // gFirstBuf, or owned once grown; the request frame, then each reply frame
  size_t capacity;    // bytes allocated for buf, terminating byte included
  size_t received;    // bytes in by the current exact read
};

// Results of an exact read; 0 is success and the others are traced as numbers.
enum ReadResult { kReadOk = 0, kReadTimedOut = -1, kReadClosed = -2, kReadFailed = -3 };
constexpr int kBadReply = -4;

// How the request is built from the command line.
enum Form { kArgumentForm, kKeyForm, kEnvironmentForm, kEventForm, kDelayForm };
// What is done with the reply.
enum Reply { kNoReply, kValueReply, kListReply, kExportReply };

struct Command {
  const char* name;  // as typed
  const char* word;  // command word on the wire
  Form form;
  Reply reply;
  bool trace;  // print the command word and the frame before sending
};

constexpr Command kCommands[] = {
    {"set", "set", kArgumentForm, kNoReply, true},
    {"ram", "ram", kArgumentForm, kNoReply, false},
    {"replace", "replace", kArgumentForm, kNoReply, false},
    {"inc", "inc", kArgumentForm, kValueReply, false},
    {"desc", "desc", kArgumentForm, kValueReply, false},
    {"get", "get", kKeyForm, kValueReply, false},
    {"list", "list", kKeyForm, kListReply, false},
    {"export", "list", kKeyForm, kExportReply, false},
    {"remove", "remove", kKeyForm, kNoReply, false},
    {"fire", "fire", kKeyForm, kNoReply, false},
    {"save", "set", kEnvironmentForm, kNoReply, false},
    {"update", "replace", kEnvironmentForm, kNoReply, false},
    {"event", "set", kEventForm, kNoReply, false},
    {"delay", "delay", kDelayForm, kNoReply, false},
};

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The one client of the process and its first buffer are static: most runs then never enter
// the allocator, whose code is a good part of a short run under emulation on the router.
client gClient;
char gFirstBuf[kMinCapacity];

client* client_new() {
  client* self = &gClient;
  memset(self, 0, sizeof *self);
  self->socket = -1;
  memset(gFirstBuf, 0, sizeof gFirstBuf);
  self->buf = gFirstBuf;
  self->capacity = kMinCapacity;
  return self;
}

void client_free(client* self) {
  if (!self) return;
  if (self->socket >= 0) close(self->socket);
  if (self->buf != gFirstBuf) free(self->buf);
  self->buf = nullptr;
}

// Makes room for n bytes plus a terminating byte, keeping what buf holds. New bytes are
// zero, so buf always stays a terminated text whatever an earlier frame left in it.
bool client_reserve(client* self, size_t n) {
  if (n + 1 <= self->capacity) return true;
  size_t capacity = self->capacity;
  while (capacity < n + 1) capacity *= 2;
  char* grown;
  if (self->buf == gFirstBuf) {
    grown = static_cast<char*>(malloc(capacity));
    if (grown) memcpy(grown, gFirstBuf, self->capacity);
  } else {
    grown = static_cast<char*>(realloc(self->buf, capacity));
  }
  if (!grown) return false;
  memset(grown + self->capacity, 0, capacity - self->capacity);
  self->buf = grown;
  self->capacity = capacity;
  return true;
}

bool client_connect(client* self) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, kSocketPath);
  socklen_t length = static_cast<socklen_t>(strlen(kSocketPath) + 2);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  self->socket = fd;
  return true;
}

// The pid that the daemon's pid file names, 0 when there is none worth believing. The file sits
// in world-writable /tmp: a link planted there is not followed, a FIFO does not hold the open,
// and only a short decimal number counts.
pid_t client_pid_file_pid() {
  int fd = open(kPidPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[12];
  ssize_t n = -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text, sizeof text);
  close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof text)) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9' || pid > kMaxPid) return 0;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid > 1 && pid <= kMaxPid ? static_cast<pid_t>(pid) : 0;
}

// Whether pid is a live (not zombie) process named tallyd. /proc/PID/stat reads
// "PID (NAME) STATE ..." on every kernel the router may run; the name may hold any byte, but
// nothing after it holds ")". Without /proc nothing is known, and nothing is waited for.
bool client_is_live_daemon(pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char* nameStart = strchr(text, '(');
  char* nameEnd = strrchr(text, ')');
  if (!nameStart || !nameEnd || nameEnd < nameStart || nameEnd[1] != ' ') return false;
  *nameEnd = '\0';
  char state = nameEnd[2];
  return strcmp(nameStart + 1, kDaemonName) == 0 && state != 'Z' && state != 'X' && state != 'x';
}

// Connects; while that fails and the pid file names a live daemon, that daemon is still opening
// its store (or its old socket file refuses until it binds anew), so the connect is retried for
// at most kStartWaitMs. A false return leaves errno as the last connect set it.
bool client_connect_waiting(client* self) {
  if (client_connect(self)) return true;
  int failure = errno;
  int64_t deadline = now_ms() + kStartWaitMs;
  for (;;) {
    pid_t pid = client_pid_file_pid();
    if (pid == 0 || !client_is_live_daemon(pid) || now_ms() >= deadline) break;
    usleep(kStartPollMs * 1000);
    if (client_connect(self)) return true;
    failure = errno;
  }
  errno = failure;
  return false;
}

// Kills stale daemons and starts a fresh one, which detaches by itself.
void client_start_daemon() {
  // Neither result matters: usually nothing is left to kill, and the second connect
  // reports a daemon that did not start.
  int ignored = system("killall tallyd");
  char command[256];
  snprintf(command, sizeof command, "%s/tallyd -d %s/redis >/dev/null 2>&1 &", kDaemonDir,
           kConfigDir);
  ignored = system(command);
  static_cast<void>(ignored);
}

bool client_set_nonblocking(client* self) {
  int flags = fcntl(self->socket, F_GETFL);
  return flags >= 0 && fcntl(self->socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Drops the replies that have arrived. They are never shown, but the daemon answers each
// request before it reads the next, so replies left unread (an update echoes every value) would
// stop it from taking the rest of a save or update.
void client_discard_replies(client* self) {
  char scratch[4096];
  while (recv(self->socket, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

// Writes the first `length` bytes of buf. A blocking socket takes the whole frame; on a
// non-blocking one (save/update) a full socket is retried for at most kEnvWriteLimitMs. A
// request that did not get out whole is a failure: a script must not take it as done, and a
// daemon that closed early must not kill us with SIGPIPE.
bool client_send_length(client* self, size_t length, bool bounded) {
  size_t sent = 0;
  int64_t start = now_ms();
  while (sent < length) {
    ssize_t n = send(self->socket, self->buf + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      client_discard_replies(self);
      fputs("timeout\n", stderr);
      if (now_ms() - start > kEnvWriteLimitMs) break;
      usleep(5);
      continue;
    }
    break;
  }
  if (sent == length) return true;
  fputs("write error\n", stderr);
  return false;
}

// Waits until the daemon has taken every request off the socket, giving up once it has taken
// nothing for kHeaderTimeoutMs. The daemon carries out a request as soon as it has read it,
// but it takes connections waiting in its backlog in no fixed order: a client that exits before its request was taken can see the
// next invocation's request served first, so a script's `set` followed by `get` would read the
// old value. Requests still queued after the wait are read and carried out by the daemon even
// though this end has closed, so running out of time is no failure. `discard` drops replies
// that arrive meanwhile (save/update, whose replies would otherwise fill the socket and stop
// the daemon from reading on); a single request leaves its reply unread.
void client_wait_taken(client* self, bool discard) {
  int64_t start = now_ms();
  int queued = 0, before = -1;
  while (ioctl(self->socket, SIOCOUTQ, &queued) == 0 && queued > 0) {
    // The limit runs from the daemon's last progress: a router-speed daemon takes a long save
    // for longer than the limit, and a script's next call must not overtake the rest of it.
    if (before >= 0 && queued < before) start = now_ms();
    before = queued;
    if (now_ms() - start > kHeaderTimeoutMs) return;
    if (discard) client_discard_replies(self);
    usleep(50);
  }
}

// Reads exactly n bytes into the start of buf within limitMs of the first attempt.
int client_read_exact(client* self, size_t n, int limitMs) {
  if (!client_reserve(self, n)) return kReadFailed;
  self->received = 0;
  int64_t start = now_ms();
  while (self->received < n) {
    ssize_t got = recv(self->socket, self->buf + self->received, n - self->received, 0);
    if (got > 0) {
      self->received += static_cast<size_t>(got);
    } else if (got == 0) {
      return kReadClosed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int64_t elapsed = now_ms() - start;
      if (elapsed > limitMs) return kReadTimedOut;
      // Sleeping a fixed slice would add its length (and the timer's slack) to every reply;
      // poll wakes as soon as bytes arrive, or once the limit has passed.
      pollfd ready = {self->socket, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(limitMs - elapsed) + 1) < 0 && errno != EINTR) {
        return kReadFailed;
      }
    } else {
      return kReadFailed;
    }
  }
  return kReadOk;
}

// Reads and prints the one reply of get, inc and desc; 0 on success.
int parse_get_result(client* self, const char* word, const char* key, size_t keyLength) {
  reply_trace_int(stdout, kReplyGetWhere, "READ_TIMEOUT", kHeaderTimeoutMs);
  reply_trace_int(stdout, kReplyGetWhere, "HEADER_PREFIX", kFrameHeaderSize);
  int result = client_read_exact(self, kFrameHeaderSize, kHeaderTimeoutMs);
  reply_trace_int(stdout, kReplyGetWhere, "n1", result);
  if (result != kReadOk) return result;
  // Past the header, buf still holds the rest of the request frame.
  int32_t n = reply_get_header(stdout, self->buf);
  if (n < 0) return kBadReply;
  result = client_read_exact(self, static_cast<size_t>(n), kPayloadTimeoutMs);
  reply_trace_int(stdout, kReplyGetWhere, "n1", result);
  if (result != kReadOk) return result;
  return reply_get_print(stdout, self->buf, n, word, key, keyLength) ? 0 : kBadReply;
}

// Reads list frames until the end frame; 0 when it came, 1 when the listing was cut short.
int client_read_listing(client* self, const char* prefix, Reply reply) {
  for (;;) {
    if (client_read_exact(self, kFrameHeaderSize, kHeaderTimeoutMs) != kReadOk) return 1;
    if (!frame_has_magic(self->buf)) return 1;
    int32_t n = frame_header_length(self->buf);
    if (n < 0) return 1;
    size_t length = static_cast<size_t>(n);
    if (client_read_exact(self, length, kPayloadTimeoutMs) != kReadOk) return 1;
    char* payload = self->buf;
    payload[n] = '\0';
    if (reply_is_listing_end(payload, length, prefix)) return 0;
    bool printed = reply == kExportReply
                       ? reply_print_export_record(stdout, stderr, payload, length)
                       : reply_print_list_record(stdout, payload, length);
    if (!printed) return 1;
  }
}

// Starts a frame of payload length n in buf: header, command word, space. Returns the bytes
// written, 0 when the frame cannot be built. The daemon refuses a payload above the frame limit
// and drops the connection with everything queued behind it, which would look sent from here.
size_t client_begin_frame(client* self, const char* word, size_t n) {
  if (n > static_cast<size_t>(kFrameMaxPayload)) {
    fputs("request too long\n", stderr);
    return 0;
  }
  if (!client_reserve(self, kFrameHeaderSize + n)) {
    fputs("out of memory\n", stderr);
    return 0;
  }
  size_t at = static_cast<size_t>(frame_format_header(self->buf, static_cast<int32_t>(n)));
  return at + static_cast<size_t>(snprintf(self->buf + at, self->capacity - at, "%s ", word));
}

// Argument form: every argument, space-separated, then a line feed; the first "=" becomes the
// space between key and value.
size_t client_build_arguments(client* self, const char* word, int count, char** args) {
  size_t n = strlen(word) + static_cast<size_t>(count) + 1;
  for (int i = 0; i < count; i++) n += strlen(args[i]);
  size_t at = client_begin_frame(self, word, n);
  if (at == 0) return 0;
  for (int i = 0; i < count; i++) {
    size_t length = strlen(args[i]);
    memcpy(self->buf + at, args[i], length);
    at += length;
    self->buf[at++] = i + 1 < count ? ' ' : '\n';
  }
  self->buf[at] = '\0';
  *strchr(self->buf, '=') = ' ';
  return at;
}

// Frames "word piece0 piece1 ... \n" with the pieces joined by spaces; `glue` pieces go
// straight after the previous piece (for "__event__" + key).
size_t client_build_pieces(client* self, const char* word, const char* const* pieces,
                           const bool* glue, int count) {
  size_t n = strlen(word) + 1;
  for (int i = 0; i < count; i++) n += strlen(pieces[i]) + (glue[i] ? 0 : 1);
  size_t at = client_begin_frame(self, word, n);
  if (at == 0) return 0;
  for (int i = 0; i < count; i++) {
    if (i > 0 && !glue[i]) self->buf[at++] = ' ';
    size_t length = strlen(pieces[i]);
    memcpy(self->buf + at, pieces[i], length);
    at += length;
  }
  self->buf[at++] = '\n';
  self->buf[at] = '\0';
  return at;
}

// save/update: one frame per environment entry that begins with the prefix, all on this
// connection, no reply read.
int client_send_environment(client* self, const char* word, const char* prefix) {
  size_t prefixLength = strlen(prefix);
  if (!client_set_nonblocking(self)) {
    fputs("write error\n", stderr);
    return 1;
  }
  for (char** entry = environ; *entry; entry++) {
    if (strncmp(*entry, prefix, prefixLength) != 0) continue;
    const char* equals = strchr(*entry, '=');
    if (!equals) continue;  // no value to store
    size_t entryLength = strlen(*entry);
    size_t at = client_begin_frame(self, word, strlen(word) + entryLength + 2);
    if (at == 0) return 1;
    memcpy(self->buf + at, *entry, entryLength);
    self->buf[at + static_cast<size_t>(equals - *entry)] = ' ';
    at += entryLength;
    self->buf[at++] = '\n';
    self->buf[at] = '\0';
    if (!client_send_length(self, at, true)) return 1;
  }
  client_wait_taken(self, true);
  return 0;
}

const Command* find_command(const char* name) {
  for (const Command& command : kCommands) {
    if (strcmp(command.name, name) == 0) return &command;
  }
  return nullptr;
}

// Whether the command line holds what the command needs; otherwise the help text is due.
bool has_arguments(const Command* command, int argc, char** argv) {
  switch (command->form) {
    case kArgumentForm:
      return argc >= 3 && strchr(argv[2], '=') != nullptr;
    case kKeyForm:
    case kEnvironmentForm:
      return argc >= 3;
    case kEventForm:
      return argc >= 4;
    case kDelayForm: {
      int32_t tick;
      return argc >= 5 && str2int(argv[3], &tick);
    }
  }
  return false;
}

int client_run(client* self, int argc, char** argv) {
  if (argc < 2) {
    fputs(kHelp, stdout);
    return 0;
  }
  const Command* command = find_command(argv[1]);
  if (!command) return 0;  // "time" and unknown words send nothing
  if (!has_arguments(command, argc, argv)) {
    fputs(kHelp, stdout);
    return 0;
  }
  snprintf(self->command, sizeof self->command, "%s", command->word);
  if (command->trace) reply_trace_text(stdout, "main", "client->command", self->command);

  if (command->form == kEnvironmentForm) {
    return client_send_environment(self, command->word, argv[2]);
  }
  size_t length = 0;
  switch (command->form) {
    case kArgumentForm:
      length = client_build_arguments(self, command->word, argc - 2, argv + 2);
      break;
    case kKeyForm: {
      const char* pieces[] = {argv[2]};
      const bool glue[] = {false};
      length = client_build_pieces(self, command->word, pieces, glue, 1);
      break;
    }
    case kEventForm: {
      const char* pieces[] = {"__event__", argv[2], argv[3]};
      const bool glue[] = {false, true, false};
      length = client_build_pieces(self, command->word, pieces, glue, 3);
      break;
    }
    case kDelayForm: {
      const char* pieces[] = {argv[2], argv[3], argv[4]};
      const bool glue[] = {false, false, false};
      length = client_build_pieces(self, command->word, pieces, glue, 3);
      break;
    }
    case kEnvironmentForm:
      break;
  }
  if (length == 0) return 1;
  if (command->trace) reply_trace_text(stdout, "main", "client->buf", self->buf);
  if (!client_send_length(self, length, false)) return 1;
  if (command->reply == kNoReply) {
    client_wait_taken(self, false);
    return 0;
  }

  if (!client_set_nonblocking(self)) return 1;
  if (command->reply == kValueReply) {
    // The reply carries the key: the whole argument for get, up to the "=" for inc and desc.
    const char* key = argv[2];
    size_t keyLength =
        command->form == kArgumentForm ? static_cast<size_t>(strchr(key, '=') - key) : strlen(key);
    return parse_get_result(self, command->word, key, keyLength) == 0 ? 0 : 1;
  }
  return client_read_listing(self, argv[2], command->reply);
}

}  // namespace

int main(int argc, char** argv) {
  client* self = client_new();
  // Connect before looking at the arguments: every invocation may start the daemon. A daemon
  // that is still starting, whoever started it, is waited for rather than killed.
  if (!client_connect_waiting(self)) {
    client_start_daemon();
    sleep(1);
    if (!client_connect_waiting(self)) {
      perror("connect to tallyd error");
      client_free(self);
      return 255;
    }
  }
  int status = client_run(self, argc, argv);
  client_free(self);
  return status;
}
