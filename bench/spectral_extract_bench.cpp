// The spectral extractor on one 160 x 160 capture at 500 dpi (13 x 13 cells at 250 dpi): a real
// print's centre when the FVC data is there, and a noisy plane wave. Before timing, the record
// is checked against a straightforward form: every block measured on its own from the whole
// 250-dpi image (the image form of the windowed spectrum), then the same finaliser.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../enclave/algorithm/spectral/detail/spectral_cells.h"
#include "bal_scale.h"
#include "bench_prints.h"
#include "halvo_synthetic.h"
#include "halvo_test_data.h"
#include "pb_fft.h"
#include "pb_image.h"
#include "pb_roots.h"
#include "pb_template.h"
#include "spectral_extractor.h"

namespace {

constexpr int kSide = 160;

std::vector<uint8_t> capture(bool real) {
    if (real) {
        halvo::test::GreyImage g;
        const std::string path = halvo::test::fvc_image_path("FVC2002_DB1_B", 101, 1);
        if (path.empty() || !halvo::test::read_pgm(path, g)) return {};
        // Cuts the central kSide x kSide square row by row; the print must be at least that large
        // both ways, or the offsets turn negative.
        std::vector<uint8_t> out(kSide * kSide);
        const int top = (g.rows - kSide) / 2, left = (g.cols - kSide) / 2;
        for (int r = 0; r < kSide; ++r)
            std::copy_n(g.pixels.begin() + (top + r) * g.cols + left, kSide, out.begin() + r * kSide);
        return out;
    }
    halvo::test::WaveParams p;
    p.theta = 0.6;
    p.wavelength = 9;
    p.amplitude = 70;
    p.noise_sigma = 20;
    return halvo::test::plane_wave(kSide, kSide, p);
}

// Each block on its own: contrast over the window's pixels inside the image, the spectrum from
// the whole image, the peak; then the finaliser.
std::vector<uint8_t> straightforward_record(const std::vector<uint8_t> &pixels500) {
    // Halving 500 dpi gives an 80 x 80 image.
    const int rows = kSide / 2, cols = kSide / 2;  // 250 dpi
    std::vector<uint8_t> px(rows * cols);
    bal_scale_bilinear(pixels500.data(), kSide, kSide, px.data(), rows, cols);
    uint32_t size = 0;
    // The first call, without a buffer, only asks for the size; the second sets up the state
    // inside the buffer. The uint64_t elements give it 8-byte alignment, and w is valid only as
    // long as buffer lives.
    pb_spectral_extract_init_work(nullptr, 0, 0, cols, rows, 6, &size);
    std::vector<uint64_t> buffer(size / 8 + 1);
    spectral_stream_state *w = pb_spectral_extract_init_work(buffer.data(), size, 0, cols, rows, 6, nullptr);
    std::vector<int32_t> power(16 * 22), scratch(16 * 22);
    for (int br = 0; br < w->block_rows; ++br)
        for (int bc = 0; bc < w->block_columns; ++bc) {
            const int y = w->y0 + 6 * br, x = w->x0 + 6 * bc;
            uint32_t n = 0, sum = 0, sum2 = 0;
            // The window covers 16 x 16 pixels, from 5 before to 10 after the block's position,
            // and is clipped at the image border. n is therefore below 256 there, and the mean
            // uses the real count.
            for (int r = std::max(y - 5, 0); r < std::min(y + 11, rows); ++r)
                for (int c = std::max(x - 5, 0); c < std::min(x + 11, cols); ++c) {
                    const uint32_t v = px[r * cols + c];
                    n++;
                    sum += v;
                    sum2 += v * v;
                }
            uint8_t *cell = w->cells + 3 * (br * w->block_columns + bc);
            const uint32_t contrast = halvo::spectral::block_contrast(n, sum, sum2);
            // Low-contrast blocks keep the cell as the initialisation left it.
            if (contrast <= 15) continue;
            fftn2d8rw_spectrum16(px.data(), rows, cols, 6, int16_t(y), int16_t(x), uint8_t(sum / n), power.data(),
                                 scratch.data());
            const halvo::spectral::PeakCell peak = halvo::spectral::analyse_spectrum(power.data());
            // Stored before the peak test, so a block with contrast but no peak still records it,
            // while its orientation, frequency and ratio_sum share stay untouched. A contrast of
            // 100 gives the root of 400, which is 20.
            cell[2] = uint8_t(pb_sqrt_32(4 * contrast));
            if (peak.frequency == 0) continue;
            cell[0] = peak.orientation;
            cell[1] = peak.frequency;
            w->ratio_sum += peak.ratio_log2;
        }
    // The cells were filled directly, so the row counter is moved to the end by hand before the
    // finaliser reads the state.
    w->block_row = w->block_rows;
    const uint8_t *record = nullptr;
    uint16_t length = 0;
    pb_spectral_extract_template_finalize(w, 255, 255, &record, &length, nullptr, nullptr);
    return std::vector<uint8_t>(record, record + length);
}

void BM_SpectralExtract160(benchmark::State &state) {
    const bool real = state.range(0) != 0;
    const std::vector<uint8_t> pixels = capture(real);
    // Only the real capture can come back empty, when the print is not available.
    if (pixels.empty()) {
        halvo::bench::skip_without_prints(state);
        return;
    }
    pb_image *image = pb_image_create(kSide, kSide, 500, 500, pixels.data(), 0);
    pb_template *t = nullptr;
    if (spectral_extract_template(nullptr, image, nullptr, 66, &t) != PB_RC_OK) {
        state.SkipWithError("extraction failed");
        pb_image_delete(image);
        return;
    }
    const uint8_t *data = pb_template_get_data(t);
    // Copied because data points into the template, which is deleted next.
    const std::vector<uint8_t> got(data, data + pb_template_get_data_size(t));
    pb_template_delete(t);
    // The second condition also refuses a record whose seventh byte is zero, even if both forms
    // agree on it.
    if (got != straightforward_record(pixels) || got[6] == 0) {
        state.SkipWithError("record differs from the straightforward form");
        pb_image_delete(image);
        return;
    }
    // Each iteration creates a template and deletes it, so the measured time includes the release.
    for (auto _ : state) {
        spectral_extract_template(nullptr, image, nullptr, 66, &t);
        benchmark::DoNotOptimize(t);
        pb_template_delete(t);
    }
    state.SetLabel(real ? "FVC2002_DB1_B 101_1 centre" : "plane wave with noise");
    pb_image_delete(image);
}

// Argument 1 selects the real print, 0 the synthetic wave.
BENCHMARK(BM_SpectralExtract160)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
