/*
 * Exercises the reference-counted image object, above all who owns its pixels and when they are
 * let go. An image can copy its pixels, paint them white, borrow a caller's array or render them
 * from a source on first access, and the tests follow each kind from constructor to last delete. A
 * shared release log and a fake render source count callbacks, opens, renders and closes, so a
 * missing or doubled release shows up as a wrong number. The later tests add masks, quality
 * records and sensor classes, then make allocations fail to prove that constructors leave nothing
 * behind and call nobody back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_image.h"
#include "render_fixture.h"

using halvo::test::AllocHook;
using halvo::test::fake_renderer;
using halvo::test::FakeSource;
using halvo::test::for_each_allocation_failure;

namespace {

// Lives in one global because a release callback receives nothing but its context pointer. The
// counts therefore carry over from one use to the next until somebody assigns {} to it.
struct ReleaseLog {
    int calls = 0;
    void *last = nullptr;
};
ReleaseLog release_log;
// Frees nothing, so tests can pass stack arrays or any other address as the context and compare it
// afterwards.
void log_release(void *context) {
    release_log.calls++;
    release_log.last = context;
}

bool all_equal(const uint8_t *p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

// Clears the log before each test, since the expected call counts are absolute. Tests outside this
// fixture that use the log have to clear it themselves.
class PbImage : public ::testing::Test {
protected:
    void SetUp() override { release_log = {}; }
};

}  // namespace

TEST_F(PbImage, CreateCopiesOrPaintsWhite) {
    // Null pixels ask for a white image; the last argument is the impression type, read back
    // below.
    pb_image *white = pb_image_create(3, 4, 500, 500, nullptr, 1);
    ASSERT_NE(white, nullptr);
    ASSERT_NE(white->pixels, nullptr);
    EXPECT_TRUE(all_equal(pb_image_get_pixels(white), 12, 255));
    // A new image starts at the 16-bit maximum, not at 0, so an unset score can be told from a
    // score of 0.
    EXPECT_EQ(pb_image_get_liveness_score(white), 0xFFFF);
    EXPECT_EQ(pb_image_get_mr_const(white), 1);
    EXPECT_EQ(pb_image_get_mr_size(white), 12u);
    EXPECT_EQ(pb_image_get_nbr_of_pixels(white), 12u);
    EXPECT_EQ(pb_image_get_num_refs(white), 1);
    EXPECT_EQ(pb_image_get_impression_type(white), 1);
    EXPECT_EQ(pb_image_get_mask(white), nullptr);
    EXPECT_EQ(white->reference_mode, PB_IMAGE_MR_STRONG);

    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    pb_image *copy = pb_image_create(2, 3, 250, 500, pixels, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->pixels, pixels);
    // Changing the source after the call proves that the image kept its own bytes.
    pixels[0] = 99;
    EXPECT_EQ(copy->pixels[0], 1);
    EXPECT_EQ(pb_image_get_vertical_resolution(copy), 250);
    EXPECT_EQ(pb_image_get_horizontal_resolution(copy), 500);
    pb_image_delete(copy);
    pb_image_delete(white);
    // Null is accepted by the count, delete and retain calls, which lets cleanup code run without
    // checks.
    EXPECT_EQ(pb_image_get_num_refs(nullptr), 0);
    pb_image_delete(nullptr);
    EXPECT_EQ(pb_image_retain(nullptr), nullptr);
}

TEST_F(PbImage, MemoryReferenceConstructors) {
    uint8_t pixels[12] = {};
    pb_image *mr = pb_image_create_mr(3, 4, 500, 500, pixels, 0);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(pb_image_get_pixels(mr), pixels);
    EXPECT_EQ(pb_image_get_mr_const(mr), 0);
    EXPECT_EQ(mr->pixels_referenced, 1);
    pb_image_delete(mr);  // must not free the caller's array

    // mr size 0 reads as rows x cols; one byte short is refused without a callback call.
    pb_image *sized = pb_image_create_mre(3, 4, 500, 500, pixels, 0, 0, 0, log_release, pixels);
    // The three arguments before the callback are impression type, buffer size and const flag.
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(pb_image_get_mr_size(sized), 12u);
    EXPECT_EQ(pb_image_get_mr_const(sized), 0);
    // 3 x 4 pixels need 12 bytes, so 11 is too small. A refused constructor has not taken over the
    // array: the caller still owns it, and the callback must stay silent.
    EXPECT_EQ(pb_image_create_mre(3, 4, 500, 500, pixels, 0, 11, 0, log_release, pixels), nullptr);
    EXPECT_EQ(release_log.calls, 0);
    // A size above rows x cols is recorded as given. The context differs from that of the image
    // above, so the log can tell which of the two was released.
    pb_image *large = pb_image_create_mre(3, 4, 500, 500, pixels, 0, 100, 1, log_release, &release_log);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(pb_image_get_mr_size(large), 100u);
    EXPECT_EQ(pb_image_get_mr_const(large), 1);

    // With two references the first delete only lowers the count; the callback belongs to the last
    // one.
    pb_image_retain(sized);
    pb_image_delete(sized);
    EXPECT_EQ(release_log.calls, 0);
    pb_image_delete(sized);
    EXPECT_EQ(release_log.calls, 1);
    EXPECT_EQ(release_log.last, pixels);
    pb_image_delete(large);
    EXPECT_EQ(release_log.calls, 2);
    EXPECT_EQ(release_log.last, &release_log);
    EXPECT_EQ(pb_image_create_mr(3, 4, 500, 500, nullptr, 0), nullptr);
}

TEST_F(PbImage, DerivedImageHelper) {
    // The final argument chooses ownership: 1 gives the image its own buffer, painted white when
    // no pixels are passed, and 0 makes it borrow the pointer.
    pb_image *white = image_create_hlp(2, 2, 500, 500, nullptr, 0, 0, nullptr, nullptr, 1);
    ASSERT_NE(white, nullptr);
    EXPECT_TRUE(all_equal(white->pixels, 4, 255));
    EXPECT_EQ(white->pixels_referenced, 0);

    uint8_t pixels[4] = {9, 9, 9, 9};
    // The white image serves here merely as a recognisable context. No reference is taken for it,
    // so it has to outlive the borrowed image and is deleted separately.
    pb_image *borrowed = image_create_hlp(2, 2, 500, 500, pixels, 0, 0, log_release, white, 0);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->pixels, pixels);
    EXPECT_EQ(pb_image_get_mr_const(borrowed), 1);
    pb_image_delete(borrowed);
    EXPECT_EQ(release_log.calls, 1);
    EXPECT_EQ(release_log.last, white);
    pb_image_delete(white);
}

namespace {
// What the release callback could still see of the image being destroyed.
struct DeleteProbe {
    // Neither field can become -1 through the callback, since a pixel is 0 to 255 and a held
    // record has a positive count. A -1 left over means that the callback did not run.
    int pixel = -1;
    int32_t quality_refs = -1;
} delete_probe;
// Reads through both the pixel and the quality pointer, so it works only if delete calls it before
// letting go of either.
void probe_delete(void *context) {
    auto *image = static_cast<pb_image *>(context);
    delete_probe.pixel = image->pixels[0];
    delete_probe.quality_refs = image->quality->refcount;
}
}  // namespace

TEST_F(PbImage, DeleteCallsBackBeforeFreeingPixelsAndQuality) {
    pb_image *image = image_create_hlp(1, 1, 500, 500, nullptr, 0, 0, probe_delete, nullptr, 1);
    ASSERT_NE(image, nullptr);
    // The image is to be its own context, but its address is known only once the constructor has
    // returned, hence the direct write to the field.
    image->release_context = image;
    pb_quality *quality = pb_quality_create(1, 2, 3);
    ASSERT_NE(quality, nullptr);
    pb_image_set_quality_values(image, quality);
    pb_image_delete(image);
    EXPECT_EQ(delete_probe.pixel, 255);       // owned pixels not yet freed
    EXPECT_EQ(delete_probe.quality_refs, 2);  // quality not yet released
    // The image gave up its reference after the callback, leaving the one held by the test.
    EXPECT_EQ(quality->refcount, 1);
    pb_quality_delete(quality);
}

TEST_F(PbImage, CropStyleBorrowingKeepsTheParentAlive) {
    pb_image *parent = pb_image_create(4, 4, 500, 500, nullptr, 0);
    ASSERT_NE(parent, nullptr);
    // Adapts the typed delete to the void pointer signature of a release callback; without
    // captures the lambda converts to a plain function pointer.
    pb_image_release_fn release_parent = [](void *p) { pb_image_delete(static_cast<pb_image *>(p)); };
    // The child starts at offset 8, which is row 2 of a parent 4 columns wide, and covers rows 2
    // and 3. It holds a counted reference to the parent as its context, paid back by the callback.
    pb_image *child =
        image_create_hlp(2, 4, 500, 500, parent->pixels + 8, 0, 0, release_parent, pb_image_retain(parent), 0);
    ASSERT_NE(child, nullptr);
    pb_image_delete(parent);
    // The parent's pointer may still be used here because the child's reference keeps it alive: 1
    // + 1 by retain - 1 by delete = 1.
    EXPECT_EQ(pb_image_get_num_refs(parent), 1);
    EXPECT_EQ(pb_image_get_pixels(child)[0], 255);
    pb_image_delete(child);  // releases the parent's last reference
}

TEST_F(PbImage, RenderedOnceOnFirstAccess) {
    FakeSource source;
    // Creation opens the source but draws nothing. The size is the one asked for, while the
    // resolution of 508 and impression type 3 checked below are not passed here and come from the
    // render side.
    pb_image *image = pb_image_create_render(&fake_renderer, &source, 3, 5, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(source.opens, 1);
    EXPECT_EQ(pb_image_get_rows(image), 3);
    EXPECT_EQ(pb_image_get_cols(image), 5);
    EXPECT_EQ(pb_image_get_horizontal_resolution(image), 508);
    EXPECT_EQ(pb_image_get_impression_type(image), 3);
    EXPECT_EQ(pb_image_get_mr_size(image), 15u);
    EXPECT_EQ(pb_image_get_mr_const(image), 1);
    // Looks at the field itself, because the getter would trigger the rendering.
    EXPECT_EQ(image->pixels, nullptr);

    uint8_t *pixels = pb_image_get_pixels(image);
    ASSERT_NE(pixels, nullptr);
    // The second access returns the same buffer without rendering again, and the source is closed
    // as soon as the pixels exist.
    EXPECT_EQ(pb_image_get_pixels(image), pixels);
    EXPECT_EQ(source.renders, 1);
    EXPECT_EQ(source.closes, 1);
    // The window starts at 0, 0 and spans 3 rows and 5 columns; the closing 5 equals the row
    // length of the packed buffer.
    const int32_t window[5] = {0, 0, 3, 5, 5};
    EXPECT_EQ(memcmp(source.last_window, window, sizeof(window)), 0);
    // The last pixel, index 14, should be row 2 x 16 + column 4 = 36. Swapped axes or a wrong row
    // length would put another value there.
    EXPECT_EQ(pixels[2 * 5 + 4], 2 * 16 + 4);
    pb_image_delete(image);
    // Still 1: the source was closed after rendering, and delete must not close it a second time.
    EXPECT_EQ(source.closes, 1);
}

TEST_F(PbImage, RenderSourceFailures) {
    FakeSource refused;
    refused.open_result = 7;
    // A nonzero open result makes the constructor fail, as does a missing renderer.
    EXPECT_EQ(pb_image_create_render(&fake_renderer, &refused, 2, 2, nullptr), nullptr);
    EXPECT_EQ(pb_image_create_render(nullptr, &refused, 2, 2, nullptr), nullptr);

    // A failing render leaves no pixels at all, never a buffer of undefined bytes.
    FakeSource failing;
    failing.render_result = 1;
    pb_image *image = pb_image_create_render(&fake_renderer, &failing, 4, 4, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    // Asking again does not retry. The failed attempt already closed the source, so the render
    // count stays at 1.
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    EXPECT_EQ(failing.renders, 1);
    EXPECT_EQ(failing.closes, 1);
    pb_image_delete(image);

    // Never rendered: the source is closed when the image goes.
    FakeSource unused;
    image = pb_image_create_render(&fake_renderer, &unused, 4, 4, nullptr);
    ASSERT_NE(image, nullptr);
    pb_image_delete(image);
    EXPECT_EQ(unused.renders, 0);
    EXPECT_EQ(unused.closes, 1);
}

TEST_F(PbImage, RenderWithoutMemoryClosesTheSourceAndStaysEmpty) {
    FakeSource source;
    // Installed before the image is made, so that the live count at the end covers each of its
    // allocations.
    AllocHook hook;
    pb_image *image = pb_image_create_render(&fake_renderer, &source, 4, 4, nullptr);
    ASSERT_NE(image, nullptr);
    // The record exists already, so the next allocation is the one for the pixels, made inside the
    // getter.
    hook.fail_at(hook.allocations() + 1);
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    EXPECT_EQ(source.renders, 0);
    EXPECT_EQ(source.closes, 1);
    // With failures switched off the getter still returns null: the source was closed by the first
    // attempt, and the image stays empty for good.
    hook.fail_at(0);
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    pb_image_delete(image);
    EXPECT_EQ(hook.live(), 0);
}

TEST_F(PbImage, ReferenceModesOnlyMoveTowardsWeak) {
    pb_image *image = pb_image_create(1, 1, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    // Weakify acts on soft images only, so a strong one is left as it is.
    pb_image_mr_weakify(image);
    EXPECT_EQ(image->reference_mode, PB_IMAGE_MR_STRONG);
    // The call returns the mode held before it, which is why the first answer is strong and the
    // second soft.
    EXPECT_EQ(pb_image_mr_soft(image), PB_IMAGE_MR_STRONG);
    EXPECT_EQ(pb_image_mr_soft(image), PB_IMAGE_MR_SOFT);
    pb_image_mr_weakify(image);
    EXPECT_EQ(pb_image_is_mr_weak(image), 1);
    // Asking a weak image to become soft reports weak and changes nothing.
    EXPECT_EQ(pb_image_mr_soft(image), PB_IMAGE_MR_WEAK);
    EXPECT_EQ(pb_image_is_mr_weak(image), 1);
    pb_image_set_mr_const(image, 0);
    EXPECT_EQ(pb_image_get_mr_const(image), 0);
    // Any nonzero flag is stored as 1.
    pb_image_set_mr_const(image, 5);
    EXPECT_EQ(pb_image_get_mr_const(image), 1);
    pb_image_delete(image);
}

TEST_F(PbImage, ReleaseRefusesSharedOrNotWeakImages) {
    pb_image *image = pb_image_create(2, 2, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    uint8_t *pixels = image->pixels;
    // A release succeeds only for a weak image with a single reference. The refusals here return 0
    // and leave the pixels in place, as the pointer comparison below confirms.
    EXPECT_EQ(pb_image_mr_release(image, nullptr), 0);  // strong
    pb_image_mr_soft(image);
    EXPECT_EQ(pb_image_mr_release(image, lib_free), 0);  // soft
    pb_image_mr_weak(image);
    pb_image_retain(image);
    EXPECT_EQ(pb_image_mr_release(image, lib_free), 0);  // held twice
    pb_image_delete(image);
    EXPECT_EQ(pb_image_get_pixels(image), pixels);
    // Passing a free function asks to take the buffer over, naming how the caller will free it.
    // Owned pixels come from the heap, so a function that does not free heap memory is turned
    // down.
    EXPECT_EQ(pb_image_mr_release(image, log_release), 0);  // not the heap's free

    // Owned weak image held once: handed over to the caller.
    EXPECT_EQ(pb_image_mr_release(image, free_mem), 1);
    // Only the pixels are gone; the dimensions remain readable, and a further release finds
    // nothing and returns 0.
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    EXPECT_EQ(pb_image_get_rows(image), 2);
    EXPECT_EQ(pb_image_mr_release(image, free_mem), 0);
    EXPECT_EQ(pb_image_mr_release(image, nullptr), 0);
    // After the hand-over the buffer belongs to the test. The image no longer frees it, so leaving
    // this out would leak and deleting the image does not free it twice.
    lib_free(pixels);
    pb_image_delete(image);
    EXPECT_EQ(pb_image_mr_release(nullptr, nullptr), 0);
}

TEST_F(PbImage, ReleaseOfReferencedPixels) {
    uint8_t pixels[4] = {};
    // Without a callback nothing can release them.
    pb_image *plain = pb_image_create_mr(2, 2, 500, 500, pixels, 0);
    ASSERT_NE(plain, nullptr);
    pb_image_mr_weak(plain);
    EXPECT_EQ(pb_image_mr_release(plain, nullptr), 0);
    pb_image_delete(plain);

    // Hand-over needs the image's own callback with the pixels as its context.
    pb_image *image = pb_image_create_mre(2, 2, 500, 500, pixels, 0, 0, 0, log_release, pixels);
    ASSERT_NE(image, nullptr);
    pb_image_mr_weak(image);
    EXPECT_EQ(pb_image_mr_release(image, lib_free), 0);
    // The callback matches, so the caller receives both the buffer and the duty to release it.
    // That is why the log stays at 0.
    EXPECT_EQ(pb_image_mr_release(image, log_release), 1);
    EXPECT_EQ(release_log.calls, 0);
    pb_image_delete(image);
    EXPECT_EQ(release_log.calls, 0);  // the callback went with the buffer

    uint8_t other[4] = {};
    // The buffer and the context are different addresses. Someone taking over the pixel pointer
    // could not call the callback correctly with it, so hand-over is refused.
    image = pb_image_create_mre(2, 2, 500, 500, other, 0, 0, 0, log_release, pixels);
    ASSERT_NE(image, nullptr);
    pb_image_mr_weak(image);
    EXPECT_EQ(pb_image_mr_release(image, log_release), 0);  // context is not the pixel pointer
    // Null means release on the spot instead of handing over, so the image runs its own callback
    // with its own context.
    EXPECT_EQ(pb_image_mr_release(image, nullptr), 1);      // released now, exactly once
    EXPECT_EQ(release_log.calls, 1);
    pb_image_delete(image);
    EXPECT_EQ(release_log.calls, 1);
}

TEST_F(PbImage, ReleaseOfRenderBackedImage) {
    FakeSource source;
    pb_image *image = pb_image_create_render(&fake_renderer, &source, 2, 2, nullptr);
    ASSERT_NE(image, nullptr);
    pb_image_mr_weak(image);
    EXPECT_EQ(pb_image_mr_release(image, lib_free), 0);  // nothing rendered to hand over
    // Releasing an unrendered image closes its source, and a later pixel access returns null
    // instead of rendering.
    EXPECT_EQ(pb_image_mr_release(image, nullptr), 1);
    EXPECT_EQ(source.closes, 1);
    EXPECT_EQ(pb_image_get_pixels(image), nullptr);
    EXPECT_EQ(source.renders, 0);
    pb_image_delete(image);
    EXPECT_EQ(source.closes, 1);
}

TEST_F(PbImage, AddMask) {
    pb_image *image = pb_image_create(2, 2, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    // On an image that owns its pixels, a null mask means a fresh one filled with 255, and a given
    // mask is copied.
    ASSERT_EQ(pb_image_add_mask(image, nullptr), PB_RC_OK);
    EXPECT_TRUE(all_equal(pb_image_get_mask(image), 4, 255));
    const uint8_t mask[4] = {0, 1, 0, 1};
    ASSERT_EQ(pb_image_add_mask(image, mask), PB_RC_OK);
    EXPECT_NE(pb_image_get_mask(image), mask);
    EXPECT_EQ(memcmp(pb_image_get_mask(image), mask, 4), 0);
    pb_image_delete(image);

    uint8_t pixels[4] = {};
    uint8_t own_mask[4] = {};
    pb_image *referenced = pb_image_create_mr(2, 2, 500, 500, pixels, 0);
    ASSERT_NE(referenced, nullptr);
    // An image with referenced pixels borrows the mask as well: the pointer is stored as it is,
    // and null removes the mask instead of making a white one.
    ASSERT_EQ(pb_image_add_mask(referenced, own_mask), PB_RC_OK);
    EXPECT_EQ(pb_image_get_mask(referenced), own_mask);
    ASSERT_EQ(pb_image_add_mask(referenced, nullptr), PB_RC_OK);
    EXPECT_EQ(pb_image_get_mask(referenced), nullptr);
    pb_image_delete(referenced);
    EXPECT_EQ(pb_image_add_mask(nullptr, mask), PB_RC_BAD_ARGUMENT);
}

TEST_F(PbImage, QualityAndLiveness) {
    pb_image *image = pb_image_create(1, 1, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    // Without a quality record the getters answer 0.
    EXPECT_EQ(pb_image_get_quality(image), 0);
    EXPECT_EQ(pb_image_get_fingerprint_area(image), 0);
    pb_quality *first = pb_quality_create(60, 1200, 50);
    pb_quality *second = pb_quality_create(70, 1300, 40);
    EXPECT_EQ(pb_image_set_quality_values(image, first), first);
    // One reference for the test and one for the image.
    EXPECT_EQ(first->refcount, 2);
    // Setting the attached record again must leave the count balanced, neither adding a reference
    // nor dropping one.
    EXPECT_EQ(pb_image_set_quality_values(image, first), first);  // the same record again
    EXPECT_EQ(first->refcount, 2);
    EXPECT_EQ(pb_image_get_fingerprint_area(image), 1200);
    pb_image_set_quality_values(image, second);
    EXPECT_EQ(first->refcount, 1);
    EXPECT_EQ(pb_image_get_quality_values(image), second);
    EXPECT_EQ(pb_image_get_quality(image), 70);
    EXPECT_EQ(pb_image_get_fingerprint_condition(image), 40);
    // Drops the last reference to the first record, while the second lives on through the image.
    pb_quality_delete(first);
    pb_quality_delete(second);

    pb_image_set_liveness_score(image, 812);
    EXPECT_EQ(pb_image_get_liveness_score(image), 812);
    pb_image_set_liveness_score(nullptr, 5);
    EXPECT_EQ(pb_image_get_liveness_score(nullptr), 0);
    pb_image_delete(image);  // releases the attached quality
}

TEST(PbImageSensorSize, KnownAnswers) {
    struct Case {
        uint16_t rows, cols, vres, hres;
        // 0 doubles as the answer for sizes that fit no class and for input that cannot be
        // classified.
        int32_t code;
    };
    // The aspect is the shorter side in percent of the longer, 256 x 100 / 360 = 71, and the area
    // is scaled to 500 dpi, so 192 x 192 at 1000 dpi counts as 96 x 96 = 9216. The class is the
    // nearest by area: 10000 lies 1643 from 11643 but 10000 from 0, whereas 4000 lies 7643 from
    // 11643 and only 4000 from 0.
    const Case cases[] = {
        {256, 360, 500, 500, 1},                         // aspect 71, area 92160
        {160, 160, 500, 500, 3},                         // 25600
        {192, 192, 1000, 1000, 6},                       // 96 x 96 at 500 dpi
        {100, 300, 500, 500, 8},                         // aspect 33, area 30000
        {50, 200, 500, 500, 9},                          // 10000: nearer to 11643 than to 0
        {40, 100, 500, 500, 0},                          // 4000: nearest the first 0 slot
        {197, 197, 500, 500, 2},                         // 38809 exactly
        {79, 79, 500, 500, 7},                           // 6241
        {300, 100, 500, 500, 8},                         // orientation does not matter
        {160, 160, 0, 500, 0},                           // no resolution: no class, no division
        {160, 160, 500, 0, 0},     {0, 0, 500, 500, 0},  // empty
        {0, 160, 500, 500, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pb_image_size_to_sensor_size(c.rows, c.cols, c.vres, c.hres), c.code)
            << c.rows << "x" << c.cols << " @" << c.vres << "/" << c.hres;
    }
    // The image form must agree with the 100 x 300 row of the table.
    pb_image *image = pb_image_create(100, 300, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(pb_image_get_sensor_size(image), 8);
    pb_image_delete(image);
    EXPECT_EQ(pb_image_get_sensor_size(nullptr), 0);
}

TEST(PbImageMemory, ConstructorsFailWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_image *image = pb_image_create(8, 8, 500, 500, nullptr, 0);
        // Null exactly when an allocation was made to fail: no half-built image is returned, and a
        // run without failure must succeed.
        EXPECT_EQ(image == nullptr, hook.failures() > 0);
        pb_image_delete(image);
    });
    for_each_allocation_failure([](AllocHook &hook) {
        // The body runs once per failure point, so the log has to start afresh inside it.
        release_log = {};
        uint8_t pixels[16] = {};
        pb_image *image = pb_image_create_mre(4, 4, 500, 500, pixels, 0, 0, 0, log_release, pixels);
        EXPECT_EQ(image == nullptr, hook.failures() > 0);
        pb_image_delete(image);
        // The pointer is stale after the delete and is only tested for null, to tell which outcome
        // this run had.
        EXPECT_EQ(release_log.calls, image ? 1 : 0);  // a failed constructor never calls back
    });
    // The copying helper allocates twice (record, then pixels): neither failure may call back
    // or leave the record behind.
    for_each_allocation_failure([](AllocHook &hook) {
        release_log = {};
        const uint8_t pixels[4] = {1, 2, 3, 4};
        pb_image *image = image_create_hlp(2, 2, 500, 500, pixels, 0, 0, log_release, &release_log, 1);
        EXPECT_EQ(image == nullptr, hook.failures() > 0);
        // Even on success the callback waits for the delete, although the pixels were copied and
        // the source array is no longer needed.
        EXPECT_EQ(release_log.calls, 0);
        if (image) {
            EXPECT_EQ(image->pixels[3], 4);
        }
        pb_image_delete(image);
        EXPECT_EQ(release_log.calls, image ? 1 : 0);
    });
    for_each_allocation_failure([](AllocHook &hook) {
        uint8_t pixels[4] = {};
        pb_image *image = pb_image_create_mr(2, 2, 500, 500, pixels, 0);
        EXPECT_EQ(image == nullptr, hook.failures() > 0);
        pb_image_delete(image);
    });
    for_each_allocation_failure([](AllocHook &hook) {
        FakeSource source;
        pb_image *image = pb_image_create_render(&fake_renderer, &source, 4, 4, nullptr);
        EXPECT_EQ(image == nullptr, hook.failures() > 0);
        // A failed constructor must not have opened the source, since no image would exist to
        // close it.
        EXPECT_EQ(source.opens, image ? 1 : 0);
        pb_image_delete(image);
    });
}

TEST(PbImageMemory, AddMaskWithoutMemoryKeepsTheOldMask) {
    AllocHook hook;
    pb_image *image = pb_image_create(2, 2, 500, 500, nullptr, 0);
    ASSERT_NE(image, nullptr);
    const uint8_t mask[4] = {1, 2, 3, 4};
    ASSERT_EQ(pb_image_add_mask(image, mask), PB_RC_OK);
    uint8_t *old = pb_image_get_mask(image);
    // Makes the allocation of the replacement mask fail. The old mask may be dropped only once the
    // new one exists, so pointer and contents must both survive.
    hook.fail_at(hook.allocations() + 1);
    EXPECT_EQ(pb_image_add_mask(image, nullptr), PB_RC_NO_MEMORY);
    EXPECT_EQ(pb_image_get_mask(image), old);
    EXPECT_EQ(memcmp(old, mask, 4), 0);
    pb_image_delete(image);
    EXPECT_EQ(hook.live(), 0);
}
