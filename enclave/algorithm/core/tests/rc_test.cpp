/*
 * Pins the translation of image-layer codes into public codes, inside and outside its 33-entry
 * table, and checks that the debug hooks accept calls without keeping any state. The conversion
 * loops print the code that failed.
 */
#include <gtest/gtest.h>

#include <climits>

#include "pb_debug.h"
#include "pb_rc.h"

TEST(PbRcConvert, EveryImageLayerCode) {
    // Index = image-layer code, value = public code; 4, 7, 8 and 13 carry image-layer
    // failures through without a name of their own.
    constexpr pb_rc kNS = PB_RC_NOT_SUPPORTED;
    // clang-format off
    constexpr int32_t expected[33] = {
        PB_RC_OK, 4, 7, kNS, PB_RC_REFUSED, PB_RC_REFUSED, 13, kNS, kNS, PB_RC_NO_MEMORY,       // 0..9
        kNS, kNS, PB_RC_MALFORMED, PB_RC_FAILED, PB_RC_BAD_ARGUMENT, PB_RC_OUT_OF_RANGE, 8,     // 10..16
        kNS, kNS, kNS, kNS, kNS, kNS, kNS, kNS, 4, 4, kNS, kNS, kNS, kNS, kNS, kNS};           // 17..32
    // clang-format on
    for (int32_t code = 0; code < 33; ++code) EXPECT_EQ(pb_rc_convert_from_pbi(code), expected[code]) << code;
}

TEST(PbRcConvert, CodesOutsideTheTableAreNotSupported) {
    // The values -1 and 33 sit just outside the valid indexes 0 to 32; the extremes must be caught
    // before they are used as an index.
    for (int32_t code : {-1, 33, INT32_MIN, INT32_MAX, 1000})
        EXPECT_EQ(pb_rc_convert_from_pbi(code), PB_RC_NOT_SUPPORTED) << code;
}

TEST(PbDebug, HooksRecordNothing) {
    pb_debug_set_flags(0xFF);
    EXPECT_EQ(pb_debug_get_flags(), 0u);
    EXPECT_EQ(pb_debug_get_mode(), 0);
    // Asking for no flags succeeds because none is missing, while flag 1 stays unset despite the
    // 0xFF written above.
    EXPECT_EQ(pb_debug_has_flags(0), 1);
    EXPECT_EQ(pb_debug_has_flags(1), 0);
    pb_debug_clear_flags(1);
    pb_debug_set_base_dir(nullptr);
    pb_debug_set_extract_index(3);
    pb_debug_set_match_index(4);
    pb_debug_log_data(nullptr, nullptr, 0);
    pb_debug_log_data_ex(nullptr, 0, nullptr, 0);
    EXPECT_EQ(pb_debug_get_flags(), 0u);
}
