// Writes enclave/algorithm/extract/gabor_banks.cpp, the two packed Gabor filter banks of the
// contextual enhancement (bal_gabor_filter_32 and bal_gabor_filter_16). The library never
// computes a filter; this program is the only place the banks come from.
//
//   g++ -std=c++20 -O2 -o gen_gabor_banks tools/gen_gabor_banks.cpp
//   ./gen_gabor_banks > enclave/algorithm/extract/gabor_banks.cpp
//
// Design
// ------
// Each entry is the half-spectrum gain of an even-symmetric Gabor filter: two Gaussian lobes
// at +-f0 along the ridge normal, f0 = 1 / w for wavelength class w = 5..15 pixels, normal
// direction a = k x 11.25 degrees (k = 0..8, measured from the column axis toward increasing
// rows; bins 9..15 reuse entry 16 - k with the rows mirrored). Both banks work in bins of
// 1/32 cycle per full-resolution pixel: the 32-point bank on 32 full-resolution pixels, the
// 16-point bank on 16 half-resolution samples. So class w is centred at the radius
// r0 = 32 / w bins in both, and the 16-point bank simply stops at its Nyquist radius (8).
//
// Bandwidths, relative to r0, so every class covers the same number of ridges:
//   across the ridges  sigma_n = 0.30 r0. Neighbouring classes lie r0 / (w + 1) and r0 / (w - 1)
//                      apart, so each filter keeps at least 80 % of its gain at the centres of
//                      the neighbouring classes (86 % toward longer ridges at w = 5, 80 % toward
//                      shorter ones at w = 6, close to 100 % for the long classes): the
//                      whole-pixel wavelength field and its estimation error stay inside the
//                      band. The second harmonic (2 r0) keeps 0.4 %, half the ridge frequency
//                      25 %. In space: an envelope of sigma 0.53 w across the ridges.
//   along the ridges   sigma_t = 0.27 r0, an angular spread of about 15 degrees: a pixel's
//                      orientation lies within 5.6 degrees of its bin's centre, and the
//                      neighbouring bin (11.25 degrees away) still passes 77 %. In space: an
//                      envelope of sigma 0.59 w along the ridges, which bridges breaks and pores.
// The lower quality levels apply the same entry twice or three times (gain squared, cubed),
// which narrows both bandwidths by sqrt 2 and sqrt 3: poor areas are smoothed harder. The DC
// bin is 0, so the output carries no grey-level offset.
//
// Gains. The filtered value is stored in 8 bits, so a gain that overshoots would wrap a ridge
// into a valley. For any input window |x| <= 128 (pixel - 128) the filtered value is bounded
// by 128 x L1, L1 = sum |h| of the filter's periodic impulse response over the window. For a
// square-wave ridge pattern of full contrast, which the local normalisation makes of a real
// print, this bound is nearly reached (the pattern is the sign of h), so the bound is the
// right criterion, not a pessimistic one. Every entry is therefore scaled to the largest gain
// whose quantised coefficients give L1 <= 0.96 (filtered values within +-123, the remaining
// margin covers the fixed-point rounding of the two transforms); its peak coefficient is then
// 134 to 245 / 256, depending on where the lobe centre falls between the bins. Squaring or
// cubing an entry cannot raise L1 (L1(h * h) <= L1(h)^2), so the lower quality levels are
// bounded too. Equal L1 gives every class the same output amplitude
// on a full-contrast print, so class boundaries inside a tile do not show as contrast steps.
//
// Packing: maximal runs of zero and of non-zero coefficients over the half spectrum in
// row-major order, at most 127 bins per run, each entry ended by a 0 byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSigmaAcross = 0.30;
constexpr double kSigmaAlong = 0.27;
constexpr double kL1Limit = 0.96;

// Unquantised half-spectrum gain (peak about 1) of class w, orientation index k.
std::vector<double> shape(int n, int w, int k) {
    const int h = n / 2 + 1;
    const double r0 = 32.0 / w;
    const double a = k * kPi / 16;
    const double ca = std::cos(a), sa = std::sin(a);
    const double sn = kSigmaAcross * r0, st = kSigmaAlong * r0;
    std::vector<double> g(size_t(n) * h);
    for (int u = 0; u < n; ++u) {
        const double fy = u <= n / 2 ? u : u - n;
        for (int v = 0; v < h; ++v) {
            const double fx = v;
            const double along_n = fx * ca + fy * sa;
            const double along_t = -fx * sa + fy * ca;
            const double t = along_t * along_t / (2 * st * st);
            const double lobe_p = std::exp(-(along_n - r0) * (along_n - r0) / (2 * sn * sn) - t);
            const double lobe_m = std::exp(-(along_n + r0) * (along_n + r0) / (2 * sn * sn) - t);
            g[size_t(u) * h + v] = u == 0 && v == 0 ? 0.0 : lobe_p + lobe_m;
        }
    }
    return g;
}

std::vector<int> quantise(const std::vector<double> &g, double gain) {
    std::vector<int> c(g.size());
    for (size_t i = 0; i < g.size(); ++i) {
        const long q = std::lround(256 * gain * g[i]);
        c[i] = int(q > 255 ? 255 : q);
    }
    return c;
}

// Sum |h| of the periodic impulse response of the real, even filter whose half-spectrum gains
// are (c / 256)^power.
double l1_norm(int n, const std::vector<int> &c, int power) {
    const int h = n / 2 + 1;
    auto gain = [&](int u, int v) {
        if (v > n / 2) {  // the other half by symmetry
            u = (n - u) % n;
            v = n - v;
        }
        return std::pow(c[size_t(u) * h + v] / 256.0, power);
    };
    std::vector<double> full(size_t(n) * n);
    for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) full[size_t(u) * n + v] = gain(u, v);
    std::vector<double> cosine(n);
    for (int m = 0; m < n; ++m) cosine[m] = std::cos(2 * kPi * m / n);
    double l1 = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            double s = 0;
            for (int u = 0; u < n; ++u)
                for (int v = 0; v < n; ++v) s += full[size_t(u) * n + v] * cosine[(u * y + v * x) % n];
            l1 += std::fabs(s) / (double(n) * n);
        }
    }
    return l1;
}

struct Entry {
    std::vector<uint8_t> bytes;
    int peak = 0;
    double l1 = 0;
};

Entry make_entry(int n, int w, int k) {
    const std::vector<double> g = shape(n, w, k);
    // Largest gain (to 1/1024) whose quantised filter keeps L1 within the limit.
    double lo = 0, hi = 1.5;
    for (int it = 0; it < 12; ++it) {
        const double mid = (lo + hi) / 2;
        (l1_norm(n, quantise(g, mid), 1) <= kL1Limit ? lo : hi) = mid;
    }
    const std::vector<int> c = quantise(g, lo);
    Entry e;
    e.l1 = l1_norm(n, c, 1);
    for (int v : c) e.peak = v > e.peak ? v : e.peak;
    for (size_t i = 0; i < c.size();) {
        const bool zero = c[i] == 0;
        size_t j = i;
        while (j < c.size() && (c[j] == 0) == zero && j - i < 127) ++j;
        e.bytes.push_back(uint8_t((zero ? 0 : 0x80) | (j - i)));
        if (!zero)
            for (size_t t = i; t < j; ++t) e.bytes.push_back(uint8_t(c[t]));
        i = j;
    }
    e.bytes.push_back(0);
    return e;
}

void emit_bank(int n, const char *name) {
    std::vector<Entry> entries;
    for (int wc = 0; wc < 11; ++wc)
        for (int k = 0; k < 9; ++k) entries.push_back(make_entry(n, wc + 5, k));
    std::vector<unsigned> offsets;
    unsigned total = 0;
    for (const Entry &e : entries) {
        offsets.push_back(total);
        total += unsigned(e.bytes.size());
    }
    if (total > 65535) {
        std::fprintf(stderr, "bank %s too large for 16-bit offsets\n", name);
        std::exit(1);
    }
    std::printf("\n// %d x %d half spectra; entry 9 x (w - 5) + k: wavelength w pixels, normal at k x 11.25 degrees.\n",
                n, n / 2 + 1);
    std::printf("const uint8_t %s[%u] = {", name, total);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::printf("\n    // w %zu, k %zu: peak %d / 256, L1 %.3f", i / 9 + 5, i % 9, entries[i].peak, entries[i].l1);
        const std::vector<uint8_t> &b = entries[i].bytes;
        for (size_t j = 0; j < b.size(); ++j) {
            if (j % 20 == 0) std::printf("\n   ");
            std::printf(" %u,", b[j]);
        }
    }
    std::printf("\n};\n\nconst uint16_t %s_offsets[BAL_GABOR_BANK_ENTRIES] = {", name);
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (i % 12 == 0) std::printf("\n   ");
        std::printf(" %u,", offsets[i]);
    }
    std::printf("\n};\n");
}

}  // namespace

int main() {
    std::printf("// Generated by tools/gen_gabor_banks.cpp; do not edit by hand.\n// clang-format off\n");
    std::printf("#include \"bal_gabor.h\"\n");
    emit_bank(32, "bal_gabor_bank_32");
    emit_bank(16, "bal_gabor_bank_16");
    return 0;
}
