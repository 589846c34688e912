#ifndef HALVO_BAL_WAVELENGTH_H
#define HALVO_BAL_WAVELENGTH_H

#include <stdint.h>

// Ridge wavelength field from block power spectra.
//
// The image (8-bit grey, row-major, rows x cols) is cut into block_rows x block_cols blocks of
// block_size pixels; each block is measured on a window centred on it (32 x 32 tapered pixels
// for the 32-point estimator, 16 x 16 tent-windowed samples for the 16-point one). Per-block
// outputs, each optional (null: not written), one byte per block, row-major:
//   dominance   0..255, how far the chosen spectral peak stands out over the next one
//               (32-point estimator only)
//   wavelength  whole full-resolution pixels, the cleaned and completed field of
//               postprocess_frequency_field
//   frequency   ridge frequency in 1/1024 cycle per full-resolution pixel, 0 for none
//   direction   doubled angle of the spectral peak (the ridge normal), 256 per turn
// Blocks without contrast leave direction and dominance as they were; the caller owns the
// initial contents. longest and shortest bound the accepted wavelength in whole pixels
// (the pipeline passes 18 and 5). reserved is not read.
//
// The 32-point estimator works at full resolution (bins of 1/32 cycle per pixel); the
// 16-point one expects half-resolution samples (bins of 1/16 cycle per sample, 1/32 cycle per
// full-resolution pixel), so both report wavelengths and frequencies in full-resolution units.
//
// Result: BAL_NO_MEMORY (nothing written) when the scratch cannot be allocated, else the
// result of postprocess_frequency_field. The 16-point estimator refuses images of more than
// 32767 rows or columns and blocks above 255 pixels with BAL_OUT_OF_RANGE (nothing written).
int32_t bal_ridge_wavelengths_fft(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                  uint32_t longest, uint32_t shortest, const uint8_t *reserved, uint32_t block_rows,
                                  uint32_t block_cols, uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency,
                                  uint8_t *direction);
int32_t bal_ridge_wavelengths_fft16(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t block_size,
                                    uint32_t longest, uint32_t shortest, const uint8_t *reserved, uint32_t block_rows,
                                    uint32_t block_cols, uint8_t *dominance, uint8_t *wavelength, uint8_t *frequency,
                                    uint8_t *direction);

// Period of n samples by a slow Fourier transform over the frequency indices kmin..kmax: the
// index k of greatest energy (the first on ties) gives n * 256 / k, the period in 1/256
// sample. 0 when kmin > kmax, when no energy is above 0, or when the best k is 0.
int32_t bal_SFT_8(const uint8_t *samples, int32_t kmin, int32_t kmax, int32_t n);

#endif
