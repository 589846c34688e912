/*
 * Compares two packed spectral records by two coarse histograms, without aligning any cells. Both
 * records are unpacked first; the orientation histograms are then compared under each cyclic shift
 * and the frequency histograms without one, giving values[0] and values[1]. Both comparisons use
 * one intersection routine and the same two buffers, so the orientation result is stored before
 * the buffers are refilled.
 */
#include "pb_spectral_quick_match.h"

#include <algorithm>
#include <array>

#include "pb_spectral_correlation.h"
#include "pb_spectral_template.h"

namespace {

// (2 f - 114) / 21 truncated toward zero, bounded to 0..11.
constexpr std::array<uint8_t, 256> kFrequencyBin = [] {
    std::array<uint8_t, 256> t{};
    // For example 67 gives 20 / 21 = 0, 68 gives 22 / 21 = 1, and 173 upward lands in bin 11.
    for (int f = 0; f < 256; ++f) t[f] = uint8_t(std::clamp((2 * f - 114) / 21, 0, SPECTRAL_FREQUENCY_BINS - 1));
    return t;
}();

constexpr int kBins = SPECTRAL_HIST_ORI_BINS;
static_assert(SPECTRAL_FREQUENCY_BINS == kBins);

// Sums the smaller count of each bin pair. A common turn of all orientations moves the bins
// cyclically, which shift makes up for.
uint32_t intersection(const uint16_t *a, const uint16_t *b, int shift) {
    uint32_t sum = 0;
    for (int j = 0; j < kBins; ++j) sum += std::min(a[j], b[(j + shift) % kBins]);
    return sum;
}

void frequency_histogram(const uint8_t *cells, uint32_t count, uint16_t *hist) {
    std::fill(hist, hist + kBins, uint16_t{0});
    for (uint32_t i = 0; i < count; ++i)
        if (cells[2 * i + 1]) ++hist[kFrequencyBin[cells[2 * i + 1]]];
}

}  // namespace

uint32_t spectral_frequency_bin(uint8_t frequency) { return kFrequencyBin[frequency]; }

int pb_spectral_quick_match(const uint8_t *record_a, uint16_t length_a, const uint8_t *record_b, int32_t length_b,
                            int16_t *values) {
    values[0] = 0;
    pb_spectral_record a, b;
    if (pb_spectral_record_unpack(record_a, length_a, &a) != 0) return 1;
    if (pb_spectral_record_unpack(record_b, uint16_t(length_b), &b) != 0) return 1;
    values[1] = 0;
    if (a.columns == 0 || a.rows == 0) return 0;

    uint16_t ha[kBins], hb[kBins];
    hist_ori(a.cells, a.columns, a.rows, ha);
    hist_ori(b.cells, b.columns, b.rows, hb);
    uint32_t best = 0;
    for (int k = 0; k < kBins; ++k) best = std::max(best, intersection(ha, hb, k));
    // The largest possible count, 255 x 255 = 65025, fits 16 bits only as unsigned; counts above
    // 32767 look negative until cast back to uint16_t.
    values[0] = int16_t(uint16_t(best));

    frequency_histogram(a.cells, uint32_t{a.columns} * a.rows, ha);
    frequency_histogram(b.cells, uint32_t{b.columns} * b.rows, hb);
    values[1] = int16_t(uint16_t(intersection(ha, hb, 0)));
    return 0;
}
