#ifndef HALVO_BAL_GABOR_H
#define HALVO_BAL_GABOR_H

#include <stdint.h>

// Contextual enhancement of a normalised fingerprint image.
//
// Images are 8-bit, row-major, rows x cols; the per-pixel fields have the image's shape:
//   wavelength   ridge wavelength in whole full-resolution pixels
//   orientation  ridge-normal direction, 256 per turn (only the value modulo 128 counts)
//   quality      0..100
// The block mask has block_rows x block_cols entries of block_size pixels (non-zero: finger).
//
// Every pixel takes a class from its orientation bin (16 bins of 11.25 degrees, rounded to the
// nearest), its wavelength class (5 pixels and less .. 15 and more) and, in the 32-point
// filter, its quality level (above 75, 31..75, below 31). Each image tile is transformed once;
// each class present in the tile gets its spectrum multiplied by that class's bank entry and
// transformed back, and the class's pixels take their values from it. The output is signed
// 8-bit (the low 8 bits of the filtered value); tiles whose corner and centre blocks are all
// outside the mask stay 0.

// 16 x 16 tiles on 32 x 32 windows. BAL_OK, or BAL_NO_MEMORY before anything is written.
int32_t bal_gabor_filter_32(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *wavelength,
                            const uint8_t *orientation, const uint8_t *mask, const uint8_t *quality,
                            uint32_t block_rows, uint32_t block_cols, uint32_t block_size, int8_t *out);

// 8 x 8-sample tiles on 16 x 16-sample windows, one sample every `step` pixels (1 or 2). With
// step 2 the input is first smoothed with bal_blur_weighted_uint8, only every second pixel of
// every second row is filtered, and bal_blur_weighted_int8_upsample completes the output.
// The quality image is not read (it may be null). BAL_OK, BAL_NO_MEMORY before anything is
// written, BAL_OUT_OF_RANGE (nothing written) for another step, or the result of the
// upsampling blur.
int32_t bal_gabor_filter_16(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *wavelength,
                            const uint8_t *orientation, const uint8_t *mask, const uint8_t *quality,
                            uint32_t block_rows, uint32_t block_cols, uint32_t block_size, int8_t *out, uint32_t step);

// Median of five pixels along the local ridge direction (8 direction bins of 22.5 degrees) for
// every pixel at least 2 from each border; border pixels are not written, images below 5 x 5
// are left alone. The output may be the image. BAL_OK or BAL_NO_MEMORY.
int32_t bal_oriented_median(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *orientation,
                            uint8_t *out);

// Mean of a nine-pixel footprint stretched along the local ridge direction, rounded down, for
// every pixel at least 3 from each border; images below 7 x 7 are left alone. The output may
// be the image. BAL_OK or BAL_NO_MEMORY.
int32_t bal_oriented_mean(const uint8_t *image, uint32_t rows, uint32_t cols, const uint8_t *orientation, uint8_t *out);

// The two filter banks (gabor_banks.cpp, written by tools/gen_gabor_banks.cpp): 99 packed
// entries each, entry 9 x wavelength class + orientation index (orientation bins 0..8; bins
// 9..15 use entry 16 - bin with the spectrum rows mirrored). An entry is a run-length byte
// string over the half spectrum in row-major order (32 x 17 bins, or 16 x 9): a header byte
// with bits 0..6 the run length and bit 7 set when one gain byte (1/256) per bin follows, clear
// for a run of zero bins; a header byte 0 ends the entry.
enum { BAL_GABOR_BANK_ENTRIES = 99 };
extern const uint8_t bal_gabor_bank_32[];
extern const uint16_t bal_gabor_bank_32_offsets[BAL_GABOR_BANK_ENTRIES];  // entry starts in bal_gabor_bank_32
extern const uint8_t bal_gabor_bank_16[];
extern const uint16_t bal_gabor_bank_16_offsets[BAL_GABOR_BANK_ENTRIES];

#endif
