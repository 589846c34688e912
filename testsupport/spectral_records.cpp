/*
 * Builds byte records of orientation and frequency cells for tests. A record is a ten-byte header,
 * then two bytes per cell, orientation first, then a tail. field_record samples a smooth field
 * under a pose and passes the cells to spectral_record, while uniform_cells and random_cells yield
 * cell bytes alone.
 */
#include "halvo_spectral_records.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>

namespace halvo::test {

SpectralBytes spectral_record(uint8_t w, uint8_t h, const SpectralBytes &cells, const SpectralBytes &tail,
                              uint8_t cell_size, uint16_t resolution, bool seal) {
    const uint8_t header[10] = {0x5B, 0xDA, 0x02, cell_size, uint8_t(resolution >> 8), uint8_t(resolution), w, h, 0, 0};
    SpectralBytes r(sizeof header + cells.size() + tail.size());
    std::copy(header, header + sizeof header, r.begin());
    std::copy(cells.begin(), cells.end(), r.begin() + sizeof header);
    std::copy(tail.begin(), tail.end(), r.begin() + std::ptrdiff_t(sizeof header + cells.size()));
    // Byte 9 is still 0 while the XOR runs, so storing the result there makes the whole record XOR
    // to 0.
    if (seal) {
        uint8_t x = 0;
        for (uint8_t b : r) x ^= b;
        r[9] = x;
    }
    return r;
}

SpectralBytes uniform_cells(int w, int h, uint8_t orientation, uint8_t frequency) {
    SpectralBytes c;
    for (int i = 0; i < w * h; ++i) c.push_back(orientation), c.push_back(frequency);
    return c;
}

double SpectralField::orientation(double x, double y) const {
    // Halving atan2 turns its jump of a full turn into a half turn, which put_cell folds away
    // modulo pi.
    if (core) return 0.5 * std::atan2(y - core_y, x - core_x) - 0.5 * std::atan2(y - delta_y, x - delta_x);
    return 0.9 * std::sin(x / (31.0 * 3) + 0.4) + 0.7 * std::cos(y / (27.0 * 3) - 0.2) +
           0.5 * std::sin((x - y) / (43.0 * 3));
}

double SpectralField::frequency(double x, double y) const {
    return frequency_mean + frequency_swing * std::sin((x + 0.6 * y) / 41.0) * std::cos((y - 0.3 * x) / 53.0);
}

namespace {

void put_cell(SpectralBytes &out, const SpectralField &field, const SpectralGrid &grid, const SpectralPose &pose,
              double px, double py) {
    const double c = std::cos(pose.rotation), s = std::sin(pose.rotation);
    // The pose maps a record position into the field; subtracting the rotation below turns the
    // sampled orientation back into the record's frame.
    const double fx = c * px - s * py + pose.dx, fy = s * px + c * py + pose.dy;
    const double pi = std::numbers::pi;
    double o = field.orientation(fx, fy) - pose.rotation;
    o = std::fmod(o, pi);
    if (o < 0) o += pi;
    // A half turn spans 256 steps, so pi/2 gives 128; a value just under pi rounds to 256 and
    // wraps to 0, the same orientation.
    const long ob = std::lround(o / pi * 256) & 0xFF;
    // The floor of 1 reserves 0 for cells outside the valid circle; a negative radius disables the
    // circle.
    long fb = std::clamp(std::lround(field.frequency(fx, fy)), 1L, 255L);
    if (grid.valid_radius >= 0 && std::hypot(px - grid.valid_cx, py - grid.valid_cy) > grid.valid_radius) fb = 0;
    out.push_back(uint8_t(ob));
    out.push_back(uint8_t(fb));
}

}  // namespace

SpectralBytes field_record(const SpectralField &field, const SpectralGrid &grid, const SpectralPose &pose) {
    SpectralBytes cells;
    const double cs = grid.cell_size;
    for (int i = 0; i < grid.rows; ++i)
        for (int j = 0; j < grid.columns; ++j)
            put_cell(cells, field, grid, pose, (j + 0.5) * cs - 0.5, (i + 0.5) * cs - 0.5);
    // The finer cells follow all coarse ones. With cell size 24, coarse cell 0 and fine cell 1 are
    // both centred at 11.5.
    if (grid.extension)
        for (int i = 0; i < 3 * grid.rows; ++i)
            for (int j = 0; j < 3 * grid.columns; ++j)
                put_cell(cells, field, grid, pose, (j + 0.5) * cs / 3 - 0.5, (i + 0.5) * cs / 3 - 0.5);
    SpectralBytes tail;
    if (grid.quality >= 0) tail.push_back(uint8_t(grid.quality));
    return spectral_record(uint8_t(grid.columns), uint8_t(grid.rows), cells, tail, uint8_t(grid.cell_size),
                           uint16_t(grid.resolution));
}

SpectralBytes random_cells(int w, int h, uint32_t seed, int valid_percent) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), freq(1, 255), pct(0, 99);
    SpectralBytes c;
    for (int i = 0; i < w * h; ++i) {
        const uint8_t o = uint8_t(byte(rng));
        // A zeroed cell skips the frequency draw, so changing valid_percent also shifts later
        // cells under the same seed.
        const uint8_t f = pct(rng) < valid_percent ? uint8_t(freq(rng)) : 0;
        c.push_back(o), c.push_back(f);
    }
    return c;
}

}  // namespace halvo::test
