/*
 * Builds the template grids that the spectral tests feed to the codec and the matcher, and carries
 * them to and from encoded bytes. A test takes an owned grid from hr_template or
 * random_hr_template, may edit its blocks in place, and hands it to encode_hr; decode_hr goes the
 * other way. Both codec helpers report failure with EXPECT, so the test runs on with whatever
 * result they return.
 */
#ifndef HALVO_SPECTRAL_HR_FIXTURES_H
#define HALVO_SPECTRAL_HR_FIXTURES_H

// Shared fixtures of the high-resolution spectral tests: owned templates, hand-built and
// random block grids, and encoding into byte vectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvo_test_bytes.h"
#include "pb_spectral_hr_extract.h"
#include "pb_spectral_hr_template.h"

namespace halvo::test {

struct DestroyHr {
    void operator()(pb_spectral_hr_template *t) const { pb_spectral_hr_destroy_template(t); }
};
using HrTemplate = std::unique_ptr<pb_spectral_hr_template, DestroyHr>;

inline pb_spectral_hr_extract_params default_hr_params() {
    pb_spectral_hr_extract_params p;
    pb_spectral_hr_get_default_extract_params(&p);
    return p;
}

inline HrTemplate hr_template(int rows, int cols, int row_offset = 0, int col_offset = 0, uint8_t block_size = 4) {
    // The create call is given the column offset before the row offset, the reverse of this
    // function's own parameter order.
    HrTemplate t(pb_spectral_hr_create_template(rows, cols, col_offset, row_offset));
    if (t) t->block_size = block_size;
    return t;
}

// Blocks valid with probability valid_share; orientation anything, frequency 60..200 (never 0),
// the other planes as given (negative: random).
struct RandomBlocks {
    double valid_share = 0.9;
    int dominance = -1, coherence = -1, strength = -1, contrast = -1;
};

inline HrTemplate random_hr_template(int rows, int cols, uint32_t seed, const RandomBlocks &shape = {},
                                     int row_offset = 0, int col_offset = 0) {
    HrTemplate t = hr_template(rows, cols, row_offset, col_offset);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), freq(60, 200);
    std::bernoulli_distribution valid(shape.valid_share);
    // A fixed plane draws nothing from rng, so fixing one changes the random values that follow
    // even under the same seed.
    const auto pick = [&](int fixed) { return uint8_t(fixed >= 0 ? fixed : byte(rng)); };
    for (int k = 0; k < rows * cols; ++k) {
        pb_spectral_hr_block &b = t->blocks[k];
        b.features[PB_SPECTRAL_HR_ORIENTATION] = uint8_t(byte(rng));
        // Frequency 0 marks an empty cell in the reference match, so the range stays clear of it.
        b.features[PB_SPECTRAL_HR_FREQUENCY] = uint8_t(freq(rng));
        b.features[PB_SPECTRAL_HR_DOMINANCE] = pick(shape.dominance);
        b.features[PB_SPECTRAL_HR_COHERENCE] = pick(shape.coherence);
        b.features[PB_SPECTRAL_HR_STRENGTH] = pick(shape.strength);
        b.features[PB_SPECTRAL_HR_CONTRAST] = pick(shape.contrast);
        b.valid = valid(rng) ? 1 : 0;
    }
    return t;
}

// The encoding with the given (default) parameters; fails the test on an encoder failure.
inline Bytes encode_hr(const pb_spectral_hr_template *t, const pb_spectral_hr_extract_params &p = default_hr_params()) {
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    const int32_t rc = spectral_hr_template_encode(t, &bytes, &length, &p);
    EXPECT_EQ(rc, 0);
    // The returned Bytes is a copy, built before owned goes out of scope.
    Owned owned(bytes);
    return bytes ? Bytes(bytes, bytes + length) : Bytes();
}

inline HrTemplate decode_hr(const Bytes &b) {
    pb_spectral_hr_template *t = nullptr;
    EXPECT_EQ(spectral_hr_template_decode(b.data(), uint16_t(b.size()), &t), 0);
    return HrTemplate(t);
}

}  // namespace halvo::test

#endif
