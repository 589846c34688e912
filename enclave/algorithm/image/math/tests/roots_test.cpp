#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pb_roots.h"

namespace {

// Independent integer square root for the reference values.
uint64_t isqrt(uint64_t x) {
    auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    return r;
}

// Nearest integer to sqrt(x): never a tie, so round up exactly when x > r^2 + r.
uint64_t nearest_sqrt(uint64_t x) {
    const uint64_t r = isqrt(x);
    return x > r * r + r ? r + 1 : r;
}

struct RootCase {
    uint32_t (*fn)(uint32_t);
    const char *name;
    uint32_t x;
    uint32_t expected;
};

TEST(FixedRoots, KnownAnswers) {
    const RootCase cases[] = {
        {pb_sqrt_, "sqrt_", 0, 0},
        {pb_sqrt_, "sqrt_", 2, 1},
        {pb_sqrt_, "sqrt_", 3, 2},
        {pb_sqrt_, "sqrt_", 6, 2},
        {pb_sqrt_, "sqrt_", 7, 3},
        {pb_sqrt_, "sqrt_", (1u << 30) - 1, 32768},
        {pb_sqrt_, "sqrt_", 1u << 30, 0},  // bit 30 is ignored
        {pb_sqrt_, "sqrt_", 0xC0000004u, 2},
        {pb_sqrt_16, "sqrt_16", 3, 2},
        {pb_sqrt_16, "sqrt_16", 8, 3},
        {pb_sqrt_16, "sqrt_16", 16383, 128},
        {pb_sqrt_16, "sqrt_16", 16384, 128},
        {pb_sqrt_16, "sqrt_16", 16640, 128},  // 129^2 - 1 truncates from here on
        {pb_sqrt_16, "sqrt_16", 65535, 255},
        {pb_sqrt_16, "sqrt_16", 0x10003, 2},  // only the low 16 bits count
        {pb_sqrt_24_5, "sqrt_24_5", 16383, 0},
        {pb_sqrt_24_5, "sqrt_24_5", 16384, 1},
        {pb_sqrt_24_5, "sqrt_24_5", 0xFFFFFFFFu, 511},
        {pb_sqrt_32, "sqrt_32", 3, 1},
        {pb_sqrt_32, "sqrt_32", 4, 2},
        {pb_sqrt_32, "sqrt_32", 0xFFFFFFFFu, 65535},
        {pb_sqrt_32, "sqrt_32", 0xFFFE0001u, 65535},
        {pb_sqrt_32, "sqrt_32", 0xFFFE0000u, 65534},
    };
    for (const auto &c : cases) EXPECT_EQ(c.fn(c.x), c.expected) << c.name << "(" << c.x << ")";
}

// Each root's rounding rule around every perfect square and at random points.
TEST(FixedRoots, RoundingRulesHoldAcrossTheRange) {
    std::vector<uint32_t> xs;
    for (uint64_t r = 0; r <= 65535; r += 37)
        for (int64_t d = -2; d <= 2; ++d) {
            const int64_t x = static_cast<int64_t>(r * r) + d;
            if (x >= 0 && x <= 0xFFFFFFFFll) xs.push_back(static_cast<uint32_t>(x));
        }
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) xs.push_back(static_cast<uint32_t>(rng()));
    for (const uint32_t x : xs) {
        ASSERT_EQ(pb_sqrt_32(x), isqrt(x)) << x;
        ASSERT_EQ(pb_sqrt_24_5(x), isqrt(x >> 14)) << x;
        ASSERT_EQ(pb_sqrt_(x), nearest_sqrt(x & 0x3FFFFFFF)) << x;
    }
    for (uint32_t x = 0; x <= 0xFFFF; ++x) ASSERT_EQ(pb_sqrt_16(x), x < 16384 ? nearest_sqrt(x) : isqrt(x)) << x;
}

TEST(FixedLog2, HighestBitAndLeadingZeros) {
    const struct {
        uint32_t x;
        int32_t log2, clz;
    } cases[] = {{0, 0, 32},        {1, 0, 31},           {2, 1, 30},          {3, 1, 30},
                 {0x10000, 16, 15}, {0x80000000u, 31, 0}, {0xFFFFFFFFu, 31, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(pb_log2_32(c.x), c.log2) << c.x;
        EXPECT_EQ(pb_clz32(c.x), c.clz) << c.x;
    }
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t x = (1u << bit) | ((1u << bit) - 1) / 3;
        EXPECT_EQ(pb_log2_32(x), bit);
        EXPECT_EQ(pb_clz32(x), 31 - bit);
    }
}

TEST(SumArray, WrapsAndIgnoresNonPositiveCounts) {
    const int32_t values[] = {INT32_MAX, 1, 5};
    EXPECT_EQ(sum_array(values, 0), 0);
    EXPECT_EQ(sum_array(values, -3), 0);
    EXPECT_EQ(sum_array(values, 1), INT32_MAX);
    EXPECT_EQ(sum_array(values, 2), INT32_MIN);  // wraps at 32 bits
    EXPECT_EQ(sum_array(values, 3), INT32_MIN + 5);
}

// Elements carry a key and a tag so that the order of equal keys is visible.
struct Item {
    int32_t key;
    int32_t tag;
};

int comparisons = 0;

int32_t by_key(const void *a, const void *b) {
    ++comparisons;
    const auto *x = static_cast<const Item *>(a);
    const auto *y = static_cast<const Item *>(b);
    return x->key - y->key;
}

TEST(ShellSort, SmallCountsCompareMinimally) {
    Item items[2] = {{5, 0}, {3, 1}};
    comparisons = 0;
    pb_sort(items, 0, sizeof(Item), by_key);
    pb_sort(items, 1, sizeof(Item), by_key);
    EXPECT_EQ(comparisons, 0);
    pb_sort(items, 2, sizeof(Item), by_key);
    EXPECT_EQ(comparisons, 1);
    EXPECT_EQ(items[0].tag, 1);
    Item equal[2] = {{4, 0}, {4, 1}};  // equal keys are never exchanged directly
    comparisons = 0;
    pb_sort(equal, 2, sizeof(Item), by_key);
    EXPECT_EQ(comparisons, 1);
    EXPECT_EQ(equal[0].tag, 0);
}

// The gap-3 pass moves the last equal key in front of the others: the sort is not stable,
// and the order it leaves is part of its contract.
TEST(ShellSort, OrderOfEqualKeysFollowsTheGaps) {
    Item items[4] = {{2, 0}, {1, 1}, {1, 2}, {1, 3}};
    pb_sort(items, 4, sizeof(Item), by_key);
    const int32_t keys[] = {1, 1, 1, 2};
    const int32_t tags[] = {3, 1, 2, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].key, keys[i]) << i;
        EXPECT_EQ(items[i].tag, tags[i]) << i;
    }
    Item three[3] = {{1, 0}, {0, 1}, {1, 2}};  // gap 1 alone is an insertion sort: stable
    pb_sort(three, 3, sizeof(Item), by_key);
    EXPECT_EQ(three[0].tag, 1);
    EXPECT_EQ(three[1].tag, 0);
    EXPECT_EQ(three[2].tag, 2);
}

// g + 1 equal keys with a smaller one last: the gap-g pass is the only one that moves
// anything, exchanging the first and the last element, so every gap of the sequence leaves
// its own mark (tags g, 1, ..., g - 1, 0). A missing or different gap would move the small key
// in smaller steps, and a stable sort would leave tags 1, ..., g - 1, 0 behind tag g in order.
TEST(ShellSort, EveryGapOfTheSequenceActs) {
    for (const size_t gap :
         {1u, 3u, 7u, 21u, 48u, 112u, 336u, 861u, 1968u, 4592u, 13776u, 33936u, 86961u, 198768u, 463792u, 1391376u}) {
        std::vector<Item> items(gap + 1);
        for (size_t i = 0; i <= gap; ++i) items[i] = {i == gap ? 0 : 1, static_cast<int32_t>(i)};
        pb_sort(items.data(), items.size(), sizeof(Item), by_key);
        ASSERT_EQ(items[0].tag, static_cast<int32_t>(gap)) << gap;
        for (size_t i = 1; i < gap; ++i) ASSERT_EQ(items[i].tag, static_cast<int32_t>(i)) << gap << ": " << i;
        ASSERT_EQ(items[gap].tag, 0) << gap;
    }
}

int32_t by_first_byte(const void *a, const void *b) {
    return *static_cast<const uint8_t *>(a) - *static_cast<const uint8_t *>(b);
}

// Word swaps for aligned records and byte swaps otherwise sort alike.
TEST(ShellSort, SortsAlignedAndUnalignedElements) {
    std::mt19937 rng(5);
    std::vector<Item> items(5000);
    for (auto &it : items) it = {static_cast<int32_t>(rng() % 1000), static_cast<int32_t>(rng())};
    std::vector<Item> expected = items;
    pb_sort(items.data(), items.size(), sizeof(Item), by_key);
    std::sort(expected.begin(), expected.end(), [](const Item &a, const Item &b) { return a.key < b.key; });
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].key, expected[i].key) << i;

    // Three-byte elements one byte into the buffer; each carries its key in all three bytes.
    std::vector<uint8_t> raw(1 + 3 * 777);
    for (size_t i = 0; i < 777; ++i) std::memset(&raw[1 + 3 * i], static_cast<int>(rng() % 256), 3);
    pb_sort(raw.data() + 1, 777, 3, by_first_byte);
    for (size_t i = 0; i < 777; ++i) {
        ASSERT_EQ(raw[1 + 3 * i], raw[2 + 3 * i]);
        ASSERT_EQ(raw[1 + 3 * i], raw[3 + 3 * i]);
        if (i > 0) {
            ASSERT_LE(raw[3 * i - 2], raw[1 + 3 * i]);
        }
    }
}

}  // namespace
