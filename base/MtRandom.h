// MtRandom: the 32-bit Mersenne twister (MT19937), and the level draw of skip-list records.
// Each database owns one, seeded from the clock when it is created; it is never reseeded and
// its state is never stored, so level draws differ from run to run.
#pragma once

#include <stdint.h>

constexpr int32_t kMtRandomStateWords = 624;
// Highest level a draw can give.
constexpr int32_t kMtRandomMaxLevel = 16;

struct MtRandom {
  uint32_t state[kMtRandomStateWords];
  int32_t index;  // next state word to temper; 624: regenerate first
};

// A generator seeded with the calendar time in seconds plus the processor time used so far.
MtRandom* MtRandom_new();
void MtRandom_free(MtRandom* self);
// The standard MT19937 initialisation from one 32-bit seed.
void MtRandom_seed_(MtRandom* self, uint32_t seed);

uint32_t MtRandom_nextUint32(MtRandom* self);
// The next output times 2^-32: in [0, 1), never 1.
double MtRandom_nextReal(MtRandom* self);

// The level of a new skip-list record: 1, plus one for each successive draw below
// `probability` (each draw rounded to single precision), at most kMtRandomMaxLevel, and at most
// one above `headerLevel`. Consumes `level` outputs when the uncapped level is below 16, and 16
// when it is 16.
int32_t MtRandom_drawLevelWithProbability_headerLevel_(MtRandom* self, float probability,
                                                       int32_t headerLevel);
