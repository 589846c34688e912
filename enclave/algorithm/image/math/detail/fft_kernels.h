#ifndef HALVO_IMAGE_MATH_DETAIL_FFT_KERNELS_H
#define HALVO_IMAGE_MATH_DETAIL_FFT_KERNELS_H

// The 2-D transforms behind pb_fft.h, once per instruction set (detail/fft_impl.h compiled by
// fft.cpp for the baseline and by fft_avx2.cpp for AVX2); pb_fft.h's functions pick a table.

#include <stdint.h>

#include "../../detail/isa.h"

namespace halvo::detail {

struct FftKernels {
    // Half-spectrum columns 0 .. count - 1 of the forward transform.
    void (*forward16)(const int32_t *block, int32_t *re, int32_t *im, int count);
    void (*forward32)(const int32_t *block, int32_t *re, int32_t *im, int count);
    // Inverse of spectrum columns 0 .. count - 1 (the rest taken as 0), rows first .. first + rows - 1
    // (both even) formed.
    void (*inverse16)(const int32_t *re, const int32_t *im, int32_t *out, int32_t *scratch, int count, int first,
                      int rows);
    void (*inverse32)(const int32_t *re, const int32_t *im, int32_t *out, int32_t *scratch, int count, int first,
                      int rows);
    // Windowed 16 x 16 power spectrum; rows[r] is the image row under window row r (null: none).
    void (*spectrum16)(const uint8_t *const *rows, int32_t cols, int32_t block_size, int32_t x, int32_t mean,
                       int32_t *power, int32_t *scratch);
};

extern const FftKernels kFftBaseline;
#if HALVO_AVX2_FORMS
extern const FftKernels kFftAvx2;
#endif

}  // namespace halvo::detail

#endif
