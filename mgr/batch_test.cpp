// Reads that wait for a commit, driven turn by turn: the daemon's command and batch layers in
// this process on the in-memory file table, clients on socket pairs, the loop run one
// iteration at a time (EVRUN_NOWAIT), commits counted as syncs of the marker file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mgr/batch.h"
#include "mgr/commands.h"
#include "mgr/connection.h"
#include "mgr/server.h"
#include "testkit/SimFs.h"

namespace {

const client_hooks kHooks = {commands_run, commands_resume};

// The marker is synced twice per commit (set, then cleared).
void countMarkerSyncs(const SimFsStep* step, void* context) {
  size_t n = strlen(step->path);
  const char kMarker[] = ".committed";
  if (step->call == kSimSync && !step->failed && n >= sizeof kMarker - 1 &&
      strcmp(step->path + n - (sizeof kMarker - 1), kMarker) == 0)
    ++*static_cast<int*>(context);
}

class ReadCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    SimFs_install();
    SimFs_setObserver_context_(countMarkerSyncs, &markerSyncs_);
    memset(&s_, 0, sizeof s_);
    loop_ = ev_loop_new(EVFLAG_AUTO);
    ASSERT_NE(loop_, nullptr);
    s_.loop = loop_;
    s_.hooks = &kHooks;
    s_.lockFd = -1;
    s_.listenSocket = -1;
    snprintf(s_.dbDir, sizeof s_.dbDir, "%s", "/jffs/db");
    batch_open_at_start(&s_);
    ev_init(&s_.commitTimer, batch_commit_cb);
    s_.commitTimer.repeat = kBatchQuiet;
    s_.commitTimer.data = &s_;
  }

  void TearDown() override {
    for (int fd : peers_)
      if (fd >= 0) close(fd);
    for (int i = 0; i < 4; i++) ev_run(loop_, EVRUN_NOWAIT);
    batch_shutdown(&s_);
    LadderDB_free(s_.db);
    ev_loop_destroy(loop_);
    SimFs_uninstall();
  }

  // A new client; returns its index.
  int connectClient() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(client_start(loop_, &s_, fds[0]));
    peers_.push_back(fds[1]);
    received_.emplace_back();
    return static_cast<int>(peers_.size()) - 1;
  }

  void send_(int c, const std::string& payload) {
    char header[17];
    snprintf(header, sizeof header, "magicv1 %07d ", static_cast<int>(payload.size() + 1));
    std::string frame = header + payload + "\n";
    ASSERT_EQ(send(peers_[c], frame.data(), frame.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(frame.size()));
  }

  // One iteration of the loop, then whatever each client was sent.
  void turn() {
    ev_run(loop_, EVRUN_NOWAIT);
    char buf[4096];
    for (size_t c = 0; c < peers_.size(); c++) {
      ssize_t n;
      while ((n = recv(peers_[c], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        received_[c].append(buf, static_cast<size_t>(n));
    }
  }

  // The payload of client c's next reply, or "" when none has come whole.
  std::string reply(int c) {
    std::string& r = received_[c];
    if (r.size() < 16) return "";
    int length = atoi(r.substr(8, 7).c_str());
    if (r.size() < 16 + static_cast<size_t>(length)) return "";
    std::string payload = r.substr(16, static_cast<size_t>(length));
    r.erase(0, 16 + static_cast<size_t>(length));
    return payload;
  }

  int commits() const { return markerSyncs_ / 2; }

  tallyd_server s_;
  struct ev_loop* loop_ = nullptr;
  std::vector<int> peers_;
  std::vector<std::string> received_;
  int markerSyncs_ = 0;
};

TEST_F(ReadCommit, ReadArrivingBeforeTheCommitSharesIt) {
  int a = connectClient(), b = connectClient();
  send_(a, "set k 1");
  turn();
  ASSERT_EQ(reply(a), "set k ok\n");
  int before = commits();

  send_(a, "get k");
  turn();  // a's read waits for the end of the turn
  EXPECT_EQ(received_[a], "");
  send_(b, "set j 2");
  send_(b, "get j");
  turn();  // the look before the commit takes b's write and read
  EXPECT_EQ(received_[a], "");
  EXPECT_EQ(commits(), before);

  turn();
  EXPECT_EQ(reply(a), std::string("get k 1\0", 8));
  EXPECT_EQ(reply(b), "set j ok\n");
  EXPECT_EQ(reply(b), std::string("get j 2\0", 8));
  EXPECT_EQ(commits(), before + 1);
}

TEST_F(ReadCommit, NothingArrivingMeansTheCommitRunsInTheSameTurn) {
  int a = connectClient();
  send_(a, "set k 1");
  turn();
  ASSERT_EQ(reply(a), "set k ok\n");
  int before = commits();
  send_(a, "get k");
  turn();
  turn();  // the look finds nothing: committed and answered at once
  EXPECT_EQ(reply(a), std::string("get k 1\0", 8));
  EXPECT_EQ(commits(), before + 1);
  // No batch open: the next read is answered in its own turn, without a commit.
  send_(a, "get k");
  turn();
  EXPECT_EQ(reply(a), std::string("get k 1\0", 8));
  EXPECT_EQ(commits(), before + 1);
}

TEST_F(ReadCommit, SteadyWritesDoNotHoldAWaitingReadBack) {
  int a = connectClient(), b = connectClient();
  send_(a, "set k 1");
  turn();
  ASSERT_EQ(reply(a), "set k ok\n");
  send_(a, "get k");
  // Every turn brings another write, so the loop never runs out of work.
  std::string got;
  int turns = 0;
  for (; turns < 10 && got.empty(); turns++) {
    send_(b, "set w" + std::to_string(turns) + " x");
    turn();
    got = reply(a);
  }
  EXPECT_EQ(got, std::string("get k 1\0", 8));
  EXPECT_LE(turns, 3);
}

}  // namespace
