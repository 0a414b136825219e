// tallyc against a scripted stand-in daemon: the frames it sends, the replies it accepts or
// refuses, its help and argument checks, its exit statuses, and the start of the daemon when
// nothing listens. Each run happens in a sandbox whose /tmp/.tallyd_server is a link to the
// stand-in's socket, which lives in the build tree and is served by a thread of this test.
#include "testkit/Sandbox.h"
#include "testkit/TestFiles.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kHelp[] =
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

std::string frame(const std::string& payload) {
  char header[32];
  snprintf(header, sizeof header, "magicv1 %07zu ", payload.size());
  return header + payload;
}

// One step of the stand-in's answer: wait, then send bytes, close the connection, or create
// the file markPath() (to show a client what happened when).
struct Step {
  int delayMs;
  std::string bytes;
  bool close;
  bool mark = false;
};

Step send(const std::string& bytes) { return {0, bytes, false}; }
Step closeAfter(int ms) { return {ms, "", true}; }
Step markAfter(int ms) { return {ms, "", false, true}; }

// Serves exactly one connection on a socket in the build tree: reads the request frame (or
// nothing, when told not to read), plays its steps, then collects whatever else the client
// sends until it closes.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::vector<Step> steps, bool readRequest = true)
      : steps_(std::move(steps)), readRequest_(readRequest) {
    start();
  }
  // A daemon at a router's speed: after its steps it takes dripBytes every dripMs, and creates
  // markPath() once it has received markAtBytes bytes.
  FakeDaemon(size_t dripBytes, int dripMs, size_t markAtBytes)
      : readRequest_(false), dripBytes_(dripBytes), dripMs_(dripMs), markAtBytes_(markAtBytes) {
    start();
  }

  void start() {
    std::string top = Sandbox_binDir();
    top = top.substr(0, top.rfind('/')) + "/sandbox-tmp";
    mkdir(top.c_str(), 0755);
    std::string tmpl = top + "/tallyc-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp";
    dir_ = name.data();
    path = dir_ + "/s";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listenFd_, (sockaddr*)&address, sizeof address) != 0 || listen(listenFd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDaemon() { finish(); }

  // Waits for the connection to end and returns every byte the client sent.
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
      close(listenFd_);
      listenFd_ = -1;
      TestFiles_removeTree(dir_);
    }
    return received_;
  }

  // Whether the client connected at all. Valid after finish().
  bool connected() const { return connected_; }
  // Whether the client closed with bytes of ours still unread (the kernel then reports the
  // close as a reset instead of an end of stream). Valid after finish().
  bool replyLeftUnread() const { return reset_; }
  std::string markPath() const { return dir_ + "/mark"; }

  std::string path;

 private:
  // Reads what is there within ms; false at end of stream or time-out.
  bool readSome(int fd, int ms) {
    if (dripMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dripMs_));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd, chunk, dripBytes_ > 0 && dripBytes_ < sizeof chunk ? dripBytes_ : sizeof chunk);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return false;
    received_.append(chunk, (size_t)n);
    if (markAtBytes_ > 0 && received_.size() >= markAtBytes_ && !marked_) {
      marked_ = true;
      FILE* f = fopen(markPath().c_str(), "w");
      if (f) fclose(f);
    }
    return true;
  }

  bool requestComplete() const {
    if (received_.size() < 16) return false;
    return received_.size() >= 16 + std::stoul(received_.substr(8, 7));
  }

  void serve() {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    connected_ = true;
    while (readRequest_ && !requestComplete() && readSome(fd, 5000)) {
    }
    for (const Step& step : steps_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
      if (step.close) {
        close(fd);
        return;
      }
      if (step.mark) {
        FILE* f = fopen(markPath().c_str(), "w");
        if (f) fclose(f);
        continue;
      }
      if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
          (ssize_t)step.bytes.size()) {
        break;
      }
    }
    while (readSome(fd, 5000)) {
    }
    close(fd);
  }

  std::vector<Step> steps_;
  bool readRequest_;
  size_t dripBytes_ = 0;
  int dripMs_ = 0;
  size_t markAtBytes_ = 0;
  bool marked_ = false;
  std::string dir_;
  int listenFd_ = -1;
  std::thread thread_;
  std::string received_;
  bool connected_ = false;
  bool reset_ = false;
};

// Runs a bash script in a sandbox whose daemon socket is the stand-in's.
SandboxResult runWithFake(const FakeDaemon& fake, const std::string& script) {
  return Sandbox_run("ln -s '" + Sandbox_inside(fake.path) + "' /tmp/.tallyd_server\n" + script,
                     kSandboxPid);
}

struct ClientRun {
  int status;
  std::string out;
  std::string err;
  std::string received;
};

// Runs `tallyc <args>` (shell text) in a sandbox whose daemon socket is the stand-in's.
ClientRun runClient(const std::string& args, std::vector<Step> steps, bool readRequest = true) {
  FakeDaemon fake(std::move(steps), readRequest);
  SandboxResult r = runWithFake(fake, "\"$BIN/tallyc\" " + args + "\n");
  ClientRun run{r.status, r.out, r.err, fake.finish()};
  return run;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string kEndP = frame("list p __end__\n");
const std::string kNul(1, '\0');

TEST(TallycRequest, EachCommandSendsItsFrame) {
  struct Case {
    const char* name;
    const char* args;
    std::vector<Step> reply;
    std::string want;
  };
  const Case kCases[] = {
      {"set", "set a=1", {}, "magicv1 0000008 set a 1\n"},
      {"second = stays in value", "set a=b=c", {}, "magicv1 0000010 set a b=c\n"},
      {"more arguments join the value", "set a=x y", {}, "magicv1 0000010 set a x y\n"},
      {"empty value", "set a=", {}, "magicv1 0000007 set a \n"},
      {"ram", "ram k=v", {}, "magicv1 0000008 ram k v\n"},
      {"replace", "replace k=v extra", {}, "magicv1 0000018 replace k v extra\n"},
      {"remove", "remove k", {}, "magicv1 0000009 remove k\n"},
      {"remove ignores further arguments", "remove k z", {}, "magicv1 0000009 remove k\n"},
      {"fire", "fire ev", {}, "magicv1 0000008 fire ev\n"},
      {"event", "event ev /x.sh", {}, "magicv1 0000022 set __event__ev /x.sh\n"},
      {"delay", "delay k 10 /x.sh", {}, "magicv1 0000017 delay k 10 /x.sh\n"},
      {"delay script with spaces", "delay k -5 '/x.sh a b' ignored", {},
       "magicv1 0000021 delay k -5 /x.sh a b\n"},
      {"get key with space", "get 'a b'", {send(frame("get a b none\n"))},
       "magicv1 0000008 get a b\n"},
      {"list", "list p", {send(kEndP)}, "magicv1 0000007 list p\n"},
      {"export lists", "export p", {send(kEndP)}, "magicv1 0000007 list p\n"},
      {"inc", "inc n=5", {send(frame("inc n 5" + kNul))}, "magicv1 0000008 inc n 5\n"},
      {"desc", "desc n=-7", {send(frame("desc n 7" + kNul))}, "magicv1 0000010 desc n -7\n"},
      {"save in environment order", "save P_",
       {},
       "magicv1 0000010 set P_B 2\nmagicv1 0000012 set P_A x y\nmagicv1 0000009 set P_ 4\n"},
      {"update", "update P_A", {}, "magicv1 0000016 replace P_A x y\n"},
      {"save without a match sends nothing", "save NOPE", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    if (args.rfind("save", 0) == 0 || args.rfind("update", 0) == 0) {
      // A fixed environment in a known order.
      FakeDaemon fake(c.reply);
      SandboxResult r =
          runWithFake(fake, "env -i P_B=2 Q_C=3 'P_A=x y' P_=4 \"$BIN/tallyc\" " + args + "\n");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(fake.finish(), c.want);
      continue;
    }
    ClientRun run = runClient(args, c.reply);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.received, c.want);
  }
}

TEST(TallycRequest, SetTracesCommandAndFrameAndReadsNothing) {
  // The stand-in answers, but set must not wait for it or print it.
  ClientRun run = runClient("set a=1", {send(frame("set a ok\n"))});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "[main]--[client->command] = set \n"
            "[main]--[client->buf] = magicv1 0000008 set a 1\n \n");
  EXPECT_EQ(run.received, "magicv1 0000008 set a 1\n");
}

TEST(TallycRequest, WritesReturnOnlyOnceTheDaemonTookTheRequestAndLeaveTheReplyUnread) {
  // The stand-in answers at once, then marks the time and only then reads: a client that exits
  // before its request was taken finds no mark. A single request's reply stays unread; save and
  // update read theirs away, so that a long run of replies cannot stop the daemon.
  struct Case {
    const char* run;
    bool replyLeftUnread;
  };
  const Case kCases[] = {
      {"\"$BIN/tallyc\" set a=1", true},
      {"\"$BIN/tallyc\" remove k", true},
      {"\"$BIN/tallyc\" delay k 10 /x.sh", true},
      {"env -i P_A=1 \"$BIN/tallyc\" save P_", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.run);
    FakeDaemon fake({send(frame("set a ok\n")), markAfter(400)}, false);
    SandboxResult r = runWithFake(fake, std::string(c.run) +
                                            "\n"
                                            "echo \"status $?\"\n"
                                            "test -e '" + Sandbox_inside(fake.markPath()) +
                                            "' && echo taken\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(endsWith(r.out, "status 0\ntaken\n")) << r.out;
    EXPECT_EQ(r.out.find("ok"), std::string::npos) << r.out;
    EXPECT_NE(fake.finish(), "");
    EXPECT_EQ(fake.replyLeftUnread(), c.replyLeftUnread);
  }
}

// A save that a router-speed daemon takes for longer than the wait's limit: the client returns
// only once the daemon has taken all of it, or the script's next call could be served before
// the rest and read old values.
TEST(TallycRequest, SaveReturnsOnlyOnceASlowDaemonTookAllOfIt) {
  std::string env, value(2000, 'x');
  size_t total = 0;
  for (int i = 10; i < 40; i++) {
    std::string entry = "V_" + std::to_string(i) + "=" + value;
    env += entry + " ";
    total += 16 + strlen("set ") + entry.size() + 1;
  }
  FakeDaemon fake(4096, 100, total);  // about 1.5 s for the whole save
  SandboxResult r = runWithFake(fake, "env -i " + env + "\"$BIN/tallyc\" save V_ >/dev/null\n"
                                      "echo \"status $?\"\n"
                                      "sleep 0.2\n"
                                      "test -e '" + Sandbox_inside(fake.markPath()) +
                                      "' && echo taken\n");
  EXPECT_EQ(r.out, "status 0\ntaken\n") << r.err;
  EXPECT_EQ(fake.finish().size(), total);
}

TEST(TallycRequest, WaitForADaemonThatDoesNotReadIsBoundedAndNoFailure) {
  // The stand-in never reads and closes only after five seconds.
  for (const char* run : {"\"$BIN/tallyc\" set a=1", "env -i B_1=1 B_2=2 \"$BIN/tallyc\" save B_"}) {
    SCOPED_TRACE(run);
    FakeDaemon fake({closeAfter(5000)}, false);
    SandboxResult r = runWithFake(fake, "start=$(date +%s%N)\n" + std::string(run) +
                                            " >/dev/null\n"
                                            "echo \"status $?\"\n"
                                            "echo $((($(date +%s%N) - start) / 1000000)) >/tmp/ms\n"
                                            "[ $(cat /tmp/ms) -lt 3500 ] || cat /tmp/ms\n");
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(TallycRequest, EnvironmentFramesNotYetTakenAtExitAreStillCarriedOut) {
  // The stand-in reads only after the client has given up waiting and closed: the frames are
  // still there for it, so the client reports success.
  FakeDaemon fake({markAfter(2500)}, false);
  SandboxResult r = runWithFake(fake,
                                "env -i B_1=1 B_2=2 \"$BIN/tallyc\" save B_\n"
                                "echo \"status $?\"\n"
                                "test -e '" + Sandbox_inside(fake.markPath()) +
                                "' || echo 'exited first'\n");
  EXPECT_EQ(r.out, "status 0\nexited first\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake.finish(), "magicv1 0000010 set B_1 1\nmagicv1 0000010 set B_2 2\n");
}

TEST(TallycHelp, MissingOrMalformedArgumentsPrintHelpAndSendNothing) {
  const char* kArgs[] = {
      "",           "set",          "set a",          "ram",
      "replace x",  "inc a",        "desc 5",         "get",
      "list",       "export",       "remove",         "fire",
      "save",       "update",       "event ev",       "delay k 10",
      "delay k ten /x.sh", "delay k 10x /x.sh", "delay k 99999999999 /x.sh", "delay k '' /x.sh",
  };
  for (const char* args : kArgs) {
    SCOPED_TRACE(args);
    FakeDaemon fake({});
    SandboxResult r = runWithFake(fake, "\"$BIN/tallyc\" " + std::string(args) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(fake.finish(), "");
    EXPECT_TRUE(fake.connected()) << "the connection comes before the arguments are looked at";
  }
}

TEST(TallycHelp, OtherWordsSendNothingAndSucceedQuietly) {
  for (const char* args : {"time k 1:2:3 /x.sh", "Set a=1", "frobnicate"}) {
    SCOPED_TRACE(args);
    ClientRun run = runClient(args, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.received, "");
  }
}

TEST(TallycGet, FullTraceOfAFoundValue) {
  ClientRun run = runClient("get a", {send(frame("get a 1" + kNul))});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "[parse_get_result]--[READ_TIMEOUT] = 800 \n"
            "[parse_get_result]--[HEADER_PREFIX] = 16 \n"
            "[parse_get_result]--[n1] = 0 \n"
            "[parse_get_result]--[client->buf] = magicv1 0000008 get a\n \n"
            "[parse_get_result]--[client->buf] = magicv1 0000008 \n"
            "[parse_get_result]--[n2] = 8 \n"
            "[parse_get_result]--[n1] = 0 \n"
            "[parse_get_result]--[client->buf] = get a 1 \n"
            "[parse_get_result]--[p1] =  a 1 \n"
            "1\n"
            "[parse_get_result]--[p2+1] = 1 \n"
            "[parse_get_result]--[client->buf] = get a 1 \n");
}

TEST(TallycGet, RepliesThatArePrinted) {
  struct Case {
    const char* name;
    const char* args;
    std::string reply;
    std::string tail;  // the end of standard output
  };
  const std::string p2 = "[parse_get_result]--[p2+1] = ";
  const std::string buf = "[parse_get_result]--[client->buf] = ";
  const Case kCases[] = {
      {"absent key prints an empty line", "get b", frame("get b none\n"),
       buf + "get b none\n \n" + p2 + "none\n \n\n"},
      {"value with spaces", "get a", frame("get a x y" + kNul),
       "\nx y\n" + p2 + "x y \n" + buf + "get a x y \n"},
      {"empty value", "get a", frame("get a " + kNul), "\n\n" + p2 + " \n" + buf + "get a  \n"},
      {"key with a space, absent", "get 'a b'", frame("get a b none\n"),
       p2 + "none\n \n\n"},
      {"key with a space, found", "get 'a b'", frame("get a b v" + kNul),
       "\nv\n" + p2 + "v \n" + buf + "get a b v \n"},
      {"text reply is printed unchanged", "inc n=1", frame("inc n error\n"),
       "\nerror\n" + p2 + "error\n \n" + buf + "inc n error\n \n"},
      {"inc number", "inc n=5", frame("inc n 5" + kNul), "\n5\n" + p2 + "5 \n" + buf + "inc n 5 \n"},
      {"desc number", "desc n=7", frame("desc n -2" + kNul),
       "\n-2\n" + p2 + "-2 \n" + buf + "desc n -2 \n"},
      {"length with leading blanks", "get a", "magicv1 " + std::string(6, ' ') + "8 get a 1" + kNul,
       "\n1\n" + p2 + "1 \n" + buf + "get a 1 \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRun run = runClient(c.args, {send(c.reply)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(endsWith(run.out, c.tail)) << run.out;
  }
}

TEST(TallycGet, UnreadableRepliesExitOneForGetIncAndDesc) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* tail;  // "" when only the status matters
  };
  const Case kCases[] = {
      {"no reply in time", {closeAfter(2500)}, "[parse_get_result]--[n1] = -1 \n"},
      {"closed without reply", {closeAfter(0)}, "[parse_get_result]--[n1] = -2 \n"},
      {"header cut short", {send("magicv1 00"), closeAfter(0)}, "[parse_get_result]--[n1] = -2 \n"},
      {"payload never comes", {send("magicv1 0000008 "), closeAfter(2500)},
       "[parse_get_result]--[n2] = 8 \n[parse_get_result]--[n1] = -1 \n"},
      {"payload cut short", {send("magicv1 0000008 get"), closeAfter(0)},
       "[parse_get_result]--[n1] = -2 \n"},
      {"length not a number", {send("magicv1 00x0008 get a 1" + kNul)}, ""},
      {"negative length", {send("magicv1 -000001 get a 1" + kNul)}, ""},
      {"payload without spaces", {send(frame("oops"))}, ""},
      {"payload with one space", {send(frame("get a"))}, ""},
  };
  for (const char* command : {"get a", "inc a=1", "desc a=1"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      ClientRun run = runClient(command, c.steps);
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_TRUE(endsWith(run.out, c.tail)) << run.out;
    }
  }
}

TEST(TallycList, PrintsRecordsUntilTheEndFrame) {
  struct Case {
    const char* name;
    const char* args;
    std::vector<Step> steps;
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {"records",
       "list p",
       {send(frame("list p1 a" + kNul) + frame("list p2 b c" + kNul)), send(kEndP)},
       0,
       "p1=a\np2=b c\n"},
      {"nothing matches", "list p", {send(kEndP)}, 0, ""},
      {"__end__ inside keys and values is data",
       "list p",
       {send(frame("list p__end__ x" + kNul) + frame("list p2 __end__" + kNul) +
             frame("list p3 a __end__\n" + kNul) + frame("list p __end__" + kNul)),
        send(kEndP)},
       0,
       "p__end__=x\np2=__end__\np3=a __end__\n\np=__end__\n"},
      {"empty prefix", "list ''", {send(frame("list a 1" + kNul) + frame("list  __end__\n"))}, 0,
       "a=1\n"},
      {"prefix with a space", "list 'a b'", {send(frame("list a b __end__\n"))}, 0, ""},
      {"records arriving slowly",
       "list p",
       {send(frame("list p1 a" + kNul)), {300, frame("list p2 b" + kNul), false}, {300, kEndP, false}},
       0,
       "p1=a\np2=b\n"},
      {"closed before the end", "list p", {send(frame("list p1 a" + kNul)), closeAfter(0)}, 1,
       "p1=a\n"},
      {"silent before the end", "list p", {send(frame("list p1 a" + kNul)), closeAfter(2500)}, 1,
       "p1=a\n"},
      {"bad magic", "list p", {send(frame("list p1 a" + kNul) + "magicv2 0000007 list p\n")}, 1,
       "p1=a\n"},
      {"bad length", "list p", {send("magicv1 abcdefg list p __end__\n")}, 1, ""},
      {"payload cut short", "list p", {send("magicv1 0000015 list p"), closeAfter(0)}, 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRun run = runClient(c.args, c.steps);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(TallycExport, PrintsAssignmentsOnOneLine) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int status;
    std::string out;
    std::string err;
  };
  const Case kCases[] = {
      {"two records",
       {send(frame("list p1 1" + kNul) + frame("list p2 two words" + kNul) + kEndP)},
       0,
       "export p1=\"1\";export p2=\"two words\";",
       ""},
      {"nothing matches", {send(kEndP)}, 0, "", ""},
      {"quotes, dollars, backquotes and backslashes are escaped",
       {send(frame("list p1 a\"b$c`d\\e" + kNul) + kEndP)},
       0,
       "export p1=\"a\\\"b\\$c\\`d\\\\e\";",
       ""},
      {"keys that are not shell names are left out",
       {send(frame("list p-x 1" + kNul) + frame("list p;id 2" + kNul) + frame("list p_ok 3" + kNul) +
             frame("list 9p 4" + kNul) + kEndP)},
       0,
       "export p_ok=\"3\";",
       "export: skipped key that is not a shell name: p-x\n"
       "export: skipped key that is not a shell name: p;id\n"
       "export: skipped key that is not a shell name: 9p\n"},
      {"__end__ inside a value is data",
       {send(frame("list p1 __end__" + kNul) + kEndP)},
       0,
       "export p1=\"__end__\";",
       ""},
      {"cut short", {send(frame("list p1 1" + kNul)), closeAfter(0)}, 1, "export p1=\"1\";", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRun run = runClient("export p", c.steps);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(TallycExport, OutputEvaluatesToTheStoredValuesAndRunsNothing) {
  const std::string values[] = {
      "$(touch /tmp/ran1)", "`touch /tmp/ran2`", "a\"; touch /tmp/ran3; \"", "back\\slash\\",
      "two\nlines\\\nx",    "it's $HOME",
  };
  std::string records;
  for (size_t i = 0; i < sizeof values / sizeof *values; i++) {
    records += frame("list p" + std::to_string(i) + " " + values[i] + kNul);
  }
  records += frame("list p$(touch${IFS}/tmp/ran4) 1" + kNul);
  FakeDaemon fake({send(records + kEndP)});
  SandboxResult r = runWithFake(fake,
                                "out=$(\"$BIN/tallyc\" export p) || exit 9\n"
                                "eval \"$out\"\n"
                                "for v in \"$p0\" \"$p1\" \"$p2\" \"$p3\" \"$p4\" \"$p5\"; do\n"
                                "  printf '%s|' \"$v\"\n"
                                "done\n"
                                "ls /tmp | grep ran\n"
                                "exit 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const std::string& v : values) want += v + "|";
  EXPECT_EQ(r.out, want);
}

TEST(TallycWrite, EnvironmentFormGivesUpOnADaemonThatDoesNotRead) {
  // Twelve values of 60 KiB (each frame within the limit) overrun the socket buffer of a daemon
  // that never reads.
  FakeDaemon fake({closeAfter(3000)}, false);
  std::string vars;
  for (int i = 1; i <= 12; i++) vars += "B_" + std::to_string(i) + "=$big ";
  SandboxResult r = runWithFake(
      fake, "big=$(head -c 61440 /dev/zero | tr '\\0' x)\n"
            "env -i " + vars + "\"$BIN/tallyc\" save B_\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("timeout\n"), std::string::npos);
  EXPECT_TRUE(endsWith(r.err, "timeout\nwrite error\n")) << r.err.substr(0, 200);
  EXPECT_EQ(r.out, "");
}

TEST(TallycWrite, RequestAboveTheFrameLimitIsNotSent) {
  // The daemon would refuse it and close the connection; nothing goes out and the status says
  // so. (A larger frame than the socket buffer, cut by a daemon that closes, was the other way
  // a single request went unsent; frames within the limit fit this machine's buffer whole.)
  FakeDaemon fake({closeAfter(500)});
  SandboxResult r = runWithFake(fake,
                                "big=$(head -c 65530 /dev/zero | tr '\\0' x)\n"
                                "\"$BIN/tallyc\" ram k=$big\n"
                                "echo \"ram $?\"\n");
  EXPECT_EQ(r.out, "ram 1\n");
  EXPECT_EQ(r.err, "request too long\n");
  EXPECT_EQ(fake.finish(), "");
}

// Without a daemon: tallyc kills stale ones, runs the start command, waits and tries again.
TEST(TallycStart, UnreachableDaemonExits255AfterOneStartAttempt) {
  struct Case {
    const char* name;
    const char* setup;
  };
  const Case kCases[] = {
      // The stand-in notes its arguments, talks and lingers: the start command runs it in the
      // background with its output thrown away, so none of that reaches the client's caller.
      {"start command does nothing",
       "mkdir -p /data/velmar/bin\n"
       "printf '#!/bin/sh\\necho \"$*\" >>/tmp/started\\necho noise\\necho noise >&2\\n"
       "sleep 6\\n' >/data/velmar/bin/tallyd\n"
       "chmod +x /data/velmar/bin/tallyd\n"},
      {"no daemon installed", ""},
      {"stale socket file", "touch /tmp/.tallyd_server\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxResult r = Sandbox_run(std::string(c.setup) +
                                      // A stale process named tallyd that must be killed.
                                      "mkdir /tmp/old && cp /bin/sleep /tmp/old/tallyd\n"
                                      "/tmp/old/tallyd 100 &\n"
                                      "stale=$!\n"
                                      // Running under its name before the client looks for it.
                                      "until pgrep -x tallyd >/dev/null; do sleep 0.05; done\n"
                                      "start=$(date +%s%N)\n"
                                      "\"$BIN/tallyc\" get a\n"
                                      "echo \"status $?\"\n"
                                      "ms=$((($(date +%s%N) - start) / 1000000))\n"
                                      "[ $ms -lt 5000 ] || echo \"took $ms ms\"\n"
                                      "wait $stale; echo \"stale ended by signal $(($? - 128))\"\n"
                                      "cat /tmp/started 2>/dev/null || true\n",
                                  kSandboxPid);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "status 255\nstale ended by signal 15\n";
    if (*c.setup == 'm') want += "-d /data/velmar/config/redis\n";
    EXPECT_EQ(r.out, want);
    EXPECT_NE(r.err.find("connect to tallyd error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("noise"), std::string::npos) << r.err;
  }
}

TEST(TallycStart, StartedDaemonGetsTheRequest) {
  // The start command brings up the stand-in: the second connect reaches it.
  FakeDaemon fake({send(frame("get a none\n"))});
  SandboxResult r = Sandbox_run(
      "mkdir -p /data/velmar/bin\n"
      "printf '#!/bin/sh\\nln -s \"%s\" /tmp/.tallyd_server\\n' '" +
          Sandbox_inside(fake.path) +
          "' >/data/velmar/bin/tallyd\n"
          "chmod +x /data/velmar/bin/tallyd\n"
          "\"$BIN/tallyc\" get a\n",
      kSandboxPid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(endsWith(r.out, "none\n \n\n")) << r.out;
  EXPECT_EQ(fake.finish(), "magicv1 0000006 get a\n");
}

}  // namespace
