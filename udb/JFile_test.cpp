#include "udb/JFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Diag.h"
#include "testkit/DiagCapture.h"
#include "testkit/FaultFs.h"
#include "testkit/TestFiles.h"

namespace {

std::string tempBase() { return TestFiles_makeDir("jfile") + "/f"; }

std::string readFile(const std::string& path) { return TestFiles_read(path, "<missing>"); }

void writeFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(TestFiles_write(path, content)) << path;
}

std::string le32(int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return out;
}

// One journal record as the journal holds it.
std::string rec(int32_t pos, const std::string& bytes, int term) {
  return le32(pos) + le32(static_cast<int32_t>(bytes.size())) + bytes + std::string(1, char(term));
}

// Records every write, sync and truncate with the name of the file it went to; the calls
// themselves run as they would without it.
struct Recorder {
  static std::vector<std::string>& calls() {
    static std::vector<std::string> v;
    return v;
  }
  static void note(const char* call, const char* path, void*) {
    std::string name(call);
    if (name != "write" && name != "sync" && name != "truncate") return;
    std::string p(path);
    calls().push_back(name + " " + p.substr(p.rfind('/') + 1));
  }
  Recorder() {
    calls().clear();
    FaultFs_install();
    FaultFs_setHook_context_(note, nullptr);
  }
  ~Recorder() { FaultFs_uninstall(); }
};

struct JFileHolder {
  std::string base;
  JFile* j;
  explicit JFileHolder(const std::string& b) : base(b), j(JFile_new()) {
    JFile_setPath_suffix_(j, base.c_str(), "dat");
  }
  ~JFileHolder() {
    JFile_free(j);
    if (base.find("jfile_") != std::string::npos)  // made by tempBase
      TestFiles_removeTree(base.substr(0, base.rfind('/')));
  }
  std::string data() const { return readFile(base + ".dat"); }
  std::string log() const { return readFile(base + ".dat.log"); }
  void put(const std::string& data, const std::string& log) {
    writeFile(base + ".dat", data);
    writeFile(base + ".dat.log", log);
  }
};

TEST(JFile, PathsAreBasePlusSuffixAndLog) {
  JFileHolder h("/x/db");
  EXPECT_STREQ(h.j->dataPath, "/x/db.dat");
  EXPECT_STREQ(h.j->logPath, "/x/db.dat.log");
  JFile_setPath_suffix_(h.j, "other", "udbIndex");
  EXPECT_STREQ(h.j->dataPath, "other.udbIndex");
  EXPECT_STREQ(h.j->logPath, "other.udbIndex.log");
}

// What an open does with the journal it finds.
TEST(JFile, OpenRecoversTheJournal) {
  const std::string incomplete = "JFile: incomplete transaction found in '%s' - discarding\n";
  const std::string fatal =
      "JFile: FATAL ERROR: invalid log file '%s' - may result in inconsistency\n";
  struct Case {
    const char* name;
    std::string data, log;
    std::string wantData, wantLog;  // "=" keeps the log as it was
    std::string wantDiag;           // %s stands for the journal's path
    JFileStatus want;
  };
  const std::string committed = rec(1, "BC", 1) + rec(4, "EF", 2);
  const Case kCases[] = {
      {"empty journal", "abcdef", "", "abcdef", "", "", kJFileOk},
      {"uncommitted only", "abcdef", rec(0, "XYZ", 1), "abcdef", "", incomplete, kJFileOk},
      {"committed, then an unmarked tail", "abcdef", committed + rec(0, "Q", 1), "aBCdEF", "",
       incomplete, kJFileOk},
      {"committed, then a record cut short", "abcdef", committed + rec(0, "QQ", 2).substr(0, 9),
       "aBCdEF", "", incomplete, kJFileOk},
      {"committed, died mid-replay", "aBCdef", committed, "aBCdEF", "", "", kJFileOk},
      {"two committed runs", "abcdef", committed + rec(0, "Z", 2), "ZBCdEF", "", "", kJFileOk},
      {"later write to the same place wins", "abcdef", rec(0, "1", 1) + rec(0, "2", 2), "2bcdef",
       "", "", kJFileOk},
      {"write past the end", "ab", rec(4, "Z", 2), std::string("ab\0\0Z", 5), "", "", kJFileOk},
      {"terminator 3 before a 2", "abcdef", rec(0, "X", 1) + rec(1, "Y", 3) + rec(2, "Z", 2),
       "Xbcdef", "=", "JFile: invalid log terminator\n" + fatal, kJFileDamaged},
      {"total 0", "abcdef", rec(0, "X", 1) + rec(1, "", 1) + rec(2, "Z", 2), "Xbcdef", "=",
       "JFile: error reading buf 0\n" + fatal, kJFileDamaged},
      {"negative pos", "abcdef", rec(-4, "X", 2), "abcdef", "=",
       "JFile: invalid log position -4\n" + fatal, kJFileDamaged},
      {"pos far past the end", "abcdef", rec(0, "X", 1) + rec(1 << 20, "Y", 2), "Xbcdef", "=",
       "JFile: invalid log position 1048576\n" + fatal, kJFileDamaged},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JFileHolder h(tempBase());
    h.put(c.data, c.log);
    DiagCapture diag;
    EXPECT_EQ(JFile_open(h.j), c.want);
    EXPECT_EQ(h.data(), c.wantData);
    EXPECT_EQ(h.log(), c.wantLog == "=" ? c.log : c.wantLog);
    std::string want = c.wantDiag;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, h.j->logPath);
    EXPECT_EQ(diag.text(), want);
    EXPECT_EQ(h.j->maxPos, static_cast<int32_t>(c.wantData.size()));
  }
}

TEST(JFile, OpenCreatesMissingFilesAndFailsWhereItCannot) {
  JFileHolder h(tempBase());
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  EXPECT_EQ(h.data(), "");
  EXPECT_EQ(h.log(), "");
  JFileHolder nowhere("/nonexistent-dir/f");
  DiagCapture diag;
  EXPECT_EQ(JFile_open(nowhere.j), kJFileIoError);
  EXPECT_FALSE(JFile_isOpen(nowhere.j));
  EXPECT_NE(diag.text().find("JFile: cannot create '/nonexistent-dir/f.dat'"), std::string::npos);
  // An empty journal at open copies nothing and syncs nothing.
  JFile_close(h.j);
  Recorder rec;
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  EXPECT_EQ(Recorder::calls(), std::vector<std::string>{});
}

// Within a transaction reads see the data file, while maxPos sees the journaled writes too.
TEST(JFile, WritesReachTheDataFileOnlyAtApply) {
  JFileHolder h(tempBase());
  h.put(std::string(100, 'd'), "");
  Recorder r;
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  JFile_begin(h.j);
  EXPECT_EQ(JFile_seekToEnd(h.j), 100);
  EXPECT_EQ(JFile_fwrite(h.j, "0123456789ab", 1, 12), 12u);
  EXPECT_EQ(JFile_seekToEnd(h.j), 112);
  JFile_seek_(h.j, 10);
  EXPECT_EQ(JFile_fwrite(h.j, "xy", 2, 1), 1u);
  EXPECT_EQ(h.j->pos, 12);
  EXPECT_EQ(JFile_seekToEnd(h.j), 112);  // a write ending before maxPos leaves it
  char buf[16] = {};
  JFile_seek_(h.j, 100);
  EXPECT_EQ(JFile_fread(h.j, buf, 1, 12), 0u);
  EXPECT_EQ(h.data().size(), 100u);
  EXPECT_EQ(h.log(), "");  // buffered until the commit mark

  ASSERT_EQ(JFile_markCommitted(h.j), kJFileOk);
  EXPECT_EQ(h.log(), rec(100, "0123456789ab", 1) + rec(10, "xy", 2));
  EXPECT_EQ(JFile_markCommitted(h.j), kJFileOk);  // marking twice changes nothing
  EXPECT_EQ(h.log(), rec(100, "0123456789ab", 1) + rec(10, "xy", 2));
  Recorder::calls().clear();
  ASSERT_EQ(JFile_apply(h.j), kJFileOk);
  // The journal is marked and synced already: the data written and synced, then the journal
  // emptied.
  EXPECT_EQ(Recorder::calls(), (std::vector<std::string>{"write f.dat", "write f.dat", "sync f.dat",
                                                         "truncate f.dat.log"}));
  EXPECT_EQ(h.log(), "");
  std::string want = std::string(100, 'd') + "0123456789ab";
  want.replace(10, 2, "xy");
  EXPECT_EQ(h.data(), want);
  JFile_seek_(h.j, 100);
  EXPECT_EQ(JFile_fread(h.j, buf, 1, 16), 12u);
  EXPECT_EQ(h.j->pos, 112);
  EXPECT_EQ(std::string(buf, 12), "0123456789ab");
}

// A write past the end journals the hole as zeros, so replays never meet a record that starts
// beyond the data before it.
TEST(JFile, WritePastTheEndJournalsTheHole) {
  JFileHolder h(tempBase());
  h.put("ab", "");
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  JFile_begin(h.j);
  JFile_seek_(h.j, 6);
  EXPECT_EQ(JFile_fwrite(h.j, "Z", 1, 1), 1u);
  EXPECT_EQ(JFile_seekToEnd(h.j), 7);
  ASSERT_EQ(JFile_markCommitted(h.j), kJFileOk);
  EXPECT_EQ(h.log(), rec(2, std::string(4, '\0'), 1) + rec(6, "Z", 2));
  ASSERT_EQ(JFile_apply(h.j), kJFileOk);
  EXPECT_EQ(h.data(), std::string("ab\0\0\0\0Z", 7));
}

TEST(JFile, ATransactionThatWroteNothingTouchesNoFile) {
  JFileHolder h(tempBase());
  h.put("abc", "");
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  Recorder r;
  JFile_begin(h.j);
  EXPECT_EQ(JFile_markCommitted(h.j), kJFileOk);
  EXPECT_EQ(JFile_apply(h.j), kJFileOk);
  EXPECT_EQ(Recorder::calls(), std::vector<std::string>{});
}

TEST(JFile, EmptyLogBeforeOpen) {
  JFileHolder missing(tempBase());
  EXPECT_EQ(JFile_emptyLog(missing.j), kJFileOk);
  EXPECT_EQ(missing.log(), "<missing>");  // nothing is created

  JFileHolder h(tempBase());
  h.put("abc", rec(0, "X", 2));
  EXPECT_EQ(JFile_emptyLog(h.j), kJFileOk);
  EXPECT_EQ(h.log(), "");
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  EXPECT_EQ(h.data(), "abc");
}

// A journal's `total` is never trusted for an allocation: beyond what the journal still holds
// it is a read failure, and the journal is kept.
TEST(JFile, ReplayRefusesATotalTheJournalCannotHold) {
  for (int32_t total : {INT32_MAX, 1 << 30, 20, -5}) {
    SCOPED_TRACE(total);
    JFileHolder h(tempBase());
    h.put("abcdef", "");
    ASSERT_EQ(JFile_open(h.j), kJFileOk);
    // The damage appears after the open has cut and replayed, as a bit flip would.
    std::string log = le32(0) + le32(total) + std::string(10, 'x') + std::string(1, 2);
    writeFile(h.base + ".dat.log", log);
    DiagCapture diag;
    EXPECT_EQ(JFile_replay(h.j), kJFileDamaged);
    EXPECT_EQ(diag.text().find("JFile: error reading buf " + std::to_string(total) + "\n"), 0u);
    EXPECT_NE(diag.text().find("FATAL ERROR"), std::string::npos);
    EXPECT_LE(h.j->replayCap, 16u);
    EXPECT_EQ(h.log(), log);
    EXPECT_EQ(h.data(), "abcdef");
  }
}

// After a replay failed on damage, later transactions start a fresh journal and still apply.
TEST(JFile, DamagedJournalDoesNotBlockLaterCommits) {
  JFileHolder h(tempBase());
  h.put("abcdef", rec(0, "X", 3) + rec(1, "Y", 2));
  {
    DiagCapture diag;
    ASSERT_EQ(JFile_open(h.j), kJFileDamaged);
  }
  JFile_begin(h.j);
  JFile_seek_(h.j, 5);
  JFile_fwrite(h.j, "Z", 1, 1);
  ASSERT_EQ(JFile_apply(h.j), kJFileOk);
  EXPECT_EQ(h.data(), "abcdeZ");
  EXPECT_EQ(h.log(), "");
}

// A short journal write is reported, and the journal is then never marked committed: its tail
// is unknown. The open that follows cuts it.
TEST(JFile, FailedJournalWriteIsNeverMarkedCommitted) {
  JFileHolder h(tempBase());
  h.put("abcdef", "");
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  DiagCapture diag;
  FaultFs_install();
  FaultFs_arm_action_errno_sticky_(4, kFaultFail, ENOSPC, false);  // the second record's header
  JFile_begin(h.j);
  JFile_seek_(h.j, 0);
  EXPECT_EQ(JFile_fwrite(h.j, "1", 1, 1), 1u);
  EXPECT_EQ(JFile_fwrite(h.j, "2", 1, 1), 0u);
  EXPECT_EQ(h.j->pos, 2);  // pos advances all the same
  EXPECT_EQ(JFile_fwrite(h.j, "3", 1, 1), 0u);
  EXPECT_EQ(JFile_markCommitted(h.j), kJFileIoError);
  EXPECT_EQ(JFile_apply(h.j), kJFileIoError);
  FaultFs_uninstall();
  EXPECT_NE(diag.text().find("Error: JFile_fwrite nobjs != nobjsWritten\n"), std::string::npos);
  EXPECT_NE(diag.text().find("No space left on device"), std::string::npos);
  JFile_close(h.j);
  EXPECT_EQ(h.log().find('\2'), std::string::npos);
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  EXPECT_EQ(h.data(), "abcdef");
  EXPECT_EQ(h.log(), "");
}

// A replay that cannot write the data file keeps the journal whole; the next open finishes it.
// The standalone mark syncs the records before their terminator; under an outer marker one sync
// does. Either way a journal marked with nothing written since is not synced again, and a write
// after the mark makes the next mark (or apply) do it anew.
TEST(JFile, MarkSyncsOnlyWhatIsNotMarkedYet) {
  struct Case {
    const char* name;
    JFileStatus (*mark)(JFile*);
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {"standalone", JFile_markCommitted, {"sync f.dat.log", "write f.dat.log", "sync f.dat.log"}},
      {"under a marker", JFile_markCommittedUnderMarker, {"write f.dat.log", "sync f.dat.log"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JFileHolder h(tempBase());
    h.put("abcdef", "");
    Recorder r;
    ASSERT_EQ(JFile_open(h.j), kJFileOk);
    JFile_begin(h.j);
    JFile_seek_(h.j, 1);
    JFile_fwrite(h.j, "B", 1, 1);
    Recorder::calls().clear();
    ASSERT_EQ(c.mark(h.j), kJFileOk);
    EXPECT_EQ(Recorder::calls(), c.calls);
    EXPECT_EQ(h.log(), rec(1, "B", 2));
    Recorder::calls().clear();
    ASSERT_EQ(c.mark(h.j), kJFileOk);
    ASSERT_EQ(JFile_markCommitted(h.j), kJFileOk);
    EXPECT_TRUE(Recorder::calls().empty());
    JFile_seek_(h.j, 2);
    JFile_fwrite(h.j, "C", 1, 1);
    ASSERT_EQ(c.mark(h.j), kJFileOk);
    EXPECT_EQ(h.log(), rec(1, "B", 2) + rec(2, "C", 2));
    Recorder::calls().clear();
    ASSERT_EQ(JFile_apply(h.j), kJFileOk);
    // The two records continue one another: one write into the data file.
    EXPECT_EQ(Recorder::calls(),
              (std::vector<std::string>{"write f.dat", "sync f.dat", "truncate f.dat.log"}));
    EXPECT_EQ(h.data(), "aBCdef");
    EXPECT_EQ(h.log(), "");
  }
}

// An apply copies the journal from memory while it is small and reads it back from the file
// once it outgrew its copy: both give the same data file, and a later small transaction uses
// the copy again.
TEST(JFile, ApplyFromTheCopyInMemoryOrFromTheJournal) {
  for (int64_t bytes : {int64_t{300}, kJFileShadowMax + 300}) {
    SCOPED_TRACE(bytes);
    JFileHolder h(tempBase());
    h.put("", "");
    ASSERT_EQ(JFile_open(h.j), kJFileOk);
    std::string want;
    JFile_begin(h.j);
    for (int64_t at = 0; at < bytes; at += 100) {
      std::string chunk(100, static_cast<char>('a' + (at / 100) % 26));
      JFile_seek_(h.j, static_cast<int32_t>(at));
      JFile_fwrite(h.j, chunk.data(), 1, chunk.size());
      want += chunk;
    }
    JFile_seek_(h.j, 50);
    JFile_fwrite(h.j, "XY", 1, 2);  // overwrites an earlier record of the same transaction
    want.replace(50, 2, "XY");
    EXPECT_EQ(h.j->shadowLength >= 0, bytes < kJFileShadowMax);
    ASSERT_EQ(JFile_apply(h.j), kJFileOk);
    EXPECT_EQ(h.data(), want);
    EXPECT_EQ(h.log(), "");
    EXPECT_EQ(h.j->shadowLength, 0);
    JFile_seek_(h.j, 1);
    JFile_fwrite(h.j, "Z", 1, 1);
    ASSERT_EQ(JFile_apply(h.j), kJFileOk);
    want[1] = 'Z';
    EXPECT_EQ(h.data(), want);
  }
}

TEST(JFile, FailedReplayKeepsTheJournal) {
  for (const char* call : {"write", "sync"}) {
    SCOPED_TRACE(call);
    JFileHolder h(tempBase());
    h.put("abcdef", "");
    ASSERT_EQ(JFile_open(h.j), kJFileOk);
    JFile_begin(h.j);
    JFile_seek_(h.j, 2);
    JFile_fwrite(h.j, "XY", 1, 2);
    ASSERT_EQ(JFile_markCommitted(h.j), kJFileOk);
    std::string log = h.log();
    DiagCapture diag;
    FaultFs_install();
    // Steps of apply on a journal already marked: the data write, flush, sync.
    int step = std::string(call) == "write" ? 1 : 3;
    FaultFs_arm_action_errno_sticky_(step, kFaultFail, EIO, false);
    EXPECT_EQ(JFile_apply(h.j), kJFileIoError);
    EXPECT_STREQ(FaultFs_lastCall(), call);
    FaultFs_uninstall();
    EXPECT_EQ(h.log(), log);
    JFile_close(h.j);
    ASSERT_EQ(JFile_open(h.j), kJFileOk);
    EXPECT_EQ(h.data(), "abXYef");
    EXPECT_EQ(h.log(), "");
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define JFILE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JFILE_TEST_ASAN 1
#endif
#endif

// No memory for a record's bytes is not damage: the open fails and keeps the journal (taken as
// damage, the next write would empty it and lose the committed transaction), and an open that
// has the memory applies it.
TEST(JFile, ReplayWithoutMemoryKeepsTheJournal) {
#ifdef JFILE_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer's allocator ignores the address-space limit";
#endif
  JFileHolder h(tempBase());
  const std::string big(16 << 20, 'x');
  const std::string log = rec(0, "A", 1) + rec(1, big, 2);
  h.put("abc", log);
  pid_t child = fork();
  if (child == 0) {
    DiagCapture diag;
    // Room for what an open needs, not for the 16 MiB record.
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4 << 20);
    struct rlimit rl = {limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    if (JFile_open(h.j) != kJFileIoError) _exit(11);
    if (JFile_isOpen(h.j)) _exit(12);
    if (diag.text().find("JFile: no memory to replay a record of 16777216 bytes") != 0) _exit(13);
    if (diag.text().find("FATAL") != std::string::npos) _exit(14);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 limit, 11 status, 12 open, 13 message, 14 damage";
  EXPECT_EQ(h.log(), log);
  ASSERT_EQ(JFile_open(h.j), kJFileOk);
  EXPECT_EQ(h.log(), "");
  EXPECT_EQ(h.data(), "A" + big);
}

}  // namespace
