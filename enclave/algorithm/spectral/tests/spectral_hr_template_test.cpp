#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "spectral_hr_fixtures.h"

using namespace halvo::test;

namespace {

// Packs a hand-written bit string ('0' and '1'; anything else is layout) most significant bit
// first, zero bits up to the byte boundary.
Bytes bits(const std::string &text) {
    Bytes out;
    int n = 0;
    for (char ch : text) {
        if (ch != '0' && ch != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (ch == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

const std::string kTrailer = " 00000000 00000000 00000000 00000000";

void set_block(pb_spectral_hr_template *t, int k, std::initializer_list<int> features, uint8_t valid) {
    int plane = 0;
    for (int f : features) t->blocks[k].features[plane++] = uint8_t(f);
    t->blocks[k].valid = valid;
}

void expect_block(const pb_spectral_hr_template *t, int k, std::initializer_list<int> features, uint8_t valid) {
    int plane = 0;
    for (int f : features) EXPECT_EQ(t->blocks[k].features[plane++], f) << "block " << k << " plane " << plane - 1;
    EXPECT_EQ(t->blocks[k].valid, valid) << "block " << k;
}

}  // namespace

// No block: six sections of n = 1, the default group sizes 1, 1, 1, 2, 3, 3, lo 0, hi 255 and
// no values, then the trailer.
TEST(SpectralHrCodec, EmptyTemplateEncodesToItsSectionsByHand) {
    HrTemplate t = hr_template(0, 0);
    const Bytes expected = concat({{0x5B, 0xDB, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x06},
                                   bits("0001 001 00000000 11111111"
                                        "0001 001 00000000 11111111"
                                        "0001 001 00000000 11111111"
                                        "0001 010 00000000 11111111"
                                        "0001 011 00000000 11111111"
                                        "0001 011 00000000 11111111" +
                                        kTrailer)});
    EXPECT_EQ(expected.size(), 9u + (138 + 32 + 7) / 8);
    EXPECT_EQ(encode_hr(t.get()), expected);
}

// 1 x 2, both valid. Plane 0: means 10 and 13, range 3 needs 2 bits, q = (0 + 1) / 3 = 0 and
// (9 + 1) / 3 = 3. Plane 1: equal means, one zero bit each. Plane 2: range 2 in one bit, q 0
// and (2 + 1) / 2 = 1. Planes 3 to 5 are one group: means (300 + 1) / 2 = 150, (12 + 1) / 2 = 6
// and (14 + 1) / 2 = 7.
TEST(SpectralHrCodec, OneByTwoTemplateEncodesByHandAndDecodesToGroupValues) {
    HrTemplate t = hr_template(1, 2);
    set_block(t.get(), 0, {10, 100, 50, 200, 3, 7}, 1);
    set_block(t.get(), 1, {13, 100, 52, 100, 9, 7}, 1);
    const Bytes expected = concat({{0x5B, 0xDB, 0x01, 0x04, 0x01, 0x02, 0x00, 0x00, 0x06},
                                   bits("11"
                                        "0010 001 00001010 00001101 00 11"
                                        "0001 001 01100100 01100100 0 0"
                                        "0001 001 00110010 00110100 0 1"
                                        "0001 010 10010110 10010110 0"
                                        "0001 011 00000110 00000110 0"
                                        "0001 011 00000111 00000111 0" +
                                        kTrailer)});
    const Bytes encoded = encode_hr(t.get());
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(encoded.size(), 32u);

    HrTemplate d = decode_hr(encoded);
    ASSERT_TRUE(d);
    expect_block(d.get(), 0, {10, 100, 50, 150, 6, 7}, 1);
    expect_block(d.get(), 1, {13, 100, 52, 150, 6, 7}, 1);
}

// 2 x 2 with block (1, 1) invalid, offsets -1 and 2. Plane 0: means 0, 255, 128, range 255 in
// 8 bits (q = (255 m + 127) / 255). Plane 1: range 2, means 60, 61, 62 become 60, 62, 62.
// Plane 2: range 63 needs 6 bits. Planes 3 to 5 average the three valid blocks: 34 / 3 = 11,
// 7 / 3 = 2, 356 / 3 = 118; the invalid block takes those values too, and 0 where its group
// (of one block) has no valid block.
TEST(SpectralHrCodec, TwoByTwoWithAnInvalidBlockEncodesByHand) {
    HrTemplate t = hr_template(2, 2, -1, 2);
    set_block(t.get(), 0, {0, 60, 0, 10, 1, 255}, 1);
    set_block(t.get(), 1, {255, 61, 0, 11, 2, 0}, 1);
    set_block(t.get(), 2, {128, 62, 63, 12, 3, 100}, 1);
    set_block(t.get(), 3, {99, 99, 99, 99, 99, 99}, 0);
    const Bytes expected = concat({{0x5B, 0xDB, 0x01, 0x04, 0x02, 0x02, 0xFF, 0x02, 0x06},
                                   bits("1110"
                                        "1000 001 00000000 11111111 00000000 11111111 10000000"
                                        "0001 001 00111100 00111110 0 1 1"
                                        "0110 001 00000000 00111111 000000 000000 111111"
                                        "0001 010 00001011 00001011 0"
                                        "0001 011 00000010 00000010 0"
                                        "0001 011 01110110 01110110 0" +
                                        kTrailer)});
    const Bytes encoded = encode_hr(t.get());
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(encoded.size(), 37u);

    HrTemplate d = decode_hr(encoded);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->row_offset, -1);
    EXPECT_EQ(d->col_offset, 2);
    EXPECT_EQ(d->block_size, 4);
    expect_block(d.get(), 0, {0, 60, 0, 11, 2, 118}, 1);
    expect_block(d.get(), 1, {255, 62, 0, 11, 2, 118}, 1);
    expect_block(d.get(), 2, {128, 62, 63, 11, 2, 118}, 1);
    expect_block(d.get(), 3, {0, 0, 0, 11, 2, 118}, 0);
}

// Random grids under the default and coarser parameters: the validity is exact, every valid
// block lies within one quantisation step of its group's mean, and a decoded template
// re-encodes to the same bytes.
TEST(SpectralHrCodec, RoundTripsWithinOneStepAndReencodesIdentically) {
    pb_spectral_hr_extract_params coarse = default_hr_params();
    const uint8_t bits_max[6] = {3, 2, 5, 1, 4, 8}, groups[6] = {2, 7, 1, 4, 5, 6};
    std::copy(bits_max, bits_max + 6, coarse.max_bits);
    std::copy(groups, groups + 6, coarse.group_size);
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 1 + int(rng() % 23), cols = 1 + int(rng() % 23);
        RandomBlocks shape;
        shape.valid_share = (trial % 4) * 0.3;
        if (trial % 3 == 0) shape.contrast = 77;
        HrTemplate t = random_hr_template(rows, cols, uint32_t(trial), shape);
        for (const pb_spectral_hr_extract_params &p : {default_hr_params(), coarse}) {
            const Bytes encoded = encode_hr(t.get(), p);
            HrTemplate d = decode_hr(encoded);
            ASSERT_TRUE(d);
            for (int plane = 0; plane < PB_SPECTRAL_HR_PLANES; ++plane) {
                const int g = p.group_size[plane];
                // Group means, as the encoder forms them.
                std::vector<int> sum((rows + g - 1) / g * ((cols + g - 1) / g)), n(sum.size());
                const auto group = [&](int i, int j) { return (i / g) * ((cols + g - 1) / g) + j / g; };
                for (int k = 0; k < rows * cols; ++k)
                    if (t->blocks[k].valid) {
                        sum[group(k / cols, k % cols)] += t->blocks[k].features[plane];
                        ++n[group(k / cols, k % cols)];
                    }
                int lo = 255, hi = 0;
                for (size_t k = 0; k < sum.size(); ++k)
                    if (n[k]) {
                        sum[k] = (sum[k] + n[k] / 2) / n[k];
                        lo = std::min(lo, sum[k]);
                        hi = std::max(hi, sum[k]);
                    }
                int needed = 1;
                while (hi - lo > 2 && (1 << needed) < hi - lo) ++needed;
                const int mask = (1 << std::min<int>(p.max_bits[plane], needed)) - 1;
                const int step = hi > lo ? std::max(1, (hi - lo + mask - 1) / mask) : 0;
                for (int k = 0; k < rows * cols; ++k) {
                    ASSERT_EQ(d->blocks[k].valid, t->blocks[k].valid) << "block " << k;
                    if (!t->blocks[k].valid) continue;
                    const int mean = sum[group(k / cols, k % cols)];
                    EXPECT_LE(std::abs(d->blocks[k].features[plane] - mean), step)
                        << "trial " << trial << " plane " << plane << " block " << k;
                }
            }
            EXPECT_EQ(encode_hr(d.get(), p), encoded) << "trial " << trial;
        }
    }
}

// A validity byte with bit 0 clear is an invalid block in the means as in the bitmap, so the
// stream stays readable (counting it in the means would put a value the decoder never reads).
TEST(SpectralHrCodec, ValidityIsBitZeroInTheMeansAsInTheBitmap) {
    HrTemplate t = hr_template(1, 2);
    set_block(t.get(), 0, {10, 100, 20, 30, 40, 50}, 1);
    set_block(t.get(), 1, {200, 200, 200, 200, 200, 200}, 2);
    HrTemplate d = decode_hr(encode_hr(t.get()));
    ASSERT_TRUE(d);
    expect_block(d.get(), 0, {10, 100, 20, 30, 40, 50}, 1);
    expect_block(d.get(), 1, {0, 0, 0, 30, 40, 50}, 0);
}

TEST(SpectralHrCodec, EncoderRefusesWhatTheStoredFormCannotHold) {
    HrTemplate t = random_hr_template(3, 3, 1);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(1);
    uint16_t length = 9;
    const struct { int plane, group, max_bits; } refused[] = {{0, 0, 8}, {3, 8, 6}, {5, 3, 0}};
    for (const auto &r : refused) {
        pb_spectral_hr_extract_params p = default_hr_params();
        p.group_size[r.plane] = uint8_t(r.group);
        p.max_bits[r.plane] = uint8_t(r.max_bits);
        EXPECT_EQ(spectral_hr_template_encode(t.get(), &bytes, &length, &p), BAL_OUT_OF_RANGE);
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(length, 0);
    }
    // 255 x 255 valid blocks need more than 65535 bytes with the default parameters.
    HrTemplate big = random_hr_template(255, 255, 2, {1.0});
    const pb_spectral_hr_extract_params p = default_hr_params();
    EXPECT_EQ(spectral_hr_template_encode(big.get(), &bytes, &length, &p), BAL_OUT_OF_RANGE);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);

    // Counts and offsets live in bytes: larger ones are refused, never truncated.
    EXPECT_EQ(pb_spectral_hr_create_template(256, 1, 0, 0), nullptr);
    EXPECT_EQ(pb_spectral_hr_create_template(1, -1, 0, 0), nullptr);
    EXPECT_EQ(pb_spectral_hr_create_template(1, 1, 128, 0), nullptr);
    EXPECT_EQ(pb_spectral_hr_create_template(1, 1, 0, -129), nullptr);
    HrTemplate edge(pb_spectral_hr_create_template(255, 255, -128, 127));
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->magic, 0x5BDB);
    EXPECT_EQ(edge->version, 1);
    EXPECT_EQ(edge->block_size, 0);
    EXPECT_EQ(edge->plane_count, 6);
    EXPECT_EQ(edge->col_offset, -128);
    EXPECT_EQ(edge->row_offset, 127);
}

// Every prefix of a valid stream is refused without reading past it (the copies are exact-size
// heap buffers, so an overread trips the address sanitizer).
TEST(SpectralHrCodec, EveryTruncationFailsCleanly) {
    const Bytes full = encode_hr(random_hr_template(7, 5, 3).get());
    for (size_t n = 0; n < full.size(); ++n) {
        const Bytes cut(full.begin(), full.begin() + long(n));
        pb_spectral_hr_template *t = reinterpret_cast<pb_spectral_hr_template *>(1);
        EXPECT_EQ(spectral_hr_template_decode(cut.data(), uint16_t(n), &t), PB_SPECTRAL_HR_MALFORMED) << n;
        EXPECT_EQ(t, nullptr);
    }
    // A header claiming the largest grid over a short stream.
    const Bytes hostile = {0x5B, 0xDB, 0x01, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x06, 0xFF, 0xFF};
    pb_spectral_hr_template *t = nullptr;
    EXPECT_EQ(spectral_hr_template_decode(hostile.data(), uint16_t(hostile.size()), &t), PB_SPECTRAL_HR_MALFORMED);
    EXPECT_EQ(spectral_hr_template_decode(nullptr, 40, &t), PB_SPECTRAL_HR_MALFORMED);
}

TEST(SpectralHrCodec, ForeignHeaderIsRefusedFirstAndThePlaneCountIsNotABound) {
    Bytes stream = encode_hr(random_hr_template(4, 6, 4).get());
    pb_spectral_hr_template *t = nullptr;
    for (const Bytes &foreign : {Bytes{0x5B, 0xDA}, Bytes{0xDB, 0x5B, 0x01}}) {
        EXPECT_EQ(spectral_hr_template_decode(foreign.data(), uint16_t(foreign.size()), &t), PB_SPECTRAL_HR_FOREIGN);
        EXPECT_EQ(t, nullptr);
    }
    HrTemplate six = decode_hr(stream);
    for (uint8_t planes : {0, 1, 255}) {
        stream[8] = planes;
        HrTemplate d = decode_hr(stream);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->plane_count, planes);
        EXPECT_EQ(0, memcmp(d->blocks, six->blocks, 24 * sizeof(pb_spectral_hr_block)));
    }
}

// Hand-built 1 x 1 streams: a valid block, plane 0 as given, planes 1 to 5 {n 1, g 1, lo 0,
// hi 0, one zero bit}.
TEST(SpectralHrCodec, HandBuiltPlaneHeadersDecodeOrAreRefused) {
    struct Case {
        const char *name;
        std::string plane0;
        int32_t rc;
        int value;  // feature byte 0 on success
    };
    const Case cases[] = {
        {"group size 0", "0001 000 00000000 00001111 0", PB_SPECTRAL_HR_MALFORMED, 0},
        {"no bits, unequal bounds", "0000 001 00000101 00000110", PB_SPECTRAL_HR_MALFORMED, 0},
        {"no bits, equal bounds", "0000 001 00000111 00000111", 0, 7},
        // 12 bits of which the low 8 count: 0 + (2047 + 255 x 255) / 4095 = 16.
        {"wide value", "1100 001 00000000 11111111 000011111111", 0, 16},
        // hi below lo: 200 + (0 + 1 x -100) / 1 = 100 is limited to lo, then to hi.
        {"bounds reversed", "0001 001 11001000 01100100 1", 0, 100},
    };
    const std::string rest = " 0001 001 00000000 00000000 0";
    for (const Case &c : cases) {
        const Bytes stream = concat({{0x5B, 0xDB, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x06},
                                     bits("1 " + c.plane0 + rest + rest + rest + rest + rest + kTrailer)});
        pb_spectral_hr_template *t = nullptr;
        EXPECT_EQ(spectral_hr_template_decode(stream.data(), uint16_t(stream.size()), &t), c.rc) << c.name;
        HrTemplate owned(t);
        if (c.rc == 0 && t) {
            EXPECT_EQ(t->blocks[0].features[0], c.value) << c.name;
        }
    }
}

TEST(SpectralHrCodec, OutOfMemoryLeavesNothingBehind) {
    HrTemplate t = random_hr_template(6, 9, 5);
    const pb_spectral_hr_extract_params p = default_hr_params();
    const Bytes stream = encode_hr(t.get());
    for_each_allocation_failure([&](AllocHook &hook) {
        uint8_t *bytes = nullptr;
        uint16_t length = 0;
        const int32_t rc = spectral_hr_template_encode(t.get(), &bytes, &length, &p);
        Owned owned(bytes);
        if (hook.failures()) {
            EXPECT_EQ(rc, BAL_NO_MEMORY);
            EXPECT_EQ(bytes, nullptr);
            EXPECT_EQ(length, 0);
        } else {
            EXPECT_EQ(rc, 0);
        }
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_spectral_hr_template *d = nullptr;
        const int32_t rc = spectral_hr_template_decode(stream.data(), uint16_t(stream.size()), &d);
        HrTemplate owned(d);
        EXPECT_EQ(rc, hook.failures() ? BAL_NO_MEMORY : 0);
        EXPECT_EQ(d == nullptr, hook.failures() > 0);
    });
}

namespace {

// The stored form written and read one bit at a time, straight from the layout: a check on
// the library's codec that shares nothing with it.
struct PlainBits {
    std::vector<int> bits;
    void put(uint32_t value, int width) {
        for (int b = width - 1; b >= 0; --b) bits.push_back(int(value >> b) & 1);
    }
};

Bytes plain_encode(const pb_spectral_hr_template *t, const pb_spectral_hr_extract_params &p) {
    const int R = t->block_rows, W = t->block_cols;
    Bytes out = {0x5B,
                 0xDB,
                 t->version,
                 t->block_size,
                 uint8_t(R),
                 uint8_t(W),
                 uint8_t(t->row_offset),
                 uint8_t(t->col_offset),
                 t->plane_count};
    PlainBits s;
    for (int k = 0; k < R * W; ++k) s.put(t->blocks[k].valid & 1, 1);
    for (int plane = 0; plane < 6; ++plane) {
        const int g = p.group_size[plane], gr = (R + g - 1) / g, gc = (W + g - 1) / g;
        std::vector<int> sum(size_t(gr * gc)), count(sum.size());
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < W; ++j)
                if (t->blocks[i * W + j].valid & 1) {
                    sum[size_t((i / g) * gc + j / g)] += t->blocks[i * W + j].features[plane];
                    ++count[size_t((i / g) * gc + j / g)];
                }
        std::vector<int> mean(sum.size());
        int lo = -1, hi = -1;
        for (size_t k = 0; k < sum.size(); ++k) {
            if (!count[k]) continue;
            mean[k] = (sum[k] + count[k] / 2) / count[k];
            if (lo < 0 || mean[k] < lo) lo = mean[k];
            if (hi < 0 || mean[k] > hi) hi = mean[k];
        }
        if (lo < 0) {  // no group with a valid block
            s.put(std::min<int>(p.max_bits[plane], 1), 4);
            s.put(uint32_t(g) & 7, 3);
            s.put(0, 8);
            s.put(255, 8);
            continue;
        }
        const int d = hi - lo;
        int needed = 1;
        if (d > 2) {
            needed = 0;
            while ((1 << needed) < d) ++needed;
        }
        const int n = std::min<int>(p.max_bits[plane], needed), mask = (1 << n) - 1;
        s.put(uint32_t(n), 4);
        s.put(uint32_t(g) & 7, 3);
        s.put(uint32_t(lo), 8);
        s.put(uint32_t(hi), 8);
        for (size_t k = 0; k < sum.size(); ++k)
            if (count[k]) s.put(hi == lo ? 0 : uint32_t(((mean[k] - lo) * mask + d / 2) / d), n);
    }
    s.put(0, 32);
    while (s.bits.size() % 8) s.bits.push_back(0);
    for (size_t k = 0; k < s.bits.size(); k += 8) {
        int byte = 0;
        for (int b = 0; b < 8; ++b) byte = byte * 2 + s.bits[k + size_t(b)];
        out.push_back(uint8_t(byte));
    }
    return out;
}

// 0 and the blocks, or PB_SPECTRAL_HR_MALFORMED where the stream runs out (the 32-bit trailer
// included), a group size is 0, or a plane has no bits but unequal bounds.
int32_t plain_decode(const Bytes &in, std::vector<pb_spectral_hr_block> &blocks) {
    const int R = in[4], W = in[5];
    size_t pos = 9 * 8;
    bool short_stream = false;
    const auto get = [&](int width) {
        uint32_t v = 0;
        for (int b = 0; b < width; ++b, ++pos) {
            if (pos >= in.size() * 8) {
                short_stream = true;
                return 0u;
            }
            v = v * 2 + ((in[pos / 8] >> (7 - pos % 8)) & 1);
        }
        return v;
    };
    blocks.assign(size_t(R * W), pb_spectral_hr_block{});
    for (auto &b : blocks) b.valid = uint8_t(get(1));
    for (int plane = 0; plane < 6; ++plane) {
        const int n = int(get(4)), g = int(get(3)), lo = int(get(8)), hi = int(get(8));
        if (short_stream || g == 0 || (n == 0 && lo != hi)) return PB_SPECTRAL_HR_MALFORMED;
        const int gc = (W + g - 1) / g, mask = (1 << n) - 1;
        std::vector<int> valid(size_t(((R + g - 1) / g) * gc)), value(valid.size());
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < W; ++j) valid[size_t((i / g) * gc + j / g)] += blocks[size_t(i * W + j)].valid;
        for (size_t k = 0; k < valid.size(); ++k) {
            if (!valid[k]) continue;
            const int q = int(get(n) & 0xFF);
            value[k] = hi == lo ? lo : std::min(std::max(lo + ((mask >> 1) + q * (hi - lo)) / mask, lo), hi);
        }
        if (short_stream) return PB_SPECTRAL_HR_MALFORMED;
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < W; ++j)
                blocks[size_t(i * W + j)].features[plane] = uint8_t(value[size_t((i / g) * gc + j / g)]);
    }
    get(32);
    return short_stream ? PB_SPECTRAL_HR_MALFORMED : 0;
}

bool same_blocks(const pb_spectral_hr_template *t, const std::vector<pb_spectral_hr_block> &blocks) {
    return blocks.empty() || memcmp(t->blocks, blocks.data(), blocks.size() * sizeof blocks[0]) == 0;
}

}  // namespace

// The library's codec against the bit-by-bit form on random grids, validity shares, feature
// spreads (narrow ones give the small ranges) and parameters (bit limits 1 to 9, group sizes
// 1 to 7); then the decoder against the bit-by-bit reader on those streams and on random bit
// streams, whose plane headers take every bit count (above 8 only the low 8 bits of a value
// count), bounds in either order and group sizes of 0.
TEST(SpectralHrCodec, EncoderAndDecoderMatchTheBitByBitForm) {
    std::mt19937 rng(41);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = int(rng() % 20), cols = int(rng() % 20);
        HrTemplate t = hr_template(rows, cols, int(rng() % 256) - 128, int(rng() % 256) - 128, uint8_t(rng()));
        const int base = int(rng() % 256), spread = 1 + int(rng() % (trial % 2 ? 256 : 6));
        const unsigned valid_per_mille = rng() % 1001;
        for (int k = 0; k < rows * cols; ++k) {
            for (uint8_t &f : t->blocks[k].features) f = uint8_t(std::min(255, base + int(rng() % unsigned(spread))));
            t->blocks[k].valid = rng() % 1000 < valid_per_mille ? 1 : 0;
        }
        pb_spectral_hr_extract_params p = default_hr_params();
        if (trial % 3) {
            for (int k = 0; k < 6; ++k) {
                p.max_bits[k] = uint8_t(1 + rng() % 9);
                p.group_size[k] = uint8_t(1 + rng() % 7);
            }
        }
        const Bytes encoded = encode_hr(t.get(), p);
        ASSERT_EQ(encoded, plain_encode(t.get(), p)) << "trial " << trial;

        std::vector<pb_spectral_hr_block> expected;
        ASSERT_EQ(plain_decode(encoded, expected), 0);
        HrTemplate d = decode_hr(encoded);
        ASSERT_TRUE(d);
        ASSERT_TRUE(same_blocks(d.get(), expected)) << "trial " << trial;
    }
    int decoded = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int rows = int(rng() % 6), cols = int(rng() % 6);
        Bytes stream = {0x5B, 0xDB, 1, 4, uint8_t(rows), uint8_t(cols), 0, 0, 6};
        const size_t body = size_t(rows * cols + 6 * 23) / 8 + rng() % 40;
        for (size_t k = 0; k < body; ++k) stream.push_back(uint8_t(rng()));
        std::vector<pb_spectral_hr_block> expected;
        const int32_t rc = plain_decode(stream, expected);
        pb_spectral_hr_template *out = nullptr;
        ASSERT_EQ(spectral_hr_template_decode(stream.data(), uint16_t(stream.size()), &out), rc) << "trial " << trial;
        HrTemplate d(out);
        if (rc) continue;
        ++decoded;
        ASSERT_TRUE(same_blocks(d.get(), expected)) << "trial " << trial;
    }
    EXPECT_GT(decoded, 300);
}
