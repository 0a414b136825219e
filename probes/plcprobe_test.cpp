// End-to-end tests of plcprobe inside a private system view, with the listing-tool stand-in
// installed as /usr/bin/int6klist.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testkit/ScriptFields.h"
#include "testkit/Sandbox.h"

namespace {

// Installs the stand-in and a configuration that already holds "plc_supp_ui" and another key.
const char kPrelude[] = R"SH(
cp "$SRC/platform/int6klist" /usr/bin/int6klist
printf 'lan_ipaddr=192.168.1.1\nplc_supp_ui=%s\n' "$OLD" > /jffs/routercfg
)SH";

// The answer, what is left of the work file, the other key, the exit status and stderr (with
// its line ends, closed by "x|").
const char kReport[] = R"SH(
echo "@status=$status"
echo "@ui=$(sed -n 's/^plc_supp_ui=//p' /jffs/routercfg)"
echo "@lan=$(sed -n 's/^lan_ipaddr=//p' /jffs/routercfg)"
echo "@work=$(ls -d /tmp/plc_local_dev_mac 2>/dev/null)"
echo "@other=$(cat /tmp/other 2>/dev/null || echo keep)"
printf '@err=%s|\n' "$(cat /root/err; echo x)"
)SH";

// Runs plcprobe after `setup`, with "plc_supp_ui" stored as `old` beforehand.
std::map<std::string, std::string> runProbe(const std::string& setup, const char* old = "x") {
  SandboxResult r = Sandbox_run(std::string("OLD=") + old + "\n" + kPrelude + setup +
                                "\n\"$BIN/plcprobe\" > /root/stdout 2> /root/err\nstatus=$?\n" +
                                kReport + "echo \"@stdout=$(cat /root/stdout)\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  return ScriptFields_parse(r.out);
}

TEST(Plcprobe, FirstLineOfListingDecides) {
  struct Case {
    const char* name;
    const char* listing;  // printf format of the tool's output
    const char* want;
  };
  const Case kCases[] = {
      {"adapter listed", "00:B0:52:00:00:01\\n", "1"},
      {"line starting with a digit", "1 device\\n", "1"},
      {"first line without line end", "00:B0:52:00:00:01", "1"},
      {"first line longer than the buffer", "%0300d\\n", "1"},
      {"nothing printed", "", "0"},
      {"empty first line, adapter after it", "\\n00:B0:52:00:00:01\\n", "0"},
      {"first line starts with a space", " 00:B0:52:00:00:01\\n00:B0:52:00:00:02\\n", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = runProbe(std::string("printf '") + c.listing + "' 0 > /root/int6klist.out");
    EXPECT_EQ(f["status"], "0");
    EXPECT_EQ(f["ui"], c.want);
    EXPECT_EQ(f["lan"], "192.168.1.1");
    EXPECT_EQ(f["work"], "") << "work file left behind";
    EXPECT_EQ(f["err"], "x|");
    EXPECT_EQ(f["stdout"], "");
  }
}

TEST(Plcprobe, MissingToolMeansNoAdapter) {
  auto f = runProbe("rm /usr/bin/int6klist", "1");
  EXPECT_EQ(f["status"], "0");
  EXPECT_EQ(f["ui"], "0");
  EXPECT_EQ(f["lan"], "192.168.1.1");
  EXPECT_EQ(f["work"], "");
  EXPECT_NE(f["err"].find("int6klist"), std::string::npos) << "the shell's complaint";
}

// Without a work file there is no answer: the stored one stays.
TEST(Plcprobe, WorkFileThatCannotBeReadKeepsStoredAnswer) {
  struct Case {
    const char* name;
    const char* setup;
    const char* work;  // what remains at the work path
  };
  const Case kCases[] = {
      {"read-only /tmp", "mount -t tmpfs -o ro none /tmp", ""},
      {"dangling symlink into a missing directory",
       "ln -s /tmp/missing/dir/file /tmp/plc_local_dev_mac", ""},
      {"directory in its place", "mkdir /tmp/plc_local_dev_mac", "/tmp/plc_local_dev_mac"},
      // Another file's contents must not be overwritten through it.
      {"hard link to another file", "echo keep > /tmp/other; ln /tmp/other /tmp/plc_local_dev_mac",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = runProbe(std::string("echo 00:B0:52:00:00:01 > /root/int6klist.out\n") + c.setup);
    EXPECT_EQ(f["status"], "0");
    EXPECT_EQ(f["ui"], "x");
    EXPECT_EQ(f["lan"], "192.168.1.1");
    EXPECT_EQ(f["work"], c.work);
    EXPECT_NE(f["err"].find("<<<---can't open /tmp/plc_local_dev_mac--->>>\n"), std::string::npos)
        << f["err"];
    EXPECT_EQ(f["other"], "keep");
  }
}

// Started with standard output closed, the work file must not take descriptor 1: the listing
// tool's output would then go nowhere and an attached adapter would read as none.
TEST(Plcprobe, ClosedStandardOutputStillSeesTheAdapter) {
  SandboxResult r = Sandbox_run(std::string("OLD=x\n") + kPrelude +
                                "echo 00:B0:52:00:00:01 > /root/int6klist.out\n"
                                "\"$BIN/plcprobe\" >&- 2> /root/err\nstatus=$?\n" + kReport);
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f["status"], "0");
  EXPECT_EQ(f["ui"], "1");
  EXPECT_EQ(f["err"], "x|");
}

}  // namespace
