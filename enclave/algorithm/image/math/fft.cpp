#include "pb_fft.h"

#include <stddef.h>
#include <string.h>

#include "../detail/isa.h"
#include "detail/fft_impl.h"
#include "stream_state.h"

const halvo::detail::FftKernels halvo::detail::kFftBaseline = kKernels;

namespace {

// The form of the 2-D transforms this CPU runs.
inline const halvo::detail::FftKernels &kernels() {
#if HALVO_AVX2_FORMS
    if (halvo::detail::use_avx2()) return halvo::detail::kFftAvx2;
#endif
    return halvo::detail::kFftBaseline;
}

}  // namespace

void pb_fftn16(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im) {
    fft16(in_re, in_im, out_re, out_im);
}

void pb_fftn32(const int32_t *in_re, const int32_t *in_im, int32_t *out_re, int32_t *out_im) {
    fft32(in_re, in_im, out_re, out_im);
}

void pb_fftn2d16(const int32_t *block, int32_t *out_re, int32_t *out_im) {
    kernels().forward16(block, out_re, out_im, 9);
}

void pb_fftn2d32(const int32_t *block, int32_t *out_re, int32_t *out_im) {
    kernels().forward32(block, out_re, out_im, 17);
}

void pb_fftni2d16(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch) {
    kernels().inverse16(in_re, in_im, out_block, scratch, 9, 0, 16);
}

void pb_fftni2d32(const int32_t *in_re, const int32_t *in_im, int32_t *out_block, int32_t *scratch) {
    kernels().inverse32(in_re, in_im, out_block, scratch, 17, 0, 32);
}

namespace {

inline int clamp_columns(uint32_t columns, int h) { return columns < uint32_t(h) ? int(columns) : h; }

// An even row range inside 0 .. n - 1, as (first, count).
inline bool row_range(uint32_t first, uint32_t count, int n, int &f, int &c) {
    if (first % 2 || count % 2 || first >= uint32_t(n)) return false;
    f = int(first);
    c = count > uint32_t(n) - first ? n - f : int(count);
    return c > 0;
}

}  // namespace

void pb_fftn2d16_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns) {
    kernels().forward16(block, out_re, out_im, clamp_columns(columns, 9));
}

void pb_fftn2d32_columns(const int32_t *block, int32_t *out_re, int32_t *out_im, uint32_t columns) {
    kernels().forward32(block, out_re, out_im, clamp_columns(columns, 17));
}

void pb_fftni2d16_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch) {
    int f, c;
    if (row_range(first_row, row_count, 16, f, c))
        kernels().inverse16(in_re, in_im, out_block, scratch, clamp_columns(columns, 9), f, c);
}

void pb_fftni2d32_rows(const int32_t *in_re, const int32_t *in_im, uint32_t columns, uint32_t first_row,
                       uint32_t row_count, int32_t *out_block, int32_t *scratch) {
    int f, c;
    if (row_range(first_row, row_count, 32, f, c))
        kernels().inverse32(in_re, in_im, out_block, scratch, clamp_columns(columns, 17), f, c);
}

namespace {

// The image rows under the 16 window rows, null where row_of has none.
template <typename RowOf>
void spectrum(RowOf row_of, int32_t cols, int32_t block_size, int32_t y, int32_t x, int32_t mean, int32_t *power,
              int32_t *scratch) {
    const int32_t top = y - (16 - block_size) / 2;  // truncating
    const uint8_t *rows[16];
    for (int r = 0; r < 16; ++r) rows[r] = row_of(top + r);
    kernels().spectrum16(rows, cols, block_size, x, mean, power, scratch);
}

}  // namespace

void fftn2d8rw_spectrum16(const uint8_t *pixels, uint16_t rows, uint16_t cols, uint8_t block_size, int16_t y, int16_t x,
                          uint8_t mean, int32_t *power, int32_t *scratch) {
    if (!power || !scratch) return;
    auto row_of = [pixels, rows, cols](int32_t r) -> const uint8_t * {
        if (!pixels || r < 0 || r >= rows) return nullptr;
        return pixels + static_cast<ptrdiff_t>(r) * cols;
    };
    spectrum(row_of, cols, block_size, y, x, mean, power, scratch);
}

void fftn2d8rw_spectrum(const spectral_stream_state *state, int16_t y, int16_t x, const uint8_t *buffer, uint8_t mean,
                        int32_t *power, int32_t *scratch) {
    if (!state || !power || !scratch) return;
    const int32_t first = state->first_row;
    const int32_t held = state->row_count;
    const int32_t pitch = state->pitch;
    auto row_of = [buffer, first, held, pitch](int32_t r) -> const uint8_t * {
        if (!buffer || r < first || r >= first + held) return nullptr;
        return buffer + static_cast<ptrdiff_t>(r - first) * pitch;
    };
    // A buffered row never reaches past its pitch into the next one.
    const int32_t cols = state->columns < pitch ? state->columns : pitch;
    spectrum(row_of, cols, state->block_size, y, x, mean, power, scratch);
}
