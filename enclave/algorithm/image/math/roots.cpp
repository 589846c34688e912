#include "pb_roots.h"

#include <string.h>

namespace {

// Restoring bit-pair square root: consumes Pairs pairs of x starting with the pair whose
// upper bit is TopBit - 1, then Extra pairs of zeros (each one fractional bit of the root).
// No multiplication or division; the remainder stays below 2^20.
template <int TopBit, int Pairs, int Extra = 0>
constexpr uint32_t bit_pair_root(uint32_t x) {
    uint32_t remainder = 0;
    uint32_t root = 0;
    for (int p = 0; p < Pairs + Extra; ++p) {
        const int shift = TopBit - 2 - 2 * p;
        const uint32_t pair = shift >= 0 ? (x >> shift) & 3u : 0u;
        remainder = (remainder << 2) | pair;
        const uint32_t trial = (root << 2) | 1u;
        root <<= 1;
        if (remainder >= trial) {
            remainder -= trial;
            root |= 1u;
        }
    }
    return root;
}

// Gaps largest first; a gap not smaller than the count does nothing.
constexpr size_t kGaps[] = {1391376, 463792, 198768, 86961, 33936, 13776, 4592, 1968, 861, 336, 112, 48, 21, 7, 3, 1};

template <typename Word>
inline void swap_elements(unsigned char *a, unsigned char *b, size_t size) {
    for (size_t k = 0; k < size; k += sizeof(Word)) {
        Word t;
        memcpy(&t, a + k, sizeof(Word));
        memcpy(a + k, b + k, sizeof(Word));
        memcpy(b + k, &t, sizeof(Word));
    }
}

template <typename Word>
void shell_sort(unsigned char *base, size_t count, size_t size, pb_sort_compare compare) {
    for (size_t gap : kGaps) {
        for (size_t i = gap; i < count; ++i) {
            size_t j = i;
            while (compare(base + (j - gap) * size, base + j * size) > 0) {
                swap_elements<Word>(base + (j - gap) * size, base + j * size, size);
                if (j - gap < gap) break;
                j -= gap;
            }
        }
    }
}

}  // namespace

// (root of x to two fractional bits + 2) >> 2 rounds to nearest; a square root of an
// integer is never a tie.
uint32_t pb_sqrt_(uint32_t x) { return (bit_pair_root<30, 15, 2>(x) + 2) >> 2; }

uint32_t pb_sqrt_16(uint32_t x) {
    x &= 0xFFFF;
    if (x < 16384) return (bit_pair_root<16, 8>(x << 2) + 1) >> 1;  // one fractional bit
    return bit_pair_root<16, 8>(x);
}

uint32_t pb_sqrt_24_5(uint32_t x) { return bit_pair_root<32, 9>(x); }

uint32_t pb_sqrt_32(uint32_t x) { return bit_pair_root<32, 16>(x); }

int32_t pb_log2_32(uint32_t x) {
    int32_t n = 0;
    if (x >> 16) {
        x >>= 16;
        n += 16;
    }
    if (x >> 8) {
        x >>= 8;
        n += 8;
    }
    if (x >> 4) {
        x >>= 4;
        n += 4;
    }
    if (x >> 2) {
        x >>= 2;
        n += 2;
    }
    if (x >> 1) n += 1;
    return n;
}

int32_t pb_clz32(uint32_t x) {
    if (x == 0) return 32;
    int32_t n = 0;
    if (!(x >> 16)) {
        x <<= 16;
        n += 16;
    }
    if (!(x >> 24)) {
        x <<= 8;
        n += 8;
    }
    if (!(x >> 28)) {
        x <<= 4;
        n += 4;
    }
    if (!(x >> 30)) {
        x <<= 2;
        n += 2;
    }
    if (!(x >> 31)) n += 1;
    return n;
}

int32_t sum_array(const int32_t *values, int32_t count) {
    uint32_t sum = 0;  // unsigned: the wrap-around is the contract
    for (int32_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(values[i]);
    return static_cast<int32_t>(sum);
}

void pb_sort(void *base, size_t count, size_t size, pb_sort_compare compare) {
    if (count < 2 || size == 0 || !base || !compare) return;
    auto *bytes = static_cast<unsigned char *>(base);
    // Word swaps when everything is 4-byte aligned; the effect is the same as byte swaps.
    if (reinterpret_cast<uintptr_t>(base) % 4 == 0 && size % 4 == 0)
        shell_sort<uint32_t>(bytes, count, size, compare);
    else
        shell_sort<unsigned char>(bytes, count, size, compare);
}
