// bal_extract_template's request checks and pixel ownership, and BAL_EXTRACT_TEMPLATE_MOC.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bal_extract_template.h"
#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_compact_card.h"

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
