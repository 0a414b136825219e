// Fuzz target for the tagged stream reader: any bytes, read item by item in an order the first
// input byte picks, as the record decoder and the damage dump read them. Besides the
// sanitizers' watch: reading never moves backwards or past the end, a byte array read is the
// stream's own bytes just before the new position, and whatever was read is written again and
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/Diag.h"
#include "base/UArray.h"
#include "udb/BStream.h"

namespace {

void discard(const char*, void*) {}

void check(bool ok) {
  if (!ok) abort();
}

// The int and the byte array read back from their written form.
void roundTrip(int32_t number, const UArray* array) {
  BStream* out = BStream_new();
  BStream_writeInt32Item_(out, number);
  BStream_writeByteArrayItem_(out, array);
  UArray* bytes = BStream_byteArray(out);
  BStream* in = BStream_new();
  BStream_assignBytes_count_(in, UArray_rawBytes(bytes), UArray_byteCount(bytes));
  check(BStream_readInt32Item(in) == number);
  UArray* back = UArray_newEmpty();
  BStream_readByteArrayItem_(in, back);
  check(UArray_byteCount(back) == UArray_byteCount(array));
  check(UArray_byteCount(array) == 0 ||
        memcmp(UArray_rawBytes(back), UArray_rawBytes(array), UArray_byteCount(array)) == 0);
  check(BStream_atEnd(in));
  UArray_destroy(back);
  BStream_free(in);
  BStream_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Diag_setSink_context_(discard, nullptr);
  if (size < 1) return 0;
  uint8_t plan = data[0];
  const uint8_t* bytes = data + 1;
  uint32_t n = static_cast<uint32_t>(size - 1);
  BStream* s = BStream_new();
  BStream_assignBytes_count_(s, bytes, n);
  UArray* array = UArray_newEmpty();
  int32_t number = 0;
  // A wrong tag prints a dump of the whole stream: a bound on the items keeps the run linear.
  for (uint32_t i = 0; i < 256 && !BStream_atEnd(s); ++i) {
    uint32_t before = s->position;
    switch ((plan >> (2 * (i % 4))) & 3) {
      case 0:
        number = BStream_readInt32Item(s);
        break;
      case 1:
        number = BStream_readUint8Item(s);
        break;
      case 2: {
        BStream_readByteArrayItem_(s, array);
        uint32_t got = UArray_byteCount(array);
        check(got <= s->position);
        check(got == 0 || memcmp(UArray_rawBytes(array), bytes + s->position - got, got) == 0);
        break;
      }
      case 3: {
        ByteSpan view = BStream_rawReadBytes_(s, static_cast<uint32_t>(number) & 0xFFFF);
        check(!view.data || view.data == UArray_rawBytes(BStream_byteArray(s)) + before);
        BStream_expectTagType_byteCount_isArray_(s, kBStreamInt, 4, 0);
        break;
      }
    }
    check(s->position >= before && s->position <= n);
    // Every item read consumes its tag: a stream of n bytes is read in at most n items.
    check(s->position > before && i < n);
  }
  roundTrip(number, array);
  // The damage report walks the whole stream from its start.
  BStream_dump(s);
  UArray_destroy(array);
  BStream_free(s);
  return 0;
}
