// High-resolution spectral template: extraction of a 160 x 160 capture, encoding and decoding,
// and one match including both decodes. Each checks its output against a known answer before
// timing and times the same input on every iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "halvo_synthetic.h"
#include "lib_memory.h"
#include "pb_spectral_hr_extract.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_hr_template.h"

namespace {

constexpr int kSide = 160;
constexpr double kPi = 3.14159265358979323846;

using Bytes = std::vector<uint8_t>;

pb_spectral_hr_extract_params defaults() {
    pb_spectral_hr_extract_params p;
    pb_spectral_hr_get_default_extract_params(&p);
    return p;
}

Bytes extract(const std::vector<uint8_t> &pixels, int rows, int cols) {
    const pb_spectral_hr_extract_params p = defaults();
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    if (pb_spectral_hr_extract_template(pixels.data(), uint32_t(rows), uint32_t(cols), &bytes, &length, nullptr,
                                        nullptr, &p) != 0)
        return {};
    Bytes out(bytes, bytes + length);
    lib_free(bytes);
    return out;
}

// A noisy plane wave: every window has ridges, so every block is transformed (the most work).
std::vector<uint8_t> capture() {
    halvo::test::WaveParams w;
    w.theta = 0.5;
    w.wavelength = 9;
    w.amplitude = 80;
    w.noise_sigma = 12;
    return halvo::test::plane_wave(kSide, kSide, w);
}

// Known answer of the capture: interior blocks valid, frequency byte within 2 of 1024 / 9,
// orientation within 2 of twice the wave vector's direction.
bool plane_wave_features(const pb_spectral_hr_template *t) {
    const int frequency = int(std::lround(1024.0 / 9)), orientation = int(std::lround((0.5 + kPi / 2) * 256 / kPi));
    for (int i = 4; i < t->block_rows - 4; ++i)
        for (int j = 4; j < t->block_cols - 4; ++j) {
            const pb_spectral_hr_block &b = t->blocks[i * t->block_cols + j];
            const int d = (b.features[PB_SPECTRAL_HR_ORIENTATION] - orientation) & 255;
            if (!b.valid || std::abs(b.features[PB_SPECTRAL_HR_FREQUENCY] - frequency) > 2 || (d > 2 && d < 254))
                return false;
        }
    return true;
}

pb_spectral_hr_template *decode(const Bytes &b) {
    pb_spectral_hr_template *t = nullptr;
    spectral_hr_template_decode(b.data(), uint16_t(b.size()), &t);
    return t;
}

void BM_SpectralHrExtract160(benchmark::State &state) {
    const std::vector<uint8_t> pixels = capture();
    pb_spectral_hr_template *t = decode(extract(pixels, kSide, kSide));
    const bool ok = t && t->block_rows == kSide / 4 && plane_wave_features(t);
    pb_spectral_hr_destroy_template(t);
    if (!ok) {
        state.SkipWithError("extraction misses the plane wave's features");
        return;
    }
    const pb_spectral_hr_extract_params p = defaults();
    for (auto _ : state) {
        uint8_t *bytes = nullptr;
        uint16_t length = 0;
        benchmark::DoNotOptimize(
            pb_spectral_hr_extract_template(pixels.data(), kSide, kSide, &bytes, &length, nullptr, nullptr, &p));
        lib_free(bytes);
    }
}

void BM_SpectralHrEncode(benchmark::State &state) {
    const Bytes stored = extract(capture(), kSide, kSide);
    pb_spectral_hr_template *t = decode(stored);
    const pb_spectral_hr_extract_params p = defaults();
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    // A decoded template encodes to the bytes it came from.
    const bool ok = t && spectral_hr_template_encode(t, &bytes, &length, &p) == 0 && length == stored.size() &&
                    memcmp(bytes, stored.data(), length) == 0;
    lib_free(bytes);
    if (!ok) {
        state.SkipWithError("re-encoding differs");
        pb_spectral_hr_destroy_template(t);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(spectral_hr_template_encode(t, &bytes, &length, &p));
        lib_free(bytes);
    }
    pb_spectral_hr_destroy_template(t);
}

void BM_SpectralHrDecode(benchmark::State &state) {
    const Bytes stored = extract(capture(), kSide, kSide);
    pb_spectral_hr_template *t = decode(stored);
    const bool ok = t && plane_wave_features(t);
    pb_spectral_hr_destroy_template(t);
    if (!ok) {
        state.SkipWithError("decoded template misses the plane wave's features");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(spectral_hr_template_decode(stored.data(), uint16_t(stored.size()), &t));
        pb_spectral_hr_destroy_template(t);
    }
}

// Rings about a point off the capture (every direction, no period along any line), crossed
// by a slow second ring system so that no shift repeats the pattern.
std::vector<uint8_t> rings(int rows, int cols) {
    std::vector<uint8_t> out(size_t(rows) * cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const double r = std::hypot(x + 60.0, y - 70.0), q = std::hypot(x - 300.0, y + 200.0);
            const double v = 128 - 90 * std::cos(2 * kPi * (r / 8.5 + 0.15 * std::sin(q / 23.0)));
            out[size_t(y) * cols + x] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    return out;
}

// A genuine-like pair: two 160 x 160 crops 8 px apart in each direction, matched from a start
// 6 px off in each direction; the match finds the shift within 2 px (half a block).
void BM_SpectralHrMatch(benchmark::State &state) {
    const std::vector<uint8_t> big = rings(kSide + 8, kSide + 8);
    std::vector<uint8_t> a(kSide * kSide), b(kSide * kSide);
    for (int y = 0; y < kSide; ++y) {
        memcpy(&a[y * kSide], &big[y * (kSide + 8)], kSide);
        memcpy(&b[y * kSide], &big[(y + 8) * (kSide + 8) + 8], kSide);
    }
    const Bytes first = extract(a, kSide, kSide), second = extract(b, kSide, kSide);
    // b(x, y) = a(x + 8, y + 8): a pixel of the first lands 8 px up and left in the second.
    const pb_spectral_hr_alignment start = {0, -8 + 6, -8 - 6};
    uint16_t scores[PB_SPECTRAL_HR_SCORE_COUNT];
    uint8_t count = PB_SPECTRAL_HR_SCORE_COUNT;
    pb_spectral_hr_alignment found = start;
    const int32_t rc = pb_spectral_hr_match(first.data(), uint16_t(first.size()), second.data(),
                                            uint16_t(second.size()), scores, &count, &found, nullptr);
    if (rc != 0 || found.rotation != 0 || std::abs(found.dx + 8) > 2 || std::abs(found.dy + 8) > 2) {
        state.SkipWithError("the match misses the known shift");
        return;
    }
    for (auto _ : state) {
        count = PB_SPECTRAL_HR_SCORE_COUNT;
        found = start;
        benchmark::DoNotOptimize(pb_spectral_hr_match(first.data(), uint16_t(first.size()), second.data(),
                                                      uint16_t(second.size()), scores, &count, &found, nullptr));
    }
    state.counters["pairs"] = scores[1];
}

}  // namespace

BENCHMARK(BM_SpectralHrExtract160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectralHrEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectralHrDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectralHrMatch)->Unit(benchmark::kMicrosecond);
