// The store check against databases written through the daemon's own database code, sound and
// then damaged the ways disks and bugs damage them: bytes flipped, an index entry zeroed or
// moved, a link to a pid that holds nothing, a key stored twice, a record cut off, the data
// file cut.
#include "tallydb/storecheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/LE.h"
#include "base/UArray.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "testkit/TestFiles.h"
#include "udb/BStream.h"
#include "udb/UDB.h"
#include "udb/UDBIndex.h"

using namespace ldbtest;

namespace {

// Zero-pads the number to three digits, so for the keys used here (0 to 59) the byte order of the
// keys follows the number: k009 sorts before k010. buf holds "k", three digits and the terminating
// zero.
std::string keyN(int i) {
  char buf[8];
  snprintf(buf, sizeof buf, "k%03d", i);
  return T(buf);
}

// Finding sink handed to the store check. Each reported line is appended to the vector passed as
// context, and check() then compares that vector with the image's finding count.
void collect(void* context, const char* line) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Rebuilds the stored form of a record from its decoded fields, in the order the strict decoder
// reads them: key item, value item, level, then a link and a zero byte for each level. Tests use
// it to write altered records and to build byte strings the decoder must accept or refuse.
std::string encode(const LadderDBRecordDecoded& d) {
  BStream* s = BStream_new();
  BStream_writeBytesItem_count_(s, d.key, d.keyLength);
  BStream_writeBytesItem_count_(s, d.value, d.valueLength);
  BStream_writeInt32Item_(s, d.level);
  // Exactly `level` link pairs are written, so links past d.level are not stored.
  for (int32_t l = 0; l < d.level; l++) {
    BStream_writeInt32Item_(s, d.links[l]);
    BStream_writeUint8Item_(s, 0);
  }
  UArray* a = BStream_byteArray(s);
  std::string bytes(reinterpret_cast<char*>(UArray_rawBytes(a)), UArray_byteCount(a));
  BStream_free(s);
  return bytes;
}

// Each test damages the database SetUp built in a temporary directory on disk, then runs the check
// on the result.
class StoreCheck : public testing::Test {
 protected:
  static constexpr int kKeys = 60;

  // Each test starts from a fresh database of kKeys keys built here. All keys go in in one
  // transaction. After the commit each key is looked up, so pids_[i] and levels_[i] belong to
  // keyN(i). Because keys order by number, pids_[i + 1] is the record that follows pids_[i] on the
  // level-0 list, which the damage tests rely on.
  void SetUp() override {
    path_ = dir_.file("0");
    LadderDB* db = openDb(path_, 11);
    LadderDB_begin(db);
    for (int i = 0; i < kKeys; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("value")));
    ASSERT_EQ(LadderDB_commit(db), 0);
    for (int i = 0; i < kKeys; i++) {
      LadderDBRecord* r = LadderDB_lookup_(db, S(keyN(i)));
      ASSERT_NE(r, nullptr);
      pids_.push_back(static_cast<uint32_t>(r->pid));
      levels_.push_back(r->level);
    }
    LadderDB_free(db);
  }

  // Runs the whole check on the store as it is on disk.
  std::vector<std::string> check(uint32_t* reachable = nullptr) {
    UDB* store = UDB_new();
    UDB_setPath_(store, path_.c_str());
    EXPECT_EQ(UDB_open(store), kUDBOk);
    std::vector<std::string> lines;
    // The image is loaded and then the skip list is walked; findings from both steps reach `lines`
    // through collect.
    storecheck_image* image = storecheck_load_sink_context_(store, collect, &lines);
    storecheck_verifyList(image);
    // Every finding must reach the sink exactly once, so the sink's line count and the image's
    // count agree.
    EXPECT_EQ(image->findings, lines.size());
    if (reachable) *reachable = image->reachable;
    storecheck_free(image);
    UDB_free(store);
    return lines;
  }

  // Decodes the stored record of a pid, lets `change` alter it and stores it again.
  template <typename Change>
  void rewrite(uint32_t pid, Change change) {
    UDB* store = UDB_new();
    UDB_setPath_(store, path_.c_str());
    ASSERT_EQ(UDB_open(store), kUDBOk);
    ByteSpan bytes = UDB_fetch_(store, pid);
    // The decode works on this copy, which lives to the end of the method, rather than on the span
    // returned by the fetch.
    std::string copy(reinterpret_cast<const char*>(bytes.data), bytes.size);
    LadderDBRecordDecoded d;
    const char* why = "";
    ASSERT_EQ(LadderDBRecord_decodeStrict_count_into_why_(
                  reinterpret_cast<const uint8_t*>(copy.data()), static_cast<uint32_t>(copy.size()),
                  &d, &why),
              0)
        << why;
    // The key moves into a std::string so `change` may replace it with one of another length.
    // d.key and d.keyLength are then pointed at the result before encoding.
    std::string key(reinterpret_cast<const char*>(d.key), d.keyLength);
    change(&d, &key);
    d.key = reinterpret_cast<const uint8_t*>(key.data());
    d.keyLength = static_cast<uint32_t>(key.size());
    std::string out = encode(d);
    UDB_begin(store);
    // The record is stored under the same pid in a transaction of its own, so the next check()
    // sees the committed change.
    UDB_update_with_(store, pid, S(out));
    ASSERT_EQ(UDB_commit(store), kUDBOk);
    UDB_free(store);
  }

  // The index file holds one four-byte entry per pid at offset 4 * pid, low byte first, which is
  // the order LE_get32 reads back in indexEntry. The assertion requires the whole entry to lie
  // inside the file: pid 10 needs at least 44 bytes.
  void setIndexEntry(uint32_t pid, uint32_t pos) {
    std::string index = TestFiles_read(path_ + ".udbIndex");
    ASSERT_LT(4 * pid + 4, index.size() + 1);
    for (int b = 0; b < 4; b++) index[4 * pid + b] = static_cast<char>(pos >> (8 * b));
    ASSERT_TRUE(TestFiles_write(path_ + ".udbIndex", index));
  }

  uint32_t indexEntry(uint32_t pid) {
    std::string index = TestFiles_read(path_ + ".udbIndex");
    return LE_get32(reinterpret_cast<const uint8_t*>(index.data()) + 4 * pid);
  }

  // A key in the middle with a level of at least `level`.
  int middleKeyOfLevel(int32_t level) {
    // The search starts a third of the way in (key 20) and stops before the last key. That way
    // pids_[i - 1] and pids_[i + 1] both exist, and i keys lie before the damaged one.
    for (int i = kKeys / 3; i < kKeys - 1; i++) {
      if (levels_[i] >= level) return i;
    }
    ADD_FAILURE() << "no key of level " << level;
    // After the failure is recorded, a middle key is still returned so the test can go on.
    return kKeys / 2;
  }

  TempDir dir_{true};
  std::string path_;
  std::vector<uint32_t> pids_;
  std::vector<int32_t> levels_;
};

// True when any finding line contains `piece` as a substring; tests match fragments rather than
// whole lines.
bool has(const std::vector<std::string>& lines, const std::string& piece) {
  for (const std::string& l : lines) {
    if (l.find(piece) != std::string::npos) return true;
  }
  return false;
}

// One finding per line, for failure messages.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST_F(StoreCheck, SoundDatabaseHasNoFindings) {
  uint32_t reachable = 0;
  // A sound store reaches every one of the kKeys records.
  std::vector<std::string> lines = check(&reachable);
  EXPECT_TRUE(lines.empty()) << joined(lines);
  EXPECT_EQ(reachable, static_cast<uint32_t>(kKeys));
  // Removals and replacements leave earlier copies and free pids behind; still sound.
  LadderDB* db = openDb(path_);
  LadderDB_begin(db);
  // Removes keys 0, 3, ..., 57 (20 keys) and rewrites keys 1, 4, ..., 58 with a new value, so 60 -
  // 20 = 40 records stay reachable.
  for (int i = 0; i < kKeys; i += 3) LadderDB_removeAt_(db, S(keyN(i)));
  for (int i = 1; i < kKeys; i += 3) LadderDB_at_put_(db, S(keyN(i)), S(T("other")));
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
  lines = check(&reachable);
  EXPECT_TRUE(lines.empty()) << joined(lines);
  EXPECT_EQ(reachable, static_cast<uint32_t>(kKeys - kKeys / 3));
}

TEST_F(StoreCheck, FlippedKeyBreaksTheOrder) {
  int i = middleKeyOfLevel(1);
  // Setting the key's second byte to 'z' makes it sort after every other "k0.." key. Its level-0
  // successor pids_[i + 1] then no longer orders after it.
  rewrite(pids_[i], [](LadderDBRecordDecoded*, std::string* key) { (*key)[1] = 'z'; });
  std::vector<std::string> lines = check();
  // The finding names the successor and the predecessor it fails to follow.
  EXPECT_TRUE(has(lines, "level 0: pid " + std::to_string(pids_[i + 1]) + " (key k")) << joined(lines);
  EXPECT_TRUE(has(lines, "does not order after pid " + std::to_string(pids_[i]) + " (key kz"))
      << joined(lines);
}

TEST_F(StoreCheck, FlippedStoredBytesDoNotDecodeAndCutTheList) {
  int i = middleKeyOfLevel(1);
  // Flip the first byte of the record's stored bytes (its key item's tag) in the data file.
  std::string data = TestFiles_read(path_ + ".udbData");
  uint32_t pos = indexEntry(pids_[i]);
  data[pos + 12] = static_cast<char>(data[pos + 12] ^ 0xff);
  ASSERT_TRUE(TestFiles_write(path_ + ".udbData", data));
  uint32_t reachable = 0;
  std::vector<std::string> lines = check(&reachable);
  std::string pid = std::to_string(pids_[i]);
  EXPECT_TRUE(has(lines, "pid " + pid + ": its ")) << joined(lines);
  EXPECT_TRUE(has(lines, "do not decode as a record (key or value item malformed)"));
  EXPECT_TRUE(has(lines, "links to pid " + pid + ", whose record does not decode"));
  // Keys 0 to i - 1 are walked before the list reaches the undecodable record, so exactly i
  // records stay reachable.
  EXPECT_EQ(reachable, static_cast<uint32_t>(i));
  // Every later key is cut off and said to be.
  EXPECT_TRUE(has(lines, "pid " + std::to_string(pids_[kKeys - 1]) + ": key k059\\x00 is not reachable"))
      << joined(lines);
}

TEST_F(StoreCheck, IndexDamage) {
  int i = middleKeyOfLevel(1);
  uint32_t pid = pids_[i], other = pids_[i + 1];
  struct Case {
    const char* name;
    uint32_t pos;  // what the entry of `pid` is set to
    std::string want;
  };
  // Each case sets the entry of `pid`, runs the check, then restores the original position and
  // expects a clean check. No case carries its damage into the next.
  uint32_t pos = indexEntry(pid);
  const Case kCases[] = {
      {"zeroed", 0, "links to pid " + std::to_string(pid) + ", which has no record"},
      {"inside a record", pos + 4, "points at " + std::to_string(pos + 4) + ", which is not the start"},
      {"another pid's record", indexEntry(other), "a record of pid " + std::to_string(other)},
      {"past the data file", 0x7fff0000u, "where the data file holds no whole record"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setIndexEntry(pid, c.pos);
    uint32_t reachable = 0;
    std::vector<std::string> lines = check(&reachable);
    EXPECT_TRUE(has(lines, c.want)) << joined(lines);
    // In every case the walk stops at `pid`. The i records before it are reached, and its
    // successor `other` is reported as unreachable.
    EXPECT_EQ(reachable, static_cast<uint32_t>(i));
    EXPECT_TRUE(has(lines, "pid " + std::to_string(other) + ": key k")) << joined(lines);
    setIndexEntry(pid, pos);
    EXPECT_TRUE(check().empty());
  }
}

TEST_F(StoreCheck, LinkToMissingPid) {
  // A level of 2 or more guarantees the record holds links[1], the level-1 link that is
  // redirected.
  int i = middleKeyOfLevel(2);
  rewrite(pids_[i], [](LadderDBRecordDecoded* d, std::string*) { d->links[1] = 9999; });
  std::vector<std::string> lines = check();
  EXPECT_TRUE(has(lines, "level 1: pid " + std::to_string(pids_[i]) +
                             " links to pid 9999, which has no record"))
      << joined(lines);
  // Level 0 is whole, so every record stays reachable; the level-1 list lost its tail.
  EXPECT_FALSE(has(lines, "is not reachable")) << joined(lines);
}

TEST_F(StoreCheck, HigherLevelThatIsNoSubListOfTheOneBelow) {
  // Take a record of level 2 or more out of the level-0 list only.
  int i = middleKeyOfLevel(2);
  uint32_t victim = pids_[i];
  uint32_t next = pids_[i + 1];
  // The predecessor's level-0 link now skips the victim, while the victim's own record still puts
  // it on the higher lists.
  rewrite(pids_[i - 1], [&](LadderDBRecordDecoded* d, std::string*) { d->links[0] = static_cast<int32_t>(next); });
  std::vector<std::string> lines = check();
  EXPECT_TRUE(has(lines, "level 1: pid " + std::to_string(victim) + " is not on the list of level 0"))
      << joined(lines);
  // Taken off level 0, the victim is also reported as a key that is not reachable.
  EXPECT_TRUE(has(lines, "pid " + std::to_string(victim) + ": key k")) << joined(lines);
}

TEST_F(StoreCheck, KeyStoredTwice) {
  int i = middleKeyOfLevel(1);
  // Gives the successor of key i the same key, so one key sits under two pids in adjacent places
  // on the list.
  rewrite(pids_[i + 1], [&](LadderDBRecordDecoded*, std::string* key) { *key = keyN(i); });
  std::vector<std::string> lines = check();
  char want[96];
  // The finding lists the smaller pid first.
  snprintf(want, sizeof want, "key k%03d\\x00: stored twice, under pids %u and %u", i,
           std::min(pids_[i], pids_[i + 1]), std::max(pids_[i], pids_[i + 1]));
  EXPECT_TRUE(has(lines, want)) << joined(lines);
  EXPECT_TRUE(has(lines, "does not order after")) << joined(lines);
}

TEST_F(StoreCheck, CutDataFile) {
  std::string data = TestFiles_read(path_ + ".udbData");
  // Cutting the last three bytes leaves the final stored record incomplete.
  ASSERT_TRUE(TestFiles_write(path_ + ".udbData", data.substr(0, data.size() - 3)));
  std::vector<std::string> lines = check();
  EXPECT_TRUE(has(lines, "past the end of the file")) << joined(lines);
  EXPECT_TRUE(has(lines, "where the data file holds no whole record")) << joined(lines);
}

// The strict decoder must accept exactly the bytes encode() writes. It must refuse one byte more,
// one byte less, a changed level or key length, and no bytes at all.
TEST(StoreCheckDecode, RefusesWhatTheRecordWriterNeverWrites) {
  LadderDBRecordDecoded d{};
  std::string key = T("k"), value = T("v");
  d.key = reinterpret_cast<const uint8_t*>(key.data());
  d.keyLength = 2;
  d.value = reinterpret_cast<const uint8_t*>(value.data());
  d.valueLength = 2;
  d.level = 2;
  d.links[0] = 5;
  d.links[1] = 9;
  const std::string good = encode(d);
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  };
  const Case kCases[] = {
      {"as written", good, 0},
      {"trailing byte", good + "x", -1},
      {"last byte missing", good.substr(0, good.size() - 1), -1},
      {"level 17", [&] { std::string b = good; b[17] = 17; return b; }(), -1},
      {"negative key length", [&] { std::string b = good; b[5] = '\x80'; return b; }(), -1},
      {"empty", "", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LadderDBRecordDecoded out;
    const char* why = "";
    EXPECT_EQ(LadderDBRecord_decodeStrict_count_into_why_(
                  reinterpret_cast<const uint8_t*>(c.bytes.data()),
                  static_cast<uint32_t>(c.bytes.size()), &out, &why),
              c.want)
        << why;
    // Only the accepted case is read back, to show that the level and the second link survive the
    // round trip.
    if (c.want == 0) {
      EXPECT_EQ(out.level, 2);
      EXPECT_EQ(out.links[1], 9);
    }
  }
}

}  // namespace
