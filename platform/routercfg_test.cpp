/*
 * Tests the configuration store only through its three calls, first with the file backend in a
 * fresh directory per test, then with the tool backend through a bash script. The file tests cover
 * reading, parsing, whole-file rewrites, refused input, replacement by rename, and several forked
 * writers. The crash tests run the command-line tool under strace, kill it at the k-th call of one
 * system call, and then check the file. Each fixture sets its environment variables in SetUp and
 * removes them in TearDown, and some tests rely on a changed variable taking effect at the next
 * call.
 */
#include "platform/routercfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testkit/TestFiles.h"

namespace {

// Each test gets its own directory and points ROUTERCFG at "cfg" inside it.
class RouterCfg : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test can fall back to the default store
    // path when the temporary directory is missing.
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("cfg");
    setenv("ROUTERCFG", path_.c_str(), 1);
  }
  // Unsetting stops a later test in the same process from inheriting this test's file path.
  void TearDown() override { unsetenv("ROUTERCFG"); }
  TestDir dir_{"routercfg"};
  std::string path_;
};

TEST_F(RouterCfg, MissingFileOrKeyReadsAsEmptyText) {
  const char* v = config_get("wan_proto");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
  EXPECT_NE(config_match("wan_proto", ""), 0);
  EXPECT_EQ(config_match("wan_proto", "dhcp"), 0);

  // A file that holds only other keys must read the same as no file at all.
  ASSERT_TRUE(TestFiles_write(path_, "other=1\n"));
  v = config_get("wan_proto");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
  EXPECT_NE(config_match("wan_proto", ""), 0);
  EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1) << "reading must not write";
}

TEST_F(RouterCfg, GetReturnsRestOfLineAndMatchComparesWholeValue) {
  ASSERT_TRUE(TestFiles_write(path_,
                              "wan_proto_x=7\n"
                              "wan=pppoe\n"
                              "expr=a=b = c \n"
                              "empty=\n"
                              "dup=first\n"
                              "dup=second\n"
                              "last=no line end"));
  struct Case {
    const char* key;
    const char* want;
  };
  // Here "wan_proto" reads empty although "wan_proto_x" exists, so a key must match the whole name
  // before the '='. "dup" yields its first line, and "expr" keeps everything after the first '=',
  // including the trailing blank.
  const Case kCases[] = {
      {"wan", "pppoe"}, {"wan_proto_x", "7"}, {"wan_proto", ""},       {"expr", "a=b = c "},
      {"empty", ""},    {"dup", "first"},     {"last", "no line end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_STREQ(config_get(c.key), c.want);
    EXPECT_NE(config_match(c.key, c.want), 0);
  }
  // Matching compares the whole value exactly, so a prefix, an extra trailing blank or a different
  // case does not match.
  EXPECT_EQ(config_match("wan", "pppo"), 0);
  EXPECT_EQ(config_match("wan", "pppoe "), 0);
  EXPECT_EQ(config_match("wan", "PPPOE"), 0);
  // Keys that cannot be stored read as empty and match nothing.
  EXPECT_STREQ(config_get(""), "");
  // If "expr=a" were accepted as a key, it could match the line "expr=a=b = c " with value "b = c
  // ". A refused key instead reads empty.
  EXPECT_STREQ(config_get("expr=a"), "");
  EXPECT_EQ(config_match("", ""), 0);
  EXPECT_EQ(config_match("expr=a", "b = c "), 0);
}

TEST_F(RouterCfg, GetResultSurvivesSetAndMatchUntilNextGet) {
  ASSERT_TRUE(TestFiles_write(path_, "a=one\nb=two\n"));
  const char* a = config_get("a");
  // The longer value makes it visible if set or match reuses the text returned by the earlier get,
  // because `a` would then change.
  ASSERT_EQ(config_set("b", "a much longer value than before"), 0);
  EXPECT_NE(config_match("b", "a much longer value than before"), 0);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(config_get("b"), "a much longer value than before");
}

TEST_F(RouterCfg, SetRewritesOnlyItsKey) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    const char* key;
    const char* value;
    const char* after;
  };
  // For example, "duplicates collapse" turns a=1,b=2,a=3 into a=9,b=2: the first line is rewritten
  // and the later one dropped. "append after last line without end" adds the missing line feed
  // after b=2.
  const Case kCases[] = {
      {"new file", nullptr, "a", "1", "a=1\n"},
      {"replace in place", "x=1\nwan_proto=dhcp\ny=2\n", "wan_proto", "pppoe",
       "x=1\nwan_proto=pppoe\ny=2\n"},
      {"longer key with same prefix untouched", "wan_x=7\nwan=3\n", "wan", "4", "wan_x=7\nwan=4\n"},
      {"duplicates collapse at first place", "a=1\nb=2\na=3\n", "a", "9", "a=9\nb=2\n"},
      {"append after last line without end", "a=1\nb=2", "c", "3", "a=1\nb=2\nc=3\n"},
      {"foreign lines kept", "# note\nnoequals\n\nk=v\n", "a", "1",
       "# note\nnoequals\n\nk=v\na=1\n"},
      {"empty value", "a=1\n", "a", "", "a=\n"},
      {"value with separators", "", "a", " x = y ", "a= x = y \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own before-text, or from no file at all.
    unlink(path_.c_str());
    if (c.before) {
      ASSERT_TRUE(TestFiles_write(path_, c.before));
    }
    ASSERT_EQ(config_set(c.key, c.value), 0);
    EXPECT_EQ(TestFiles_read(path_), c.after);
    EXPECT_STREQ(config_get(c.key), c.value);
    // A successful set must leave no temporary file, because that file is renamed over the store.
    EXPECT_EQ(access((path_ + ".tmp").c_str(), F_OK), -1);
  }
}

TEST_F(RouterCfg, RefusedKeysAndValuesStoreNothing) {
  const std::string before = "a=1\nb=2\n";
  ASSERT_TRUE(TestFiles_write(path_, before));
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  };
  const Case kCases[] = {
      {"line feed in value", "a", "x\ninjected=1"},
      {"line feed at end of value", "c", "x\n"},
      {"empty key", "", "1"},
      {"'=' in key", "a=b", "1"},
      {"line feed in key", "a\nb", "1"},
      {"null key", nullptr, "1"},
      {"null value", "a", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_set(c.key, c.value), -1);
    EXPECT_EQ(TestFiles_read(path_), before);
  }
  EXPECT_STREQ(config_get("injected"), "");
}

TEST_F(RouterCfg, SetFailsWithoutHarmWhenOldFileCannotBeRead) {
  // The old file cannot be read, so set must fail and leave the directory in place instead of
  // treating the path as an empty store.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);  // a directory where the file should be
  EXPECT_EQ(config_set("a", "1"), -1);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_STREQ(config_get("a"), "");

  // With the parent directory missing, the old file reads as absent, but no new file can be
  // written.
  setenv("ROUTERCFG", dir_.file("missing/cfg").c_str(), 1);
  EXPECT_EQ(config_set("a", "1"), -1);
}

TEST_F(RouterCfg, SetReplacesTheFileAndKeepsItsMode) {
  ASSERT_TRUE(TestFiles_write(path_, "a=1\n"));
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // Readers holding the old file see it whole: the new image arrives by rename.
  FILE* reader = fopen(path_.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(config_set("a", "2"), 0);
  char line[32] = "";
  ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
  fclose(reader);
  EXPECT_STREQ(line, "a=1\n");
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  // The mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(TestFiles_read(path_), "a=2\n");
}

TEST_F(RouterCfg, ConcurrentWritersKeepEveryKey) {
  constexpr int kWriters = 4, kRounds = 40;
  pid_t pids[kWriters];
  // Four children each set their own key 40 times. Without the lock, one child could read the file
  // before another renames its version in, then write back a copy without that key. _exit keeps
  // the children from running the parent's test-framework exit handlers.
  for (int w = 0; w < kWriters; ++w) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      char key[16], value[16];
      snprintf(key, sizeof key, "k%d", w);
      for (int r = 1; r <= kRounds; ++r) {
        snprintf(value, sizeof value, "%d", r);
        if (config_set(key, value) != 0) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    std::string key = "k" + std::to_string(w);
    // Each key must end at the last round's value, "40".
    EXPECT_STREQ(config_get(key.c_str()), std::to_string(kRounds).c_str()) << key;
  }
}

// --- crash safety, through the command-line tool under strace ---

// LeakSanitizer cannot run under ptrace; in a sanitizer build the traced tool would fail at exit.
constexpr const char* kNoLeakCheck = " -E ASAN_OPTIONS=detect_leaks=0 ";

// Exit status 0 from "strace -V" is taken as strace being installed; otherwise the crash tests are
// skipped.
bool straceWorks() { return system("strace -V >/dev/null 2>&1") == 0; }

// The first value of each key is kept, as config_get does. Lines without '=' are ignored, and a
// last line without a line feed still counts. For example, "a=1\na=2" gives {a: "1"}.
std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Treating npos as the text's end includes an unterminated last line; pos then passes the end
    // and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos && !keys.count(line.substr(0, eq)))
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl + 1;
  }
  return keys;
}

// A SIGKILL at every openat, write, fsync, close, rename and flock of a set leaves the
// other keys intact and the key either old or new; a later set still works.
TEST_F(RouterCfg, KillAtEveryStepOfSetKeepsOtherKeys) {
  if (!straceWorks()) GTEST_SKIP() << "strace unavailable";
  const std::string before = "wan_proto=dhcp\nplc_supp_ui=0\nlan_ipaddr=192.168.1.1\n";
  const char* kCalls[] = {"openat", "write", "fsync", "close", "rename", "flock"};
  int kills = 0;
  for (const char* call : kCalls) {
    bool finished = false;
    // k counts up until a run exits 0, which means the k-th call of this kind was never reached.
    // By then every such call of a set has been killed once, and 200 caps the search.
    for (int k = 1; k <= 200 && !finished; ++k) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(k));
      ASSERT_TRUE(TestFiles_write(path_, before));
      // -f also traces child processes, -o /dev/null discards the trace, and the inject option
      // sends SIGKILL at the k-th call of the traced kind.
      std::string cmd = std::string("strace -f -qq -o /dev/null") + kNoLeakCheck +
                        "-e trace=" + call + " -e inject=" + call +
                        ":signal=SIGKILL:when=" + std::to_string(k) +
                        " " ROUTERCFG_CLI " set plc_supp_ui 1 >/dev/null 2>&1";
      int rc = system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(rc));
      int status = WEXITSTATUS(rc);
      if (status == 0) {
        finished = true;
      } else {
        // The shell reports a command ended by SIGKILL as exit status 128 + 9 = 137; any other
        // failure fails the test.
        ASSERT_EQ(status, 128 + SIGKILL) << "unexpected exit";
        ++kills;
      }
      std::map<std::string, std::string> keys = parse(TestFiles_read(path_));
      // Three distinct keys means none was lost and no unrelated line was added.
      EXPECT_EQ(keys.size(), 3u);
      EXPECT_EQ(keys["wan_proto"], "dhcp");
      EXPECT_EQ(keys["lan_ipaddr"], "192.168.1.1");
      const std::string& v = keys["plc_supp_ui"];
      EXPECT_TRUE(v == "0" || v == "1") << v;
      if (finished) {
        EXPECT_EQ(v, "1");
      }
      // A killed run may leave helper files behind, but the next set must still succeed and
      // rewrite the key in place.
      ASSERT_EQ(config_set("plc_supp_ui", "2"), 0);
      EXPECT_EQ(TestFiles_read(path_), "wan_proto=dhcp\nplc_supp_ui=2\nlan_ipaddr=192.168.1.1\n");
    }
    EXPECT_TRUE(finished) << call;
  }
  // If strace's injection silently did nothing, every run would finish at k = 1 with no kills;
  // this check catches that.
  EXPECT_GT(kills, 6);
}

// The new image is synced before it is renamed in, and the directory after.
TEST_F(RouterCfg, SyncsFileBeforeRenameAndDirectoryAfter) {
  if (!straceWorks()) GTEST_SKIP() << "strace unavailable";
  ASSERT_TRUE(TestFiles_write(path_, "a=1\n"));
  std::string log = dir_.file("trace");
  std::string cmd = std::string("strace -qq") + kNoLeakCheck + "-o '" + log +
                    "' -e trace=openat,fsync,rename,close " ROUTERCFG_CLI " set a 2 >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string trace = TestFiles_read(log);
  // The search starts at the write-only open of "<path>.tmp" in the log, then looks for the first
  // fsync and rename after it.
  size_t openTmp = trace.find(path_ + ".tmp\", O_WRONLY");
  ASSERT_NE(openTmp, std::string::npos) << trace;
  size_t fileSync = trace.find("fsync(", openTmp);
  size_t renamed = trace.find("rename(", openTmp);
  ASSERT_NE(fileSync, std::string::npos) << trace;
  ASSERT_NE(renamed, std::string::npos) << trace;
  EXPECT_LT(fileSync, renamed);
  // An open with O_DIRECTORY after the rename, followed by an fsync, shows that the directory
  // entry was synced.
  size_t openDir = trace.find("O_DIRECTORY", renamed);
  ASSERT_NE(openDir, std::string::npos) << trace;
  EXPECT_NE(trace.find("fsync(", openDir), std::string::npos) << trace;
  EXPECT_EQ(TestFiles_read(path_), "a=2\n");
}

// The router's backend: ROUTERCFG_TOOL names a stand-in for the configuration tool that logs
// every call's arguments (NUL-separated, the count first) and keeps "key=value" records; it
// lives in a directory whose name needs quoting too.
class RouterCfgTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The quote, the blanks and "$(x)" break or run a substitution if the tool path reaches the
    // shell unquoted or double-quoted.
    std::string toolDir = dir_.file("tool's dir $(x)");
    ASSERT_EQ(mkdir(toolDir.c_str(), 0755), 0);
    tool_ = toolDir + "/cfgtool";
    log_ = dir_.file("calls");
    store_ = dir_.file("store");
    ASSERT_TRUE(TestFiles_write(store_, ""));
    // The script logs the argument count and then each argument, NUL-terminated. For get, it
    // prints TOOL_OUTPUT through %b when that is set; otherwise it prints the last matching record
    // plus a line feed. For set, it exits 3 under TOOL_FAIL; otherwise it prints "saved", which
    // config_set must discard, and appends the record.
    ASSERT_TRUE(TestFiles_write(
        tool_, "#!/bin/bash\n"
               "printf '%s\\0' \"$#\" \"$@\" >> '" + log_ + "'\n"
               "case \"$1\" in\n"
               "  get)\n"
               "    if [ -n \"${TOOL_OUTPUT+set}\" ]; then printf '%b' \"$TOOL_OUTPUT\"; exit 0; fi\n"
               "    have=; value=\n"
               "    while IFS= read -r -d '' rec; do\n"
               "      if [[ \"$rec\" == \"$2=\"* ]]; then have=1; value=${rec#\"$2=\"}; fi\n"
               "    done < '" + store_ + "'\n"
               "    [ -n \"$have\" ] && printf '%s\\n' \"$value\"; exit 0 ;;\n"
               "  set)\n"
               "    [ -n \"${TOOL_FAIL:-}\" ] && exit 3\n"
               "    echo 'saved' ; printf '%s\\0' \"$2\" >> '" + store_ + "' ;;\n"
               "esac\n"));
    ASSERT_EQ(chmod(tool_.c_str(), 0755), 0);
    setenv("ROUTERCFG_TOOL", tool_.c_str(), 1);
    // The file store must stay untouched while the tool is in use.
    setenv("ROUTERCFG", dir_.file("cfg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ROUTERCFG_TOOL");
    unsetenv("ROUTERCFG");
    unsetenv("TOOL_OUTPUT");
    unsetenv("TOOL_FAIL");
  }
  // The calls so far, each as its arguments.
  std::vector<std::vector<std::string>> calls() {
    std::string text = TestFiles_read(log_);
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::vector<std::vector<std::string>> out;
    // Each entry is a count followed by that many words. For example, "2\0set\0k=v\0" becomes
    // {{"set", "k=v"}}.
    for (size_t i = 0; i < words.size();) {
      size_t n = std::stoul(words[i]);
      out.emplace_back(words.begin() + i + 1, words.begin() + i + 1 + n);
      i += 1 + n;
    }
    return out;
  }
  TestDir dir_{"routercfgtool"};
  std::string tool_, log_, store_;
};

TEST_F(RouterCfgTool, KeysAndValuesReachTheToolByteForByte) {
  std::string canary = dir_.file("canary");
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  const Case kCases[] = {
      {"plain", "wan_proto", "pppoe"},
      {"quotes", "it's", "a 'quoted' \"word\" '\\''"},
      {"substitutions", "k$(touch " + canary + ")", "`touch " + canary + "` $(touch " + canary +
                                                        ") ${HOME} $HOME"},
      {"operators", "a;b|c&d", "; touch " + canary + " && echo | cat > x < y 2>&1 &"},
      {"globs and comments", "*?[a]", "# not a comment * ? ~ ~root"},
      {"blanks and escapes", " lead\ttab ", "\\n \\ \\\\ back\\slash\t "},
      {"looks like an option", "-n", "--help"},
      {"empty value", "empty", ""},
      {"high bytes", "\xc3\xa9t\xc3\xa9", "\xff\x01\x7f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = calls().size();
    ASSERT_EQ(config_set(c.key.c_str(), c.value.c_str()), 0);
    const char* got = config_get(c.key.c_str());
    EXPECT_EQ(std::string(got), c.value);
    EXPECT_NE(config_match(c.key.c_str(), c.value.c_str()), 0);
    EXPECT_EQ(config_match(c.key.c_str(), (c.value + "x").c_str()), 0);
    EXPECT_EQ(std::string(got), c.value) << "a match must leave the last get's result alone";
    std::vector<std::vector<std::string>> all = calls();
    // The four calls are the set, one get for config_get, and one get for each of the two
    // config_match calls.
    ASSERT_EQ(all.size(), before + 4);
    EXPECT_EQ(all[before], (std::vector<std::string>{"set", c.key + "=" + c.value}));
    for (size_t i = before + 1; i < all.size(); i++) {
      EXPECT_EQ(all[i], (std::vector<std::string>{"get", c.key}));
    }
  }
  EXPECT_NE(access(canary.c_str(), F_OK), 0) << "a key or value ran as a command";
  EXPECT_EQ(access(dir_.file("cfg").c_str(), F_OK), -1) << "the file store was written";
}

TEST_F(RouterCfgTool, ReadsDropOnlyTheFinalLineFeed) {
  struct Case {
    const char* name;
    const char* output;  // printf %b text
    const char* want;
  };
  const Case kCases[] = {
      {"one line", "value\\n", "value"},
      {"no line feed", "value", "value"},
      {"two line feeds", "value\\n\\n", "value\\n"},
      {"inner line feed", "a\\nb\\n", "a\\nb"},
      {"nothing", "", ""},
      {"only a line feed", "\\n", ""},
      {"long", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = c.output, want = c.want;
    if (std::string(c.name) == "long") {
      // This case checks that a 10000-byte output is read whole.
      out = std::string(10000, 'v') + "\\n";
      want = std::string(10000, 'v');
    }
    setenv("TOOL_OUTPUT", out.c_str(), 1);
    std::string expect;
    for (size_t i = 0; i < want.size(); i++) {
      // The two characters backslash and n become one line feed, and i skips past both.
      if (want.compare(i, 2, "\\n") == 0) expect += '\n', i++;
      else expect += want[i];
    }
    EXPECT_EQ(std::string(config_get("k")), expect);
    EXPECT_NE(config_match("k", expect.c_str()), 0);
  }
}

TEST_F(RouterCfgTool, FailuresAndRefusedInputs) {
  setenv("TOOL_FAIL", "1", 1);
  // The script's exit status 3 on set must turn into -1.
  EXPECT_EQ(config_set("k", "v"), -1) << "the tool's failure is the write's";
  unsetenv("TOOL_FAIL");

  // Refused as by the file store, before the tool is run.
  size_t before = calls().size();
  EXPECT_EQ(config_set("a=b", "v"), -1);
  EXPECT_EQ(config_set("", "v"), -1);
  EXPECT_EQ(config_set("k", "two\nlines"), -1);
  EXPECT_STREQ(config_get("a=b"), "");
  // An unchanged call count shows that the refused inputs never reached the tool.
  EXPECT_EQ(calls().size(), before);

  // A tool that cannot be run: reads are empty, writes fail.
  setenv("ROUTERCFG_TOOL", dir_.file("no such tool").c_str(), 1);
  EXPECT_STREQ(config_get("k"), "");
  EXPECT_NE(config_match("k", ""), 0);
  EXPECT_EQ(config_set("k", "v"), -1);
}

TEST_F(RouterCfgTool, AnEmptyVariableMeansTheFileStore) {
  setenv("ROUTERCFG_TOOL", "", 1);
  ASSERT_EQ(config_set("k", "v"), 0);
  EXPECT_EQ(TestFiles_read(dir_.file("cfg")), "k=v\n");
  // An empty variable must select the file store, with no tool call logged.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
