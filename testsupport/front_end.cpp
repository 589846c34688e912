/*
 * Runs a fingerprint image through segmentation, normalisation, orientation, quality, smoothing,
 * wavelength and Gabor filtering, and keeps the buffers in a FrontEnd. The mode sets block size
 * and scales first, and each stage then reads what earlier ones left in the struct, so their order
 * is fixed. Some stages overwrite their input, which is why copies are taken between them. The
 * first stage to return an error ends the run, leaving later buffers empty.
 */
#include "halvo_front_end.h"

#include <cstring>

#include "bal_crop_pad.h"
#include "bal_gabor.h"
#include "bal_histogram.h"
#include "bal_image.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_quality.h"
#include "bal_scale.h"
#include "bal_segmentation.h"
#include "bal_wavelength.h"
#include "lib_memory.h"

namespace halvo::test {

namespace {

// Brackets one stage for the observer.
class Bracket {
public:
    Bracket(StageObserver *o, Stage s) : o_(o), s_(s) {
        if (o_) o_->begin(s_);
    }
    // Ending in the destructor closes the stage when its block is left, before the rc check that
    // may return.
    ~Bracket() {
        if (o_) o_->end(s_);
    }

private:
    StageObserver *o_;
    Stage s_;
};

}  // namespace

bool load_print(const std::string &database, int finger, int impression, ExtractMode mode, GreyImage &g) {
    const std::string path = fvc_image_path(database, finger, impression);
    if (path.empty() || !read_pgm(path, g)) return false;
    if (mode == ExtractMode::half) {
        // Odd sizes round down: 301 rows give 150. The scaled pixels go to a separate buffer
        // because the source is still being read.
        std::vector<uint8_t> half(size_t(g.rows / 2) * (g.cols / 2));
        bal_scale_bilinear(g.pixels.data(), uint32_t(g.rows), uint32_t(g.cols), half.data(), uint32_t(g.rows / 2),
                           uint32_t(g.cols / 2));
        g.rows /= 2;
        g.cols /= 2;
        g.pixels = std::move(half);
    }
    return true;
}

// The pointers borrow f's vectors, so f must outlive the result and must not be run again while it
// is in use.
GaborFields gabor_fields(const FrontEnd &f) {
    return {f.enhancement_input.data(),
            f.rows,
            f.cols,
            f.pixel_wavelength.data(),
            f.pixel_orientation.data(),
            f.mask.data(),
            f.pixel_quality.data(),
            f.block_rows,
            f.block_cols,
            f.block};
}

int32_t run_front_end(const uint8_t *pixels, uint32_t rows, uint32_t cols, ExtractMode mode, FrontEnd &f,
                      StageObserver *observer) {
    // Starts from an empty struct, so a reused f keeps nothing from an earlier run.
    f = FrontEnd{};
    f.mode = mode;
    // A halved print keeps its block grid: 300 rows in blocks of 12 and 150 rows in blocks of 6
    // both make 25 block rows.
    f.block = mode == ExtractMode::half ? 6 : 12;
    f.scale = mode == ExtractMode::half ? 2 : 1;
    f.g = mode == ExtractMode::speed ? 2 : 1;
    const uint32_t c = f.block;

    // Ghost removal, then whole blocks.
    std::vector<uint8_t> ghost_free(size_t(rows) * cols);
    bal_ghost_remove_bs(pixels, rows, cols, ghost_free.data(), c);
    uint8_t *resized = nullptr;
    int32_t row_origin = 0, col_origin = 0;
    int32_t rc = bal_resize_block_size(ghost_free.data(), int32_t(rows), int32_t(cols), c, BAL_EXPAND_EDGE,
                                       &resized, &f.rows, &f.cols, &row_origin, &col_origin);
    if (rc != BAL_OK) return rc;
    // Copied into the vector so the library's buffer can be released at once.
    f.resized.assign(resized, resized + size_t(f.rows) * f.cols);
    lib_free(resized);
    // Normalisation later overwrites working, while resized keeps the segmentation input.
    f.working = f.resized;
    const uint32_t H = f.rows, W = f.cols;
    f.block_rows = H / c;
    f.block_cols = W / c;
    const uint32_t BH = f.block_rows, BW = f.block_cols;
    const size_t blocks = size_t(BH) * BW, pixels_n = size_t(H) * W;

    f.mask.assign(blocks, 0);
    {
        Bracket b(observer, Stage::segmentation);
        rc = bal_segment_image_scale(f.working.data(), H, W, BH, BW, c, f.mask.data(), f.scale);
    }
    if (rc != BAL_OK) return rc;

    // Taken before normalisation, which writes over working in place. In speed mode both the image
    // and the block size are halved (12 / 2 = 6), so the block grid still fits.
    f.wavelength_input.assign(size_t(H / f.g) * (W / f.g), 0);
    if (f.g == 1)
        f.wavelength_input = f.working;
    else
        bal_scale_bilinear(f.working.data(), H, W, f.wavelength_input.data(), H / f.g, W / f.g);

    rc = bal_normalize_locally(f.working.data(), int32_t(H), int32_t(W), f.mask.data(), int32_t(c), int32_t(BH),
                               int32_t(BW), 150, 120, f.working.data());
    if (rc != BAL_OK) return rc;

    f.orientation.assign(blocks, 0);
    f.reliability.assign(blocks, 0);
    f.pixel_orientation.assign(pixels_n, 0);
    {
        Bracket b(observer, Stage::orientation);
        rc = bal_ridge_orientations_scale(f.working.data(), H, W, f.mask.data(), f.orientation.data(),
                                          f.reliability.data(), BH, BW, c, nullptr, f.scale);
        // The per-pixel field is made only from a successful block field; both steps count as one
        // stage for the observer.
        if (rc == BAL_OK)
            rc = bal_scale_up_orientation(f.orientation.data(), int32_t(BH), int32_t(BW), int32_t(c),
                                          f.pixel_orientation.data(), int32_t(H), int32_t(W));
    }
    if (rc != BAL_OK) return rc;

    f.pixel_quality.assign(pixels_n, 0);
    {
        Bracket b(observer, Stage::quality);
        uint32_t area = 0;
        // Must run before the wavelength stage, which reuses the reliability buffer for its own
        // output.
        rc = bal_image_quality_qual(f.working.data(), H, W, BH, BW, c, f.mask.data(), f.reliability.data(), H, W,
                                    &f.quality, &area, f.scale);
        if (rc == BAL_OK)
            rc = bal_quality_from_reliability(f.reliability.data(), f.mask.data(), BH, BW, c, f.pixel_quality.data(), H,
                                              W);
    }
    if (rc != BAL_OK) return rc;

    // A copy, so that smoothing leaves the normalised image in working as it was.
    f.enhancement_input = f.working;
    // The other modes skip smoothing: their observer gets no call for this stage, and rc is still
    // BAL_OK from the one before.
    if (mode == ExtractMode::full) {
        Bracket b(observer, Stage::smoothing);
        // Median and mean both work in place, so the mean smooths the median's result.
        rc = bal_oriented_median(f.enhancement_input.data(), H, W, f.pixel_orientation.data(),
                                 f.enhancement_input.data());
        if (rc == BAL_OK)
            rc = bal_oriented_mean(f.enhancement_input.data(), H, W, f.pixel_orientation.data(),
                                   f.enhancement_input.data());
    }
    if (rc != BAL_OK) return rc;

    f.block_wavelength.assign(blocks, 0);
    f.frequency.assign(blocks, 0);
    f.direction.assign(blocks, 0);
    f.pixel_wavelength.assign(pixels_n, 0);
    {
        Bracket b(observer, Stage::wavelength);
        // Full mode uses a different estimator from speed and half. After this call f.reliability
        // no longer holds the orientation stage's values, so anything that needs those has to come
        // earlier.
        const auto estimate = mode == ExtractMode::full ? bal_ridge_wavelengths_fft : bal_ridge_wavelengths_fft16;
        // As the pipeline calls it: the block orientation in the reserved slot, the reliability
        // buffer as the dominance output.
        rc = estimate(f.wavelength_input.data(), H / f.g, W / f.g, c / f.g, 18, 5, f.orientation.data(), BH, BW,
                      f.reliability.data(), f.block_wavelength.data(), f.frequency.data(), f.direction.data());
        if (rc == BAL_OK)
            bal_scale_up_bilinear_uint8(f.block_wavelength.data(), int32_t(BH), int32_t(BW), int32_t(c),
                                        f.pixel_wavelength.data(), int32_t(H), int32_t(W));
    }
    if (rc != BAL_OK) return rc;

    f.enhanced.assign(pixels_n, 0);
    {
        // Only the 16 form, used by speed and half, is told the wavelength image scale f.g.
        Bracket b(observer, Stage::gabor);
        if (mode == ExtractMode::full)
            rc = bal_gabor_filter_32(f.enhancement_input.data(), H, W, f.pixel_wavelength.data(),
                                     f.pixel_orientation.data(), f.mask.data(), f.pixel_quality.data(), BH, BW, c,
                                     f.enhanced.data());
        else
            rc = bal_gabor_filter_16(f.enhancement_input.data(), H, W, f.pixel_wavelength.data(),
                                     f.pixel_orientation.data(), f.mask.data(), f.pixel_quality.data(), BH, BW, c,
                                     f.enhanced.data(), f.g);
    }
    return rc;
}

}  // namespace halvo::test
