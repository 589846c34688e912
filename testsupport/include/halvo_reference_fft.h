#ifndef HALVO_REFERENCE_FFT_H
#define HALVO_REFERENCE_FFT_H

// Straightforward forms of the 2-D FFTs and the windowed power spectrum, built step by step
// from the 1-D transforms (pb_fftn16, pb_fftn32) and from pb_fftn2d16: the FFT tests and
// benchmarks check the kernels against them bit for bit.

#include <cstdint>
#include <vector>

#include "pb_fft.h"

namespace halvo::test {

using Fft1d = void (*)(const int32_t *, const int32_t *, int32_t *, int32_t *);

// Rows in pairs as one complex transform, unpacked into two half spectra, then columns.
inline void ref_fft2d_forward(int n, Fft1d fft, const std::vector<int32_t> &block, std::vector<int32_t> &re,
                              std::vector<int32_t> &im) {
    const int h = n / 2 + 1;
    re.assign(n * h, 0);
    im.assign(n * h, 0);
    std::vector<int32_t> zr(n), zi(n);
    for (int m = 0; m < n / 2; ++m) {
        fft(&block[2 * m * n], &block[(2 * m + 1) * n], zr.data(), zi.data());
        const int a = 2 * m * h, b = (2 * m + 1) * h;
        re[a] = zr[0];
        re[b] = zi[0];
        re[a + n / 2] = zr[n / 2];
        re[b + n / 2] = zi[n / 2];
        for (int k = 1; k < n / 2; ++k) {
            re[a + k] = (zr[k] + zr[n - k]) / 2;
            im[a + k] = (zi[k] - zi[n - k]) / 2;
            re[b + k] = (zi[k] + zi[n - k]) / 2;
            im[b + k] = (zr[n - k] - zr[k]) / 2;
        }
    }
    std::vector<int32_t> cr(n), ci(n), tr(n), ti(n);
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < n; ++u) cr[u] = re[u * h + v], ci[u] = im[u * h + v];
        fft(cr.data(), ci.data(), tr.data(), ti.data());
        for (int u = 0; u < n; ++u) re[u * h + v] = tr[u], im[u * h + v] = ti[u];
    }
}

// Columns with the frequencies mirrored, then rows in pairs rebuilt as one complex input.
inline std::vector<int32_t> ref_fft2d_inverse(int n, Fft1d fft, const std::vector<int32_t> &re,
                                              const std::vector<int32_t> &im) {
    const int h = n / 2 + 1;
    std::vector<int32_t> tre(n * h), tim(n * h), cr(n), ci(n), tr(n), ti(n), out(n * n);
    for (int v = 0; v < h; ++v) {
        for (int m = 0; m < n; ++m) cr[m] = re[((n - m) % n) * h + v], ci[m] = im[((n - m) % n) * h + v];
        fft(cr.data(), ci.data(), tr.data(), ti.data());
        for (int u = 0; u < n; ++u) tre[u * h + v] = tr[u], tim[u * h + v] = ti[u];
    }
    for (int i = 0; i < n; i += 2) {
        const int32_t *ar = &tre[i * h], *ai = &tim[i * h], *br = &tre[(i + 1) * h], *bi = &tim[(i + 1) * h];
        for (const int k : {0, n / 2}) cr[k] = ar[k] - bi[k], ci[k] = ai[k] + br[k];
        for (int k = 1; k < n / 2; ++k) {
            cr[n - k] = ar[k] - bi[k];
            ci[n - k] = ai[k] + br[k];
            cr[k] = ar[k] + bi[k];
            ci[k] = br[k] - ai[k];
        }
        fft(cr.data(), ci.data(), &out[i * n], &out[(i + 1) * n]);
    }
    return out;
}

// Row pitch of the power spectrum (16 rows, columns 0..8 written).
constexpr int kSpectrumPitch = 22;

// The spectrum is the 16 x 16 forward transform of the windowed pixels with its power
// folded so that row 8 holds vertical frequency 0. Columns 9..21 hold -7, as a kernel must
// leave them when they start so.
inline std::vector<int32_t> ref_power_spectrum16(const std::vector<uint8_t> &pixels, int rows, int cols, int block,
                                                 int y, int x, int mean) {
    static constexpr int32_t window16[16] = {0, 34, 68, 102, 137, 171, 205, 239, 239, 205, 171, 137, 102, 68, 34, 0};
    const int off = (16 - block) / 2;
    std::vector<int32_t> window(256, 0), re(16 * 9), im(16 * 9), power(16 * kSpectrumPitch, -7);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int py = y - off + r, px = x - off + c;
            if (py >= 0 && py < rows && px >= 0 && px < cols)
                window[r * 16 + c] = window16[c] * window16[r] * (pixels[py * cols + px] - mean) / 16;
        }
    pb_fftn2d16(window.data(), re.data(), im.data());
    for (int u = 0; u < 16; ++u)
        for (int v = 0; v < 9; ++v) {
            const int64_t p = static_cast<int64_t>(re[u * 9 + v]) * re[u * 9 + v] +
                              static_cast<int64_t>(im[u * 9 + v]) * im[u * 9 + v];
            power[((u + 8) % 16) * kSpectrumPitch + v] = static_cast<int32_t>(p >> 10);
        }
    return power;
}

}  // namespace halvo::test

#endif
