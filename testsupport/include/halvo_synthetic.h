#ifndef HALVO_SYNTHETIC_H
#define HALVO_SYNTHETIC_H

// Synthetic ridge images for tests and benchmarks, where the true orientation, wavelength and
// minutiae are known by construction.
//
// Geometry: x runs along the columns (left to right), y down the rows. A ridge direction is
// the angle theta in radians from the +x axis toward +y (so theta = pi/2 is a vertical ridge
// running down the columns); it is defined modulo pi.

#include <cstdint>
#include <vector>

namespace halvo::test {

struct WaveParams {
    double theta = 0;        // ridge direction, radians (modulo pi)
    double wavelength = 9;   // ridge period across the ridges, pixels
    double mean = 128;       // grey level of the mid-line
    double amplitude = 100;  // half the ridge-to-valley contrast
    double noise_sigma = 0;  // standard deviation of added Gaussian noise, grey levels
    double phase = 0;        // radians
    uint32_t seed = 1;       // noise generator seed
};

// rows x cols plane wave: mean - amplitude * cos(2 pi d / wavelength + phase) + noise, where d
// is the signed distance across the ridges; ridges (d = 0 mod wavelength) are dark. Values are
// rounded to the nearest integer and clamped to 0..255.
std::vector<uint8_t> plane_wave(int rows, int cols, const WaveParams &p);

// rows x cols of independent uniform noise in lo..hi.
std::vector<uint8_t> uniform_noise(int rows, int cols, uint32_t seed, int lo = 0, int hi = 255);

}  // namespace halvo::test

#endif
