#ifndef HALVO_REFERENCE_WAVELENGTH_H
#define HALVO_REFERENCE_WAVELENGTH_H

// Straightforward forms of the two ridge-wavelength estimators (bal_wavelength.h), block by
// block: the window statistics summed pixel by pixel, the window tapered pixel by pixel, the full
// forward transform (pb_fftn2d32) or the reference power spectrum (halvo_reference_fft.h), and
// the peak search over the whole region. Same signature and outputs as the library's; the tests
// compare the two bit for bit.

#include <cstdint>

namespace halvo::test {

int32_t ref_ridge_wavelengths_fft(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                  uint32_t longest, uint32_t shortest, uint32_t block_rows, uint32_t block_cols,
                                  uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency, uint8_t *direction);
int32_t ref_ridge_wavelengths_fft16(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                    uint32_t longest, uint32_t shortest, uint32_t block_rows, uint32_t block_cols,
                                    uint8_t *wavelength, uint8_t *frequency, uint8_t *direction);

}  // namespace halvo::test

#endif
