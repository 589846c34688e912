#include "halvo_synthetic.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace halvo::test {

namespace {

uint8_t to_grey(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::vector<uint8_t> plane_wave(int rows, int cols, const WaveParams &p) {
    std::vector<uint8_t> out(size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)));
    // Unit normal to the ridges: the ridge direction turned by a quarter turn.
    const double nx = -std::sin(p.theta), ny = std::cos(p.theta);
    const double k = 2 * std::numbers::pi / p.wavelength;
    std::mt19937 rng(p.seed);
    std::normal_distribution<double> noise(0.0, p.noise_sigma > 0 ? p.noise_sigma : 1.0);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const double d = x * nx + y * ny;
            double v = p.mean - p.amplitude * std::cos(k * d + p.phase);
            if (p.noise_sigma > 0) v += noise(rng);
            out[size_t(y) * cols + x] = to_grey(v);
        }
    }
    return out;
}

std::vector<uint8_t> uniform_noise(int rows, int cols, uint32_t seed, int lo, int hi) {
    std::vector<uint8_t> out(size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto &v : out) v = uint8_t(d(rng));
    return out;
}

}  // namespace halvo::test
