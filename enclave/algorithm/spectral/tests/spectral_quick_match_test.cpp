/*
 * Checks the quick match, which compares two spectral records through orientation and frequency
 * histograms and gives one overlap count for each. A cell is two bytes, orientation then
 * frequency, and the tests build records from such cells and pass them through one small wrapper.
 * The expected counts rest on three rules: orientations may shift as a whole, cells of frequency 0
 * do not count, and swapping the records changes nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "halvo_spectral_records.h"
#include "pb_spectral_quick_match.h"

using halvo::test::length_of;
using halvo::test::random_cells;
using halvo::test::spectral_record;
using halvo::test::SpectralBytes;
using halvo::test::uniform_cells;

namespace {

struct Values {
    int rc;
    int16_t orientation, frequency;
};

Values quick(const SpectralBytes &a, const SpectralBytes &b) {
    // The outputs start at -7, which no overlap can be, so a result of 0 shows that the call wrote
    // it.
    int16_t v[2] = {-7, -7};
    const int rc = pb_spectral_quick_match(a.data(), length_of(a), b.data(), int32_t(b.size()), v);
    return {rc, v[0], v[1]};
}

TEST(SpectralQuickMatch, FrequencyBins) {
    struct {
        uint8_t frequency;
        uint32_t bin;
    } const cases[] = {{1, 0}, {30, 0}, {67, 0}, {68, 1}, {77, 1}, {78, 2}, {172, 10}, {173, 11}, {200, 11}, {255, 11}};
    // The pairs 67/68, 77/78 and 172/173 lie on either side of a bin edge. Everything tested up to
    // 67 falls in bin 0 and everything from 173 in bin 11.
    for (const auto &c : cases) EXPECT_EQ(spectral_frequency_bin(c.frequency), c.bin) << int(c.frequency);
}

TEST(SpectralQuickMatch, HistogramOverlaps) {
    // Orientations one bin apart under a shift; frequencies 60, 80, 100 (bins 0, 2, 4) against
    // 60, 60, 100 (0, 0, 4): two cells in common. The invalid cell (orientation 200) counts nowhere.
    const SpectralBytes a = spectral_record(4, 1, {0, 60, 21, 80, 42, 100, 200, 0});
    const SpectralBytes b = spectral_record(3, 1, {21, 60, 42, 60, 63, 100});
    const Values v = quick(a, b);
    EXPECT_EQ(v.rc, 0);
    // Unshifted, only 21 and 42 would coincide and the overlap would be 2; moving one histogram by
    // a bin lines up all three.
    EXPECT_EQ(v.orientation, 3);
    EXPECT_EQ(v.frequency, 2);
}

TEST(SpectralQuickMatch, IdenticalAndTurnedRecords) {
    SpectralBytes cells = random_cells(13, 11, 5, 85);
    const SpectralBytes a = spectral_record(13, 11, cells, {0x50});
    int valid = 0;
    // Odd offsets hold the frequencies. A record matched with itself must overlap in exactly its
    // valid cells, those whose frequency is not 0.
    for (size_t i = 1; i < cells.size(); i += 2) valid += cells[i] != 0;
    Values v = quick(a, a);
    EXPECT_EQ(v.orientation, valid);
    EXPECT_EQ(v.frequency, valid);
    // Every orientation one bin further (21 units, about 15 degrees): the shift absorbs it.
    for (size_t i = 0; i < cells.size(); i += 2) cells[i] = uint8_t(cells[i] + 21);
    // The byte addition wraps (240 + 21 gives 5), so the turn stays circular. This record also
    // lacks the tail byte that a carries, which must not matter.
    v = quick(a, spectral_record(13, 11, cells));
    EXPECT_EQ(v.orientation, valid);
    EXPECT_EQ(v.frequency, valid);
}

TEST(SpectralQuickMatch, ExactlySymmetric) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 50; ++trial) {
        const int wa = 1 + int(rng() % 20), ha = 1 + int(rng() % 20), wb = 1 + int(rng() % 20),
                  hb = 1 + int(rng() % 20);
        const SpectralBytes a = spectral_record(uint8_t(wa), uint8_t(ha), random_cells(wa, ha, rng(), 70));
        const SpectralBytes b = spectral_record(uint8_t(wb), uint8_t(hb), random_cells(wb, hb, rng(), 70));
        const Values ab = quick(a, b), ba = quick(b, a);
        ASSERT_EQ(ab.orientation, ba.orientation) << trial;
        ASSERT_EQ(ab.frequency, ba.frequency) << trial;
    }
}

TEST(SpectralQuickMatch, EmptyAndMalformedRecords) {
    const SpectralBytes big = spectral_record(20, 20, uniform_cells(20, 20, 5, 90));
    Values v = quick(spectral_record(5, 0, {}), big);
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.orientation, 0);
    EXPECT_EQ(v.frequency, 0);

    SpectralBytes bad = big;
    bad[2] = 3;  // version
    v = quick(big, bad);
    EXPECT_EQ(v.rc, 1);
    // A refusal must overwrite the -7 with 0, whichever of the two records is malformed.
    EXPECT_EQ(v.orientation, 0);
    v = quick(bad, big);
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.orientation, 0);
    // The length of B is read as 16 bits: 65536 + 10 bytes is a 10-byte record.
    int16_t out[2];
    const SpectralBytes empty = spectral_record(0, 0, {});
    EXPECT_EQ(pb_spectral_quick_match(big.data(), length_of(big), empty.data(), 65536 + 10, out), 0);
    EXPECT_EQ(out[0], 0);
}

}  // namespace
