/*
 * Checks a serialised image's layout byte for byte, then the decoder and encoder on good input,
 * damaged input and failed allocation. One hand-written record is the reference: the encoder must
 * produce it, and the refusal cases are altered copies of it. Encoded buffers belong to the caller
 * and go back through lib_free, while decoded pixels only borrow from the input buffer.
 */
#include "pb_pbimage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 2 x 3 image, 500 dpi vertical, 508 dpi horizontal, impression type 0x102 (low byte kept).
const uint8_t kPixels[6] = {1, 2, 3, 4, 5, 6};
// Big-endian fields: magic at 0, version at 4, rows at 6, columns at 8, vertical then horizontal
// resolution at 10 and 12 (0x01F4 = 500, 0x01FC = 508), impression at 14, pixels from 15. Total 15
// + 2 x 3 = 21 bytes.
const Bytes kEncoded = {'P',  'B',  'I',  'T',  0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01,
                        0xF4, 0x01, 0xFC, 0x02, 1,    2,    3,    4,    5,    6};

Bytes encode() {
    uint8_t *data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(pb_fusion_pbimage_encode(kPixels, 2, 3, 500, 508, 0x102, &data, &size), PB_RC_OK);
    // EXPECT does not stop the function; a failed encode that leaves null and 0 yields an empty
    // vector, so the caller's comparison fails too.
    Bytes out(data, data + size);
    lib_free(data);
    return out;
}

TEST(PbImage, EncodeKnownAnswer) { EXPECT_EQ(encode(), kEncoded); }

TEST(PbImage, DecodeRoundTrip) {
    const Bytes b = encode();
    const uint8_t *pixels = nullptr;
    uint16_t rows = 0, cols = 0, hres = 0, vres = 0;
    uint8_t impression = 0;
    // The decoder takes horizontal resolution before vertical, the reverse of the encoder's
    // argument order.
    ASSERT_EQ(pb_fusion_pbimage_to_parts(b.data(), static_cast<uint32_t>(b.size()), &pixels, &rows, &cols, &hres, &vres,
                                         &impression),
              PB_RC_OK);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(cols, 3);
    EXPECT_EQ(vres, 500);
    EXPECT_EQ(hres, 508);
    EXPECT_EQ(impression, 0x02);
    EXPECT_EQ(pixels, b.data() + 15);  // points into the input, nothing copied

    // The optional outputs may be absent; an empty image is 15 bytes.
    uint8_t *data = nullptr;
    uint32_t size = 0;
    // Null pixels are accepted here because 0 x 7 needs none; with 2 x 3 they are a bad argument.
    ASSERT_EQ(pb_fusion_pbimage_encode(nullptr, 0, 7, 0, 0, 0, &data, &size), PB_RC_OK);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(pb_fusion_pbimage_to_parts(data, size, &pixels, &rows, &cols, nullptr, nullptr, nullptr), PB_RC_OK);
    EXPECT_EQ(cols, 7);
    lib_free(data);
}

TEST(PbImage, DecodeRefusals) {
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // Each call alters a fresh copy, so every case carries a single defect.
    auto with = [](size_t at, uint8_t v) {
        Bytes b = kEncoded;
        b[at] = v;
        return b;
    };
    Bytes longer = kEncoded;
    longer.push_back(0);
    Bytes huge = with(6, 0xFF);  // 0xFF02 x 3 pixels claimed, 6 present
    const Case cases[] = {
        {"14 bytes", Bytes(kEncoded.begin(), kEncoded.begin() + 14)},
        {"magic", with(0, 'Q')},
        {"byte 4", with(4, 0x01)},
        {"version", with(5, 0x02)},
        {"one byte more", longer},
        {"one byte less", Bytes(kEncoded.begin(), kEncoded.end() - 1)},
        {"rows past the data", huge},
    };
    for (const Case &c : cases) {
        // Non-zero starting values show that a refusal clears the outputs.
        const uint8_t *pixels = c.bytes.data();
        uint16_t rows = 9, cols = 9, hres = 9;
        EXPECT_EQ(pb_fusion_pbimage_to_parts(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &pixels, &rows,
                                             &cols, &hres, nullptr, nullptr),
                  PB_RC_MALFORMED)
            << c.what;
        EXPECT_EQ(pixels, nullptr) << c.what;
        EXPECT_EQ(rows, 0) << c.what;
        EXPECT_EQ(cols, 0) << c.what;
    }
    const uint8_t *pixels = nullptr;
    uint16_t rows = 0;
    // The record is valid, but the column output is required.
    EXPECT_EQ(pb_fusion_pbimage_to_parts(kEncoded.data(), 21, &pixels, &rows, nullptr, nullptr, nullptr, nullptr),
              PB_RC_BAD_ARGUMENT);
    // A null input counts as malformed data, not as a bad argument.
    EXPECT_EQ(pb_fusion_pbimage_to_parts(nullptr, 21, &pixels, &rows, &rows, nullptr, nullptr, nullptr),
              PB_RC_MALFORMED);
}

TEST(PbImage, EncodeFailures) {
    // Dummy non-null values, never dereferenced, prove that the failed encode resets both outputs.
    uint8_t *data = reinterpret_cast<uint8_t *>(1);
    uint32_t size = 1;
    {
        halvo::test::AllocHook hook;
        hook.fail_at(1);
        EXPECT_EQ(pb_fusion_pbimage_encode(kPixels, 2, 3, 500, 500, 0, &data, &size), PB_RC_NO_MEMORY);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(pb_fusion_pbimage_encode(nullptr, 2, 3, 500, 500, 0, &data, &size), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_fusion_pbimage_encode(kPixels, 2, 3, 500, 500, 0, nullptr, &size), PB_RC_BAD_ARGUMENT);
}

}  // namespace
