// Ridge wavelength per block from the power spectrum of a window centred on the block: the
// spectrum is sharpened, its strongest peaks away from the centre are ranked, the best one
// is refined to a sub-bin position by a 3 x 3 centroid, and its distance from the centre
// gives the wavelength, its doubled angle the ridge-normal direction. The block loops are in
// detail/wavelength_blocks.h, in a baseline and an AVX2 form.

#include "bal_wavelength.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../image/detail/isa.h"
#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "detail/wavelength_blocks.h"
#include "pb_angles.h"
#include "pb_wavelength_postprocess.h"

const halvo::detail::WavelengthKernels halvo::detail::kWavelengthBaseline = kWavelengthKernels;

namespace {

using halvo::detail::Scratch;

// The form of the block loops this CPU runs.
inline const halvo::detail::WavelengthKernels &kernels() {
#if HALVO_AVX2_FORMS
    if (halvo::detail::use_avx2()) return halvo::detail::kWavelengthAvx2;
#endif
    return halvo::detail::kWavelengthBaseline;
}

int32_t run(halvo::detail::WavelengthEstimator estimate, size_t work_words, const uint8_t *pixels, uint32_t rows,
            uint32_t cols, uint32_t block_size, uint32_t longest, uint32_t shortest, uint32_t block_rows,
            uint32_t block_cols, uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    // The estimator's buffers, then the window sums (two arrays of cols + 1).
    Scratch<int32_t> work(work_words + 2 * (size_t(cols) + 1));
    Scratch<uint16_t> raw(size_t(block_rows) * block_cols);
    if (!work || !raw) return BAL_NO_MEMORY;
    const Geometry geo{pixels, int32_t(rows), int32_t(cols), int32_t(block_size), longest, shortest};
    estimate(geo, block_rows, block_cols, Outputs{dominance, frequency, direction}, raw.get(), work.get());
    return postprocess_frequency_field(raw.get(), block_rows, block_cols, wavelength);
}

}  // namespace

int32_t bal_ridge_wavelengths_fft(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                  uint32_t longest, uint32_t shortest, const uint8_t * /*reserved*/,
                                  uint32_t block_rows, uint32_t block_cols, uint8_t *dominance, uint8_t *wavelength,
                                  uint8_t *frequency, uint8_t *direction) {
    return run(kernels().estimate32, 32 * 32 + 2 * 32 * 17, pixels, rows, cols, block_size, longest, shortest,
               block_rows, block_cols, dominance, wavelength, frequency, direction);
}

int32_t bal_ridge_wavelengths_fft16(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                    uint32_t longest, uint32_t shortest, const uint8_t * /*reserved*/,
                                    uint32_t block_rows, uint32_t block_cols, uint8_t * /*dominance*/,
                                    uint8_t *wavelength, uint8_t *frequency, uint8_t *direction) {
    // The spectrum kernel takes the image size in 16 bits and block positions as signed 16-bit.
    if (rows > 32767 || cols > 32767 || block_size > 255) return BAL_OUT_OF_RANGE;
    return run(kernels().estimate16, 2 * 16 * 22, pixels, rows, cols, block_size, longest, shortest, block_rows,
               block_cols, nullptr, wavelength, frequency, direction);
}

int32_t bal_SFT_8(const uint8_t *samples, int32_t kmin, int32_t kmax, int32_t n) {
    if (kmin > kmax || n <= 0) return 0;
    __int128 best_energy = 0;
    int32_t best_k = 0;
    for (int32_t k = kmin; k <= kmax; ++k) {
        // The angle -k 2 pi i / n in 16.16 radians, accumulated and divided by n each step.
        const int64_t step = -int64_t(k) * 411774;
        int64_t acc = 0;
        int64_t c = 0, d = 0;
        for (int32_t i = 0; i < n; ++i, acc += step) {
            const int32_t angle = int32_t((acc / n) % 411774);  // the sine reduces modulo 2 pi anyway
            c += int64_t(samples[i]) * pb_cos_14(angle);
            d += int64_t(samples[i]) * pb_sin_14(angle);
        }
        const __int128 ch = c >> 8, dh = d >> 8;
        const __int128 energy = ch * ch + dh * dh;
        if (energy > best_energy) {
            best_energy = energy;
            best_k = k;
        }
    }
    if (best_energy <= 0 || best_k == 0) return 0;
    return int32_t(int64_t(n) * 256 / best_k);
}
