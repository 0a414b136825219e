#include "testkit/Sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(Sandbox, FixedPathsArePrivateAndStatusesPassThrough) {
  SandboxResult r = Sandbox_run(
      "echo data > /jffs/probe && echo x > /usr/bin/sandbox_probe.sh && cat /jffs/probe\n"
      "test -x \"$BIN\" -o -d \"$BIN\" -o ! -e \"$BIN\"\n"
      "echo oops >&2\nexit 7\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "data\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_NE(access("/usr/bin/sandbox_probe.sh", F_OK), 0);
  EXPECT_NE(access("/jffs/probe", F_OK), 0);
}

TEST(Sandbox, PidAndNetworkNamespaces) {
  SandboxResult r = Sandbox_run("echo $$\nip -o link | wc -l\n", kSandboxPid | kSandboxNet);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n1\n");
}

TEST(Sandbox, TimeOutIsReported) {
  SandboxResult r = Sandbox_run("sleep 30\n", 0, 1);
  EXPECT_EQ(r.status, -1);
}

// The built programs and the source tree sit at fixed paths outside /tmp: a checkout under /tmp
// neither shows in the fresh /tmp nor vanishes when a script mounts over /tmp.
TEST(Sandbox, TreesStayReachableWhenTmpIsReplaced) {
  SandboxResult r = Sandbox_run(
      "echo \"@tmp=$(ls -A /tmp | wc -l)\"\n"
      "mount -t tmpfs -o ro none /tmp\n"
      "test -d \"$BIN\" && test -f \"$SRC/testkit/sandbox.sh\" && echo reachable\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "@tmp=0\nreachable\n");
  EXPECT_EQ(Sandbox_inside(Sandbox_hostBinDir()), "/.tally/build/bin");
  EXPECT_EQ(Sandbox_inside(std::string(Sandbox_sourceDir()) + "/x/y"), "/.tally/src/x/y");
  EXPECT_EQ(Sandbox_inside("/elsewhere/file"), "/elsewhere/file");
}
