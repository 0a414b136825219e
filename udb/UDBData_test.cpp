#include "udb/UDBData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testkit/TestBytes.h"
#include "testkit/TestFiles.h"

namespace {

std::string tempBase() { return TestFiles_makeDir("udbdata") + "/db"; }

// Removes the temporary directory holding `base` and the files in it.
void removeDirOf(const std::string& base) { TestFiles_removeTree(base.substr(0, base.rfind('/'))); }

std::string readFile(const std::string& path) { return TestFiles_read(path, "<missing>"); }

std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string recordBytes(uint8_t isEmpty, uint32_t pid, const std::string& data) {
  return std::string(1, char(isEmpty)) + std::string(3, '\0') + le32(pid) + le32(data.size()) +
         data;
}

ByteSpan span(const std::string& s) { return TestBytes_span(s); }

struct Data {
  std::string base;
  UDBData* data;
  Data() : base(tempBase()), data(UDBData_new()) {
    UDBData_setPath_(data, base.c_str());
    EXPECT_EQ(UDBData_open(data), kJFileOk);
  }
  ~Data() {
    UDBData_free(data);
    removeDirOf(base);
  }
  void apply() { ASSERT_EQ(UDBData_apply(data), kJFileOk); }
  std::string file() const { return readFile(base + ".udbData"); }
  std::string read(uint32_t pos) {
    UDBDataRecord* r = UDBData_recordAt_(data, pos);
    if (!r) return "<none>";
    ByteSpan s = UDBDataRecord_readData(r);
    return std::string(reinterpret_cast<const char*>(s.data), s.size);
  }
};

TEST(UDBData, AppendsAfterTheHeaderAndReadsAfterApply) {
  Data d;
  EXPECT_EQ(d.data->file->maxPos, 4);
  EXPECT_EQ(d.file(), "");
  UDBData_begin(d.data);
  EXPECT_EQ(UDBData_appendPid_bytes_(d.data, 7, span("0123456789")), 4u);
  EXPECT_EQ(UDBData_appendPid_bytes_(d.data, 8, span("abc")), 26u);
  EXPECT_EQ(d.read(4), "<none>");  // not applied yet
  d.apply();
  EXPECT_EQ(d.file(), le32(0) + recordBytes(0, 7, "0123456789") + recordBytes(0, 8, "abc"));
  EXPECT_EQ(d.read(26), "abc");
  EXPECT_EQ(d.data->cursor->pid, 8u);
  EXPECT_EQ(d.read(4), "0123456789");
  EXPECT_EQ(d.data->cursor->pid, 7u);
  EXPECT_EQ(d.data->cursor->size, 10u);
  // At or beyond the end, or a header whose bytes run past it: no record, cursor pid and size 0.
  for (uint32_t pos : {41u, 45u, 1000u, 14u}) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(UDBData_recordAt_(d.data, pos), nullptr);
    EXPECT_EQ(d.data->cursor->pid, 0u);
    EXPECT_EQ(d.data->cursor->size, 0u);
  }
}

TEST(UDBData, RemovalFlagsInPlaceAndKeepsTheLowestEmptyRecord) {
  struct Case {
    const char* name;
    uint32_t first, second;
    uint32_t afterFirst, afterSecond;
  };
  const Case kCases[] = {
      {"high then low", 26, 4, 26, 4},
      {"low then high", 4, 26, 4, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Data d;
    UDBData_begin(d.data);
    UDBData_appendPid_bytes_(d.data, 1, span("0123456789"));
    UDBData_appendPid_bytes_(d.data, 2, span("abc"));
    d.apply();
    std::string before = d.file();
    UDBData_begin(d.data);
    UDBData_removeRecord_(d.data, UDBData_recordAt_(d.data, c.first));
    EXPECT_EQ(d.data->firstEmptyRecord, c.afterFirst);
    UDBData_removeRecord_(d.data, UDBData_recordAt_(d.data, c.second));
    EXPECT_EQ(d.data->firstEmptyRecord, c.afterSecond);
    EXPECT_EQ(d.file(), before);
    d.apply();
    // Only the flags and the header changed; a removed record still reads, flagged.
    std::string want =
        le32(c.afterSecond) + recordBytes(1, 1, "0123456789") + recordBytes(1, 2, "abc");
    EXPECT_EQ(d.file(), want);
    EXPECT_EQ(d.read(26), "abc");
    EXPECT_EQ(d.data->cursor->isEmpty, 1);
    UDBData_close(d.data);
    ASSERT_EQ(UDBData_open(d.data), kJFileOk);
    EXPECT_EQ(d.data->firstEmptyRecord, c.afterSecond);
  }
}

// A walk's window, and outside a walk the bytes kept after the last record read, answer
// exactly as the file does, whatever order the records are read in (file order, reversed,
// shuffled, file order with records out of place), for records larger than the window's
// prefetch and across its edges; and an apply, which changes the file, drops both, so a
// removal flag read before is never answered stale.
TEST(UDBData, WindowReadsAsTheFileAndGoesAtApply) {
  Data d;
  UDBData_begin(d.data);
  std::vector<uint32_t> positions;
  uint32_t seed = 7;
  for (uint32_t pid = 1; pid <= 3000; ++pid) {
    seed = seed * 1103515245u + 12345u;
    std::string bytes((seed >> 16) % 300, static_cast<char>('a' + pid % 26));
    positions.push_back(UDBData_appendPid_bytes_(d.data, pid, span(bytes)));
  }
  d.apply();
  ASSERT_GT(d.file().size(), 3 * kUDBDataWindow);
  struct Seen {
    std::string bytes;
    uint32_t pid;
  };
  auto readAll = [&](const std::vector<uint32_t>& order) {
    std::vector<Seen> out;
    for (uint32_t pos : order) out.push_back({d.read(pos), d.data->cursor->pid});
    return out;
  };
  std::vector<Seen> want = readAll(positions);

  std::vector<uint32_t> reversed(positions.rbegin(), positions.rend());
  std::vector<uint32_t> shuffled = positions;
  for (size_t i = shuffled.size() - 1; i > 0; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(shuffled[i], shuffled[(seed >> 8) % (i + 1)]);
  }
  std::vector<uint32_t> displaced = positions;  // every 7th record read 5 places late
  for (size_t i = 0; i + 5 < displaced.size(); i += 7) std::swap(displaced[i], displaced[i + 5]);
  const std::pair<const char*, const std::vector<uint32_t>*> kOrders[] = {
      {"file order", &positions},
      {"reversed", &reversed},
      {"shuffled", &shuffled},
      {"out of place", &displaced},
  };
  for (bool walk : {true, false}) {
    for (const auto& o : kOrders) {
      SCOPED_TRACE(std::string(o.first) + (walk ? ", in a walk" : ", outside a walk"));
      if (walk) UDBData_startWindow_(d.data);
      std::vector<Seen> got = readAll(*o.second);
      ASSERT_EQ(got.size(), o.second->size());
      for (size_t i = 0; i < got.size(); ++i) {
        size_t at =
            std::find(positions.begin(), positions.end(), (*o.second)[i]) - positions.begin();
        ASSERT_EQ(got[i].bytes, want[at].bytes) << "at " << (*o.second)[i];
        ASSERT_EQ(got[i].pid, want[at].pid);
      }
      uint32_t end = static_cast<uint32_t>(d.file().size());
      EXPECT_EQ(d.read(end - 5), "<none>");  // a header running past the end
      UDBData_endWindow(d.data);
    }
  }

  UDBData_begin(d.data);
  UDBData_startWindow_(d.data);  // a walk inside a transaction
  EXPECT_EQ(d.read(positions[1]), want[1].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 0);
  UDBData_removeRecord_(d.data, UDBData_recordAt_(d.data, positions[1]));
  EXPECT_EQ(d.read(positions[1]), want[1].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 0);  // only journaled yet
  d.apply();
  EXPECT_EQ(d.read(positions[1]), want[1].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 1);
  UDBData_startWindow_(d.data);
  EXPECT_EQ(d.read(positions[0]), want[0].bytes);
  EXPECT_EQ(d.read(positions[1]), want[1].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 1);
  UDBData_endWindow(d.data);

  // Outside a walk: the removal journaled, then the record before it read again, which keeps
  // the removed one's old header in memory until the apply.
  UDBData_begin(d.data);
  UDBData_removeRecord_(d.data, UDBData_recordAt_(d.data, positions[3]));
  EXPECT_EQ(d.read(positions[2]), want[2].bytes);
  EXPECT_EQ(d.read(positions[3]), want[3].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 0);  // only journaled yet
  ASSERT_LT(positions[3] + kUDBDataRecordHeaderSize, positions[2] + kUDBDataNear);
  d.apply();
  EXPECT_EQ(d.read(positions[3]), want[3].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 1);

  // A direct transaction writes the file itself, in runs: a read answers what the file holds
  // at that moment, never bytes kept from before a write.
  UDBData_beginDirect(d.data);
  size_t previous = 0;
  for (size_t i : {10, 20, 30, 40}) {
    // The record to remove is found first (a copy of the cursor), then the bytes from the
    // record before the one removed last are read: this removal may send that one's flag out.
    UDBDataRecord removed = *UDBData_recordAt_(d.data, positions[i]);
    if (previous) d.read(positions[previous - 1]);
    UDBData_removeRecord_(d.data, &removed);
    if (previous) {
      EXPECT_EQ(d.read(positions[previous]), want[previous].bytes);
      EXPECT_EQ(d.data->cursor->isEmpty, d.file()[positions[previous]]) << "after " << i;
    }
    previous = i;
  }
  ASSERT_EQ(UDBData_syncDirect(d.data), kJFileOk);
  EXPECT_EQ(d.read(positions[40]), want[40].bytes);
  EXPECT_EQ(d.data->cursor->isEmpty, 1);
}

}  // namespace
