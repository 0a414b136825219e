/*
 * Tests for one skip-list record on its own. They cover its stored byte form, a write and
 * read-back round trip, how links are edited and grown, the process exit on an out-of-range link
 * index, when the record is listed as dirty, and decoding of damaged bytes. Each test gets a
 * freshly opened database in its own directory and one stream. Records are written into that
 * stream and read back from it through decode().
 */
#include "ladderdb/LadderDBRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/List.h"
#include "base/PHash.h"
#include "base/UArray.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "udb/BStream.h"

using namespace ldbtest;

namespace {

class RecordTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = openDb(dir_.file("db"));
    stream_ = BStream_new();
  }
  void TearDown() override {
    BStream_free(stream_);
    LadderDB_free(db_);
  }
  // Keys and values go in as given; with T they carry their terminating zero byte, so key "a" is
  // two bytes long.
  LadderDBRecord* record(const std::string& key, const std::string& value, int32_t level) {
    LadderDBRecord* r = LadderDB_newRecord(db_);
    LadderDBRecord_key_(r, S(key));
    LadderDBRecord_value_(r, S(value));
    LadderDBRecord_level_(r, level);
    return r;
  }
  // Copies everything written to the stream so far; decode replaces the stream's bytes, so take
  // this copy first, as decode(bytes()) does.
  std::vector<uint8_t> bytes() {
    UArray* a = BStream_byteArray(stream_);
    return std::vector<uint8_t>(UArray_rawBytes(a), UArray_rawBytes(a) + UArray_byteCount(a));
  }
  LadderDBRecord* decode(const std::vector<uint8_t>& b) {
    LadderDBRecord* r = LadderDB_newRecord(db_);
    BStream_assignBytes_count_(stream_, b.data(), static_cast<uint32_t>(b.size()));
    LadderDBRecord_readFrom_(r, stream_);
    return r;
  }

  TempDir dir_;
  LadderDB* db_ = nullptr;
  BStream* stream_ = nullptr;
};

TEST_F(RecordTest, StoredFormIsTheDocumentedBytes) {
  LadderDBRecord* r = record(T("a"), T("1"), 1);
  LadderDBRecord_atLevel_setPid_(r, 0, 7);
  LadderDBRecord_writeTo_(r, stream_);
  const std::vector<uint8_t> want = {0x81, 0x24, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00,
                                     0x81, 0x24, 0x02, 0x00, 0x00, 0x00, 0x31, 0x00,
                                     0x24, 0x01, 0x00, 0x00, 0x00, 0x24, 0x07, 0x00,
                                     0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(bytes(), want);
}

TEST_F(RecordTest, RoundTripKeepsContentAndLinksButNotPointersOrFlags) {
  LadderDBRecord* target = record(T("abc"), T("x"), 1);
  LadderDBRecord_pid_(target, 40);
  LadderDBRecord* r = record(T("ab"), std::string("v\0w\xff", 4), 3);
  // The match length is the shared key prefix: "ab\0" and "abc\0" agree on their first 2 bytes.
  LadderDBRecord_atLevel_setRecord_(r, 0, target);  // matchLength 2
  LadderDBRecord_atLevel_setPid_(r, 1, 300);
  // Set directly because setPid keeps an existing match length (see the link-editing test), so 200
  // must survive both the edit and the round trip.
  r->entries[2].matchLength = 200;
  LadderDBRecord_atLevel_setPid_(r, 2, 0x7fffffff);
  // The back link is memory-only; the decoded record below has neither a previous pid nor a
  // previous pointer.
  LadderDBRecord_previousRecord_(r, target);
  EXPECT_EQ(r->entries[0].matchLength, 2);

  LadderDBRecord_writeTo_(r, stream_);
  LadderDBRecord* back = decode(bytes());
  EXPECT_EQ(keyOf(back), T("ab"));
  EXPECT_EQ(str(LadderDBRecord_valueSpan(back)), std::string("v\0w\xff", 4));
  ASSERT_EQ(back->level, 3);
  const int32_t pids[] = {40, 300, 0x7fffffff};
  const uint8_t matches[] = {2, 0, 200};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back->entries[i].pid, pids[i]);
    EXPECT_EQ(back->entries[i].matchLength, matches[i]);
    // Decoding restores only pids and match lengths; pointers to other records are never part of
    // the stored form.
    EXPECT_EQ(back->entries[i].record, nullptr);
  }
  EXPECT_EQ(back->previousPid, 0);
  EXPECT_EQ(back->previousRecord, nullptr);
  EXPECT_EQ(back->isDirty, 0);
  EXPECT_EQ(back->pid, 0);
}

TEST_F(RecordTest, WritingALinkToARecordWithoutPidGivesItOne) {
  LadderDBRecord* linked = record(T("b"), T("2"), 1);
  LadderDBRecord* r = record(T("a"), T("1"), 1);
  LadderDBRecord_atLevel_setRecord_(r, 0, linked);
  ASSERT_EQ(linked->pid, 0);
  // Writing needs a pid for every link, so a linked record without one is given a pid and entered
  // in the database's pid map before its number is written.
  LadderDBRecord_writeTo_(r, stream_);
  ASSERT_NE(linked->pid, 0);
  EXPECT_EQ(PHash_at_(db_->pidMap, linked->pid), linked);
  LadderDBRecord* back = decode(bytes());
  EXPECT_EQ(back->entries[0].pid, linked->pid);
}

TEST_F(RecordTest, LinkEditingKeepsOrSetsMatchLengthAsDocumented) {
  LadderDBRecord* abc = record(T("abc"), T("1"), 1);
  LadderDBRecord* r = record(T("ab"), T("2"), 2);
  LadderDBRecord_atLevel_setRecord_(r, 1, abc);
  EXPECT_EQ(r->entries[1].matchLength, 2);
  EXPECT_EQ(r->entries[1].record, abc);
  LadderDBRecord_atLevel_setPid_(r, 1, 9);
  EXPECT_EQ(r->entries[1].matchLength, 2);
  EXPECT_EQ(r->entries[1].pid, 9);
  EXPECT_EQ(r->entries[1].record, nullptr);

  // Copying a link takes the other record's pointer when it has one, else its pid.
  LadderDBRecord* other = record(T("a"), T("3"), 2);
  LadderDBRecord_atLevel_setRecord_(other, 0, abc);
  LadderDBRecord_atLevel_setPid_(other, 1, 55);
  // Level 0 of other holds a pointer, so r gets that pointer; level 1 holds only a pid, so r gets
  // the pid and no pointer.
  LadderDBRecord_copyLevel_from_(r, 0, other);
  LadderDBRecord_copyLevel_from_(r, 1, other);
  EXPECT_EQ(r->entries[0].record, abc);
  EXPECT_EQ(r->entries[1].pid, 55);
  EXPECT_EQ(r->entries[1].record, nullptr);
}

TEST_F(RecordTest, LevelGrowsWithEmptyLinksAndKeepsTheOldOnes) {
  LadderDBRecord* r = record(T("k"), T("v"), 2);
  LadderDBRecord_atLevel_setPid_(r, 0, 11);
  LadderDBRecord_atLevel_setPid_(r, 1, 12);
  // Raising the level from 2 to 4 keeps links 0 and 1 and adds two links that are all zero and
  // null.
  LadderDBRecord_level_(r, 4);
  ASSERT_EQ(r->level, 4);
  EXPECT_EQ(r->entries[0].pid, 11);
  EXPECT_EQ(r->entries[1].pid, 12);
  for (int i = 2; i < 4; i++) {
    EXPECT_EQ(r->entries[i].pid, 0);
    EXPECT_EQ(r->entries[i].matchLength, 0);
    EXPECT_EQ(r->entries[i].record, nullptr);
  }
  // Index 3 is inside the new level 4, so this is an empty link read as null, not an error.
  EXPECT_EQ(LadderDBRecord_pointerRecordAt_(r, 3), nullptr);
}

TEST_F(RecordTest, LinkBeyondTheLevelEndsTheProcess) {
  LadderDBRecord* r = record(T("k"), T("v"), 3);
  // With level 3 the valid indexes are 0 to 2, so index 3 reports and exits with code 1. The sink
  // is switched to standard error inside the child because the death test matches its message
  // there.
  EXPECT_EXIT(
      {
        Diag_setSink_context_(DiagCapture_toStderr, nullptr);
        LadderDBRecord_pointerRecordAt_(r, 3);
      },
      testing::ExitedWithCode(1),
              "LadderDBRecord level out of range");
}

TEST_F(RecordTest, DirtyListingHappensOncePerChangeOfState) {
  LadderDBRecord* r = record(T("k"), T("v"), 1);
  LadderDBRecord* p = record(T("j"), T("v"), 1);
  uint32_t before = db_->dirtyList->count;
  LadderDBRecord_markAsDirty(r);
  // The second call finds the record already dirty and does not list it again, so the count rises
  // by one only.
  LadderDBRecord_markAsDirty(r);
  EXPECT_EQ(db_->dirtyList->count, before + 1);

  // The back link is not stored: setting it leaves the record's stored bytes, so it is not
  // written again.
  LadderDBRecord_previousRecord_(p, r);
  EXPECT_EQ(p->previousRecord, r);
  EXPECT_EQ(p->isDirty, 0);
  EXPECT_EQ(db_->dirtyList->count, before + 1);

  DiagCapture diag;
  // A self link is refused with a report, and the earlier back link stays in place.
  LadderDBRecord_previousRecord_(p, p);
  EXPECT_EQ(diag.text(), "LadderDB error: attempt to set previousRecord to self\n");
  EXPECT_EQ(p->previousRecord, r) << "a record never becomes its own back link";
  EXPECT_EQ(p->isDirty, 0);
}

// Damaged stored bytes decode into something bounded, never a crash or a huge allocation.
TEST_F(RecordTest, DamagedStoredFormsDecodeWithinBounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t level;
    bool reported;
  };
  // Builds a stored form from a key-value head, the level as four little-endian bytes, and `links`
  // copies of one fixed link, so the declared level and the real link count can disagree.
  auto item = [](std::vector<uint8_t> head, int32_t level, int links) {
    std::vector<uint8_t> b = head;
    b.insert(b.end(), {0x24, uint8_t(level), uint8_t(level >> 8), uint8_t(level >> 16),
                       uint8_t(level >> 24)});
    for (int i = 0; i < links; i++) b.insert(b.end(), {0x24, 3, 0, 0, 0, 0x01, 0});
    return b;
  };
  const std::vector<uint8_t> kv = {0x81, 0x24, 1, 0, 0, 0, 'k', 0x81, 0x24, 1, 0, 0, 0, 'v'};
  // The expected levels show the decoder clamping: 17 and 2^31-1 become 16, negative becomes 0,
  // and both are reported. Level 0, empty input and a truncated item decode without that report.
  const Case cases[] = {
      {"level 17", item(kv, 17, 17), 16, true},
      {"level -1", item(kv, -1, 0), 0, true},
      {"level 2^31-1, no links", item(kv, 0x7fffffff, 0), 16, true},
      {"level 0", item(kv, 0, 0), 0, false},
      {"empty", {}, 0, false},
      {"key length past the end", {0x81, 0x24, 0xff, 0xff, 0xff, 0x7f, 'k'}, 0, false},
      {"cut in a link", {0x81, 0x24, 0, 0, 0, 0, 0x81, 0x24, 0, 0, 0, 0, 0x24, 2, 0, 0, 0, 0x24, 5},
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    LadderDBRecord* r = decode(c.bytes);
    EXPECT_EQ(r->level, c.level);
    // A length field larger than the input never sizes the key beyond the bytes actually given.
    EXPECT_LE(r->keySize, c.bytes.size());
    EXPECT_EQ(diag.contains("LadderDBRecord: stored level"), c.reported) << diag.text();
    // The top link of whatever level was kept must exist and hold no pointer, which checks that
    // the links array really covers the clamped level.
    if (r->level > 0) {
      EXPECT_EQ(r->entries[r->level - 1].record, nullptr);
    }
  }
}

}  // namespace
