// The tallydb program end to end: against databases the real daemon wrote (inside the sandbox,
// where the daemon's fixed paths are private) and against directories prepared through the
// store code and then damaged, locked or cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>

#include "dbdir/dbswitch.h"
#include "dbdir/dirlock.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "testkit/DiagCapture.h"
#include "testkit/Sandbox.h"
#include "testkit/TestFiles.h"
#include "base/UArray.h"
#include "udb/BStream.h"
#include "udb/UDB.h"
#include "udb/UDBData.h"
#include "udb/UDBIndex.h"

using namespace ldbtest;

namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs build/bin/tallydb with the arguments (shell words), stdin from `input` when given.
ToolRun tallydb(const TestDir& work, const std::string& args, const std::string* input = nullptr) {
  std::string in = work.file("stdin"), out = work.file("stdout"), err = work.file("stderr");
  TestFiles_write(in, input ? *input : "");
  std::string command = std::string(Sandbox_binDir()) + "/tallydb " + args + " <" + in + " >" +
                        out + " 2>" + err;
  int rc = system(command.c_str());
  ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TestFiles_read(out), TestFiles_read(err)};
  return r;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A database directory with the keys given, written through the daemon's database code.
void makeDatabase(const std::string& dir, int keys) {
  ASSERT_EQ(dbswitch_write_number_(dir.c_str(), 0), 0);
  LadderDB* db = openDb(dir + "/0", 3);
  LadderDB_begin(db);
  char key[16];
  for (int i = 0; i < keys; i++) {
    snprintf(key, sizeof key, "key%03d", i);
    LadderDB_at_put_(db, S(T(key)), S(T("v")));
  }
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
}

TEST(TallydbTool, UsageAndDirectoriesItRefuses) {
  TestDir work("tallydb");
  TestDir plain("tallydb");
  TestFiles_write(plain.file("notes"), "x");
  TestDir db("tallydb");
  makeDatabase(db.path(), 3);
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* message;
  };
  const Case kCases[] = {
      {"no command", "", 2, "usage: tallydb"},
      {"unknown command", "frob " + db.path(), 2, "unknown command 'frob'"},
      {"missing argument", "check", 2, "wrong number of arguments"},
      {"extra argument", "stat " + db.path() + " x", 2, "wrong number of arguments"},
      {"bad prefix escape", "dump " + db.path() + " 'a\\q'", 2, "bad PREFIX"},
      {"missing directory", "check " + work.file("none"), 3, "no such directory"},
      {"a file, not a directory", "stat " + plain.file("notes"), 3, "not a directory"},
      {"not a database", "dump " + plain.path(), 3, "not a tally database"},
      {"salvage into a directory in use", "salvage " + db.path() + " " + plain.path(), 3,
       "not empty"},
      {"load into a non-database", "load " + plain.path(), 3, "not a tally database"},
      // The database itself, under a name longer than the switch file's names can take.
      {"a directory path beyond 127 bytes", "compact " + db.path() + repeat("/.", 64), 3,
       "directory path longer than 127 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun r = tallydb(work, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
  ToolRun help = tallydb(work, "help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "Exit status: 0 done and sound; 1 findings or failure; 2 usage; 3"));
  // Refusals leave the directories as they were: no lock file or store files appear.
  EXPECT_EQ(TestFiles_read(plain.file("lock"), "<none>"), "<none>");
  EXPECT_EQ(TestFiles_read(plain.file("0.committed"), "<none>"), "<none>");
  EXPECT_EQ(tallydb(work, "dump " + db.path()).out,
            tallydb(work, "dump " + db.path() + "/.").out);  // a path within the limit still works
  EXPECT_TRUE(has(tallydb(work, "dump " + db.path()).out, "key002"));
}

TEST(TallydbTool, RefusesADirectoryWhoseLockIsHeld) {
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 3);
  int fd = -1;
  ASSERT_EQ(dirlock_take_wait_fd_(db.path().c_str(), 0, &fd), kDirlockTaken);
  const char* kCommands[] = {"stat", "check", "dump", "compact", "load", "salvage"};
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    std::string args = std::string(command) + " " + db.path();
    if (strcmp(command, "salvage") == 0) args += " " + work.file("out");
    ToolRun r = tallydb(work, args);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "in use by a running tallyd; stop it first")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  dirlock_release(fd);
  EXPECT_EQ(tallydb(work, "check " + db.path()).status, 0);
}

TEST(TallydbTool, StartedWithoutStandardStreamsItWritesNoFileOfTheStore) {
  // With standard output closed the lock file took descriptor 1, and a dump larger than
  // stdio's buffer went into it; with standard input closed a load read the lock file.
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 600);
  std::string bin = std::string(Sandbox_binDir()) + "/tallydb ";
  for (const char* redirect : {">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    std::string command = bin + "dump " + db.path() + " " + redirect;
    int rc = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
    EXPECT_EQ(TestFiles_read(db.file("lock")).size(), 0u) << "the lock file was written";
  }
  ToolRun check = tallydb(work, "check " + db.path());
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST(TallydbTool, DumpAndLoadRoundTripEveryByte) {
  TestDir work("tallydb");
  // Keys "k" + byte b + NUL for every b, in key order, and one key and one value holding all
  // 256 byte values; then the same again, written escaped as the dump text defines.
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  auto escaped = [](const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
      if (c == '\\') out += "\\\\";
      else if (c >= 0x20 && c <= 0x7e) out.push_back(static_cast<char>(c));
      else {
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    return out;
  };
  std::string text = "tallydb dump 1\n";
  std::string longKey = "k" + all;  // sorts between "k\x00\x00" ... by its second byte 0x00
  std::map<std::string, std::string> records;
  for (int b = 0; b < 256; b++) {
    records[std::string("k") + static_cast<char>(b) + std::string(1, '\0')] =
        std::string(3, static_cast<char>(b)) + all;
  }
  records[longKey] = all;
  records[""] = "";  // the empty key and the empty value are records too
  for (const auto& kv : records) text += escaped(kv.first) + "\t" + escaped(kv.second) + "\n";

  std::string dir = work.file("db");
  ToolRun load = tallydb(work, "load " + dir, &text);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out, "loaded 258 records into database 0 of " + dir + ": 258 new, 0 replaced\n");
  ToolRun dump = tallydb(work, "dump " + dir);
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, text);
  ToolRun check = tallydb(work, "check " + dir);
  EXPECT_EQ(check.status, 0) << check.out;

  // The records are where the database code finds them.
  LadderDB* db = openDb(dir + "/0");
  EXPECT_EQ(readAll(db), records);
  LadderDB_free(db);

  // A prefix, itself escaped: the keys "k\xfe\x00" and "k\xff\x00".
  ToolRun some = tallydb(work, "dump " + dir + " 'k\\xfe'");
  EXPECT_EQ(some.out, "tallydb dump 1\n" + escaped(std::string("k\xfe\0", 3)) + "\t" +
                          escaped(std::string(3, '\xfe') + all) + "\n");
  // Loading the dump again replaces every key and adds none.
  load = tallydb(work, "load " + dir, &dump.out);
  EXPECT_EQ(load.out, "loaded 258 records into database 0 of " + dir + ": 0 new, 258 replaced\n");
}

TEST(TallydbTool, LoadIsOneTransaction) {
  TestDir work("tallydb");
  std::string dir = work.file("db");
  std::string good = "tallydb dump 1\na\\x00\t1\\x00\n";
  ASSERT_EQ(tallydb(work, "load " + dir, &good).status, 0);
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case kCases[] = {
      {"bad escape on line 3", "tallydb dump 1\nb\t2\nc\\q\t3\n", "line 3: bad byte or escape"},
      {"no tab", "tallydb dump 1\nb\t2\nc 3\n", "line 3: no TAB"},
      {"no header", "b\t2\n", "line 1: not a tallydb dump"},
      {"last line cut", "tallydb dump 1\nb\t2\nc\t3", "line 3: no line feed"},
      {"raw CR", "tallydb dump 1\nb\t2\r\n", "line 2: bad byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun r = tallydb(work, "load " + dir, &c.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.err, "nothing loaded")) << r.err;
    // The lines before the bad one are not in the database either.
    EXPECT_EQ(tallydb(work, "dump " + dir).out, good);
  }
}

// A commit that died after the marker was set: both journals whole and marked, marker 1.
void interruptedCommit(const std::string& base) {
  LadderDB* db = openDb(base);
  LadderDB_begin(db);
  LadderDB_at_put_(db, S(T("late")), S(T("1")));
  LadderDB_sync(db);
  ASSERT_EQ(UDBIndex_markCommitted(db->store->index), kJFileOk);
  ASSERT_EQ(UDBData_markCommitted(db->store->data), kJFileOk);
  LadderDB_free(db);  // closes without applying: what a crash after the marker leaves
  ASSERT_TRUE(TestFiles_write(base + ".committed", std::string(1, '\1')));
}

TEST(TallydbTool, InterruptedCommitIsCompletedAndACutJournalIsAFinding) {
  TestDir work("tallydb");
  {
    TestDir db("tallydb");
    makeDatabase(db.path(), 5);
    interruptedCommit(db.file("0"));
    ToolRun stat = tallydb(work, "stat " + db.path());
    EXPECT_TRUE(has(stat.out, "marker         1 (a commit was interrupted; the next open completes it)"))
        << stat.out;
    EXPECT_TRUE(has(stat.out, "data journal   committed")) << stat.out;
    ToolRun check = tallydb(work, "check " + db.path());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(has(tallydb(work, "dump " + db.path()).out, "late\\x00\t1\\x00\n"));
  }
  {
    TestDir db("tallydb");
    makeDatabase(db.path(), 5);
    interruptedCommit(db.file("0"));
    std::string journal = TestFiles_read(db.file("0.udbData.log"));
    ASSERT_TRUE(TestFiles_write(db.file("0.udbData.log"), journal.substr(0, journal.size() - 7)));
    ToolRun check = tallydb(work, "check " + db.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(has(check.out, "data journal: " + std::to_string(journal.size() - 7) +
                                   " bytes after its last committed record although the marker "
                                   "says the commit was whole; an open drops them\n"))
        << check.out;
    // The index was replayed without the records it points at.
    EXPECT_TRUE(has(check.out, "where the data file holds no whole record")) << check.out;
  }
}

TEST(TallydbTool, AJournalPositionTheReplayRefusesIsAFinding) {
  // The replay stops at such a record and loses the rest of a committed transaction, so check
  // must not call the store sound, and compact must not delete the journal that holds it.
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 5);
  interruptedCommit(db.file("0"));
  std::string journal = TestFiles_read(db.file("0.udbIndex.log"));
  const size_t kRecord = 8 + 4 + 1;  // position, length, one index entry, terminator
  ASSERT_GT(journal.size(), 2 * kRecord);
  journal.replace(kRecord, 4, std::string(4, '\xff'));  // the second record's position: -1
  ASSERT_TRUE(TestFiles_write(db.file("0.udbIndex.log"), journal));
  // Every command's open replays what it can: the first one must see the damage.
  ToolRun compact = tallydb(work, "compact " + db.path());
  EXPECT_EQ(compact.status, 1) << compact.out << compact.err;
  EXPECT_TRUE(has(compact.err, "index journal: a damaged record at " + std::to_string(kRecord)))
      << compact.err;
  EXPECT_EQ(TestFiles_read(db.file("switch")), "0");
  ToolRun check = tallydb(work, "check " + db.path());
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_TRUE(has(check.out, "index journal: a damaged record at " + std::to_string(kRecord)))
      << check.out;
}

// Journals as a power cut can leave them beside any marker: a transaction journaled and
// marked in both journals but not applied ("ghost"), optionally with a record of the index
// journal that the replay refuses. Under a marker an open reads as 1 that is a commit to
// complete; under any other it is a torn tail the open must throw away.
enum JournalFixture { kJournalsEmpty, kJournalsMarked, kJournalsMarkedDamaged };

void writeJournals(const std::string& base, JournalFixture fixture) {
  if (fixture == kJournalsEmpty) return;
  LadderDB* db = openDb(base);
  LadderDB_begin(db);
  LadderDB_at_put_(db, S(T("ghost")), S(T("1")));
  LadderDB_sync(db);
  ASSERT_EQ(UDBIndex_markCommitted(db->store->index), kJFileOk);
  ASSERT_EQ(UDBData_markCommitted(db->store->data), kJFileOk);
  LadderDB_free(db);
  if (fixture == kJournalsMarkedDamaged) {
    std::string journal = TestFiles_read(base + ".udbIndex.log");
    const size_t kRecord = 8 + 4 + 1;
    ASSERT_GT(journal.size(), 2 * kRecord);
    journal.replace(kRecord, 4, std::string(4, '\xff'));  // the second record's position: -1
    ASSERT_TRUE(TestFiles_write(base + ".udbIndex.log", journal));
  }
}

// How the marker file is left: its bytes, or missing, or a directory (it exists but no byte
// of it can be read, and the open cannot open it).
struct MarkerFixture {
  const char* name;
  const char* bytes;  // null: see `directory`
  size_t length;
  bool directory;
};

void writeMarker(const std::string& path, const MarkerFixture& m) {
  remove(path.c_str());
  if (m.directory) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  } else if (m.bytes) {
    ASSERT_TRUE(TestFiles_write(path, std::string(m.bytes, m.length)));
  }
}

// What an open makes of a store, observed on its own copy.
struct OpenOutcome {
  bool opened;
  bool damaged;  // the replay reported a damaged journal
  bool ghost;    // the journaled transaction was applied
};

OpenOutcome openCopy(const std::string& from, const std::string& to) {
  const char* kFiles[] = {"switch", "0.udbIndex", "0.udbData", "0.udbIndex.log", "0.udbData.log"};
  for (const char* f : kFiles) {
    std::string bytes = TestFiles_read(from + "/" + f, "<none>");
    if (bytes != "<none>") TestFiles_write(to + "/" + f, bytes);
  }
  struct stat st;
  if (stat((from + "/0.committed").c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) mkdir((to + "/0.committed").c_str(), 0700);
    else TestFiles_write(to + "/0.committed", TestFiles_read(from + "/0.committed"));
  }
  OpenOutcome o{};
  DiagCapture diag;
  LadderDB* db = LadderDB_new();
  LadderDB_setPath_(db, (to + "/0").c_str());
  o.opened = LadderDB_open(db) == 0;
  o.damaged = diag.contains("invalid log file");
  if (o.opened) o.ghost = LadderDB_lookup_(db, S(T("ghost"))) != nullptr;
  LadderDB_free(db);
  return o;
}

// `check` judges the journals by the rule the open follows: a marker that is missing or empty
// (the open creates or keeps it empty) or 0 throws both journals away, so nothing in them is a
// finding; any other marker, an unreadable one included, has them replayed.
TEST(TallydbTool, CheckJudgesJournalsAsTheOpenTreatsThemForEveryMarker) {
  struct MarkerCase {
    MarkerFixture marker;
    bool replays;
    const char* finding;  // the marker's own finding, or null
  };
  const MarkerCase kMarkers[] = {
      {{"missing", nullptr, 0, false}, false, "marker: file missing"},
      {{"empty", "", 0, false}, false, nullptr},
      {{"0", "\0", 1, false}, false, nullptr},
      {{"1", "\1", 1, false}, true, nullptr},
      {{"7", "\7", 1, false}, true, "marker: holds 7, neither 0 nor 1 (read as 1)"},
      {{"unreadable", nullptr, 0, true}, true, "marker: cannot be read"},
  };
  struct JournalCase {
    const char* name;
    JournalFixture fixture;
  };
  const JournalCase kJournals[] = {
      {"empty journals", kJournalsEmpty},
      {"a marked run", kJournalsMarked},
      {"a marked run the replay refuses", kJournalsMarkedDamaged},
  };
  for (const MarkerCase& m : kMarkers) {
    for (const JournalCase& j : kJournals) {
      SCOPED_TRACE(std::string("marker ") + m.marker.name + ", " + j.name);
      TestDir work("tallydb");
      TestDir db("tallydb");
      TestDir copy("tallydb");
      makeDatabase(db.path(), 5);
      writeJournals(db.file("0"), j.fixture);
      writeMarker(db.file("0.committed"), m.marker);
      OpenOutcome open = openCopy(db.path(), copy.path());

      ToolRun check = tallydb(work, "check " + db.path());
      bool damagedFinding = has(check.out, "index journal: a damaged record at 13;");
      // The open's own view, for every row; then the check's against it.
      if (!m.marker.directory) {
        ASSERT_TRUE(open.opened);
        EXPECT_EQ(open.damaged, m.replays && j.fixture == kJournalsMarkedDamaged);
        if (j.fixture == kJournalsMarked) {
          EXPECT_EQ(open.ghost, m.replays);
        }
        EXPECT_EQ(damagedFinding, open.damaged) << check.out;
      } else {
        EXPECT_FALSE(open.opened);
        EXPECT_TRUE(has(check.out, "store: cannot be opened")) << check.out;
      }
      if (m.finding) {
        EXPECT_TRUE(has(check.out, m.finding)) << check.out;
      }
      // No other line about the journals: the open neither drops nor loses anything else.
      size_t journalLines = 0;
      for (size_t at = 0; (at = check.out.find(" journal: ", at)) != std::string::npos; at++) {
        journalLines++;
      }
      EXPECT_EQ(journalLines, damagedFinding ? 1u : 0u) << check.out;
      bool sound = !m.finding && !damagedFinding && !m.marker.directory;
      EXPECT_EQ(check.status, sound ? 0 : 1) << check.out << check.err;
      if (sound) {
        EXPECT_EQ(check.out, "") << check.err;
      }
    }
  }
}

// A store that never had its marker written (it was left empty) and whose journals hold a torn
// tail that reads as a marked run: the open throws the tail away, so the store is sound and a
// compaction keeps exactly the records it had.
TEST(TallydbTool, CompactOfASoundStoreWithAnEmptyMarkerAndATornJournalTail) {
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 20);
  ToolRun before = tallydb(work, "dump " + db.path());
  ASSERT_EQ(before.status, 0) << before.err;
  writeJournals(db.file("0"), kJournalsMarkedDamaged);
  ASSERT_TRUE(TestFiles_write(db.file("0.committed"), ""));
  ToolRun compact = tallydb(work, "compact " + db.path());
  EXPECT_EQ(compact.status, 0) << compact.out << compact.err;
  EXPECT_TRUE(has(compact.out, "compacted database 0 into 1")) << compact.out << compact.err;
  EXPECT_EQ(TestFiles_read(db.file("switch")), "1");
  ToolRun after = tallydb(work, "dump " + db.path());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(tallydb(work, "check " + db.path()).status, 0);
}

TEST(TallydbTool, AStoreWhoseHeaderIsGoneIsNeitherDumpedEmptyNorLoadedInto) {
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 3);
  std::string index = TestFiles_read(db.file("0.udbIndex"));
  ASSERT_GE(index.size(), 8u);
  index.replace(4, 4, std::string(4, '\0'));  // pid 1's entry: the header is unreachable
  ASSERT_TRUE(TestFiles_write(db.file("0.udbIndex"), index));
  ToolRun dump = tallydb(work, "dump " + db.path());
  EXPECT_EQ(dump.status, 1) << dump.out;
  EXPECT_TRUE(has(dump.err, "the header record (pid 1) cannot be read")) << dump.err;
  std::string input = std::string("tallydb dump 1\nz\t1\n");
  ToolRun load = tallydb(work, "load " + db.path(), &input);
  EXPECT_EQ(load.status, 1) << load.out;
  EXPECT_EQ(TestFiles_read(db.file("0.udbIndex")), index);  // nothing committed beside them
  // The records are still there for salvage.
  std::string out = work.file("out");
  ToolRun salvage = tallydb(work, "salvage " + db.path() + " " + out);
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  EXPECT_TRUE(has(tallydb(work, "dump " + out).out, "key002")) << salvage.out;
}

TEST(TallydbTool, SwitchFileAndMarkerFindings) {
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 4);
  ASSERT_TRUE(TestFiles_write(db.file("switch"), "0\n"));
  ASSERT_TRUE(TestFiles_write(db.file("0.committed"), "\x07"));
  ToolRun check = tallydb(work, "check " + db.path());
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            "switch file: holds \"0\\x0a\", not 0 or 1 (database 0 is used)\n"
            "marker: holds 7, neither 0 nor 1 (read as 1)\n");
  ASSERT_TRUE(TestFiles_write(db.file("switch"), "1"));
  ToolRun stat = tallydb(work, "stat " + db.path());
  EXPECT_EQ(stat.status, 1);
  EXPECT_TRUE(has(stat.err, "database 1 (named by the switch file) has no file 1.udbIndex"))
      << stat.err;
}

// With the switch file missing or damaged, which database is live is a guess; here the guess
// (database 0, a stale leftover) is the wrong one, and a compaction of it would delete the
// files that hold the newest key.
TEST(TallydbTool, CompactRefusesWhileTheSwitchFileCannotNameTheLiveDatabase) {
  const char* kSwitchCases[] = {"x", nullptr};  // damaged, missing
  for (const char* switchText : kSwitchCases) {
    TestDir work("tallydb");
    TestDir db("tallydb");
    makeDatabase(db.path(), 3);
    ASSERT_EQ(tallydb(work, "compact " + db.path()).status, 0);
    const char* kFiles[] = {"udbIndex", "udbData", "udbIndex.log", "udbData.log", "committed"};
    for (const char* f : kFiles) {
      ASSERT_TRUE(TestFiles_write(db.file(std::string("0.") + f),
                                  TestFiles_read(db.file(std::string("1.") + f))));
    }
    LadderDB* live = openDb(db.file("1"));
    LadderDB_begin(live);
    LadderDB_at_put_(live, S(T("newest")), S(T("v")));
    ASSERT_EQ(LadderDB_commit(live), 0);
    LadderDB_free(live);
    if (switchText) {
      ASSERT_TRUE(TestFiles_write(db.file("switch"), switchText));
    } else {
      ASSERT_EQ(remove(db.file("switch").c_str()), 0);
    }
    ToolRun compact = tallydb(work, "compact " + db.path());
    EXPECT_EQ(compact.status, 1) << compact.out;
    EXPECT_TRUE(has(compact.err, "switch file: ")) << compact.err;
    EXPECT_TRUE(has(compact.err, "a compaction could copy the wrong database")) << compact.err;
    ASSERT_TRUE(TestFiles_write(db.file("switch"), "1"));
    EXPECT_TRUE(has(tallydb(work, "dump " + db.path()).out, "newest\\x00\tv\\x00\n"))
        << (switchText ? switchText : "missing");
  }
}

// Salvage keeps what can be read and, for a key stored twice, the copy the list reaches.
TEST(TallydbTool, SalvageSkipsUnreadableRecordsAndPrefersTheListsCopy) {
  TestDir work("tallydb");
  TestDir db("tallydb");
  makeDatabase(db.path(), 30);
  std::string base = db.file("0");
  LadderDB* ldb = openDb(base);
  uint32_t flipped = static_cast<uint32_t>(LadderDB_lookup_(ldb, S(T("key010")))->pid);
  LadderDB_free(ldb);
  // A stale copy of key005 (which the list reaches), stored but linked from nowhere.
  UDB* store = UDB_new();
  UDB_setPath_(store, base.c_str());
  ASSERT_EQ(UDB_open(store), kUDBOk);
  // Its stored form: key, value, level 1, one empty link.
  std::string key = T("key005"), value = T("stale");
  BStream* stream = BStream_new();
  BStream_writeBytesItem_count_(stream, key.data(), static_cast<uint32_t>(key.size()));
  BStream_writeBytesItem_count_(stream, value.data(), static_cast<uint32_t>(value.size()));
  BStream_writeInt32Item_(stream, 1);
  BStream_writeInt32Item_(stream, 0);
  BStream_writeUint8Item_(stream, 0);
  std::string stale(reinterpret_cast<char*>(UArray_rawBytes(BStream_byteArray(stream))),
                    UArray_byteCount(BStream_byteArray(stream)));
  BStream_free(stream);
  UDB_begin(store);
  UDB_insert_(store, S(stale));
  ASSERT_EQ(UDB_commit(store), kUDBOk);
  uint32_t pos = UDBIndex_posOf_(store->index, flipped);
  UDB_free(store);
  // Flip a byte inside key010's level item.
  std::string data = TestFiles_read(base + ".udbData");
  data[pos + 12 + 2 * 12 + 0] ^= 0x40;
  ASSERT_TRUE(TestFiles_write(base + ".udbData", data));

  ToolRun check = tallydb(work, "check " + db.path());
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(has(check.out, "key key005\\x00: stored twice")) << check.out;
  EXPECT_TRUE(has(check.out, "pid " + std::to_string(flipped) + ": its ")) << check.out;

  std::string out = work.file("out");
  ToolRun salvage = tallydb(work, "salvage " + db.path() + " " + out);
  EXPECT_EQ(salvage.status, 0) << salvage.err;
  EXPECT_EQ(salvage.out, "salvaged 29 records into " + out +
                             ": 10 reachable, 20 cut off from the list; 1 duplicate keys dropped, "
                             "1 records unreadable\n");
  EXPECT_EQ(tallydb(work, "check " + out).status, 0);
  LadderDB* result = openDb(out + "/0");
  Model all = readAll(result);
  LadderDB_free(result);
  EXPECT_EQ(all.size(), 29u);
  EXPECT_EQ(all.count(T("key010")), 0u);
  EXPECT_EQ(all[T("key005")], T("v"));
  EXPECT_EQ(all[T("key029")], T("v"));
}

// Dumping more records than the cache keeps makes the walk trim it under its cursor.
TEST(TallydbTool, DumpOfMoreRecordsThanTheCacheKeeps) {
  TestDir work("tallydb");
  std::string text = "tallydb dump 1\n";
  char line[64];
  for (int i = 0; i < 12000; i++) {
    snprintf(line, sizeof line, "r%06d\\x00\t%d\\x00\n", i, i * 7);
    text += line;
  }
  std::string dir = work.file("db");
  ToolRun load = tallydb(work, "load " + dir, &text);
  ASSERT_EQ(load.status, 0) << load.err;
  ToolRun dump = tallydb(work, "dump " + dir);
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_TRUE(dump.out == text) << dump.out.size() << " bytes, " << text.size() << " expected";
  ToolRun stat = tallydb(work, "stat " + dir);
  EXPECT_TRUE(has(stat.out, "records        12000 reachable, 12000 current\n")) << stat.out;
}

// --- against the real daemon, in the sandbox ---

std::string prelude() {
  return "PROBE='" + Sandbox_inside(TALLYD_PROBE) + "'\n" + std::string(
         "P() { \"$PROBE\" \"$@\"; }\n"
         "T() { \"$BIN/tallydb\" \"$@\"; echo \"rc=$?\"; }\n"
         "start() { \"$BIN/tallyd\" -D 1 -d /jffs/db >>/tmp/daemon.out 2>>/tmp/daemon.err &\n"
         "  DPID=$!; P wait >/dev/null || { echo START_FAILED; cat /tmp/daemon.err; }; }\n"
         "stop() { kill -INT $DPID; wait $DPID; }\n"
         // Overwrites 4 bytes of a file at an offset with a little-endian number.
         "poke() { printf \"$(printf '\\\\x%02x\\\\x%02x\\\\x%02x\\\\x%02x' $(( $3 & 255 )) $(( $3 >> 8 & 255 )) "
         "$(( $3 >> 16 & 255 )) $(( $3 >> 24 & 255 )))\" | dd of=$1 bs=1 seek=$2 conv=notrunc 2>/dev/null; }\n");
}

SandboxResult sandbox(const std::string& body) {
  SandboxResult r = Sandbox_run(prelude() + body, kSandboxPid, 90);
  EXPECT_NE(r.status, -1) << "timed out\n" << r.out << r.err;
  return r;
}

TEST(TallydbDaemon, ReadsWhatTheDaemonWroteAndRefusesItWhileItRuns) {
  SandboxResult r = sandbox(R"sh(start
P 'bulk:300:key' 'do:set a\x01b c\\d\n' 'do:remove key000007\n' >/dev/null
T check /jffs/db
stop
T stat /jffs/db | grep -E '^(live|records|index journal|findings)|rc='
T check /jffs/db
T dump /jffs/db >/tmp/dump; head -3 /tmp/dump
grep -c '^key' /tmp/dump
T dump /jffs/db 'key00029'
)sh");
  EXPECT_EQ(r.out, R"(rc=3
live database  0
records        300 reachable, 300 current
index journal  empty
findings       0
rc=0
rc=0
tallydb dump 1
a\x01b\x00	c\\d\x00
key000000\x00	0\x00
299
tallydb dump 1
key000290\x00	290\x00
key000291\x00	291\x00
key000292\x00	292\x00
key000293\x00	293\x00
key000294\x00	294\x00
key000295\x00	295\x00
key000296\x00	296\x00
key000297\x00	297\x00
key000298\x00	298\x00
key000299\x00	299\x00
rc=0
)") << r.err;
  EXPECT_TRUE(has(r.err, "in use by a running tallyd; stop it first")) << r.err;
}

TEST(TallydbDaemon, SalvageRecoversRecordsDamageCutOffAndCompactSwitches) {
  // The daemon stores the keys in order, so key i lives under pid i + 2 (the header is pid 1).
  // Zeroing the index entry of key 20 cuts keys 21 on off the level-0 list.
  SandboxResult r = sandbox(R"sh(start
P 'bulk:100:key' >/dev/null
stop
P2=$(T dump /jffs/db 'key00002' | head -2 | tail -1)
echo "$P2"
poke /jffs/db/0.udbIndex $(( 4 * 22 )) 0
# Which higher levels also lose the link depends on the levels the daemon drew.
T check /jffs/db | grep -E '^level 0: .*which has no record|rc='

T check /jffs/db | grep -c 'is not reachable from the header'
T dump /jffs/db >/tmp/dump 2>/tmp/dump.err; grep -c '^key' /tmp/dump
grep -q 'MISSING SKIP RECORD WITH PID: 22' /tmp/dump.err && echo "missing pid 22 reported"
tail -1 /tmp/dump.err
T compact /jffs/db 2>&1 | grep -E 'use salvage|rc=' | sed 's/: [0-9]* findings;/: N findings;/'
T salvage /jffs/db /jffs/new
T check /jffs/new
T compact /jffs/new | sed 's/data file [0-9]* -> [0-9]* bytes/data file A -> B bytes/'
cat /jffs/new/switch; echo; ls /jffs/new | tr '\n' ' '; echo
T check /jffs/new
rm -rf /jffs/db; mv /jffs/new /jffs/db
start
P 'do:get key000019\n' 'do:get key000020\n' 'do:get key000099\n'
stop
)sh");
  EXPECT_EQ(r.out, R"(key000020\x00	20\x00
level 0: pid 21 links to pid 22, which has no record
rc=1
79
20
missing pid 22 reported
tallydb: the store reported damage: the dump may be incomplete (see tallydb check)
tallydb: /jffs/db: N findings; a compaction would lose what the list does not reach: use salvage
rc=1
salvaged 99 records into /jffs/new: 20 reachable, 79 cut off from the list; 0 duplicate keys dropped, 0 records unreadable
rc=0
rc=0
compacted database 0 into 1: data file A -> B bytes
rc=0
1
1.committed 1.udbData 1.udbData.log 1.udbIndex 1.udbIndex.log lock switch 
rc=0
magicv1 0000017 get key000019 19\0
magicv1 0000019 get key000020 none\n
magicv1 0000017 get key000099 99\0
)") << r.err;
}

}  // namespace
