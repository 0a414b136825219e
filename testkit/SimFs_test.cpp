// The in-memory file table loses exactly what a power cut may lose: the power-cut tests of the
// stores prove nothing unless unsynced bytes and names really go, synced ones really stay, and
// the random modes really produce the partial images they promise.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "testkit/SimFs.h"

namespace {

class SimFsTest : public testing::Test {
 protected:
  void SetUp() override { SimFs_install(); }
  void TearDown() override { SimFs_uninstall(); }

  static FsFile* create(const char* path) { return Fs_current()->open(path, "w+b"); }
  static void put(FsFile* f, const std::string& bytes) {
    ASSERT_EQ(Fs_current()->write(f, bytes.data(), 1, bytes.size()), bytes.size());
  }
  // The images of the saved device in a mode over `seeds` seeds, as file contents.
  static std::set<std::string> images(SimFsImage* saved, SimFsMode mode, int seeds,
                                      const std::string& path) {
    std::set<std::string> seen;
    for (int seed = 0; seed < seeds; ++seed) {
      SimFs_restore_(saved);
      SimFs_powerCut_mode_seed_(mode, static_cast<uint32_t>(seed));
      seen.insert(SimFs_exists_durable_(path, false) ? SimFs_contents_durable_(path, false)
                                                     : std::string("(missing)"));
    }
    return seen;
  }
};

TEST_F(SimFsTest, WhatASyncCoversSurvivesEveryMode) {
  const Fs* fs = Fs_current();
  FsFile* f = create("/d/a");
  put(f, "synced");
  ASSERT_EQ(fs->flush(f), 0);
  ASSERT_EQ(fs->sync(f), 0);
  ASSERT_EQ(fs->syncDir("/d"), 0);
  put(f, " pending");
  ASSERT_EQ(fs->flush(f), 0);
  EXPECT_EQ(SimFs_contents_durable_("/d/a", false), "synced pending");  // the process sees it
  EXPECT_EQ(SimFs_contents_durable_("/d/a", true), "synced");
  fs->close(f);
  SimFsImage* saved = SimFs_save();
  EXPECT_EQ(images(saved, kSimP0, 1, "/d/a"), std::set<std::string>{"synced"});
  // P1 keeps the pending write or not; P2 may also leave its new space as zeros or garbage.
  std::set<std::string> p1 = images(saved, kSimP1, 20, "/d/a");
  EXPECT_EQ(p1, (std::set<std::string>{"synced", "synced pending"}));
  std::set<std::string> p2 = images(saved, kSimP2, 40, "/d/a");
  EXPECT_TRUE(p2.count("synced") && p2.count("synced pending"));
  for (const std::string& s : p2) EXPECT_EQ(s.compare(0, 6, "synced"), 0) << s;
  SimFs_freeImage(saved);
}

TEST_F(SimFsTest, NamesNeedTheirDirectorySynced) {
  const Fs* fs = Fs_current();
  FsFile* f = create("/d/new");
  put(f, "x");
  ASSERT_EQ(fs->flush(f), 0);
  ASSERT_EQ(fs->sync(f), 0);  // the bytes, not the name
  fs->close(f);
  SimFsImage* saved = SimFs_save();
  EXPECT_EQ(images(saved, kSimP0, 1, "/d/new"), std::set<std::string>{"(missing)"});
  EXPECT_EQ(images(saved, kSimP2, 20, "/d/new"), (std::set<std::string>{"(missing)", "x"}));
  SimFs_restore_(saved);
  ASSERT_EQ(fs->syncDir("/other"), 0);  // another directory does not help
  EXPECT_FALSE(SimFs_exists_durable_("/d/new", true));
  ASSERT_EQ(fs->syncDir("/d/"), 0);
  EXPECT_TRUE(SimFs_exists_durable_("/d/new", true));
  SimFs_freeImage(saved);

  // A rename not followed by a syncDir may revert: the old name with its old bytes.
  SimFs_putFile_bytes_("/d/switch", "0");
  f = create("/d/switch.tmp");
  put(f, "1");
  fs->flush(f);
  fs->sync(f);
  fs->close(f);
  ASSERT_EQ(fs->rename("/d/switch.tmp", "/d/switch"), 0);
  EXPECT_EQ(SimFs_contents_durable_("/d/switch", false), "1");
  saved = SimFs_save();
  EXPECT_EQ(images(saved, kSimP0, 1, "/d/switch"), std::set<std::string>{"0"});
  EXPECT_EQ(images(saved, kSimP1, 20, "/d/switch"), (std::set<std::string>{"0", "1"}));
  SimFs_freeImage(saved);
}

TEST_F(SimFsTest, TornWritesBreakAtSectors) {
  const Fs* fs = Fs_current();
  SimFs_putFile_bytes_("/d/f", std::string(2048, 'o'));
  FsFile* f = fs->open("/d/f", "r+b");
  ASSERT_TRUE(f);
  put(f, std::string(2048, 'n'));
  fs->flush(f);
  SimFsImage* saved = SimFs_save();
  fs->close(f);
  bool torn = false;
  for (const std::string& s : images(saved, kSimP2, 60, "/d/f")) {
    ASSERT_EQ(s.size(), 2048u);
    for (size_t sector = 0; sector < 4; ++sector) {
      std::string part = s.substr(sector * 512, 512);
      EXPECT_TRUE(part == std::string(512, 'o') || part == std::string(512, 'n'));
    }
    torn = torn || (s != std::string(2048, 'o') && s != std::string(2048, 'n'));
  }
  EXPECT_TRUE(torn);
  SimFs_freeImage(saved);
}

TEST_F(SimFsTest, FailedSyncDropsThePendingBytesForGood) {
  const Fs* fs = Fs_current();
  SimFs_putFile_bytes_("/d/f", "old");
  FsFile* f = fs->open("/d/f", "r+b");
  put(f, "new");
  fs->flush(f);
  SimFs_failAt_errno_(SimFs_steps() + 1, EIO);
  EXPECT_EQ(fs->sync(f), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fs->sync(f), 0);  // a retry "succeeds" with nothing left to write
  EXPECT_EQ(SimFs_contents_durable_("/d/f", false), "new");
  EXPECT_EQ(SimFs_contents_durable_("/d/f", true), "old");
  fs->close(f);
}

TEST_F(SimFsTest, SyncWithoutFlushIsAnOrderFaultAndSyncsNothing) {
  const Fs* fs = Fs_current();
  FsFile* f = create("/d/f");
  put(f, "buffered");
  EXPECT_EQ(fs->sync(f), 0);
  EXPECT_EQ(SimFs_orderFaults(), 1);
  EXPECT_EQ(SimFs_contents_durable_("/d/f", true), "");
  fs->close(f);
}

TEST_F(SimFsTest, CutCopiesTheDeviceBeforeTheStep) {
  const Fs* fs = Fs_current();
  FsFile* f = create("/d/f");  // step 1
  SimFs_cutAt_(3);
  put(f, "a");           // step 2
  put(f, "b");           // step 3: the cut comes before it
  fs->flush(f);
  fs->close(f);
  SimFsImage* cut = SimFs_takeCut();
  ASSERT_TRUE(cut);
  SimFs_restore_(cut);
  EXPECT_EQ(SimFs_contents_durable_("/d/f", false), "a");
  SimFs_freeImage(cut);
}

}  // namespace
