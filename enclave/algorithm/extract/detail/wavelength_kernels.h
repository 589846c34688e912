#ifndef HALVO_EXTRACT_DETAIL_WAVELENGTH_KERNELS_H
#define HALVO_EXTRACT_DETAIL_WAVELENGTH_KERNELS_H

// The block loops of the two ridge-wavelength estimators, once per instruction set
// (detail/wavelength_blocks.h compiled by wavelength.cpp for the baseline and by
// wavelength_avx2.cpp for AVX2); bal_wavelength.h's functions pick a table.

#include <stdint.h>

#include "../../image/detail/isa.h"

namespace halvo::detail {

struct WavelengthGeometry {
    const uint8_t *pixels;
    int32_t rows, cols, block;
    uint32_t longest, shortest;
};

struct WavelengthOutputs {
    uint8_t *dominance;
    uint8_t *frequency;
    uint8_t *direction;
};

// Fills raw (one 1/256-pixel wavelength per block) and the outputs; work holds the estimator's
// buffers and then the window sums (two arrays of cols + 1).
using WavelengthEstimator = void (*)(const WavelengthGeometry &geo, uint32_t block_rows, uint32_t block_cols,
                                     const WavelengthOutputs &o, uint16_t *raw, int32_t *work);

struct WavelengthKernels {
    WavelengthEstimator estimate32, estimate16;
};

extern const WavelengthKernels kWavelengthBaseline;
#if HALVO_AVX2_FORMS
extern const WavelengthKernels kWavelengthAvx2;
#endif

}  // namespace halvo::detail

#endif
