// Image quality, finger presence, pixel and zonal quality.
//
// The quality score rests on the orientation reliability of the finger blocks: a clear print
// has ridges of one direction in every block, a smudged, dry or wet one does not. A block's
// reliability r (0..255) maps to a score (r x 99 >> 8) + 1 (1..99); a mean score of 30 gives
// quality 0 (clamped to 1) and 90 gives 100.

#include "bal_quality.h"

#include <string.h>

#include "../image/detail/scratch.h"
#include "bal_blur.h"
#include "bal_crop_pad.h"
#include "bal_image.h"
#include "bal_median.h"
#include "bal_normalize.h"
#include "bal_orientation.h"
#include "bal_scale.h"
#include "bal_segmentation.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_roots.h"

namespace {

using halvo::detail::Scratch;

// A crop made by bal_crop_block_size, released on every path.
struct Crop {
    uint8_t *pixels = nullptr;
    uint32_t rows = 0, cols = 0;
    int32_t row_offset = 0, col_offset = 0;
    ~Crop() { lib_free(pixels); }
    int32_t make(const uint8_t *src, uint32_t r, uint32_t c, uint32_t block) {
        return bal_crop_block_size(src, r, c, block, &pixels, &rows, &cols, &row_offset, &col_offset);
    }
};

constexpr uint8_t reliability_score(uint32_t r) { return uint8_t(((r * 99) >> 8) + 1); }

}  // namespace

int32_t bal_image_quality_scale(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *quality, uint32_t *area,
                                uint8_t *condition, int32_t scale) {
    *quality = 0;
    *area = 0;
    *condition = 0;
    if (scale != 1 && scale != 2) return BAL_OUT_OF_RANGE;
    const uint32_t b = 12 / uint32_t(scale);
    if (rows < b || cols < b) return BAL_OK;
    Crop crop;
    if (const int32_t rc = crop.make(pixels, rows, cols, b); rc != BAL_OK) return rc;
    if (!bal_finger_is_present_scale(crop.pixels, crop.rows, crop.cols, scale)) return BAL_OK;
    const uint32_t br = rows / b, bc = cols / b;
    Scratch<uint8_t> mask(size_t(br) * bc);
    if (!mask) return BAL_NO_MEMORY;
    int32_t rc = bal_segment_image_scale(crop.pixels, crop.rows, crop.cols, br, bc, b, mask.get(), scale);
    if (rc == BAL_OK) rc = bal_image_quality_cond(crop.pixels, crop.rows, crop.cols, br, bc, b, mask.get(), condition);
    if (rc == BAL_OK)
        rc = bal_normalize_locally(crop.pixels, int32_t(crop.rows), int32_t(crop.cols), mask.get(), int32_t(b),
                                   int32_t(br), int32_t(bc), 150, 120, crop.pixels);
    if (rc == BAL_OK)
        rc = bal_image_quality_qual(crop.pixels, crop.rows, crop.cols, br, bc, b, mask.get(), nullptr, rows, cols,
                                    quality, area, scale);
    if (rc != BAL_OK) {
        *quality = 0;
        *area = 0;
        *condition = 0;
    }
    return rc;
}

int32_t bal_image_quality(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t *quality, uint32_t *area,
                          uint8_t *condition) {
    return bal_image_quality_scale(pixels, rows, cols, quality, area, condition, 1);
}

// Bright and dark pixels are counted over the inner finger blocks only (not on the outer
// ring of blocks, all four edge neighbours in the finger), where the finger's outline and the
// background cannot take part.
int32_t bal_image_quality_cond(const uint8_t *image, uint32_t rows, uint32_t cols, uint32_t block_rows,
                               uint32_t block_cols, uint32_t b, const uint8_t *mask, uint8_t *condition) {
    *condition = 0;
    if (block_rows < 3 || block_cols < 3) return BAL_OK;
    Scratch<uint8_t> work(size_t(rows) * cols);
    if (!work) return BAL_NO_MEMORY;
    if (bal_median_uint8(image, rows, cols, work.get()) != BAL_OK) return BAL_NO_MEMORY;
    bal_stretch(work.get(), int32_t(rows), int32_t(cols), 5, work.get());
    const auto set = [&](uint32_t r, uint32_t c) { return mask[size_t(r) * block_cols + c] != 0; };
    uint64_t bright = 0, dark = 0;
    for (uint32_t r = 1; r + 1 < block_rows; ++r) {
        for (uint32_t c = 1; c + 1 < block_cols; ++c) {
            if (!set(r, c) || !set(r - 1, c) || !set(r + 1, c) || !set(r, c - 1) || !set(r, c + 1)) continue;
            for (uint32_t y = r * b; y < (r + 1) * b; ++y) {
                const uint8_t *p = work.get() + size_t(y) * cols + size_t(c) * b;
                uint32_t n = 0;
                for (uint32_t x = 0; x < b; ++x) n += p[x] >= 128;
                bright += n;
                dark += b - n;
            }
        }
    }
    if (bright + dark) *condition = uint8_t(bright * 100 / (bright + dark));
    return BAL_OK;
}

// The area is the finger blocks' pixel count scaled to the input size. It is formed in 64 bits
// (the 32-bit form wraps above about 4 megapixels of input) and saturates at 32 bits.
namespace {

// Quality and area from the reliability of the finger blocks (both 0 without finger blocks).
void quality_and_area(const uint8_t *reliability, const uint8_t *mask, uint32_t block_rows, uint32_t block_cols,
                      uint32_t b, uint32_t input_rows, uint32_t input_cols, uint8_t *quality, uint32_t *area) {
    const size_t blocks = size_t(block_rows) * block_cols;
    int64_t n = 0, s = 0;
    for (size_t k = 0; k < blocks; ++k) {
        if (!mask[k]) continue;
        n++;
        s += reliability_score(reliability[k]);
    }
    if (n == 0) return;
    const int64_t q = ((s - 30 * n) * 100 / 60) / n;
    *quality = uint8_t(q < 1 ? 1 : (q > 100 ? 100 : q));
    const uint64_t a = (uint64_t(b) * b * input_cols * uint64_t(n)) / (uint64_t(block_cols) * b) * input_rows /
                       (uint64_t(block_rows) * b);
    *area = a > UINT32_MAX ? UINT32_MAX : uint32_t(a);
}

}  // namespace

int32_t bal_image_quality_qual(const uint8_t *image, uint32_t rows, uint32_t cols, uint32_t block_rows,
                               uint32_t block_cols, uint32_t b, const uint8_t *mask, const uint8_t *reliability,
                               uint32_t input_rows, uint32_t input_cols, uint8_t *quality, uint32_t *area,
                               int32_t scale) {
    *quality = 0;
    *area = 0;
    if (reliability) {
        quality_and_area(reliability, mask, block_rows, block_cols, b, input_rows, input_cols, quality, area);
        return BAL_OK;
    }
    // Without the caller's reliability, computed here (and only then any scratch).
    Scratch<uint8_t> own(size_t(block_rows) * block_cols);
    if (!own) return BAL_NO_MEMORY;
    const int32_t rc =
        bal_ridge_orientation_coherence_scale(image, rows, cols, own.get(), mask, block_rows, block_cols, b, scale);
    if (rc != BAL_OK) return rc;
    quality_and_area(own.get(), mask, block_rows, block_cols, b, input_rows, input_cols, quality, area);
    return BAL_OK;
}

// The centre of the frame (at most 256 x 192 pixels at 500 dpi) is smoothed and its block
// variances averaged: a finger's ridges give a mean variance far above 20, an empty sensor's
// flat or fine-grained noise (removed by the median and blurs) does not. Without scratch
// memory there is no evidence of a finger: 0.
int32_t bal_finger_is_present_scale(const uint8_t *image, uint32_t rows, uint32_t cols, int32_t scale) {
    if (scale != 1 && scale != 2) return 0;
    const uint32_t b = 16 / uint32_t(scale);
    const uint32_t cr = rows < 256 / uint32_t(scale) ? rows : 256 / uint32_t(scale);
    const uint32_t cc = cols < 192 / uint32_t(scale) ? cols : 192 / uint32_t(scale);
    const uint32_t br = cr / b, bc = cc / b;
    if (br == 0 || bc == 0) return 0;
    constexpr uint32_t kMaxBlocks = (256 / 16) * (192 / 16);  // the same at both scales
    uint8_t means[kMaxBlocks];
    uint16_t variances[kMaxBlocks];
    Scratch<uint8_t> crop(size_t(cr) * cc);
    if (!crop) return 0;
    bal_crop_image(image, int32_t(rows), int32_t(cols), int32_t(cr), int32_t(cc), int32_t((rows - cr) / 2),
                   int32_t((cols - cc) / 2), crop.get());
    if (bal_median_uint8(crop.get(), cr, cc, crop.get()) != BAL_OK) return 0;
    if (scale == 1) {
        if (bal_blur_uint8(crop.get(), cr, cc, crop.get()) != BAL_OK) return 0;
        if (bal_blur_uint8(crop.get(), cr, cc, crop.get()) != BAL_OK) return 0;
    }
    bal_mean_blockwise_uint8(crop.get(), int32_t(cr), int32_t(cc), int32_t(b), int32_t(br), int32_t(bc), means);
    bal_var_blockwise_uint8(crop.get(), int32_t(cr), int32_t(cc), means, int32_t(b), int32_t(br), int32_t(bc),
                            variances);
    uint32_t sum = 0;
    for (uint32_t k = 0; k < br * bc; ++k) sum += variances[k];
    return sum / (br * bc) > 20 ? 1 : 0;
}

int32_t bal_finger_is_present(const uint8_t *image, uint32_t rows, uint32_t cols) {
    return bal_finger_is_present_scale(image, rows, cols, 1);
}

int32_t bal_quality_from_reliability(const uint8_t *reliability, const uint8_t *mask, uint32_t block_rows,
                                     uint32_t block_cols, uint32_t b, uint8_t *out, uint32_t rows, uint32_t cols) {
    Scratch<uint8_t> work(size_t(block_rows) * block_cols);
    if (!work) return BAL_NO_MEMORY;
    if (bal_median_uint8(reliability, block_rows, block_cols, work.get()) != BAL_OK) return BAL_NO_MEMORY;
    if (const int32_t rc = bal_scale_up_bilinear_pad_uint8(work.get(), int32_t(block_rows), int32_t(block_cols),
                                                           int32_t(b), 0, out, int32_t(rows), int32_t(cols));
        rc != BAL_OK)
        return rc;
    uint8_t score[256];
    for (uint32_t v = 0; v < 256; ++v) score[v] = reliability_score(v);
    const uint32_t grid_cols = block_cols * b < cols ? block_cols * b : cols;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t *p = out + size_t(y) * cols;
        const uint32_t r = y / b;
        uint32_t x = 0;
        // Pixels of background blocks are 0; pixels beyond the block grid belong to no block.
        if (r < block_rows) {
            for (uint32_t c = 0; c < block_cols && x < grid_cols; ++c) {
                const uint32_t end = x + b < grid_cols ? x + b : grid_cols;
                if (!mask[size_t(r) * block_cols + c]) {
                    memset(p + x, 0, end - x);
                    x = end;
                }
                for (; x < end; ++x) p[x] = score[p[x]];
            }
        }
        for (; x < cols; ++x) p[x] = score[p[x]];
    }
    return BAL_OK;
}

// The grid has ceil(input / cell) cells each way, the grid that ISO/IEC 19794-2 readers (ours
// included) derive from the image size and the cell size. Cell (r, c) samples the processed
// image at the input position of its centre, (r g + g / 2, c h + h / 2).
int32_t bal_quality_image_to_field(const uint8_t *pixel_quality, uint16_t input_rows, uint16_t input_cols,
                                   uint16_t rows, uint16_t cols, uint16_t row_offset, uint16_t col_offset,
                                   uint8_t cell_height, uint8_t cell_width, bal_zonal_quality *field) {
    const uint32_t g = cell_height, h = cell_width;
    if (g == 0 || h == 0) return BAL_OUT_OF_RANGE;
    const uint32_t nr = (uint32_t(input_rows) + g - 1) / g, nc = (uint32_t(input_cols) + h - 1) / h;
    if (nr > 255 || nc > 255) return BAL_OUT_OF_RANGE;
    const size_t cells = size_t(nr) * nc;
    if (!field->data || field->rows != nr || field->cols != nc) {
        auto *data = static_cast<uint8_t *>(lib_malloc(cells ? cells : 1));
        if (!data) return BAL_NO_MEMORY;
        lib_free(field->data);
        field->data = data;
    }
    memset(field->data, 0, cells);
    field->rows = uint8_t(nr);
    field->cols = uint8_t(nc);
    field->cell_height = cell_height;
    field->cell_width = cell_width;

    // First cell whose centre lies in the processed image, and that centre in processed
    // coordinates; then every cell whose centre is inside both the processed image and the grid.
    const auto first = [](uint32_t offset, uint32_t cell) {
        return offset <= cell / 2 ? 0 : (offset - cell / 2 + cell - 1) / cell;
    };
    const uint32_t r0 = first(row_offset, g), c0 = first(col_offset, h);
    const uint32_t y0 = r0 * g + g / 2 - row_offset, x0 = c0 * h + h / 2 - col_offset;
    for (uint32_t r = r0, y = y0; r < nr && y < rows; ++r, y += g) {
        for (uint32_t c = c0, x = x0; c < nc && x < cols; ++c, x += h)
            field->data[size_t(r) * nc + c] = pixel_quality[size_t(y) * cols + x];
    }
    return BAL_OK;
}

namespace {

// The two frames at the working size (halved at scale 1), each normalised to mean 150 and
// spread 100.
int64_t count_differences(const uint8_t *a, const uint8_t *b, uint32_t rows, uint32_t cols, bool halve) {
    const uint32_t wr = halve ? rows / 2 : rows, wc = halve ? cols / 2 : cols;
    const size_t n = size_t(wr) * wc;
    Scratch<uint8_t> work(n * 2);
    if (!work) return -1;
    uint8_t *wa = work.get(), *wb = wa + n;
    if (halve) {
        if (bal_scale_down_bilinear_2_uint8(a, rows, cols, wa) != BAL_OK ||
            bal_scale_down_bilinear_2_uint8(b, rows, cols, wb) != BAL_OK)
            return -1;
    } else {
        memcpy(wa, a, n);
        memcpy(wb, b, n);
    }
    bal_normalize_image_simple(wa, int32_t(wr), int32_t(wc), 150, 100, wa);
    bal_normalize_image_simple(wb, int32_t(wr), int32_t(wc), 150, 100, wb);
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t(wa[i]) - int32_t(wb[i]);
        count += d > 32 || d < -32;
    }
    return count;
}

// Without scratch memory (or below 2 x 2 pixels at scale 1) the frames cannot be compared;
// they are then reported as entirely different, so that a stability test never passes on a
// comparison that was not made.
uint32_t all_pixels(uint32_t rows, uint32_t cols) {
    const uint64_t n = uint64_t(rows) * cols;
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

}  // namespace

uint32_t bal_image_difference_scale(const uint8_t *a, const uint8_t *b, uint32_t rows, uint32_t cols, int32_t scale) {
    const bool halve = scale == 1;
    const int64_t count = count_differences(a, b, rows, cols, halve);
    if (count < 0) return all_pixels(rows, cols);
    const int64_t r = halve ? count * 4 : count;
    return r > UINT32_MAX ? UINT32_MAX : uint32_t(r);
}

uint32_t bal_image_difference(const uint8_t *a, const uint8_t *b, uint32_t rows, uint32_t cols) {
    return bal_image_difference_scale(a, b, rows, cols, 1);
}

int32_t bal_enhance_quality(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                            uint8_t *out) {
    constexpr uint32_t b = 12;
    Crop crop;
    if (const int32_t rc = crop.make(pixels, rows, cols, b); rc != BAL_OK) return rc;
    if (!bal_finger_is_present(crop.pixels, crop.rows, crop.cols)) {
        memset(out, 255, size_t(out_rows) * out_cols);
        return BAL_OK;
    }
    const uint32_t br = crop.rows / b, bc = crop.cols / b;
    Scratch<uint8_t> mask(size_t(br) * bc);
    if (!mask) return BAL_NO_MEMORY;
    if (const int32_t rc = bal_segment_image(crop.pixels, crop.rows, crop.cols, br, bc, b, mask.get()); rc != BAL_OK)
        return rc;
    if (bal_blur_uint8(crop.pixels, crop.rows, crop.cols, crop.pixels) != BAL_OK) return BAL_NO_MEMORY;
    if (const int32_t rc = bal_normalize_globally(crop.pixels, int32_t(crop.rows), int32_t(crop.cols), mask.get(),
                                                  int32_t(b), int32_t(br), int32_t(bc), 150, 300, crop.pixels);
        rc != BAL_OK)
        return rc;
    bal_scale_bilinear(crop.pixels, crop.rows, crop.cols, out, out_rows, out_cols);
    return BAL_OK;
}

namespace {

struct Vector {
    int32_t x, y;
};

// -((256 m + d / 2) / d) modulo 256, m the length (in units of 128) of the window's vector sum
// shifted right by 2, and d that length for a perfectly regular field: 288 for a window of 9
// unit vectors (9 x 16384 / 4 / 128), 192 for an edge window of 6. A regular field gives
// 256, i.e. 0; the byte rises as the window's directions disagree. Sums of arbitrary inputs
// are taken in 64 bits and saturate.
inline uint8_t irregularity(int64_t x, int64_t y, uint32_t d) {
    const uint64_t r = uint64_t(x * x + y * y);
    const uint32_t m = pb_sqrt_24_5(r > UINT32_MAX ? UINT32_MAX : uint32_t(r));
    return uint8_t(0u - (256 * m + d / 2) / d);
}

// vec(i) gives pixel i's doubled-angle vector. Each corner takes the mean of its two edge
// neighbours; below 3 x 3 pixels those neighbours are corners themselves, so the output is 0.
template <class Vec>
void irregularity_image(uint32_t rows, uint32_t cols, uint8_t *out, Vec vec) {
    if (rows < 3 || cols < 3) {
        memset(out, 0, size_t(rows) * cols);
        return;
    }
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < cols; ++x) {
            const bool edge_row = y == 0 || y + 1 == rows, edge_col = x == 0 || x + 1 == cols;
            if (edge_row && edge_col) continue;  // corners below
            int64_t sx = 0, sy = 0;
            for (uint32_t yy = y ? y - 1 : 0; yy <= y + 1 && yy < rows; ++yy) {
                for (uint32_t xx = x ? x - 1 : 0; xx <= x + 1 && xx < cols; ++xx) {
                    const Vector v = vec(size_t(yy) * cols + xx);
                    sx += v.x;
                    sy += v.y;
                }
            }
            out[size_t(y) * cols + x] = irregularity(sx >> 2, sy >> 2, edge_row || edge_col ? 192 : 288);
        }
    }
    const auto corner = [&](uint32_t y, uint32_t x, uint32_t ny, uint32_t nx) {
        out[size_t(y) * cols + x] = uint8_t((uint32_t(out[size_t(ny) * cols + x]) + out[size_t(y) * cols + nx]) / 2);
    };
    corner(0, 0, 1, 1);
    corner(0, cols - 1, 1, cols - 2);
    corner(rows - 1, 0, rows - 2, 1);
    corner(rows - 1, cols - 1, rows - 2, cols - 2);
}

}  // namespace

void bal_irregularity(const uint8_t *orientation, uint32_t rows, uint32_t cols, uint8_t *out) {
    irregularity_image(rows, cols, out, [&](size_t i) {
        const uint8_t twice = uint8_t(2 * orientation[i]);
        return Vector{pb_cos_(twice), pb_sin_(twice)};
    });
}

void bal_irregularity_dx_dy(const int16_t *cos_image, const int16_t *sin_image, uint32_t rows, uint32_t cols,
                            uint8_t *out) {
    irregularity_image(rows, cols, out, [&](size_t i) { return Vector{cos_image[i], sin_image[i]}; });
}
