#ifndef HALVO_SPECTRAL_RECORDS_H
#define HALVO_SPECTRAL_RECORDS_H

// Spectral matcher records for tests and benchmarks, built independently of the library's
// writers: by hand, and by sampling a synthetic orientation and frequency field under a known
// rotation and shift.

#include <cstdint>
#include <vector>

namespace halvo::test {

using SpectralBytes = std::vector<uint8_t>;

// Header 5B DA 02, cell size, resolution (big-endian), W, H, check bytes 0 0; then the cells
// and whatever tail the test wants. With seal, check byte 2 is the exclusive-or of the rest.
SpectralBytes spectral_record(uint8_t w, uint8_t h, const SpectralBytes &cells, const SpectralBytes &tail = {},
                              uint8_t cell_size = 8, uint16_t resolution = 500, bool seal = false);

// w x h cells all (orientation, frequency).
SpectralBytes uniform_cells(int w, int h, uint8_t orientation, uint8_t frequency);

inline uint16_t length_of(const SpectralBytes &b) { return static_cast<uint16_t>(b.size()); }

// A smooth fingerprint-like field over the plane of record B's pixels: ridge orientation
// (radians from +x toward +y, modulo pi) of a loop with its core and delta, and a ridge
// frequency (record units, 1..255) that varies gently across the finger.
struct SpectralField {
    bool core = false;                    // a loop (zero-pole model) instead of the waves
    double core_x = 36, core_y = 30;      // pixels
    double delta_x = -60, delta_y = 140;  // pixels
    double frequency_mean = 80;           // record units
    double frequency_swing = 12;
    double orientation(double x, double y) const;
    double frequency(double x, double y) const;
};

// Where record A's image lies in the field: a pixel p of A is the field's point
// R(rotation) p + (dx, dy), rotation in radians from +x toward +y.
struct SpectralPose {
    double rotation = 0;
    double dx = 0, dy = 0;
};

struct SpectralGrid {
    int columns = 13, rows = 13;
    int cell_size = 6;       // pixels
    int resolution = 250;    // dpi
    bool extension = false;  // add the 3x finer grid
    int quality = -1;        // quality byte, none when negative
    // Cells whose centre falls outside this disc around the field's origin plus (cx, cy) are
    // invalid (frequency 0); a negative radius keeps every cell.
    double valid_radius = -1, valid_cx = 0, valid_cy = 0;
};

// Each cell (and sub-cell) takes the field at its centre ((j + 1/2) c - 1/2, (i + 1/2) c - 1/2)
// mapped by the pose; its orientation is turned back by the pose's rotation, as A sees it.
SpectralBytes field_record(const SpectralField &field, const SpectralGrid &grid, const SpectralPose &pose = {});

// Random cells: about valid_percent of them valid, frequencies 1..255.
SpectralBytes random_cells(int w, int h, uint32_t seed, int valid_percent = 80);

}  // namespace halvo::test

#endif
