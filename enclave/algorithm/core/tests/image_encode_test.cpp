/*
 * Checks the conversion of an image to a template of type PB_TEMPLATE_TYPE_IMAGE and back.
 * Encoding writes a 15-byte header followed by the pixels, rendering them first if the image has
 * none yet; decoding checks type and length and builds an image with its own pixels. Results come
 * back through an output pointer that is null on failure. The tests preset it to a dummy address
 * in many places to prove that it really gets cleared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "halvo_test_alloc.h"
#include "image_fixtures.h"
#include "pb_image_encode.h"
#include "render_fixture.h"

using halvo::test::AllocHook;
using halvo::test::bytes_of;
using halvo::test::fake_renderer;
using halvo::test::FakeSource;
using halvo::test::for_each_allocation_failure;
using halvo::test::Image;
using halvo::test::Pixels;
using halvo::test::pixels_of;
using halvo::test::Template;

// "PBIT", 0, version 1, rows, cols, vertical and horizontal dpi (big-endian), impression type,
// then the pixels; and back to an owned image of the same attributes.
TEST(ImageEncode, KnownBytesAndBack) {
    const Pixels pixels = {1, 2, 3, 4, 5, 6};
    // Two rows of three pixels at 500 by 250 dpi, impression type 3. In the bytes below 500 is 01
    // F4 and 250 is 00 FA.
    Image image(pb_image_create(2, 3, 500, 250, pixels.data(), 3));
    pb_template *encoded = nullptr;
    ASSERT_EQ(pb_image_encode(image.get(), &encoded), PB_RC_OK);
    Template t(encoded);
    EXPECT_EQ(pb_template_get_type(t.get()), PB_TEMPLATE_TYPE_IMAGE);
    const Pixels expected = {'P', 'B', 'I', 'T', 0, 1, 0, 2, 0, 3, 0x01, 0xF4, 0x00, 0xFA, 3, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(bytes_of(t.get()), expected);

    pb_image *decoded = nullptr;
    ASSERT_EQ(pb_image_decode(t.get(), &decoded), PB_RC_OK);
    Image back(decoded);
    EXPECT_EQ(pixels_of(back.get()), pixels);
    // The pixels start at offset 15 of the template. The decoded image must not point there, so
    // that it can outlive the template.
    EXPECT_NE(pb_image_get_pixels(back.get()), pb_template_get_data(t.get()) + 15);
    EXPECT_EQ(pb_image_get_rows(back.get()), 2);
    EXPECT_EQ(pb_image_get_cols(back.get()), 3);
    EXPECT_EQ(pb_image_get_vertical_resolution(back.get()), 500);
    EXPECT_EQ(pb_image_get_horizontal_resolution(back.get()), 250);
    EXPECT_EQ(pb_image_get_impression_type(back.get()), 3);
    EXPECT_EQ(pb_image_get_mr_const(back.get()), 1);
}

TEST(ImageEncode, RendersARenderBackedImage) {
    FakeSource source;
    Image image(pb_image_create_render(&fake_renderer, &source, 2, 2, nullptr));
    pb_template *encoded = nullptr;
    ASSERT_EQ(pb_image_encode(image.get(), &encoded), PB_RC_OK);
    Template t(encoded);
    // One encode triggers exactly one render.
    EXPECT_EQ(source.renders, 1);
    const Pixels tail(pb_template_get_data(t.get()) + 15, pb_template_get_data(t.get()) + 19);
    // The four rendered pixels follow 16 * row + column, so a mix-up of rows and columns would
    // show: row 1, column 0 is 16, not 1.
    EXPECT_EQ(tail, (Pixels{0, 1, 16, 17}));
}

TEST(ImageEncode, Refusals) {
    // A dummy address that must never be dereferenced; the null seen after the refusal can then
    // only come from the call itself.
    pb_template *out = reinterpret_cast<pb_template *>(1);
    Image empty(pb_image_create(0, 5, 500, 500, nullptr, 0));
    EXPECT_EQ(pb_image_encode(empty.get(), &out), PB_RC_REFUSED);
    EXPECT_EQ(out, nullptr);
    Image released(pb_image_create(3, 3, 500, 500, nullptr, 0));
    pb_image_mr_weak(released.get());
    // After the weak call the release succeeds and the image has no pixels to encode. That counts
    // as a bad argument, whereas an image with zero rows is refused.
    ASSERT_EQ(pb_image_mr_release(released.get(), nullptr), 1);
    EXPECT_EQ(pb_image_encode(released.get(), &out), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_image_encode(nullptr, &out), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(pb_image_encode(empty.get(), nullptr), PB_RC_BAD_ARGUMENT);

    // A 1 by 1 image at 500 dpi: 15 header bytes and the single pixel 9. The cases below reuse it
    // with a different type or a shorter length.
    const uint8_t good[16] = {'P', 'B', 'I', 'T', 0, 1, 0, 1, 0, 1, 1, 0xF4, 1, 0xF4, 0, 9};
    const struct {
        const char *name;
        int32_t type;
        uint32_t size;
        pb_rc expected;
    } cases[] = {
        {"good", PB_TEMPLATE_TYPE_IMAGE, 16, PB_RC_OK},
        {"minutiae type", PB_TEMPLATE_TYPE_EHM, 16, PB_RC_FAILED},
        {"one pixel short", PB_TEMPLATE_TYPE_IMAGE, 15, PB_RC_REFUSED},
        {"header cut", PB_TEMPLATE_TYPE_IMAGE, 14, PB_RC_REFUSED},
        {"nothing", PB_TEMPLATE_TYPE_IMAGE, 0, PB_RC_REFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Template t(pb_template_create(c.type, good, c.size));
        ASSERT_NE(t, nullptr);
        pb_image *decoded = reinterpret_cast<pb_image *>(1);
        EXPECT_EQ(pb_image_decode(t.get(), &decoded), c.expected);
        // Takes ownership at once, which is only sound if a failed decode has replaced the dummy
        // address with null.
        Image own(decoded);
        EXPECT_EQ(decoded != nullptr, c.expected == PB_RC_OK);
    }
    pb_image *decoded = reinterpret_cast<pb_image *>(1);
    EXPECT_EQ(pb_image_decode(nullptr, &decoded), PB_RC_BAD_ARGUMENT);
    EXPECT_EQ(decoded, nullptr);
}

TEST(ImageEncode, NoMemory) {
    const Pixels pixels = {9, 8, 7, 6};
    Image image(pb_image_create(2, 2, 500, 500, pixels.data(), 0));
    pb_template *encoded = nullptr;
    ASSERT_EQ(pb_image_encode(image.get(), &encoded), PB_RC_OK);
    Template t(encoded);
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_template *out = reinterpret_cast<pb_template *>(1);
        const pb_rc rc = pb_image_encode(image.get(), &out);
        Template own(out);
        // Whichever allocation fails, the result is PB_RC_NO_MEMORY with a null output; there is
        // no partial template.
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(out != nullptr, rc == PB_RC_OK);
        if (out) {
            EXPECT_EQ(bytes_of(out), bytes_of(t.get()));
        }
    });
    for_each_allocation_failure([&](AllocHook &hook) {
        pb_image *decoded = reinterpret_cast<pb_image *>(1);
        const pb_rc rc = pb_image_decode(t.get(), &decoded);
        Image own(decoded);
        EXPECT_EQ(rc, hook.failures() ? PB_RC_NO_MEMORY : PB_RC_OK);
        EXPECT_EQ(decoded != nullptr, rc == PB_RC_OK);
        if (decoded) {
            EXPECT_EQ(pixels_of(decoded), pixels);
        }
    });
    // A render-backed image that cannot be rendered for lack of memory.
    FakeSource source;
    Image render(pb_image_create_render(&fake_renderer, &source, 2, 2, nullptr));
    // Armed only after the image exists, so the failure hits the encode call. Running out of
    // memory while rendering must be reported as such and not as a refused image.
    AllocHook hook;
    hook.fail_at(1);
    pb_template *out = nullptr;
    EXPECT_EQ(pb_image_encode(render.get(), &out), PB_RC_NO_MEMORY);
    EXPECT_EQ(out, nullptr);
}
