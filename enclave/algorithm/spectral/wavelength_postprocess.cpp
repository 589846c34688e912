// Cleaning of the raw block wavelength grids of the FFT wavelength estimators: outliers and
// isolated values go, holes are filled from their neighbours, the field is smoothed and
// converted to whole pixels.

#include "pb_wavelength_postprocess.h"

#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_image.h"

namespace {

using halvo::detail::Scratch;

// One pass of the trimmed cross mean, reading every neighbour from `copy`.
void trimmed_cross_mean(const uint16_t *copy, uint16_t *field, uint32_t rows, uint32_t cols) {
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = size_t(y) * cols + x;
            const uint32_t v = copy[i];
            if (v == 0) continue;
            uint32_t sum = v, lo = v, hi = v, k = 0;
            auto take = [&](uint32_t n) {
                if (n == 0) return;
                sum += n;
                if (n < lo) lo = n;
                if (n > hi) hi = n;
                ++k;
            };
            if (y > 0) take(copy[i - cols]);
            if (x > 0) take(copy[i - 1]);
            if (x + 1 < cols) take(copy[i + 1]);
            if (y + 1 < rows) take(copy[i + cols]);
            if (k == 0)
                field[i] = 0;
            else if (k == 1)
                field[i] = uint16_t(sum >> 1);  // v plus its one neighbour
            else
                field[i] = uint16_t((sum - lo - hi) / (k - 1));
        }
    }
}

// One ring of hole filling: every zero cell of `copy` with non-zero cells in its 3 x 3
// neighbourhood takes their integer mean. Returns whether anything was filled.
bool fill_ring(const uint16_t *copy, uint16_t *field, uint32_t rows, uint32_t cols) {
    bool filled = false;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t y0 = y > 0 ? y - 1 : 0;
        const uint32_t y1 = y + 1 < rows ? y + 1 : y;
        for (uint32_t x = 0; x < cols; ++x) {
            const size_t i = size_t(y) * cols + x;
            if (copy[i] != 0) continue;
            const uint32_t x0 = x > 0 ? x - 1 : 0;
            const uint32_t x1 = x + 1 < cols ? x + 1 : x;
            uint32_t sum = 0, n = 0;
            for (uint32_t yy = y0; yy <= y1; ++yy) {
                for (uint32_t xx = x0; xx <= x1; ++xx) {
                    const uint32_t v = copy[size_t(yy) * cols + xx];
                    if (v == 0) continue;
                    sum += v;
                    ++n;
                }
            }
            if (n == 0) continue;
            field[i] = uint16_t(sum / n);
            filled = true;
        }
    }
    return filled;
}

}  // namespace

int32_t filter_wavelengths(uint16_t *field, uint32_t rows, uint32_t cols) {
    if (rows == 0 || cols == 0) return BAL_OK;
    Scratch<uint16_t> copy(size_t(rows) * cols);
    if (!copy) return BAL_NO_MEMORY;
    memcpy(copy.get(), field, size_t(rows) * cols * sizeof(uint16_t));
    trimmed_cross_mean(copy.get(), field, rows, cols);
    return BAL_OK;
}

int32_t postprocess_frequency_field(uint16_t *field, uint32_t rows, uint32_t cols, uint8_t *output) {
    int32_t rc = filter_wavelengths(field, rows, cols);
    if (rc != BAL_OK || !output) return rc;
    if (rows == 0 || cols == 0) return BAL_OK;
    rc = filter_wavelengths(field, rows, cols);
    if (rc != BAL_OK) return rc;

    const size_t cells = size_t(rows) * cols;
    {
        Scratch<uint16_t> copy(cells);
        if (!copy) return BAL_NO_MEMORY;
        bool any = false;
        for (size_t i = 0; i < cells && !any; ++i) any = field[i] != 0;
        if (!any) field[0] = 2560;  // 10 pixels
        do {
            memcpy(copy.get(), field, cells * sizeof(uint16_t));
        } while (fill_ring(copy.get(), field, rows, cols));
    }

    rc = bal_blur_weighted_uint16(field, rows, cols, field);
    if (rc != BAL_OK) return rc;
    for (size_t i = 0; i < cells; ++i) output[i] = uint8_t((uint32_t(field[i]) + 128) >> 8);
    return BAL_OK;
}
