#include "udb/UDB.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/Diag.h"
#include "testkit/FaultFs.h"
#include "testkit/TestBytes.h"
#include "testkit/TestFiles.h"
#include "udb/UDBData.h"
#include "udb/UDBIndex.h"

namespace {

std::string tempBase() { return TestFiles_makeDir("udb") + "/db"; }

// Removes the temporary directory holding `base` and the files in it.
void removeDirOf(const std::string& base) { TestFiles_removeTree(base.substr(0, base.rfind('/'))); }

std::string readFile(const std::string& path) { return TestFiles_read(path, "<missing>"); }

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

ByteSpan span(const std::string& s) { return TestBytes_span(s); }

std::string fetch(UDB* db, uint32_t pid) {
  ByteSpan s = UDB_fetch_(db, pid);
  if (!s.data) return "<none>";
  return std::string(reinterpret_cast<const char*>(s.data), s.size);
}

struct Store {
  std::string base;
  UDB* db;
  explicit Store(const std::string& b) : base(b), db(UDB_new()) {
    UDB_setPath_(db, base.c_str());
    EXPECT_EQ(UDB_open(db), kUDBOk);
  }
  ~Store() {
    UDB_free(db);
    removeDirOf(base);
  }
  void reopen() {
    UDB_close(db);
    ASSERT_EQ(UDB_open(db), kUDBOk);
  }
  std::string file(const char* ending) const { return readFile(base + ending); }
};

const std::string kHeaderRecord = bytes({0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2});

TEST(UDB, NewStoreFilesBeforeAndAfterTheFirstCommit) {
  struct Case {
    const char* name;
    const char* value;  // stored in the first commit, or null for an empty commit
    std::string index, data;
  };
  const Case kCases[] = {
      {"empty commit", nullptr, bytes({0, 0, 0, 0}), bytes({0, 0, 0, 0})},
      {"one insert", "abc", bytes({0, 0, 0, 0, 4, 0, 0, 0}),
       bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store s(tempBase());
    EXPECT_EQ(s.file(".udbIndex"), "");
    EXPECT_EQ(s.file(".udbData"), "");
    EXPECT_EQ(s.file(".committed"), "");
    EXPECT_EQ(s.file(".udbIndex.log"), kHeaderRecord);
    EXPECT_EQ(s.file(".udbData.log"), kHeaderRecord);
    UDB_begin(s.db);
    if (c.value) {
      EXPECT_EQ(UDB_insert_(s.db, span(c.value)), 1u);
    }
    EXPECT_EQ(UDB_commit(s.db), kUDBOk);
    EXPECT_EQ(s.file(".udbIndex"), c.index);
    EXPECT_EQ(s.file(".udbData"), c.data);
    EXPECT_EQ(s.file(".udbIndex.log"), "");
    EXPECT_EQ(s.file(".udbData.log"), "");
    EXPECT_EQ(s.file(".committed"), bytes({0}));
    // The open of a committed store journals entry 0 again but not the data header.
    s.reopen();
    EXPECT_EQ(s.file(".udbIndex.log"), kHeaderRecord);
    EXPECT_EQ(s.file(".udbData.log"), "");
  }
}

TEST(UDB, MisuseEndsTheProcess) {
  const char* const kOutside = "^UDB error - mutation operations must be within a transaction\n$";
  struct Case {
    const char* name;
    void (*misuse)(UDB*);
    const char* want;
  };
  const Case kCases[] = {
      {"insert before begin", [](UDB* db) { UDB_insert_(db, span("x")); }, kOutside},
      {"remove after the commit ended the transaction",
       [](UDB* db) {
         UDB_begin(db);
         static_cast<void>(UDB_commit(db));
         UDB_remove_(db, 1);
       },
       kOutside},
      // Pid 0 means no record; an update under it would make entry 0 point somewhere.
      {"update under pid 0",
       [](UDB* db) {
         UDB_begin(db);
         UDB_update_with_(db, 0, span("x"));
       },
       "^UDB error - invalid pid 0\n$"},
      {"update under a pid whose entry lies beyond 2 GiB",
       [](UDB* db) {
         UDB_begin(db);
         UDB_update_with_(db, kUDBIndexPidLimit, span("x"));
       },
       "^UDB error - invalid pid 536870912\n$"},
  };
  std::string base = tempBase();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Diag_setSink_context_([](const char* text, void*) { fputs(text, stderr); }, nullptr);
          UDB* db = UDB_new();
          UDB_setPath_(db, base.c_str());
          static_cast<void>(UDB_open(db));
          c.misuse(db);
        },
        testing::ExitedWithCode(1), c.want);
  }
  removeDirOf(base);
}

TEST(UDB, ReadsSeeTheLastCommit) {
  Store s(tempBase());
  EXPECT_EQ(fetch(s.db, 0), "<none>");
  EXPECT_EQ(UDB_newPid(s.db), 1u);  // needs no transaction
  UDB_begin(s.db);
  uint32_t a = UDB_insert_(s.db, span("first"));
  uint32_t gone = UDB_insert_(s.db, span("inserted then removed"));
  UDB_remove_(s.db, gone);  // finds nothing committed, so nothing happens
  EXPECT_EQ(fetch(s.db, a), "<none>");
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_EQ(fetch(s.db, a), "first");
  EXPECT_EQ(fetch(s.db, gone), "inserted then removed");

  UDB_begin(s.db);
  int32_t before = UDB_maxPos(s.db);
  const std::string v[3] = {std::string(20, 'x'), std::string(20, 'y'), std::string(20, 'z')};
  for (const std::string& bytes20 : v) UDB_update_with_(s.db, a, span(bytes20));
  EXPECT_EQ(UDB_maxPos(s.db) - before, 96);
  UDB_remove_(s.db, gone);
  EXPECT_EQ(fetch(s.db, a), "first");
  EXPECT_EQ(fetch(s.db, gone), "inserted then removed");
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_EQ(fetch(s.db, a), v[2]);
  EXPECT_EQ(fetch(s.db, gone), "<none>");
  // A commit without begin runs every step and changes nothing.
  std::string data = s.file(".udbData");
  EXPECT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_EQ(s.file(".udbData"), data);
  EXPECT_EQ(s.file(".committed"), bytes({0}));
  s.reopen();
  EXPECT_EQ(fetch(s.db, a), v[2]);
  // Pid 1 was handed out but never stored, `gone` was removed: fresh first, then the free ones
  // from the lowest up.
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(gone, 3u);
  EXPECT_EQ(UDB_newPid(s.db), 4u);
  EXPECT_EQ(UDB_newPid(s.db), 1u);
  EXPECT_EQ(UDB_newPid(s.db), gone);
}

TEST(UDB, CloseWithoutCommitLosesTheTransaction) {
  Store s(tempBase());
  UDB_begin(s.db);
  uint32_t a = UDB_insert_(s.db, span("kept"));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  UDB_begin(s.db);
  UDB_update_with_(s.db, a, span("lost"));
  UDB_insert_(s.db, span("lost too"));
  s.reopen();
  EXPECT_EQ(fetch(s.db, a), "kept");
  EXPECT_EQ(fetch(s.db, a + 1), "<none>");
  EXPECT_EQ(s.file(".udbData.log"), "");
}

// A damaged index entry or record header never yields another record's bytes or a read past
// the end of the data file.
TEST(UDB, DamagedEntriesFetchNothing) {
  Store s(tempBase());
  UDB_begin(s.db);
  uint32_t a = UDB_insert_(s.db, span("alpha"));
  uint32_t b = UDB_insert_(s.db, span("beta"));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  UDB_close(s.db);
  std::string index = s.file(".udbIndex");
  std::string data = s.file(".udbData");
  // b's entry points at a's record; a's record claims 1 GiB.
  index.replace(4 * b, 4, index.substr(4 * a, 4));
  data[4 + 8 + 3] = 0x40;
  ASSERT_TRUE(TestFiles_write(s.base + ".udbIndex", index));
  ASSERT_TRUE(TestFiles_write(s.base + ".udbData", data));
  ASSERT_EQ(UDB_open(s.db), kUDBOk);
  EXPECT_EQ(fetch(s.db, a), "<none>");
  EXPECT_EQ(fetch(s.db, b), "<none>");
  EXPECT_EQ(fetch(s.db, 1u << 30), "<none>");
}

// A pread at or beyond `from` fails with EIO while installed (a transient read error).
struct FailingReads {
  static int64_t from;
  static int64_t pread(FsFile* f, void* buf, size_t n, int64_t off) {
    if (off >= from) {
      errno = EIO;
      return -1;
    }
    return Fs_stdio()->pread(f, buf, n, off);
  }
  Fs table;
  const Fs* previous;
  explicit FailingReads(int64_t failFrom) : table(*Fs_stdio()) {
    from = failFrom;
    table.pread = &FailingReads::pread;
    previous = Fs_install(&table);
  }
  ~FailingReads() { Fs_install(previous); }
};
int64_t FailingReads::from = 0;

// A read that fails never passes for data: not for free pids at an open (handing out a
// committed record's pid would overwrite it), nor for the rest of a record (the buffer's tail
// would still hold an earlier record's bytes).
TEST(UDB, ReadErrorsNeverPassForData) {
  Store s(tempBase());
  std::string a(200, 'A'), b(3000, 'B');
  UDB_begin(s.db);
  uint32_t pa = UDB_insert_(s.db, span(a));
  uint32_t pb = UDB_insert_(s.db, span(b));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  UDB_close(s.db);
  {
    FailingReads failing(0);
    EXPECT_EQ(UDB_open(s.db), kUDBIoError);
  }
  ASSERT_EQ(UDB_open(s.db), kUDBOk);
  UDB_begin(s.db);
  uint32_t fresh = UDB_insert_(s.db, span("new"));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_NE(fresh, pa);
  EXPECT_NE(fresh, pb);
  EXPECT_EQ(fetch(s.db, pa), a);

  // a's read leaves b's header and the start of its bytes at hand; the rest must be read.
  ASSERT_EQ(fetch(s.db, pb), b);
  ASSERT_EQ(fetch(s.db, pa), a);
  {
    FailingReads failing(300);
    EXPECT_EQ(fetch(s.db, pb), "<none>");
  }
  EXPECT_EQ(fetch(s.db, pb), b);
}

// Seeded random transactions against a model: every committed pid reads back its last bytes,
// pids in use are never handed out again, and a reopen changes nothing.
TEST(UDB, MatchesAModelOverRandomTransactions) {
  Store s(tempBase());
  std::map<uint32_t, std::string> model;
  std::mt19937 rng(7);
  for (int tx = 0; tx < 60; ++tx) {
    std::map<uint32_t, std::string> next = model;
    UDB_begin(s.db);
    int ops = 1 + rng() % 12;
    for (int i = 0; i < ops; ++i) {
      std::string value(1 + rng() % 300, static_cast<char>('a' + rng() % 26));
      uint32_t pick = next.empty() ? 0 : std::next(next.begin(), rng() % next.size())->first;
      switch (rng() % 4) {
        case 0:
        case 1: {
          uint32_t pid = UDB_insert_(s.db, span(value));
          ASSERT_NE(pid, 0u);
          ASSERT_EQ(next.count(pid), 0u) << "pid " << pid << " handed out while in use";
          next[pid] = value;
          break;
        }
        case 2:
          if (pick) {
            UDB_update_with_(s.db, pick, span(value));
            next[pick] = value;
          }
          break;
        case 3:
          // Only pids committed before this transaction: a removal looks at the committed index.
          if (pick && model.count(pick) && next[pick] == model[pick]) {
            UDB_remove_(s.db, pick);
            next.erase(pick);
          }
          break;
      }
    }
    for (const auto& kv : model) ASSERT_EQ(fetch(s.db, kv.first), kv.second);
    ASSERT_EQ(UDB_commit(s.db), kUDBOk);
    model = next;
    if (tx % 10 == 9) s.reopen();
    for (const auto& kv : model) ASSERT_EQ(fetch(s.db, kv.first), kv.second) << "pid " << kv.first;
  }
  // Every entry of the index is either a model pid or free.
  UDB_close(s.db);
  std::string index = s.file(".udbIndex");
  for (uint32_t pid = 1; pid < index.size() / 4; ++pid) {
    bool used = index.compare(4 * pid, 4, std::string(4, '\0')) != 0;
    EXPECT_EQ(used, model.count(pid) == 1) << "pid " << pid;
  }
}

TEST(UDB, DeleteRemovesTheFiveFiles) {
  Store s(tempBase());
  UDB_begin(s.db);
  UDB_insert_(s.db, span("x"));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_EQ(UDB_delete(s.db), kUDBOk);
  EXPECT_FALSE(UDB_isOpen(s.db));
  for (const char* ending :
       {".udbIndex", ".udbIndex.log", ".udbData", ".udbData.log", ".committed"})
    EXPECT_EQ(access((s.base + ending).c_str(), F_OK), -1) << ending;
}

TEST(UDB, DiscardUndoesWhatTheOpenTransactionStored) {
  Store s(tempBase());
  UDB_begin(s.db);
  uint32_t kept = UDB_insert_(s.db, span("kept"));
  uint32_t old = UDB_insert_(s.db, span("committed"));
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  UDB_begin(s.db);
  uint32_t fresh = UDB_insert_(s.db, span("inserted and discarded"));
  UDB_update_with_(s.db, old, span("updated and discarded"));
  UDB_discard_(s.db, fresh);
  UDB_discard_(s.db, old);
  // Both pids are free again at once, the most recently discarded first.
  EXPECT_EQ(UDB_newPid(s.db), old);
  EXPECT_EQ(UDB_newPid(s.db), fresh);
  ASSERT_EQ(UDB_commit(s.db), kUDBOk);
  EXPECT_EQ(fetch(s.db, fresh), "<none>");
  EXPECT_EQ(fetch(s.db, old), "<none>");
  EXPECT_EQ(fetch(s.db, kept), "kept");
  s.reopen();
  EXPECT_EQ(fetch(s.db, fresh), "<none>");
  EXPECT_EQ(fetch(s.db, old), "<none>");
  EXPECT_EQ(fetch(s.db, kept), "kept");
  EXPECT_EQ(UDBIndex_posOf_(s.db->index, fresh), 0u);
}

// The same transaction on two new stores, one journaled and one direct: values of every size
// (one beyond what a direct write gathers at once), updates that append new copies, and a
// removal of a record made in the same transaction.
void fillForDirect(UDB* db, std::map<uint32_t, std::string>* model) {
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    size_t n = i == 7 ? 70000 : rng() % 200;
    std::string v(n, static_cast<char>('a' + i % 26));
    uint32_t pid = UDB_insert_(db, span(v));
    (*model)[pid] = v;
  }
  for (uint32_t pid = 1; pid <= 300; pid += 3) {
    std::string v = "updated " + std::to_string(pid);
    UDB_update_with_(db, pid, span(v));
    (*model)[pid] = v;
  }
  UDB_discard_(db, 5);
  model->erase(5);
}

TEST(UDBDirect, WritesTheFilesAJournaledCommitWritesAndNoJournal) {
  Store journaled(tempBase()), direct(tempBase());
  std::map<uint32_t, std::string> model, directModel;
  UDB_begin(journaled.db);
  fillForDirect(journaled.db, &model);
  ASSERT_EQ(UDB_commit(journaled.db), kUDBOk);

  UDB_beginDirect(direct.db);
  fillForDirect(direct.db, &directModel);
  // Reads still see the store as of its last commit: nothing.
  EXPECT_EQ(fetch(direct.db, 1), "<none>");
  EXPECT_EQ(direct.file(".udbIndex.log"), "");
  EXPECT_EQ(direct.file(".udbData.log"), "");
  ASSERT_EQ(UDB_commit(direct.db), kUDBOk);

  for (const char* ending : {".udbIndex", ".udbData", ".committed"}) {
    SCOPED_TRACE(ending);
    EXPECT_EQ(direct.file(ending), journaled.file(ending));
  }
  EXPECT_EQ(direct.file(".udbData.log"), "");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after a reopen" : "after the commit");
    for (uint32_t pid = 1; pid <= 300; ++pid)
      ASSERT_EQ(fetch(direct.db, pid), model.count(pid) ? model[pid] : "<none>") << pid;
    direct.reopen();
  }
  // Journaled transactions go on as usual after it.
  UDB_begin(direct.db);
  UDB_update_with_(direct.db, 2, span("journaled again"));
  ASSERT_EQ(UDB_commit(direct.db), kUDBOk);
  direct.reopen();
  EXPECT_EQ(fetch(direct.db, 2), "journaled again");
  EXPECT_EQ(fetch(direct.db, 3), model[3]);
}

TEST(UDBDirect, AnyFailedFileCallFailsTheCommit) {
  // The file calls of a clean direct transaction from its begin to its commit, by name and path.
  std::vector<std::string> calls;
  FaultFs_install();  // before the open, so that calls on the files carry their paths
  {
    Store s(tempBase());
    FaultFs_reset();
    FaultFs_setHook_context_(
        [](const char* call, const char* path, void* c) {
          static_cast<std::vector<std::string>*>(c)->push_back(std::string(call) + " " + path);
        },
        &calls);
    UDB_beginDirect(s.db);
    std::map<uint32_t, std::string> model;
    fillForDirect(s.db, &model);
    EXPECT_EQ(UDB_commit(s.db), kUDBOk);
    FaultFs_setHook_context_(nullptr, nullptr);
  }
  FaultFs_uninstall();
  ASSERT_GT(calls.size(), 4u);
  for (size_t k = 1; k <= calls.size(); ++k) {
    const std::string& call = calls[k - 1];
    SCOPED_TRACE(call);
    // A journal's flush just before it is emptied may fail: the truncation drops those bytes.
    bool harmless = call.compare(0, 6, "flush ") == 0 &&
                    call.compare(call.size() - 4, 4, ".log") == 0;
    FaultFs_install();
    {
      Store s(tempBase());
      FaultFs_reset();
      FaultFs_arm_action_errno_sticky_(static_cast<int64_t>(k), kFaultFail, EIO, false);
      UDB_beginDirect(s.db);
      std::map<uint32_t, std::string> model;
      fillForDirect(s.db, &model);
      UDBStatus status = UDB_commit(s.db);
      if (harmless) {
        EXPECT_EQ(status, kUDBOk);
        s.reopen();
        EXPECT_EQ(fetch(s.db, 3), model[3]);
      } else {
        EXPECT_EQ(status, kUDBIoError);
      }
    }
    FaultFs_uninstall();
  }
}

}  // namespace
