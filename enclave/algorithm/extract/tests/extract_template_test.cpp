// bal_extract_template's request checks and pixel ownership, and BAL_EXTRACT_TEMPLATE_MOC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bal_extract_template.h"
#include "bal_image.h"
#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_cc_fusion.h"
#include "pb_compact_card.h"
#include "pb_fusion.h"
#include "pb_iso19794.h"
#include "pb_pbimage.h"
#include "pb_rc.h"

using halvo::test::AllocHook;

namespace {

struct Request {
    uint16_t rows = 160, cols = 160;
    uint8_t finger = 0, impression = 0, min = 0, max = 64, order = 21;
    uint16_t flags = 0;
    uint8_t format = BAL_FORMAT_ISO;
};

// Runs the request on owned pixels (a lib_malloc copy of a grey ramp) or on the caller's.
int run(const Request &q, bool owned, void **out, uint32_t *length) {
    std::vector<uint8_t> mine(size_t(q.rows) * q.cols);
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = uint8_t(i);
    uint8_t *pixels = mine.data();
    if (owned) {
        pixels = static_cast<uint8_t *>(lib_malloc(mine.size()));
        std::memcpy(pixels, mine.data(), mine.size());
    }
    return bal_extract_template(pixels, q.rows, q.cols, q.finger, q.impression, 0, q.min, q.max, q.order,
                                uint16_t(q.flags | (owned ? BAL_EXTRACT_OWNS_PIXELS : 0)), q.format, out, length);
}

// A 160 x 160 synthetic loop with planted minutiae, made once.
const std::vector<uint8_t> &print160() {
    static const std::vector<uint8_t> pixels = [] {
        halvo::test::PrintParams p;
        p.rows = p.cols = 160;
        p.flow = halvo::test::Flow::Loop;
        p.delta_u = 20;
        p.delta_v = 45;
        p.noise_sigma = 8;
        p.minutiae = halvo::test::scatter_minutiae(p, 12, 20, 12, 3);
        return halvo::test::synthetic_print(p).pixels;
    }();
    return pixels;
}

uint8_t *owned_copy(const std::vector<uint8_t> &pixels) {
    uint8_t *p = static_cast<uint8_t *>(lib_malloc(pixels.size()));
    std::memcpy(p, pixels.data(), pixels.size());
    return p;
}

struct Output {
    int rc = -1;
    std::vector<uint8_t> bytes;
};

Output extract(uint8_t *pixels, uint16_t flags, uint8_t format, uint8_t min = 0) {
    void *out = nullptr;
    uint32_t length = 0;
    Output o;
    o.rc = bal_extract_template(pixels, 160, 160, 3, 1, 0, min, 64, 21, flags, format, &out, &length);
    const uint8_t *b = static_cast<const uint8_t *>(out);
    if (b) o.bytes.assign(b, b + length);
    bal_free_template(out);
    return o;
}

}  // namespace

// A bad request is refused with 14 before anything is allocated, and owned pixels are
// released all the same; contradictory modes give 13.
TEST(ExtractTemplate, BadRequestsAreRefusedAndOwnedPixelsReleased) {
    struct Case {
        const char *name;
        Request q;
        int want;
    };
    const auto with = [](auto change) {
        Request q;
        change(q);
        return q;
    };
    const Case cases[] = {
        {"finger position 11", with([](Request &q) { q.finger = 11; }), BAL_OUT_OF_RANGE},
        {"impression type 4", with([](Request &q) { q.impression = 4; }), BAL_OUT_OF_RANGE},
        {"impression type 30", with([](Request &q) { q.impression = 30; }), BAL_OUT_OF_RANGE},
        {"order 6", with([](Request &q) { q.order = 6; }), BAL_OUT_OF_RANGE},
        {"order 0", with([](Request &q) { q.order = 0; }), BAL_OUT_OF_RANGE},
        {"order 22", with([](Request &q) { q.order = 22; }), BAL_OUT_OF_RANGE},
        {"speed and half resolution",
         with([](Request &q) { q.flags = BAL_EXTRACT_SPEED | BAL_EXTRACT_HALF_RESOLUTION; }), BAL_BAD_FLAGS},
        {"35 rows", with([](Request &q) { q.rows = 35; }), BAL_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        for (bool owned : {false, true}) {
            AllocHook hook;
            void *out = &hook;
            uint32_t length = 7;
            EXPECT_EQ(run(c.q, owned, &out, &length), c.want) << c.name;
            EXPECT_EQ(out, nullptr) << c.name;
            EXPECT_EQ(length, 0u) << c.name;
            EXPECT_EQ(hook.live(), 0) << c.name << (owned ? ", owned pixels" : "");
        }
    }
    AllocHook hook;
    uint8_t *pixels = static_cast<uint8_t *>(lib_malloc(16));
    EXPECT_EQ(bal_extract_template(pixels, 4, 4, 0, 0, 0, 0, 64, 21, BAL_EXTRACT_OWNS_PIXELS, BAL_FORMAT_ISO, nullptr,
                                   nullptr),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(hook.live(), 0);
    void *out = nullptr;
    EXPECT_EQ(bal_extract_template(nullptr, 160, 160, 0, 0, 0, 0, 64, 21, 0, BAL_FORMAT_ISO, &out, nullptr),
              BAL_OUT_OF_RANGE);
    EXPECT_EQ(bal_free_template(nullptr), 0);
}

// Format 8 hands out the record itself with the request in it; a minimum above the count
// gives 24 and nothing; an unknown format gives 0 and nothing.
TEST(ExtractTemplate, RecordMinimumAndUnknownFormat) {
    std::vector<uint8_t> pixels = print160();
    void *out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(bal_extract_template(pixels.data(), 160, 160, 3, 29, 0, 0, 64, 21, BAL_EXTRACT_CORES, BAL_FORMAT_RECORD,
                                   &out, &length),
              BAL_OK);
    minutiastruct *r = static_cast<minutiastruct *>(out);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(length, sizeof(minutiastruct));
    EXPECT_EQ(r->flags, BAL_EXTRACT_CORES);
    EXPECT_EQ(r->cores.flags, 1u);
    EXPECT_EQ(r->deltas.flags, 0u);
    EXPECT_EQ(r->set.product_id, 721184u);
    EXPECT_EQ(r->set.finger_position, 3);
    EXPECT_EQ(r->set.impression_type, 29);
    EXPECT_EQ(r->set.resolution, BAL_RESOLUTION_PPCM);
    EXPECT_EQ(r->set.rows, 160);
    EXPECT_EQ(r->set.cols, 160);
    EXPECT_EQ(r->set.max_minutiae, 64);
    EXPECT_EQ(r->set.order, 21);
    const uint8_t count = r->set.count;
    EXPECT_GT(count, 3);
    pb_template_container_free(r);
    EXPECT_EQ(pixels, print160());  // not owned: only read

    AllocHook hook;
    EXPECT_EQ(extract(pixels.data(), 0, BAL_FORMAT_ISO, uint8_t(count + 1)).rc, BAL_TOO_FEW_MINUTIAE);
    EXPECT_EQ(extract(pixels.data(), 0, BAL_FORMAT_ISO, count).rc, BAL_OK);
    const Output none = extract(pixels.data(), 0, 9);
    EXPECT_EQ(none.rc, BAL_OK);
    EXPECT_TRUE(none.bytes.empty());
    EXPECT_EQ(hook.live(), 0);
}

// Owned pixels embedded in the fusion form outlive the pipeline (which would release them
// after its first stage) until the form is written, and are released then.
TEST(ExtractTemplate, OwnedPixelsEmbeddedInTheFusionFormAreReleasedAfterIt) {
    constexpr uint16_t kFusion =
        BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD | BAL_EXTRACT_EMBED_IMAGE | BAL_EXTRACT_OWNS_PIXELS;
    AllocHook hook;
    const Output o = extract(owned_copy(print160()), kFusion, BAL_FORMAT_COMPACT_CARD);
    ASSERT_EQ(o.rc, BAL_OK);
    EXPECT_EQ(hook.live(), 0);
    pb_fusion_part image{};
    ASSERT_EQ(pb_fusion_to_parts(o.bytes.data(), uint32_t(o.bytes.size()), nullptr, nullptr, &image, nullptr),
              PB_FUSION_OK);
    const uint8_t *pixels = nullptr;
    uint16_t rows = 0, cols = 0;
    ASSERT_EQ(pb_fusion_pbimage_to_parts(image.data, image.size, &pixels, &rows, &cols, nullptr, nullptr, nullptr),
              PB_RC_OK);
    ASSERT_EQ(rows * cols, 160 * 160);
    EXPECT_EQ(0, std::memcmp(pixels, print160().data(), 160 * 160));
    // Without the embedded image, owned pixels go early and the output is the same but the image.
    std::vector<uint8_t> pixels_kept = print160();
    const Output kept = extract(pixels_kept.data(), kFusion & ~BAL_EXTRACT_OWNS_PIXELS, BAL_FORMAT_COMPACT_CARD);
    EXPECT_EQ(kept.bytes, o.bytes);
}

// The one-call card is the card with the extension of a 2005 record of at most 64 minutiae
// ordered by quality, finger position and impression type 0.
TEST(ExtractTemplate, OneCallCardIsTheCardWithItsExtension) {
    std::vector<uint8_t> pixels = print160();
    uint8_t *card = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(BAL_EXTRACT_TEMPLATE_MOC(pixels.data(), 160, 160, &card, &length), BAL_OK);
    const std::vector<uint8_t> moc(card, card + length);
    bal_free_template(card);
    void *out = nullptr;
    uint32_t want_length = 0;
    ASSERT_EQ(bal_extract_template(pixels.data(), 160, 160, 0, 0, 0, 0, 64, 21, BAL_EXTRACT_PROPRIETARY,
                                   BAL_FORMAT_COMPACT_CARD, &out, &want_length),
              BAL_OK);
    const uint8_t *want = static_cast<const uint8_t *>(out);
    EXPECT_EQ(moc, std::vector<uint8_t>(want, want + want_length));
    bal_free_template(out);
    EXPECT_EQ(pixels, print160());
    EXPECT_EQ(BAL_EXTRACT_TEMPLATE_MOC(pixels.data(), 20, 160, &card, &length), BAL_OUT_OF_RANGE);
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(length, 0u);
}

// Allocation failures: the reserve block (the first allocation with owned pixels) is not needed
// and its failure changes nothing; the record (the second) gives 9. Further in, a failure
// either ends in 9 with no output, or falls on scratch that a stage can do without (ghost
// removal and the quality measure have no failure to report and skip their refinement), and
// then the output is whole. Nothing is left allocated either way, owned pixels included.
TEST(ExtractTemplate, AllocationFailuresGiveNoMemoryAndNoOutput) {
    constexpr uint16_t kAll = BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS | BAL_EXTRACT_ZONAL_QUALITY |
                              BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD | BAL_EXTRACT_FINE_FIELDS |
                              BAL_EXTRACT_OUTPUT_IMAGE | BAL_EXTRACT_VERSION_3;
    const std::vector<uint8_t> &print = print160();
    for (uint8_t format : {BAL_FORMAT_ISO, BAL_FORMAT_RECORD}) {
        SCOPED_TRACE(int(format));
        long failing = 0, no_memory = 0;  // the allocation made to fail in this run
        halvo::test::for_each_allocation_failure([&](AllocHook &hook) {
            ++failing;
            // The C heap's copy: the shim releases it (the hook's heap is the C heap) without
            // counting it as an allocation of the call.
            uint8_t *pixels = static_cast<uint8_t *>(std::malloc(print.size()));
            std::memcpy(pixels, print.data(), print.size());
            void *out = nullptr;
            uint32_t length = 0;
            const int rc = bal_extract_template(pixels, 160, 160, 0, 0, 0, 0, 64, 21, kAll | BAL_EXTRACT_OWNS_PIXELS,
                                                format, &out, &length);
            if (failing == 1 || hook.failures() == 0) {
                EXPECT_EQ(rc, BAL_OK);
            } else if (failing == 2) {
                EXPECT_EQ(rc, BAL_NO_MEMORY);
            }
            if (rc == BAL_OK) {
                ASSERT_NE(out, nullptr) << "allocation " << failing;
                if (format == BAL_FORMAT_ISO) {
                    EXPECT_EQ(pb_is_iso19794_2(static_cast<const uint8_t *>(out), length), PB_FMR_OK);
                } else {
                    EXPECT_EQ(length, sizeof(minutiastruct));
                }
            } else {
                EXPECT_EQ(rc, BAL_NO_MEMORY) << "allocation " << failing;
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(length, 0u);
                ++no_memory;
            }
            if (format == BAL_FORMAT_RECORD) {
                pb_template_container_free(static_cast<minutiastruct *>(out));
            } else {
                bal_free_template(out);
            }
        });
        EXPECT_GT(no_memory, failing / 2);
    }
}
