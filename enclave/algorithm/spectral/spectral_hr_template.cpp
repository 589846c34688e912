#include "pb_spectral_hr_template.h"

#include <string.h>

#include <algorithm>

#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "lib_memory.h"
#include "pb_spectral_hr_extract.h"

using halvo::detail::Scratch;

namespace {

constexpr uint32_t kTrailerBits = 32;
constexpr uint32_t kPlaneHeaderBits = 4 + 3 + 8 + 8;  // n, g, lo, hi
constexpr uint32_t kMaxEncodedLength = 0xFFFF;

// Most significant bit first into a buffer the caller sized.
class BitWriter {
public:
    explicit BitWriter(uint8_t *out) : out_(out) {}
    void put(uint32_t value, uint32_t bits) {
        if (bits == 0) return;
        acc_ = (acc_ << bits) | (value & (bits == 32 ? ~0u : (1u << bits) - 1));
        pending_ += bits;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_[pos_++] = uint8_t(acc_ >> pending_);
        }
    }
    // Pads with zero bits to a byte boundary; the bytes written.
    size_t finish() {
        if (pending_) out_[pos_++] = uint8_t(acc_ << (8 - pending_));
        pending_ = 0;
        return pos_;
    }

private:
    uint8_t *out_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;  // only the low `pending_` bits are still to be written
    uint32_t pending_ = 0;
};

// Most significant bit first from a buffer of `bytes` bytes; never reads past it.
class BitReader {
public:
    BitReader(const uint8_t *data, size_t bytes) : data_(data), bits_(uint64_t(bytes) * 8) {}
    bool has(uint64_t bits) const { return bits <= bits_ - pos_; }
    // Up to 32 bits; false (nothing consumed) when fewer remain.
    bool get(uint32_t bits, uint32_t &value) {
        if (!has(bits)) return false;
        uint32_t v = 0;
        while (bits) {
            const uint32_t offset = uint32_t(pos_ & 7), room = 8 - offset, take = std::min(room, bits);
            const uint32_t byte = data_[pos_ >> 3];
            v = (v << take) | ((byte >> (room - take)) & ((1u << take) - 1));
            pos_ += take;
            bits -= take;
        }
        value = v;
        return true;
    }

private:
    const uint8_t *data_;
    uint64_t bits_;
    uint64_t pos_ = 0;
};

inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The bits a plane's values need for the range hi - lo (negative when no group has a valid
// block, which needs one bit as a range of 0 does).
uint32_t bits_for_range(int32_t d) {
    if (d <= 2) return 1;
    uint32_t e = 0;
    while ((1 << e) < d) ++e;
    return e;
}

// Group geometry of one plane: block (i, j) belongs to group (i / g) x cols + j / g.
struct Groups {
    uint32_t g, rows, cols;
    Groups(uint32_t group, uint32_t block_rows, uint32_t block_cols)
        : g(group), rows(ceil_div(block_rows, group)), cols(ceil_div(block_cols, group)) {}
    uint32_t count() const { return rows * cols; }
    // f(block index, group index) for every block of an R x W grid, row-major, counting
    // groups along instead of dividing.
    template <typename F>
    void each(uint32_t R, uint32_t W, F f) const {
        uint32_t base = 0, rows_left = g;
        for (uint32_t i = 0; i < R; ++i) {
            uint32_t group = base, left = g;
            for (uint32_t j = 0; j < W; ++j) {
                f(i * W + j, group);
                if (--left == 0) {
                    left = g;
                    ++group;
                }
            }
            if (--rows_left == 0) {
                rows_left = g;
                base += cols;
            }
        }
    }
};

}  // namespace

pb_spectral_hr_template *pb_spectral_hr_create_template(int32_t block_rows, int32_t block_cols, int32_t col_offset,
                                                        int32_t row_offset) {
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    if (!in(block_rows, 0, PB_SPECTRAL_HR_MAX_GRID) || !in(block_cols, 0, PB_SPECTRAL_HR_MAX_GRID) ||
        !in(row_offset, INT8_MIN, INT8_MAX) || !in(col_offset, INT8_MIN, INT8_MAX))
        return nullptr;
    const size_t blocks = size_t(block_rows) * size_t(block_cols);
    const size_t bytes = sizeof(pb_spectral_hr_template) + blocks * sizeof(pb_spectral_hr_block);
    auto *t = static_cast<pb_spectral_hr_template *>(lib_calloc(1, bytes));
    if (!t) return nullptr;
    t->magic = PB_SPECTRAL_HR_MAGIC;
    t->version = PB_SPECTRAL_HR_VERSION;
    t->block_rows = uint8_t(block_rows);
    t->block_cols = uint8_t(block_cols);
    t->row_offset = int8_t(row_offset);
    t->col_offset = int8_t(col_offset);
    t->plane_count = PB_SPECTRAL_HR_PLANES;
    t->blocks = reinterpret_cast<pb_spectral_hr_block *>(t + 1);
    return t;
}

void pb_spectral_hr_destroy_template(pb_spectral_hr_template *templ) { lib_free(templ); }

int32_t spectral_hr_template_encode(const pb_spectral_hr_template *templ, uint8_t **bytes, uint16_t *length,
                                    const pb_spectral_hr_extract_params *params) {
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!templ || !bytes || !length || !params) return BAL_OUT_OF_RANGE;
    for (int k = 0; k < PB_SPECTRAL_HR_PLANES; ++k)
        if (params->group_size[k] < 1 || params->group_size[k] > PB_SPECTRAL_HR_MAX_GROUP || params->max_bits[k] == 0)
            return BAL_OUT_OF_RANGE;

    const uint32_t R = templ->block_rows, W = templ->block_cols, blocks = R * W;
    // Room for every group holding a value of at most 8 bits (no mean needs more).
    uint64_t bound_bits = uint64_t(PB_SPECTRAL_HR_HEADER_SIZE) * 8 + blocks + kTrailerBits;
    for (int k = 0; k < PB_SPECTRAL_HR_PLANES; ++k)
        bound_bits += kPlaneHeaderBits + uint64_t(std::min<uint32_t>(params->max_bits[k], 8)) *
                                             Groups(params->group_size[k], R, W).count();
    // Group sums (16-bit; at most 49 blocks of 255) and valid-block counts, reused per plane.
    Scratch<uint8_t> scratch(size_t(blocks) * 3);
    auto *out = static_cast<uint8_t *>(lib_malloc(size_t((bound_bits + 7) / 8)));
    if (!scratch || !out) {
        lib_free(out);
        return BAL_NO_MEMORY;
    }
    auto *sums = reinterpret_cast<uint16_t *>(scratch.get());
    uint8_t *counts = scratch.get() + size_t(blocks) * 2;

    out[0] = PB_SPECTRAL_HR_MAGIC_0;
    out[1] = PB_SPECTRAL_HR_MAGIC_1;
    out[2] = templ->version;
    out[3] = templ->block_size;
    out[4] = uint8_t(R);
    out[5] = uint8_t(W);
    out[6] = uint8_t(templ->row_offset);
    out[7] = uint8_t(templ->col_offset);
    out[8] = templ->plane_count;
    BitWriter w(out + PB_SPECTRAL_HR_HEADER_SIZE);
    const pb_spectral_hr_block *b = templ->blocks;
    for (uint32_t k = 0; k < blocks; ++k) w.put(b[k].valid & 1, 1);

    for (int plane = 0; plane < PB_SPECTRAL_HR_PLANES; ++plane) {
        const Groups groups(params->group_size[plane], R, W);
        const uint32_t count = groups.count();
        memset(sums, 0, count * sizeof(uint16_t));
        memset(counts, 0, count);
        // Validity is bit 0 here as in the bitmap, so that the decoder, which counts a group's
        // valid blocks from the bitmap, reads exactly the values written.
        groups.each(R, W, [&](uint32_t k, uint32_t g) {
            if (!(b[k].valid & 1)) return;
            sums[g] = uint16_t(sums[g] + b[k].features[plane]);
            ++counts[g];
        });
        int32_t lo = 255, hi = 0;
        for (uint32_t g = 0; g < count; ++g) {
            if (!counts[g]) continue;
            if (counts[g] > 1) sums[g] = uint16_t((sums[g] + counts[g] / 2) / counts[g]);  // the mean, rounded half up
            lo = std::min<int32_t>(lo, sums[g]);
            hi = std::max<int32_t>(hi, sums[g]);
        }
        const int32_t d = hi - lo;
        const uint32_t n = std::min<uint32_t>(params->max_bits[plane], bits_for_range(d));
        const bool empty = d < 0;
        w.put(n, 4);
        w.put(groups.g, 3);
        w.put(empty ? 0 : uint32_t(lo), 8);
        w.put(empty ? 255 : uint32_t(hi), 8);
        if (empty) continue;
        // q of every mean lo..hi, one division each instead of one per group.
        const int32_t mask = (1 << n) - 1;
        uint8_t q[256];
        for (int32_t m = 0; m <= d; ++m) q[m] = uint8_t(d == 0 ? 0 : (m * mask + d / 2) / d);
        for (uint32_t g = 0; g < count; ++g)
            if (counts[g]) w.put(q[sums[g] - lo], n);
    }
    w.put(0, kTrailerBits);
    const size_t total = PB_SPECTRAL_HR_HEADER_SIZE + w.finish();
    if (total > kMaxEncodedLength) {
        lib_free(out);
        return BAL_OUT_OF_RANGE;
    }
    *bytes = out;
    *length = uint16_t(total);
    return BAL_OK;
}

int32_t spectral_hr_template_decode(const uint8_t *bytes, uint16_t length, pb_spectral_hr_template **out) {
    if (out) *out = nullptr;
    if (!bytes || !out || length < 2) return PB_SPECTRAL_HR_MALFORMED;
    if (bytes[0] != PB_SPECTRAL_HR_MAGIC_0 || bytes[1] != PB_SPECTRAL_HR_MAGIC_1) return PB_SPECTRAL_HR_FOREIGN;
    if (length < PB_SPECTRAL_HR_HEADER_SIZE) return PB_SPECTRAL_HR_MALFORMED;

    const uint32_t R = bytes[4], W = bytes[5], blocks = R * W;
    BitReader r(bytes + PB_SPECTRAL_HR_HEADER_SIZE, length - PB_SPECTRAL_HR_HEADER_SIZE);
    if (!r.has(uint64_t(blocks) + PB_SPECTRAL_HR_PLANES * kPlaneHeaderBits + kTrailerBits))
        return PB_SPECTRAL_HR_MALFORMED;  // too short for any stream of this grid
    pb_spectral_hr_template *t =
        pb_spectral_hr_create_template(int32_t(R), int32_t(W), int8_t(bytes[7]), int8_t(bytes[6]));
    Scratch<uint8_t> scratch(size_t(blocks) * 2);  // group values and valid-block counts
    if (!t || !scratch) {
        pb_spectral_hr_destroy_template(t);
        return BAL_NO_MEMORY;
    }
    t->magic = uint16_t(bytes[0] << 8 | bytes[1]);
    t->version = bytes[2];
    t->block_size = bytes[3];
    t->plane_count = bytes[8];
    uint8_t *values = scratch.get();
    uint8_t *counts = values + blocks;
    pb_spectral_hr_block *b = t->blocks;

    const auto fail = [t]() {
        pb_spectral_hr_destroy_template(t);
        return PB_SPECTRAL_HR_MALFORMED;
    };
    uint32_t v = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
        r.get(1, v);  // available: checked above
        b[k].valid = uint8_t(v);
    }
    // The plane-count byte is not a loop bound: a stream always has six planes.
    for (int plane = 0; plane < PB_SPECTRAL_HR_PLANES; ++plane) {
        uint32_t n = 0, g = 0, lo = 0, hi = 0;
        if (!r.get(4, n) || !r.get(3, g) || !r.get(8, lo) || !r.get(8, hi)) return fail();
        if (g == 0 || (n == 0 && lo != hi)) return fail();
        const Groups groups(g, R, W);
        const uint32_t count = groups.count();
        memset(counts, 0, count);
        groups.each(R, W, [&](uint32_t k, uint32_t group) { counts[group] += b[k].valid; });
        // The value of every q the plane can hold (its low 8 bits count), one division each.
        const int32_t mask = int32_t((1u << n) - 1), range = int32_t(hi) - int32_t(lo);
        uint8_t value_of[256];
        for (int32_t q = 0; q <= std::min(mask, 255); ++q) {
            if (range == 0) {
                value_of[q] = uint8_t(lo);
                continue;
            }
            int32_t value = int32_t(lo) + (mask / 2 + q * range) / mask;
            // Limited to lo..hi; a hostile hi below lo gives hi.
            if (value < int32_t(lo)) value = int32_t(lo);
            if (value > int32_t(hi)) value = int32_t(hi);
            value_of[q] = uint8_t(value);
        }
        for (uint32_t k = 0; k < count; ++k) {
            values[k] = 0;
            if (!counts[k]) continue;
            uint32_t q = 0;
            if (!r.get(n, q)) return fail();
            values[k] = value_of[q & 0xFF];
        }
        groups.each(R, W, [&](uint32_t k, uint32_t group) { b[k].features[plane] = values[group]; });
    }
    if (!r.has(kTrailerBits)) return fail();
    *out = t;
    return BAL_OK;
}
