/*
 * Checks the generator output by output against std::mt19937, the clock seeding and the [0, 1)
 * real range, and tests the level draw both on hand-picked outputs and statistically over a seeded
 * run.
 */
#include "base/MtRandom.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

using GenPtr = std::unique_ptr<MtRandom, void (*)(MtRandom*)>;

GenPtr seeded(uint32_t seed) {
  GenPtr g(MtRandom_new(), MtRandom_free);
  MtRandom_seed_(g.get(), seed);
  return g;
}

// Inverse of the output tempering, so tests can make the generator emit chosen outputs.
uint32_t untemper(uint32_t y) {
  // Undoes the tempering steps in reverse order; the >>18 and <<15 steps are their own inverses.
  y ^= y >> 18;
  y ^= (y << 15) & 0xefc60000u;
  uint32_t x = y;
  // Each pass fixes 7 more low bits of the <<7 step's input, so the first guess plus four passes
  // covers all 32.
  for (int i = 0; i < 4; i++) x = y ^ ((x << 7) & 0x9d2c5680u);
  y = x;
  x = y;
  // The >>11 step recovers 11 top bits per pass, so the first guess plus two passes covers 33.
  for (int i = 0; i < 2; i++) x = y ^ (x >> 11);
  return x;
}

// The next outputs become exactly `outputs`.
void feed(MtRandom* g, const std::vector<uint32_t>& outputs) {
  // Writes the untempered words at the start of the state and points index at them, so they are
  // tempered back to `outputs` before any regeneration.
  for (size_t i = 0; i < outputs.size(); i++) g->state[i] = untemper(outputs[i]);
  g->index = 0;
}

}  // namespace

TEST(MtRandom, MatchesReferenceTwisterForSeveralSeeds) {
  for (uint32_t seed : {0u, 1u, 5489u, 19650218u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    GenPtr g = seeded(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 5000; i++) {  // eight regenerations of the state
      uint32_t want = reference();
      ASSERT_EQ(MtRandom_nextUint32(g.get()), want) << "output " << i;
    }
  }
  GenPtr g = seeded(5489);
  std::mt19937 reference(5489);
  for (int i = 0; i < 1000; i++) {
    // Scaling by 2^-32 is exact in double, so the product must equal the reference's division bit
    // for bit.
    ASSERT_EQ(MtRandom_nextReal(g.get()), reference() / 4294967296.0) << "output " << i;
  }
}

TEST(MtRandom, NewGeneratorIsSeededFromTheClock) {
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  GenPtr g(MtRandom_new(), MtRandom_free);
  uint32_t after = static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(clock());
  uint32_t seed = g->state[0];
  // The seed is stored unchanged in state[0], between the time before creation and the later time
  // plus processor time.
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, after);
  std::mt19937 reference(seed);
  EXPECT_EQ(MtRandom_nextUint32(g.get()), reference());
}

TEST(MtRandom, RealStaysBelowOne) {
  GenPtr g = seeded(1);
  feed(g.get(), {0xFFFFFFFFu, 0u});
  ASSERT_EQ(MtRandom_nextUint32(g.get()), 0xFFFFFFFFu) << "the feeding helper works";
  // Rewinds to reread the fed output as a real.
  g->index = 0;
  double top = MtRandom_nextReal(g.get());
  EXPECT_LT(top, 1.0);
  // (2^32 - 1) / 2^32 is exactly representable, so the largest output maps strictly below 1.
  EXPECT_EQ(top, 4294967295.0 / 4294967296.0);
  EXPECT_EQ(MtRandom_nextReal(g.get()), 0.0);
}

// Chosen outputs show the level, how many outputs the draw took, the single-precision rounding
// and both caps.
TEST(MtRandom, LevelDrawCountsOutputsAndCaps) {
  const uint32_t kHalf = 0x80000000u;  // exactly 0.5: not below p
  struct Case {
    const char* name;
    std::vector<uint32_t> outputs;
    int32_t headerLevel;
    int32_t wantLevel;
    int32_t wantConsumed;
  };
  std::vector<uint32_t> zeros15(15, 0u), zeros16(16, 0u), zeros20(20, 0u);
  std::vector<uint32_t> fifteenThenTop = zeros15;
  fifteenThenTop.push_back(0xFFFFFFFFu);
  std::vector<uint32_t> fourteenThenHalf(14, 0u);
  fourteenThenHalf.push_back(kHalf);
  const Case kCases[] = {
      {"first not below p", {kHalf, 0u}, 16, 1, 1},
      {"just below 0.5 rounds up to 0.5", {0x7FFFFFC0u, 0u}, 16, 1, 1},
      {"still below 0.5 in single precision", {0x7FFFFFBFu, kHalf}, 16, 2, 2},
      {"three levels", {1u, 2u, 0xC0000000u, 0u}, 16, 3, 3},
      {"fifteen", fourteenThenHalf, 16, 15, 15},
      {"sixteen draws the sixteenth and ignores it", fifteenThenTop, 16, 16, 16},
      {"never above sixteen", zeros20, 20, 16, 16},
      {"empty database gives level 1", zeros16, 0, 1, 16},
      {"header 3 gives at most 4", zeros16, 3, 4, 16},
      {"header above the draw leaves it", {0u, kHalf}, 9, 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GenPtr g = seeded(1);
    feed(g.get(), c.outputs);
    // Since feed set index to 0, the index afterwards equals the number of outputs the draw
    // consumed.
    EXPECT_EQ(MtRandom_drawLevelWithProbability_headerLevel_(g.get(), 0.5f, c.headerLevel),
              c.wantLevel);
    EXPECT_EQ(g->index, c.wantConsumed);
  }
}

TEST(MtRandom, LevelDrawsFromASeededGeneratorStayInRangeAndHalve) {
  GenPtr g = seeded(42);
  int32_t counts[kMtRandomMaxLevel + 2] = {};
  const int kDraws = 200000;
  for (int i = 0; i < kDraws; i++) {
    int32_t level = MtRandom_drawLevelWithProbability_headerLevel_(g.get(), 0.5f, 16);
    ASSERT_GE(level, 1);
    ASSERT_LE(level, kMtRandomMaxLevel);
    counts[level]++;
    // The header 0 and header 3 draws also consume outputs, interleaving with the tallied draws.
    ASSERT_EQ(MtRandom_drawLevelWithProbability_headerLevel_(g.get(), 0.5f, 0), 1);
    ASSERT_LE(MtRandom_drawLevelWithProbability_headerLevel_(g.get(), 0.5f, 3), 4);
  }
  // Level k comes out with probability 2^-k: each of the first levels holds about half of the
  // draws the previous one did.
  EXPECT_NEAR(counts[1], kDraws / 2, kDraws / 100);
  // Each tolerance is 2000 draws, 1% of all 200000.
  EXPECT_NEAR(counts[2], kDraws / 4, kDraws / 100);
  EXPECT_NEAR(counts[3], kDraws / 8, kDraws / 100);
}
