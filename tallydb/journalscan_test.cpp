// The read-only scans that tallydb's stat and check describe a store with (the journal scan of
// udb/JFile.h, the marker scan of udb/UDB.h) against journals written by hand and by JFile
// itself.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "base/LE.h"
#include "testkit/TestFiles.h"
#include "udb/JFile.h"
#include "udb/UDB.h"

namespace {

std::string record(int32_t pos, const std::string& bytes, uint8_t term) {
  uint8_t head[8];
  LE_put32_(head, static_cast<uint32_t>(pos));
  LE_put32_(head + 4, static_cast<uint32_t>(bytes.size()));
  return std::string(reinterpret_cast<char*>(head), 8) + bytes + std::string(1, static_cast<char>(term));
}

TEST(JournalScan, StatesOfHandWrittenJournals) {
  TestDir dir("journalscan");
  const std::string a = record(0, "abcd", 1), b = record(4, "ef", 2), c = record(8, "gh", 1);
  struct Case {
    const char* name;
    std::string bytes;
    JFileJournalState state;
    int32_t records;
    int64_t committed;
    int64_t problemAt;
    int64_t fileSize = 0;  // of the file the journal applies to
  };
  const int64_t ab = static_cast<int64_t>(a.size() + b.size());
  const int64_t aSize = static_cast<int64_t>(a.size());
  // Positions the replay refuses, with the allowance for holes beyond the data (64 KiB in all).
  const std::string farButFits = record(100 + 65536, "xy", 2);
  const Case kCases[] = {
      {"empty", "", kJournalEmpty, 0, 0, -1},
      {"one committed run", a + b, kJournalCommitted, 2, ab, -1},
      {"unmarked run after it", a + b + c, kJournalTail, 3, ab, -1},
      {"only an unmarked run", a, kJournalTail, 1, 0, -1},
      {"cut inside a record's bytes", a + b + c.substr(0, 10), kJournalCut, 2, ab, ab},
      {"cut inside a record's header", a + b + c.substr(0, 5), kJournalCut, 2, ab, ab},
      {"bad terminator", a + record(4, "ef", 3) + b, kJournalDamaged, 1, 0, aSize},
      {"total of zero", a + b + record(0, "", 2), kJournalDamaged, 2, ab, ab},
      {"negative position", a + record(-1, "ef", 2), kJournalDamaged, 1, 0, aSize},
      {"end beyond 32 bits", a + record(INT32_MAX - 1, "ef", 2), kJournalDamaged, 1, 0, aSize},
      {"hole within the allowance", farButFits, kJournalCommitted, 1,
       static_cast<int64_t>(farButFits.size()), -1, 100},
      {"hole beyond the allowance", farButFits, kJournalDamaged, 0, 0, 0, 99},
      {"holes beyond it together", a + record(4 + 40000, "ef", 1) + record(40006 + 30000, "gh", 2),
       kJournalDamaged, 2, 0, aSize + static_cast<int64_t>(record(0, "ef", 1).size())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TestFiles_write(dir.file("j"), c.bytes));
    JFileJournalScan r;
    JFile_scanJournal_appliedSize_into_(dir.file("j").c_str(), c.fileSize, &r);
    EXPECT_EQ(r.state, c.state) << JFile_journalStateName_(r.state);
    EXPECT_EQ(r.size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.committedLength, c.committed);
    EXPECT_EQ(r.problemAt, c.problemAt);
  }
  JFileJournalScan r;
  JFile_scanJournal_appliedSize_into_(dir.file("none").c_str(), 0, &r);
  EXPECT_EQ(r.state, kJournalMissing);
}

TEST(JournalScan, AgreesWithTheJournalsJFileWrites) {
  TestDir dir("journalscan");
  JFile* f = JFile_new();
  JFile_setPath_suffix_(f, dir.file("x").c_str(), "data");
  ASSERT_EQ(JFile_open(f), kJFileOk);
  JFile_begin(f);
  JFile_fwrite(f, "hello", 1, 5);
  JFile_fwrite(f, "world", 1, 5);
  ASSERT_EQ(JFile_markCommitted(f), kJFileOk);
  JFile_fwrite(f, "more", 1, 4);
  JFile_close(f);  // flushes the unmarked record too
  JFileJournalScan r;
  JFile_scanJournal_appliedSize_into_(f->logPath, 0, &r);
  EXPECT_EQ(r.state, kJournalTail);
  EXPECT_EQ(r.records, 3);
  EXPECT_EQ(r.committedLength, 2 * (kJFileRecordOverhead + 5));
  // What the scan calls committed is what an open keeps and replays.
  ASSERT_NE(JFile_open(f), kJFileIoError);
  JFile_close(f);
  EXPECT_EQ(TestFiles_read(dir.file("x.data")), "helloworld");
  JFile_free(f);
}

// The open cuts a journal after its last record that ends in 2, reading only lengths and
// terminators, and replays what it keeps; damage after that cut is dropped with the rest of an
// unmarked tail, so it loses nothing. The scan must call damaged exactly what the open's replay
// fails on. Each row is opened for real and compared with the same journal cut where the scan
// says the open cuts it.
TEST(JournalScan, DamageCountsOnlyWhereTheOpenKeepsTheJournal) {
  TestDir dir("journalscan");
  const std::string a = record(0, "abcd", 2), m = record(4, "ef", 1), z = record(6, "gh", 2);
  const int64_t aSize = static_cast<int64_t>(a.size());
  std::string negativeTotal = record(4, "ef", 1);
  negativeTotal.replace(4, 4, std::string(4, '\xff'));
  struct Case {
    const char* name;
    std::string bytes;
    JFileJournalState state;
    int64_t kept;  // bytes the open keeps and replays
  };
  const Case kCases[] = {
      {"bad terminator in the unmarked tail", a + record(4, "ef", 3), kJournalTail, aSize},
      {"bad terminator, then more unmarked", a + record(4, "ef", 3) + m, kJournalTail, aSize},
      {"total of zero in the unmarked tail", a + record(4, "", 1), kJournalTail, aSize},
      {"refused position in the unmarked tail", a + record(-1, "ef", 1), kJournalTail, aSize},
      {"negative total after a committed run", a + negativeTotal, kJournalTail, aSize},
      {"bad terminator inside a committed run", a + record(4, "ef", 3) + z, kJournalDamaged,
       static_cast<int64_t>(a.size() + record(4, "ef", 3).size() + z.size())},
      {"refused position inside a committed run", record(-1, "ab", 1) + z, kJournalDamaged,
       static_cast<int64_t>(record(-1, "ab", 1).size() + z.size())},
      {"whole committed runs", a + z, kJournalCommitted, static_cast<int64_t>(a.size() + z.size())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JFileJournalScan r;
    ASSERT_TRUE(TestFiles_write(dir.file("j.data.log"), c.bytes));
    JFile_scanJournal_appliedSize_into_(dir.file("j.data.log").c_str(), 0, &r);
    EXPECT_EQ(r.state, c.state) << JFile_journalStateName_(r.state);
    EXPECT_EQ(r.keptLength, c.kept);

    // What the open makes of the journal as it is, and of it cut where the scan says.
    struct Opened {
      JFileStatus status;
      std::string data, log;
    } opened[2];
    const std::string kJournals[2] = {c.bytes, c.bytes.substr(0, static_cast<size_t>(c.kept))};
    for (int i = 0; i < 2; i++) {
      remove(dir.file("j.data").c_str());
      ASSERT_TRUE(TestFiles_write(dir.file("j.data.log"), kJournals[i]));
      JFile* f = JFile_new();
      JFile_setPath_suffix_(f, dir.file("j").c_str(), "data");
      opened[i].status = JFile_open(f);
      JFile_free(f);
      opened[i].data = TestFiles_read(dir.file("j.data"));
      opened[i].log = TestFiles_read(dir.file("j.data.log"));
    }
    EXPECT_EQ(opened[0].status == kJFileDamaged, r.state == kJournalDamaged);
    EXPECT_EQ(opened[0].status, opened[1].status);
    EXPECT_EQ(opened[0].data, opened[1].data);
    EXPECT_EQ(opened[0].log, opened[1].log);
  }
}

// The marker as the open reads it, and what the shared rule makes of it.
TEST(JournalScan, MarkerAsTheOpenReadsIt) {
  TestDir dir("journalscan");
  struct Case {
    const char* name;
    const char* bytes;  // null: missing, or a directory or FIFO
    size_t length;
    mode_t special;     // S_IFDIR or S_IFIFO: made instead of a file
    UDBMarkerState state;
    uint8_t byte;
    bool replays;
  };
  const Case kCases[] = {
      {"missing", nullptr, 0, 0, kUDBMarkerMissing, 0, false},
      {"empty", "", 0, 0, kUDBMarkerEmpty, 0, false},
      {"0", "\0", 1, 0, kUDBMarkerByte, 0, false},
      {"1", "\1", 1, 0, kUDBMarkerByte, 1, true},
      {"7 and more", "\7\0", 2, 0, kUDBMarkerByte, 7, true},
      // The open cannot take a directory for update; the check must still say it replays.
      {"a directory", nullptr, 0, S_IFDIR, kUDBMarkerUnreadable, 0, true},
      // The open measures a FIFO as empty; reading it would block with no writer.
      {"a FIFO", nullptr, 0, S_IFIFO, kUDBMarkerEmpty, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (c.special == S_IFDIR) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (c.special == S_IFIFO) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.bytes) {
      ASSERT_TRUE(TestFiles_write(path, std::string(c.bytes, c.length)));
    }
    UDBMarkerScan m;
    UDB_scanMarker_into_(path.c_str(), &m);
    EXPECT_EQ(m.state, c.state);
    EXPECT_EQ(m.byte, c.byte);
    EXPECT_EQ(m.regular, c.bytes != nullptr);
    if (c.bytes) {
      EXPECT_EQ(m.size, static_cast<int64_t>(c.length));
    }
    EXPECT_EQ(UDB_replaysJournalsForMarker_byte_(m.state, m.byte), c.replays);
  }
}

}  // namespace
