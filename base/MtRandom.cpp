/*
 * Implements MT19937: seeding fills the 624-word state and sets index to 624, so the first
 * MtRandom_nextUint32 regenerates the whole state and then tempers one word per call; nextReal
 * scales the outputs and the level draw consumes them.
 */
#include "base/MtRandom.h"

#include <stdlib.h>
#include <time.h>

#include "base/Diag.h"

namespace {

constexpr int32_t kN = kMtRandomStateWords;
constexpr int32_t kM = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;

uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
  // Joins the top bit of one word with the low 31 bits of the next.
  uint32_t y = (upper & kUpper) | (lower & kLower);
  return far ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
}

void regenerate(MtRandom* self) {
  uint32_t* s = self->state;
  // Runs in place, so from i = 227 on, (i + 397) wraps to a word this pass has already
  // regenerated.
  for (int32_t i = 0; i < kN; i++) s[i] = twist(s[i], s[(i + 1) % kN], s[(i + kM) % kN]);
  self->index = 0;
}

}  // namespace

MtRandom* MtRandom_new() {
  MtRandom* self = static_cast<MtRandom*>(calloc(1, sizeof(MtRandom)));
  if (!self) Diag_fatal(1, "MtRandom error - out of memory\n");
  uint32_t seed = static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(clock());
  MtRandom_seed_(self, seed);
  return self;
}

void MtRandom_free(MtRandom* self) { free(self); }

void MtRandom_seed_(MtRandom* self, uint32_t seed) {
  self->state[0] = seed;
  for (int32_t i = 1; i < kN; i++) {
    uint32_t previous = self->state[i - 1];
    self->state[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<uint32_t>(i);
  }
  self->index = kN;
}

uint32_t MtRandom_nextUint32(MtRandom* self) {
  // A negative index also regenerates rather than reading outside the state.
  if (self->index >= kN || self->index < 0) regenerate(self);
  uint32_t y = self->state[self->index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double MtRandom_nextReal(MtRandom* self) {
  return MtRandom_nextUint32(self) * (1.0 / 4294967296.0);
}

int32_t MtRandom_drawLevelWithProbability_headerLevel_(MtRandom* self, float probability,
                                                       int32_t headerLevel) {
  int32_t level = 1;
  float x = static_cast<float>(MtRandom_nextReal(self));
  // The first draw is always taken; each further level costs one more draw, and reaching 16 stops
  // right after that level's draw.
  if (x < probability) {
    do {
      level++;
      x = static_cast<float>(MtRandom_nextReal(self));
    } while (level < kMtRandomMaxLevel && x < probability);
  }
  // The header grows by at most one level per insertion.
  if (headerLevel < level) level = headerLevel + 1;
  return level < 1 ? 1 : level;  // a header level below 0 can only come from damage
}
