#ifndef HALVO_PB_FFT_H
#define HALVO_PB_FFT_H

#include <stdint.h>

struct spectral_stream_state;

// Fixed-point FFTs of 16 and 32 points. 32-bit integer arithmetic with 10-bit twiddles
// (1024 cos, 1024 sin, rounded); every stage divides by its radix with an arithmetic right
// shift, so a forward transform carries 1/N (1/N^2 in two dimensions) and does not
// overflow for inputs of magnitude below 2^20. Pure, no heap, no failure path; outputs must
// not overlap inputs, and inputs are never modified.
//
// Half spectrum of an N x N real block: N rows (vertical frequency u) by N/2 + 1 columns
// (horizontal frequency v), row-major, element (u, v) at u * (N/2 + 1) + v.

// X[k] ~ (1/N) sum_n x[n] e^(-2 pi i n k / N), natural order.
void pb_fftn16(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im);
void pb_fftn32(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im);

// Forward 2-D transform of a real block (16 x 16 or 32 x 32) into a half spectrum
// (16 x 9 or 32 x 17), scaled by 1/N^2.
void pb_fftn2d16(const int32_t *block, int32_t *out_re, int32_t *out_im);
void pb_fftn2d32(const int32_t *block, int32_t *out_re, int32_t *out_im);

// Inverse 2-D transform of a half spectrum into a real block, also scaled by 1/N^2: forward
// followed by inverse returns the block divided by N^2. scratch has the half spectrum's
// shape; its contents afterwards are of no use.
void pb_fftni2d16(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch);
void pb_fftni2d32(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch);

// Partial transforms for callers that need only part of the result; every value they write
// is the value of the full transform above.
// Forward: only the half-spectrum columns 0 .. columns - 1 are formed; the other columns of
// the outputs are left undefined.
void pb_fftn2d16_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns);
void pb_fftn2d32_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns);
// Inverse of a half spectrum whose columns from `columns` on are 0 (they are not read), forming
// only the output rows first_row .. first_row + row_count - 1; the other rows of out_block are
// left undefined. first_row and row_count must be even; otherwise, or for an empty range,
// nothing is done.
void pb_fftni2d16_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch);
void pb_fftni2d32_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch);

// Windowed power spectrum of the 16 x 16 neighbourhood of the block whose top-left pixel is
// (y, x): the window starts (16 - block size) / 2 pixels up and left of it. Pixels outside
// the image count as 0 after the mean is taken off (not as edge pixels). power and scratch
// are 16 rows at a pitch of 22 int32; power row (u + 8) mod 16, column v (0..8) receives
// (re^2 + im^2) >> 10 of bin (u, v), so row 8 holds vertical frequency 0. Columns 9..21 are
// left untouched. The pixel buffer's row pitch is its column count.
void fftn2d8rw_spectrum16(const uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t block_size, int16_t y, int16_t x,
                          uint8_t mean, int32_t *power, int32_t *scratch);

// The same spectrum read from the spectral extractor's row buffer: image row R exists while
// the buffer holds it, at buffer + (R - first_row) * pitch; other rows count as 0.
void fftn2d8rw_spectrum(const spectral_stream_state *state, int16_t y, int16_t x, const uint8_t *buffer, uint8_t mean,
                        int32_t *power, int32_t *scratch);

#endif
