#include "base/PHash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "testkit/DiagCapture.h"

namespace {

using MapPtr = std::unique_ptr<PHash, void (*)(PHash*)>;

MapPtr newMap() { return MapPtr(PHash_new(), PHash_free); }

void* valueOf(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Where a key may live, computed here from the hashing rule rather than taken from the map.
void allowedSlots(const PHash* map, int32_t key, uint32_t* t1, uint32_t* t2) {
  uint32_t h = static_cast<uint32_t>(key ^ (key >> 4));
  *t1 = h & map->mask;
  *t2 = map->tableSize + ((h ^ (h >> map->log2tableSize)) & map->mask);
}

// Every stored key sits in one of its two slots, once, and the key count is right.
void expectSound(const PHash* map) {
  std::set<int32_t> seen;
  for (uint32_t i = 0; i < 2 * map->tableSize; i++) {
    int32_t key = map->records[i].key;
    if (key == 0) {
      ASSERT_EQ(map->records[i].value, nullptr) << "empty slot " << i;
      continue;
    }
    uint32_t t1, t2;
    allowedSlots(map, key, &t1, &t2);
    ASSERT_TRUE(i == t1 || i == t2) << "key " << key << " parked at " << i;
    ASSERT_TRUE(seen.insert(key).second) << "key " << key << " stored twice";
  }
  ASSERT_EQ(seen.size(), map->numKeys);
  ASSERT_LE(map->numKeys, map->tableSize);
}

// Keys whose hash is zero in its low 16 bits: equal positions in both tables while tables hold
// at most 256 records, distinct table-2 positions from 512 on.
int32_t collidingKey(int32_t m) { return m << 20; }

}  // namespace

TEST(PHash, NewMapDoublesOnItsThirdKey) {
  MapPtr map = newMap();
  EXPECT_EQ(map->tableSize, 2u);
  EXPECT_EQ(map->numKeys, 0u);
  PHash_at_put_(map.get(), 1, valueOf(10));
  PHash_at_put_(map.get(), 2, valueOf(20));
  EXPECT_EQ(map->tableSize, 2u);
  PHash_at_put_(map.get(), 3, valueOf(30));
  EXPECT_EQ(map->numKeys, 3u);
  EXPECT_EQ(map->tableSize, 4u);
  EXPECT_EQ(PHash_at_(map.get(), 1), valueOf(10));
  EXPECT_EQ(PHash_at_(map.get(), 2), valueOf(20));
  EXPECT_EQ(PHash_at_(map.get(), 3), valueOf(30));
  expectSound(map.get());
}

TEST(PHash, ReplaceMissRemoveAndNoShrink) {
  MapPtr map = newMap();
  for (int32_t k = 1; k <= 100; k++) PHash_at_put_(map.get(), k, valueOf(k));
  uint32_t size = map->tableSize;
  PHash_at_put_(map.get(), 42, valueOf(4242));
  EXPECT_EQ(map->numKeys, 100u);
  EXPECT_EQ(PHash_at_(map.get(), 42), valueOf(4242));

  EXPECT_EQ(PHash_at_(map.get(), 101), nullptr);
  EXPECT_EQ(PHash_at_(map.get(), -42), nullptr);
  PHash_removeKey_(map.get(), 101);
  EXPECT_EQ(map->numKeys, 100u);

  for (int32_t k = 1; k <= 100; k++) PHash_removeKey_(map.get(), k);
  EXPECT_EQ(map->numKeys, 0u);
  EXPECT_EQ(map->tableSize, size);
  EXPECT_EQ(PHash_at_(map.get(), 42), nullptr);
  expectSound(map.get());
}

TEST(PHash, KeyZeroIsNeverStored) {
  MapPtr map = newMap();
  PHash_at_put_(map.get(), 0, valueOf(1));
  EXPECT_EQ(map->numKeys, 0u);
  EXPECT_EQ(PHash_at_(map.get(), 0), nullptr);
  expectSound(map.get());
}

// Three keys that share both positions cannot settle until table 2 tells them apart, so the
// growth that the third key starts restarts with one more doubling each time, up to 512.
TEST(PHash, KeysCollidingInBothTablesForceRepeatedDoubling) {
  MapPtr map = newMap();
  PHash_at_put_(map.get(), collidingKey(1), valueOf(1));
  PHash_at_put_(map.get(), collidingKey(2), valueOf(2));
  EXPECT_EQ(map->tableSize, 2u);
  PHash_at_put_(map.get(), collidingKey(3), valueOf(3));
  EXPECT_EQ(map->tableSize, 512u);
  for (int32_t m = 1; m <= 3; m++) EXPECT_EQ(PHash_at_(map.get(), collidingKey(m)), valueOf(m));
  expectSound(map.get());

  // Many colliding keys: every insertion that runs out of loops parks its homeless pair and
  // grows; every key is found when each store returns.
  MapPtr many = newMap();
  for (int32_t m = 1; m <= 60; m++) {
    PHash_at_put_(many.get(), collidingKey(m), valueOf(m));
    for (int32_t j = 1; j <= m; j++) {
      ASSERT_EQ(PHash_at_(many.get(), collidingKey(j)), valueOf(j)) << "after " << m;
    }
    expectSound(many.get());
  }
  EXPECT_EQ(many->numKeys, 60u);
  EXPECT_GE(many->tableSize, 512u) << "load alone would stop at 64";
}

TEST(PHash, TablesAboveTwentyBitsWarnAndKeepWorking) {
  MapPtr map = newMap();
  free(map->records);
  PHash_setSize_(map.get(), 20);
  for (int32_t k = 1; k <= 50; k++) PHash_at_put_(map.get(), k * 7919, valueOf(k));
  {
    DiagCapture diag;
    PHash_grow(map.get());
    EXPECT_EQ(diag.text(), "ouuups");
  }
  EXPECT_EQ(map->log2tableSize, 21);
  for (int32_t k = 1; k <= 50; k++) EXPECT_EQ(PHash_at_(map.get(), k * 7919), valueOf(k));
  PHash_at_put_(map.get(), -5, valueOf(99));
  EXPECT_EQ(PHash_at_(map.get(), -5), valueOf(99));
  EXPECT_EQ(map->numKeys, 51u);
}

// Long random sequences against an unordered_map: dense small keys (many replacements and
// removals), sequential record ids as the database hands them out, arbitrary 32-bit keys, and
// keys that all share their positions until the tables are large.
TEST(PHash, RandomOperationsMatchUnorderedMapModel) {
  struct Pool {
    const char* name;
    int32_t (*draw)(std::mt19937&, int32_t step);
  };
  const Pool kPools[] = {
      {"dense", [](std::mt19937& r, int32_t) { return static_cast<int32_t>(r() % 200) - 100; }},
      {"sequential ids",
       [](std::mt19937& r, int32_t step) {
         return static_cast<int32_t>(1 + step / 2 - static_cast<int32_t>(r() % 64));
       }},
      {"any 32-bit", [](std::mt19937& r, int32_t) { return static_cast<int32_t>(r()); }},
      {"all colliding",
       [](std::mt19937& r, int32_t) { return collidingKey(1 + static_cast<int32_t>(r() % 48)); }},
  };
  for (const Pool& pool : kPools) {
    for (uint32_t seed : {11u, 12u, 13u}) {
      SCOPED_TRACE(std::string(pool.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      MapPtr map = newMap();
      std::unordered_map<int32_t, void*> model;
      std::vector<int32_t> keys;
      uint32_t largest = map->tableSize;
      for (int32_t step = 0; step < 30000; step++) {
        int32_t key = pool.draw(rng, step);
        if (key == 0) continue;
        uint32_t op = rng() % 10;
        uint32_t sizeBefore = map->tableSize;
        bool newKey = op < 6 && !model.count(key);
        if (op < 6) {
          void* value = valueOf(1 + rng() % 1000000);
          PHash_at_put_(map.get(), key, value);
          if (newKey) keys.push_back(key);
          model[key] = value;
        } else if (op < 9) {
          PHash_removeKey_(map.get(), key);
          model.erase(key);
        }
        auto it = model.find(key);
        ASSERT_EQ(PHash_at_(map.get(), key), it == model.end() ? nullptr : it->second)
            << "step " << step;
        ASSERT_EQ(map->numKeys, model.size()) << "step " << step;
        ASSERT_LE(map->numKeys, map->tableSize) << "step " << step;
        ASSERT_GE(map->tableSize, largest) << "tables never shrink";
        // Only a new key grows the tables, and one that would fill more than half of the slots
        // always does.
        if (!newKey) {
          ASSERT_EQ(map->tableSize, sizeBefore) << "step " << step;
        } else if (map->numKeys > sizeBefore) {
          ASSERT_GT(map->tableSize, sizeBefore) << "step " << step;
        }
        largest = map->tableSize;
        if (step % 3000 == 0) expectSound(map.get());
      }
      if (std::string(pool.name) == "all colliding") {
        EXPECT_GE(map->tableSize, 2048u) << "48 colliding keys cannot settle in smaller tables";
      }
      for (int32_t key : keys) {
        auto it = model.find(key);
        ASSERT_EQ(PHash_at_(map.get(), key), it == model.end() ? nullptr : it->second) << key;
      }
      expectSound(map.get());
    }
  }
}
