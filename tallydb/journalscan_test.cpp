// The read-only journal scan against journals written by hand and by JFile itself.
#include "tallydb/journalscan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/LE.h"
#include "testkit/TestFiles.h"
#include "udb/JFile.h"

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
    journalscan_state state;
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
    journalscan_result r;
    journalscan_read_fileSize_into_(dir.file("j").c_str(), c.fileSize, &r);
    EXPECT_EQ(r.state, c.state) << journalscan_stateName_(r.state);
    EXPECT_EQ(r.size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.committedLength, c.committed);
    EXPECT_EQ(r.problemAt, c.problemAt);
  }
  journalscan_result r;
  journalscan_read_fileSize_into_(dir.file("none").c_str(), 0, &r);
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
  journalscan_result r;
  journalscan_read_fileSize_into_(f->logPath, 0, &r);
  EXPECT_EQ(r.state, kJournalTail);
  EXPECT_EQ(r.records, 3);
  EXPECT_EQ(r.committedLength, 2 * (kJFileRecordOverhead + 5));
  // What the scan calls committed is what an open keeps and replays.
  ASSERT_NE(JFile_open(f), kJFileIoError);
  JFile_close(f);
  EXPECT_EQ(TestFiles_read(dir.file("x.data")), "helloworld");
  JFile_free(f);
}

TEST(JournalScan, MarkerByte) {
  TestDir dir("journalscan");
  int64_t size = 0;
  EXPECT_EQ(journalscan_marker_size_(dir.file("m").c_str(), &size), -1);
  struct Case {
    std::string bytes;
    int want;
  };
  const Case kCases[] = {{"", -2}, {std::string(1, '\0'), 0}, {"\x01", 1}, {"\x07\x00", 7}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(TestFiles_write(dir.file("m"), c.bytes));
    EXPECT_EQ(journalscan_marker_size_(dir.file("m").c_str(), &size), c.want);
    EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
  }
}

}  // namespace
