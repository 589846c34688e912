/*
 * Filters an image tile by tile in the frequency domain, as a plain reference for the Gabor
 * kernels. Each tile is transformed once with a margin around it; then, for each filter class
 * found among its samples, the spectrum is multiplied by that class's gains, transformed back, and
 * read only at the samples of that class. The 32-point and 16-point entry points share this path
 * and differ in their Config; with a step of 2 the input is blurred before it and the output
 * upsampled after it.
 */
#include "halvo_reference_gabor.h"

#include <cstdlib>
#include <set>

#include "bal_blur.h"
#include "bal_gabor.h"
#include "pb_fft.h"

namespace halvo::test {

// Expands a run-length entry that ends at a zero byte. The low 7 bits of a header are a count;
// with the top bit set that many gain bytes follow, otherwise it stands for that many zeros. So
// 0x83 a b c 0x05 0x00 yields three gains and five zeros.
std::vector<int32_t> decode_gabor_entry(const uint8_t *entry, int n) {
    const size_t bins = size_t(n) * (n / 2 + 1);
    std::vector<int32_t> gains;
    while (*entry != 0) {
        const int len = *entry & 0x7F;
        const bool coefficients = (*entry & 0x80) != 0;
        ++entry;
        for (int i = 0; i < len; ++i) gains.push_back(coefficients ? *entry++ : 0);
    }
    if (gains.size() != bins) std::abort();  // every entry covers its half spectrum exactly
    return gains;
}

namespace {

struct Config {
    int n;         // transform size
    int tile;      // tile edge in samples
    int step;      // pixels between samples
    int divisor;   // of the inverse's value
    bool quality;  // 32-point classes carry the quality level
    const uint8_t *bank;
    const uint16_t *offsets;
};

// Sixteen bins of 8 units cover the half turn of 128, each centred on a multiple of 8. Values from
// 124 up to 128 round to bin 16, which is bin 0 again.
int gabor_bin(uint8_t o) {
    const int u = o <= 128 ? o : o - 128;
    const int bin = (u + 4) / 8;
    return bin == 16 ? 0 : bin;
}

int clamp_class(int w) { return w < 5 ? 0 : (w > 15 ? 10 : w - 5); }

// A position beyond the block grid counts as unset, so callers may probe tile corners that lie
// outside the image.
bool block_set(const GaborFields &f, uint32_t y, uint32_t x) {
    const uint32_t by = y / f.block_size, bx = x / f.block_size;
    return by < f.block_rows && bx < f.block_cols && f.mask[by * f.block_cols + bx] != 0;
}

GaborReference run(const GaborFields &f, const uint8_t *input, const Config &cfg) {
    const int n = cfg.n, h = n / 2 + 1, margin = (n - cfg.tile) / 2;
    const uint32_t span = uint32_t(cfg.tile * cfg.step);
    GaborReference res;
    res.out.assign(size_t(f.rows) * f.cols, 0);
    std::vector<int32_t> window(n * n), re(n * h), im(n * h), fre(n * h), fim(n * h), scratch(n * h), back(n * n);
    for (uint32_t ty = 0; ty < f.rows; ty += span) {
        for (uint32_t tx = 0; tx < f.cols; tx += span) {
            const uint32_t last = span - 1, mid = span / 2;
            // Only the four corners and the middle are probed. A tile with none of them in a set
            // block is skipped and its output stays 0.
            if (!block_set(f, ty, tx) && !block_set(f, ty, tx + last) && !block_set(f, ty + last, tx) &&
                !block_set(f, ty + last, tx + last) && !block_set(f, ty + mid, tx + mid))
                continue;
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const int64_t y = int64_t(ty) + int64_t(cfg.step) * (r - margin);
                    const int64_t x = int64_t(tx) + int64_t(cfg.step) * (c - margin);
                    const bool inside = y >= 0 && y < f.rows && x >= 0 && x < f.cols;
                    // Pixels outside the image become 0, the same as mid-grey 128, so the border
                    // adds no offset of its own.
                    window[r * n + c] = inside ? (int32_t(input[y * f.cols + x]) - 128) * 8192 : 0;
                }
            }
            if (n == 32)
                pb_fftn2d32(window.data(), re.data(), im.data());
            else
                pb_fftn2d16(window.data(), re.data(), im.data());
            // The class of every tile sample, then each class present, in increasing order.
            std::vector<int> cls_of(size_t(cfg.tile) * cfg.tile, -1);
            std::set<int> present;
            for (int r = 0; r < cfg.tile; ++r) {
                for (int c = 0; c < cfg.tile; ++c) {
                    const uint32_t y = ty + uint32_t(cfg.step * r), x = tx + uint32_t(cfg.step * c);
                    if (y >= f.rows || x >= f.cols) continue;
                    const size_t i = size_t(y) * f.cols + x;
                    int k = gabor_bin(f.orientation[i]) + 16 * clamp_class(f.wavelength[i]);
                    // 176 is 16 bins times 11 wavelength classes, so the three parts can be
                    // separated again: bin 5, class 3 and level 1 give 5 + 48 + 176 = 229.
                    if (cfg.quality) k += 176 * (f.quality[i] > 75 ? 0 : f.quality[i] > 30 ? 1 : 2);
                    cls_of[r * cfg.tile + c] = k;
                    present.insert(k);
                }
            }
            for (int cls : present) {
                const int bin = cls % 16, wclass = (cls / 16) % 11, level = cls / 176;
                // The bank holds nine orientations per wavelength class. Bins 9..15 reuse the
                // mirrored entry with its rows reversed: bin 12 reads entry 4, and spectrum row 1
                // takes entry row n - 1.
                const int e = 9 * wclass + (bin <= 8 ? bin : 16 - bin);
                const std::vector<int32_t> gains = decode_gabor_entry(cfg.bank + cfg.offsets[e], n);
                for (int u = 0; u < n; ++u) {
                    const int src = bin > 8 ? (n - u) % n : u;  // entry row applied to spectrum row u
                    for (int v = 0; v < h; ++v) {
                        int32_t a = re[u * h + v], b = im[u * h + v];
                        // Lower quality applies the same gains more often, one to three times.
                        // Each pass truncates by its own shift, so the passes cannot be merged
                        // into one product.
                        for (int p = 0; p <= level; ++p) {
                            a = (a * gains[src * h + v]) >> 8;
                            b = (b * gains[src * h + v]) >> 8;
                        }
                        // The product goes to separate buffers because the next class needs the
                        // tile's spectrum unchanged.
                        fre[u * h + v] = a;
                        fim[u * h + v] = b;
                    }
                }
                if (n == 32)
                    pb_fftni2d32(fre.data(), fim.data(), back.data(), scratch.data());
                else
                    pb_fftni2d16(fre.data(), fim.data(), back.data(), scratch.data());
                for (int r = 0; r < cfg.tile; ++r) {
                    for (int c = 0; c < cfg.tile; ++c) {
                        if (cls_of[r * cfg.tile + c] != cls) continue;
                        const int32_t v = back[(r + margin) * n + c + margin] / cfg.divisor;
                        // Keeps the low eight bits rather than saturating, so 130 is stored as
                        // -126. The wrapped count and the peak are taken from the value before
                        // this narrowing.
                        res.out[size_t(ty + uint32_t(cfg.step * r)) * f.cols + tx + uint32_t(cfg.step * c)] =
                            int8_t(uint8_t(uint32_t(v)));
                        ++res.filtered;
                        if (v < -128 || v > 127) ++res.wrapped;
                        if (std::abs(v) > res.peak) res.peak = std::abs(v);
                    }
                }
            }
        }
    }
    return res;
}

}  // namespace

GaborReference ref_gabor_32(const GaborFields &f) {
    return run(f, f.image, {32, 16, 1, 8, true, bal_gabor_bank_32, bal_gabor_bank_32_offsets});
}

GaborReference ref_gabor_16(const GaborFields &f, uint32_t step) {
    const Config cfg{16, 8, int(step), 32, false, bal_gabor_bank_16, bal_gabor_bank_16_offsets};
    // With step 2 only every other row and column gets a value from run, and the upsampling then
    // works in place on that output. The counters in the result still describe the filtered
    // samples alone.
    if (step != 2) return run(f, f.image, cfg);
    std::vector<uint8_t> smoothed(size_t(f.rows) * f.cols);
    bal_blur_weighted_uint8(f.image, f.rows, f.cols, smoothed.data());
    GaborReference res = run(f, smoothed.data(), cfg);
    bal_blur_weighted_int8_upsample(res.out.data(), f.rows, f.cols, res.out.data());
    return res;
}

}  // namespace halvo::test
