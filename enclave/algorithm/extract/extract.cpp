// The minutiae extractor, stage by stage: prepare the image (ghost removal, whole blocks,
// segmentation, size limit), block fields (orientation, reliability, quality, wavelength),
// enhancement (oriented smoothing, Gabor), binarisation, singular points, zonal quality,
// thinning, minutiae, ridge curvature, and the move back to input coordinates.
//
// Memory is the scarce resource in the enclave, so every buffer lives exactly as long as the
// stages that read it: the input goes right after ghost removal when it belongs to the call,
// the working image as soon as the enhancement copy and the block wavelengths exist, the pixel
// orientation and wavelength images are dropped across the Gabor output and binarisation and
// made again afterwards, and the block buffers go before the zonal quality, output image and
// thinning.

#include "bal_extract.h"

#include <stdint.h>

#include <algorithm>
#include <memory>

#include "bal_binarize.h"
#include "bal_crop_pad.h"
#include "bal_draw_rotate.h"
#include "bal_extract_template.h"
#include "bal_gabor.h"
#include "bal_histogram.h"
#include "bal_image.h"
#include "bal_minutiae_cleanup.h"
#include "bal_minutiae_detect.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_quality.h"
#include "bal_scale.h"
#include "bal_segmentation.h"
#include "bal_singular_points.h"
#include "bal_thinning.h"
#include "bal_wavelength.h"
#include "lib_memory.h"

namespace {

// Largest working image, rows by columns: block counts (12-pixel blocks) stay within 8 bits
// and every pixel buffer below about 900 KB.
constexpr uint32_t kMaxRows = 1125;
constexpr uint32_t kMaxCols = 804;
constexpr uint32_t kMaxRecordSize = INT16_MAX;  // record rows and columns
constexpr uint8_t kNormalisedMean = 150;
constexpr uint32_t kNormalisedStd = 120;
constexpr uint32_t kLongestWavelength = 18;  // pixels
constexpr uint32_t kShortestWavelength = 5;
constexpr uint8_t kRidgePercentile = 47;
constexpr uint32_t kSingularCandidates = 16;
constexpr uint8_t kLocalQualityOffset = 5;  // local quality = pixel wavelength - 5
constexpr uint8_t kQualityDescending = BAL_ORDER_QUALITY | BAL_ORDER_DESCENDING;

struct LibFree {
    void operator()(void *p) const { lib_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T[], LibFree>;

template <typename T = uint8_t>
Owned<T> allocate(size_t count) {
    return Owned<T>(static_cast<T *>(lib_malloc(count ? count * sizeof(T) : 1)));
}

// The three modes: block edge c, resolution scale s (passed to the stages that adapt their
// distances), wavelength image scale g.
struct Mode {
    uint32_t c;
    int32_t s;
    uint32_t g;
    bool full;  // oriented smoothing, 32-point wavelength and Gabor kernels
    bool half;  // half-resolution input: every record position and size doubled at the end
};

Mode mode_of(uint32_t flags) {
    if (flags & BAL_EXTRACT_HALF_RESOLUTION) return {6, 2, 1, false, true};
    if (flags & BAL_EXTRACT_SPEED) return {12, 1, 2, false, false};
    return {12, 1, 1, true, false};
}

bool wanted(uint32_t flags) { return flags & 1u; }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Replaces a record field's buffer by a new zeroed one of count bytes; false when none.
bool record_buffer(uint8_t *&field, size_t count) {
    lib_free(field);
    field = static_cast<uint8_t *>(lib_calloc(count ? count : 1, 1));
    return field != nullptr;
}

// One extraction: the working geometry and every buffer between the stages.
class Extraction {
public:
    Extraction(minutiastruct *record, uint16_t rows, uint16_t cols)
        : r_(record), m_(mode_of(record->flags)), input_rows_(rows), input_cols_(cols) {}

    // The stages in order, then every working buffer released; the first failing stage's result.
    int32_t run(uint8_t *pixels);
    // Positions and sizes to record coordinates, the record's summary fields, the final order.
    void finish();

private:
    // Stages in pipeline order; each returns BAL_OK or the result that ends the extraction.
    int32_t remove_ghosts_and_resize(uint8_t *pixels);
    int32_t segment();
    int32_t limit_size();
    int32_t orientation_field();
    int32_t image_quality();
    int32_t smooth_along_ridges();
    int32_t wavelength_field();
    int32_t fine_fields();
    int32_t enhance();
    int32_t binarize();
    int32_t pixel_fields();
    int32_t singular_points();
    int32_t zonal_quality();
    int32_t output_image();
    int32_t thin();
    int32_t detect_minutiae();
    int32_t ridge_curvature();

    size_t pixels() const { return size_t(H_) * W_; }
    size_t blocks() const { return size_t(BH_) * BW_; }
    void release_buffers();
    bool start_field(bal_feature_field &field) const;
    void clear_outside_mask(uint8_t *field) const;
    void clear_fine_outside_mask(uint8_t *fine) const;

    minutiastruct *r_;
    Mode m_;
    uint16_t input_rows_, input_cols_;
    uint32_t H_ = 0, W_ = 0, BH_ = 0, BW_ = 0;  // working image and its block grid
    int32_t row_origin_ = 0, col_origin_ = 0;   // working pixel (0, 0) in the input
    uint32_t centre_row_ = 0, centre_col_ = 0;  // finger centre, working coordinates
    uint8_t quality_ = 0;
    uint32_t area_ = 0;

    Owned<uint8_t> working_, mask_, wavelength_input_;
    Owned<uint8_t> block_orientation_, reliability_, block_wavelength_;
    Owned<uint8_t> pixel_orientation_, pixel_wavelength_, pixel_quality_, enhancement_input_;
    Owned<int8_t> enhanced_;
    Owned<uint8_t> ridge_, valley_;
};

int32_t Extraction::run(uint8_t *pixels) {
    int32_t rc = remove_ghosts_and_resize(pixels);
    using Stage = int32_t (Extraction::*)();
    static constexpr Stage kStages[] = {
        &Extraction::segment,
        &Extraction::limit_size,
        &Extraction::orientation_field,
        &Extraction::image_quality,
        &Extraction::smooth_along_ridges,
        &Extraction::wavelength_field,
        &Extraction::fine_fields,
        &Extraction::enhance,
        &Extraction::binarize,
        &Extraction::pixel_fields,
        &Extraction::singular_points,
        &Extraction::zonal_quality,
        &Extraction::output_image,
        &Extraction::thin,
        &Extraction::detect_minutiae,
        &Extraction::ridge_curvature,
    };
    for (Stage stage : kStages) {
        if (rc != BAL_OK) break;
        rc = (this->*stage)();
    }
    release_buffers();
    r_->set.image_quality = quality_;
    return rc;
}

void Extraction::release_buffers() {
    for (Owned<uint8_t> *b :
         {&working_, &mask_, &wavelength_input_, &block_orientation_, &reliability_, &block_wavelength_,
          &pixel_orientation_, &pixel_wavelength_, &pixel_quality_, &enhancement_input_, &ridge_, &valley_})
        b->reset();
    enhanced_.reset();
}

// Ghost removal into a work buffer sized for the whole-block step that follows, then whole
// blocks. The origin is the offset that block resizing reports (negative where it padded).
int32_t Extraction::remove_ghosts_and_resize(uint8_t *pixels) {
    const bool owned = r_->flags & BAL_EXTRACT_OWNS_PIXELS;
    const uint32_t rows = input_rows_, cols = input_cols_, c = m_.c;
    const size_t work_bytes = size_t(bal_image_pad_bytes(rows, cols, c, m_.s)) + size_t(rows / c + 1) * (cols / c + 1) +
                              64 + size_t(rows) * cols;
    Owned<uint8_t> work = allocate(work_bytes);
    if (!work) {
        if (owned) lib_free(pixels);
        return BAL_NO_MEMORY;
    }
    bal_ghost_remove_bs(pixels, rows, cols, work.get(), c);
    if (owned) lib_free(pixels);

    uint8_t *resized = nullptr;
    const int32_t rc = bal_resize_block_size(work.get(), int32_t(rows), int32_t(cols), c, BAL_EXPAND_EDGE, &resized,
                                             &H_, &W_, &row_origin_, &col_origin_);
    work.reset();
    if (rc != BAL_OK) return rc;
    working_.reset(resized);
    BH_ = H_ / c;
    BW_ = W_ / c;
    return BAL_OK;
}

int32_t Extraction::segment() {
    mask_ = allocate(blocks());
    if (!mask_) return BAL_NO_MEMORY;
    const int32_t rc = bal_segment_image_scale(working_.get(), H_, W_, BH_, BW_, m_.c, mask_.get(), m_.s);
    if (rc != BAL_OK) return rc;
    bal_segmentation_center(mask_.get(), BH_, BW_, m_.c, H_, W_, &centre_row_, &centre_col_);
    return BAL_OK;
}

// Offset of a window of `limited` out of `size` pixels centred on the finger, in whole blocks.
uint32_t window_offset(uint32_t centre, uint32_t size, uint32_t limited, uint32_t c) {
    uint32_t offset = centre > limited / 2 ? centre - limited / 2 : 0;
    offset -= offset % c;
    return offset < size - limited ? offset : size - limited;
}

// Large inputs: a window of at most kMaxRows x kMaxCols in whole blocks, centred on the finger.
int32_t Extraction::limit_size() {
    if (H_ <= kMaxRows && W_ <= kMaxCols) return BAL_OK;
    const uint32_t c = m_.c;
    const uint32_t rows = (H_ < kMaxRows ? H_ : kMaxRows) / c * c;
    const uint32_t cols = (W_ < kMaxCols ? W_ : kMaxCols) / c * c;
    const uint32_t top = window_offset(centre_row_, H_, rows, c);
    const uint32_t left = window_offset(centre_col_, W_, cols, c);
    Owned<uint8_t> image = allocate(size_t(rows) * cols);
    Owned<uint8_t> mask = allocate(size_t(rows / c) * (cols / c));
    if (!image || !mask) return BAL_NO_MEMORY;
    bal_crop_image(working_.get(), int32_t(H_), int32_t(W_), int32_t(rows), int32_t(cols), int32_t(top), int32_t(left),
                   image.get());
    bal_crop_image(mask_.get(), int32_t(BH_), int32_t(BW_), int32_t(rows / c), int32_t(cols / c), int32_t(top / c),
                   int32_t(left / c), mask.get());
    working_ = std::move(image);
    mask_ = std::move(mask);
    row_origin_ += int32_t(top);
    col_origin_ += int32_t(left);
    centre_row_ -= top;
    centre_col_ -= left;
    H_ = rows;
    W_ = cols;
    BH_ = rows / c;
    BW_ = cols / c;
    return BAL_OK;
}

// The wavelength estimate reads the un-normalised grey levels (at 1 / g of the size); the
// working image is then normalised in place, and the block orientation, reliability and pixel
// orientation are taken from it.
int32_t Extraction::orientation_field() {
    wavelength_input_ = allocate(size_t(H_ / m_.g) * (W_ / m_.g));
    if (!wavelength_input_) return BAL_NO_MEMORY;
    if (m_.g == 1)
        std::copy(working_.get(), working_.get() + pixels(), wavelength_input_.get());
    else
        bal_scale_bilinear(working_.get(), H_, W_, wavelength_input_.get(), H_ / m_.g, W_ / m_.g);

    int32_t rc = bal_normalize_locally(working_.get(), int32_t(H_), int32_t(W_), mask_.get(), int32_t(m_.c),
                                       int32_t(BH_), int32_t(BW_), kNormalisedMean, kNormalisedStd, working_.get());
    if (rc != BAL_OK) return rc;

    if (!start_field(r_->orientation_field)) return BAL_NO_MEMORY;
    block_orientation_ = allocate(blocks());
    reliability_ = allocate(blocks());
    if (!block_orientation_ || !reliability_) return BAL_NO_MEMORY;
    rc = bal_ridge_orientations_scale(working_.get(), H_, W_, mask_.get(), block_orientation_.get(), reliability_.get(),
                                      BH_, BW_, m_.c, r_->orientation_field.data, m_.s);
    if (rc != BAL_OK) return rc;
    pixel_orientation_ = allocate(pixels());
    if (!pixel_orientation_) return BAL_NO_MEMORY;
    return bal_scale_up_orientation(block_orientation_.get(), int32_t(BH_), int32_t(BW_), int32_t(m_.c),
                                    pixel_orientation_.get(), int32_t(H_), int32_t(W_));
}

// Quality 1..100 and finger area (working pixels) from the reliability, and the pixel quality
// image that binarisation, detection and the singular points read.
int32_t Extraction::image_quality() {
    int32_t rc = bal_image_quality_qual(working_.get(), H_, W_, BH_, BW_, m_.c, mask_.get(), reliability_.get(), H_, W_,
                                        &quality_, &area_, m_.s);
    if (rc != BAL_OK) return rc;
    pixel_quality_ = allocate(pixels());
    if (!pixel_quality_) return BAL_NO_MEMORY;
    return bal_quality_from_reliability(reliability_.get(), mask_.get(), BH_, BW_, m_.c, pixel_quality_.get(), H_, W_);
}

// The enhancement input is the normalised image, in the full mode smoothed along the ridges.
int32_t Extraction::smooth_along_ridges() {
    enhancement_input_ = allocate(pixels());
    if (!enhancement_input_) return BAL_NO_MEMORY;
    std::copy(working_.get(), working_.get() + pixels(), enhancement_input_.get());
    if (!m_.full) return BAL_OK;
    uint8_t *image = enhancement_input_.get();
    const int32_t rc = bal_oriented_median(image, H_, W_, pixel_orientation_.get(), image);
    return rc != BAL_OK ? rc : bal_oriented_mean(image, H_, W_, pixel_orientation_.get(), image);
}

// A wanted field of the record gets a zeroed buffer of the block grid; false without memory.
bool Extraction::start_field(bal_feature_field &field) const {
    if (!wanted(field.flags)) return true;
    if (!record_buffer(field.data, blocks())) return false;
    field.rows = uint8_t(BH_);
    field.cols = uint8_t(BW_);
    field.block_size = uint8_t(m_.c);
    field.x_offset = field.y_offset = 0;
    return true;
}

void Extraction::clear_outside_mask(uint8_t *field) const {
    if (!field) return;
    for (size_t b = 0; b < blocks(); ++b)
        if (!mask_[b]) field[b] = 0;
}

// Block wavelengths (whole pixels) and the record's frequency field; the estimator also puts
// its spectral direction into the record's orientation field. Its dominance output lands in
// the reliability buffer, which nothing reads any more.
int32_t Extraction::wavelength_field() {
    bal_feature_field &frequency = r_->frequency_field;
    if (!start_field(frequency)) return BAL_NO_MEMORY;
    block_wavelength_ = allocate(blocks());
    if (!block_wavelength_) return BAL_NO_MEMORY;
    const auto estimate = m_.full ? bal_ridge_wavelengths_fft : bal_ridge_wavelengths_fft16;
    const int32_t rc = estimate(wavelength_input_.get(), H_ / m_.g, W_ / m_.g, m_.c / m_.g, kLongestWavelength,
                                kShortestWavelength, block_orientation_.get(), BH_, BW_, reliability_.get(),
                                block_wavelength_.get(), frequency.data, r_->orientation_field.data);
    if (rc != BAL_OK) return rc;

    working_.reset();
    pixel_wavelength_ = allocate(pixels());
    if (!pixel_wavelength_) return BAL_NO_MEMORY;
    bal_scale_up_bilinear_uint8(block_wavelength_.get(), int32_t(BH_), int32_t(BW_), int32_t(m_.c),
                                pixel_wavelength_.get(), int32_t(H_), int32_t(W_));
    clear_outside_mask(frequency.data);
    clear_outside_mask(r_->orientation_field.data);
    return BAL_OK;
}

void Extraction::clear_fine_outside_mask(uint8_t *fine) const {
    const size_t fine_cols = size_t(BW_) * 3;
    for (uint32_t i = 0; i < BH_; ++i)
        for (uint32_t j = 0; j < BW_; ++j) {
            if (mask_[size_t(i) * BW_ + j]) continue;
            for (uint32_t k = 0; k < 3; ++k)
                for (uint32_t l = 0; l < 3; ++l) fine[(size_t(i) * 3 + k) * fine_cols + size_t(j) * 3 + l] = 0;
        }
}

// Both fields again on cells of a third of a block, when asked for and both fields exist.
int32_t Extraction::fine_fields() {
    bal_feature_field &orientation = r_->orientation_field, &frequency = r_->frequency_field;
    if (!(frequency.flags & 2u) || !orientation.data || !frequency.data) return BAL_OK;
    const size_t cells = blocks() * 9;
    if (!record_buffer(frequency.fine_data, cells) || !record_buffer(orientation.fine_data, cells))
        return BAL_NO_MEMORY;
    const auto estimate = m_.full ? bal_ridge_wavelengths_fft : bal_ridge_wavelengths_fft16;
    const int32_t rc = estimate(wavelength_input_.get(), H_ / m_.g, W_ / m_.g, m_.c / 3 / m_.g, kLongestWavelength,
                                kShortestWavelength, nullptr, BH_ * 3, BW_ * 3, nullptr, nullptr, frequency.fine_data,
                                orientation.fine_data);
    if (rc != BAL_OK) return rc;
    clear_fine_outside_mask(frequency.fine_data);
    clear_fine_outside_mask(orientation.fine_data);
    return BAL_OK;
}

// Gabor filter, steered by the pixel orientation and wavelength (and in the full mode the
// pixel quality); the output is signed 8-bit.
int32_t Extraction::enhance() {
    wavelength_input_.reset();
    enhanced_ = allocate<int8_t>(pixels());
    if (!enhanced_) return BAL_NO_MEMORY;
    const int32_t rc =
        m_.full
            ? bal_gabor_filter_32(enhancement_input_.get(), H_, W_, pixel_wavelength_.get(), pixel_orientation_.get(),
                                  mask_.get(), pixel_quality_.get(), BH_, BW_, m_.c, enhanced_.get())
            : bal_gabor_filter_16(enhancement_input_.get(), H_, W_, pixel_wavelength_.get(), pixel_orientation_.get(),
                                  mask_.get(), pixel_quality_.get(), BH_, BW_, m_.c, enhanced_.get(), m_.g);
    enhancement_input_.reset();
    pixel_orientation_.reset();
    pixel_wavelength_.reset();
    return rc;
}

// Ridge and valley planes at the 47th percentile per block, a one-pixel background frame (the
// thinning and detection kernels read every pixel's eight neighbours), and outside the
// half-resolution mode isolated pixels flipped.
int32_t Extraction::binarize() {
    ridge_ = allocate(pixels());
    valley_ = allocate(pixels());
    if (!ridge_ || !valley_) return BAL_NO_MEMORY;
    const int32_t rc =
        bal_binarize_local_histogram_threshold(enhanced_.get(), pixel_quality_.get(), H_, W_, mask_.get(), m_.c,
                                               kRidgePercentile, ridge_.get(), valley_.get());
    enhanced_.reset();
    if (rc != BAL_OK) return rc;
    bal_binarize_remove_edges(ridge_.get(), valley_.get(), H_, W_, 1, W_ + 1 - BW_ * m_.c, 1, H_ + 1 - BH_ * m_.c);
    if (!m_.half) bal_binarize_remove_dots(ridge_.get(), valley_.get(), pixel_quality_.get(), H_, W_);
    return BAL_OK;
}

// The pixel orientation and wavelength images again, for the singular points and minutiae.
int32_t Extraction::pixel_fields() {
    pixel_orientation_ = allocate(pixels());
    pixel_wavelength_ = allocate(pixels());
    if (!pixel_orientation_ || !pixel_wavelength_) return BAL_NO_MEMORY;
    const int32_t rc = bal_scale_up_orientation(block_orientation_.get(), int32_t(BH_), int32_t(BW_), int32_t(m_.c),
                                                pixel_orientation_.get(), int32_t(H_), int32_t(W_));
    if (rc != BAL_OK) return rc;
    bal_scale_up_bilinear_uint8(block_wavelength_.get(), int32_t(BH_), int32_t(BW_), int32_t(m_.c),
                                pixel_wavelength_.get(), int32_t(H_), int32_t(W_));
    return BAL_OK;
}

// Cores and deltas when either is wanted; both blocks are filled whichever was asked for.
int32_t Extraction::singular_points() {
    if (wanted(r_->cores.flags) || wanted(r_->deltas.flags)) {
        Owned<bal_singularity> list = allocate<bal_singularity>(kSingularCandidates);
        if (!list) return BAL_NO_MEMORY;
        uint32_t count = 0;
        const int32_t rc = bal_find_singularities_poincare(pixel_orientation_.get(), pixel_quality_.get(), H_, W_,
                                                           list.get(), &count, kSingularCandidates);
        if (rc != BAL_OK) return rc;
        bal_convert_singularities(list.get(), count, W_, &r_->cores, &r_->deltas);
    }
    block_orientation_.reset();
    block_wavelength_.reset();
    reliability_.reset();
    r_->set.image_quality = quality_;  // again on every path at the end
    return BAL_OK;
}

// Pixel quality sampled on cells of one block over the whole input image.
int32_t Extraction::zonal_quality() {
    if (!wanted(r_->zonal_quality.flags)) return BAL_OK;
    const uint16_t top = uint16_t(row_origin_ > 0 ? row_origin_ : 0);
    const uint16_t left = uint16_t(col_origin_ > 0 ? col_origin_ : 0);
    return bal_quality_image_to_field(pixel_quality_.get(), input_rows_, input_cols_, uint16_t(H_), uint16_t(W_), top,
                                      left, uint8_t(m_.c), uint8_t(m_.c), &r_->zonal_quality);
}

// The ridge plane before thinning, placed on a white canvas of the input's size.
int32_t Extraction::output_image() {
    if (!wanted(r_->output_image_wanted)) return BAL_OK;
    const size_t bytes = size_t(input_rows_) * input_cols_;
    uint8_t *canvas = static_cast<uint8_t *>(lib_malloc(bytes));
    if (!canvas) return BAL_NO_MEMORY;
    std::fill(canvas, canvas + bytes, uint8_t(255));
    bal_image_draw_image(canvas, input_rows_, input_cols_, ridge_.get(), uint16_t(H_), uint16_t(W_), col_origin_,
                         row_origin_, BAL_NO_KEY);
    lib_free(r_->output_image);
    r_->output_image = canvas;
    r_->output_rows = input_rows_;
    r_->output_cols = input_cols_;
    return BAL_OK;
}

int32_t Extraction::thin() {
    Owned<uint8_t *> rows = allocate<uint8_t *>(H_);
    if (!rows) return BAL_NO_MEMORY;
    for (uint8_t *plane : {ridge_.get(), valley_.get()}) {
        bal_images_1D_to_2D(plane, H_, W_, rows.get());
        const int32_t rc = bal_contour_thin_scale(rows.get(), H_, W_, uint32_t(m_.s));
        if (rc != BAL_OK) return rc;
    }
    return BAL_OK;
}

// Ridge endings (junctions of the valley skeleton) and bifurcations (of the ridge skeleton),
// merged duplicates and endings at the edge of the print removed; in the half-resolution mode
// also those whose direction contradicts the flow. At most max_minutiae of the best quality.
int32_t Extraction::detect_minutiae() {
    minutiae_set &set = r_->set;
    set.rows = uint16_t(H_);
    set.cols = uint16_t(W_);
    set.count = 0;
    set.resolution = BAL_RESOLUTION_PPCM;
    {
        Owned<uint8_t> neighbours = allocate(pixels());
        if (!neighbours) return BAL_NO_MEMORY;
        bal_extract_bifurcations(valley_.get(), pixel_wavelength_.get(), pixel_orientation_.get(), H_, W_, 1,
                                 pixel_quality_.get(), set.minutiae, &set.count, neighbours.get(), m_.s);
        bal_extract_bifurcations(ridge_.get(), pixel_wavelength_.get(), pixel_orientation_.get(), H_, W_, 0,
                                 pixel_quality_.get(), set.minutiae, &set.count, neighbours.get(), m_.s);
        set.count = bal_remove_duplicate_minutiae(set.minutiae, set.count, m_.s);
        set.count = bal_remove_edge_endpoints(set.minutiae, set.count, ridge_.get(), neighbours.get(),
                                              pixel_wavelength_.get(), H_, W_, m_.s);
    }
    if (m_.half)
        set.count =
            uint8_t(bal_orientation_difference(set.minutiae, set.count, pixel_orientation_.get(), H_, W_, m_.s));

    for (uint32_t i = 0; i < set.count; ++i) {
        bal_minutia &m = set.minutiae[i];
        m.local_quality = uint8_t(pixel_wavelength_[size_t(m.y) * W_ + size_t(m.x)] - kLocalQualityOffset);
    }
    if (set.count > set.max_minutiae) {
        bal_sort_minutiae(&set, kQualityDescending, 0, 0);
        set.count = set.max_minutiae;
    }
    return BAL_OK;
}

// Ridge curvature from the ridge skeleton. The stage is told the processed image's geometry;
// its pixels are long released, so the descriptor carries none.
int32_t Extraction::ridge_curvature() {
    if (!(r_->flags & BAL_EXTRACT_RIDGE_CURVATURE)) return BAL_OK;
    const bal_processed_image image = {nullptr,
                                       uint16_t(H_),
                                       uint16_t(W_),
                                       BAL_RESOLUTION_PPCM,
                                       int32_t(centre_row_),
                                       int32_t(centre_col_),
                                       input_rows_,
                                       input_cols_,
                                       quality_,
                                       area_};
    return bal_extract_ridge_curvature(&image, ridge_.get(), r_);
}

int16_t to_input(int32_t v, int32_t origin, int32_t size) { return int16_t(clamp(v + origin, 0, size - 1)); }

// Record coordinates: the origin added and every position kept inside the input image (a
// minutia found in padding would otherwise lie outside it). In the half-resolution mode every
// position, size and block size is doubled, so positions stay even.
void Extraction::finish() {
    const int32_t k = m_.half ? 2 : 1;
    minutiae_set &set = r_->set;
    for (uint32_t i = 0; i < set.count; ++i) {
        bal_minutia &m = set.minutiae[i];
        m.y = int16_t(k * to_input(m.y, row_origin_, input_rows_));
        m.x = int16_t(k * to_input(m.x, col_origin_, input_cols_));
    }
    for (bal_ref_points *points : {&r_->cores, &r_->deltas})
        for (uint32_t i = 0; i < points->count; ++i) {
            bal_ref_point &p = points->points[i];
            p.y = int16_t(k * to_input(p.y, row_origin_, input_rows_));
            p.x = int16_t(k * to_input(p.x, col_origin_, input_cols_));
        }
    set.rows = uint16_t(k * input_rows_);
    set.cols = uint16_t(k * input_cols_);
    for (bal_feature_field *field : {&r_->orientation_field, &r_->frequency_field}) {
        if (!field->data) continue;
        field->x_offset = int16_t(k * col_origin_);
        field->y_offset = int16_t(k * row_origin_);
        field->block_size = uint8_t(k * field->block_size);
    }
    r_->zonal_quality.cell_height = uint8_t(k * r_->zonal_quality.cell_height);
    r_->zonal_quality.cell_width = uint8_t(k * r_->zonal_quality.cell_width);

    r_->centre_y = k * (int32_t(centre_row_) + row_origin_);
    r_->centre_x = k * (int32_t(centre_col_) + col_origin_);
    r_->quality = quality_;
    r_->foreground_area = uint32_t(k * k) * area_;
    bal_sort_minutiae(&set, set.order, r_->centre_y, r_->centre_x);
}

}  // namespace

int bal_extract(uint8_t *pixels, uint16_t rows, uint16_t cols, minutiastruct *record) {
    if (!record) {
        return BAL_OUT_OF_RANGE;
    }
    lib_free(record->output_image);  // the caller's reserve block
    record->output_image = nullptr;
    const uint32_t flags = record->flags;
    if ((flags & BAL_EXTRACT_SPEED) && (flags & BAL_EXTRACT_HALF_RESOLUTION)) {
        if (flags & BAL_EXTRACT_OWNS_PIXELS) lib_free(pixels);
        return BAL_BAD_FLAGS;
    }
    if (!pixels) return BAL_OUT_OF_RANGE;
    // Record positions are signed 16-bit (doubled in the half-resolution mode): a larger image
    // would have its positions wrap.
    const uint32_t k = (flags & BAL_EXTRACT_HALF_RESOLUTION) ? 2 : 1;
    if (k * rows > kMaxRecordSize || k * cols > kMaxRecordSize) {
        if (flags & BAL_EXTRACT_OWNS_PIXELS) lib_free(pixels);
        return BAL_OUT_OF_RANGE;
    }

    Extraction extraction(record, rows, cols);
    // On failure the buffers already stored stay in the record, which the caller releases.
    const int32_t rc = extraction.run(pixels);
    if (rc != BAL_OK) return rc;
    extraction.finish();
    return BAL_OK;
}
