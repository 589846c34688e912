// Compact-card, fusion and EHM readers on arbitrary bytes, and the difference decoder; a
// card that converts to a record converts back to the same minutiae.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib_memory.h"
#include "minutiae_check.h"
#include "pb_cc_fusion.h"
#include "pb_compact_card.h"

// Most calls here only have to survive the bytes, so their return codes just decide whether there
// is an output to free. The round trip is the one property checked, in check_card_round_trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t n = uint32_t(size);

    uint8_t *record = nullptr;
    if (pb_convert_iso_compactcard_to_standard_v2(data, n, &record) == PB_FMR_OK) lib_free(record);
    record = nullptr;
    if (pb_convert_iso_compactcard_to_standard_v3(data, n, &record) == PB_FMR_OK) lib_free(record);
    check_card_round_trip(data, n);
    // The conversion's result is not tested, so the extension call further down gets the set in
    // whatever state this call left it.
    static minutiae_set set;
    pb_convert_iso_compactcard_to_minutiastruct(data, n, &set);

    tlv_object object{};
    pb_cc_read_minutiae_data(data, n, &object);
    pb_cc_read_extended_data(data, n, 1, 0x92, &object);
    pb_cc_read_extended_data(data, n, 0, 0xC1, &object);
    const uint16_t path[] = {0xA2, 0xC8};
    pb_cc_read_tag(data, n, path, 2, &object);
    pb_iso19794_2_compact_card_get_length(data, n);

    // Both fields are valid 2 x 3 grids sharing one fine_data buffer; only the card bytes are
    // arbitrary.
    uint8_t orientation[6] = {1, 2, 3, 4, 5, 6}, frequency[6] = {6, 5, 4, 3, 2, 1}, fine[54] = {};
    bal_feature_field o{}, f{};
    o.data = orientation;
    f.data = frequency;
    o.fine_data = f.fine_data = fine;
    o.rows = f.rows = 2;
    o.cols = f.cols = 3;
    o.block_size = f.block_size = 12;
    uint8_t *out = nullptr;
    uint32_t out_length = 0;
    if (pb_iso_compactcard_to_ehm(data, n, &o, &f, &out, &out_length) == PB_FMR_OK) lib_free(out);
    out = nullptr;
    if (pb_iso_compactcard_to_iso_fusion(data, n, &o, &f, frequency, 2, 3, 0, 50, &out, &out_length) == PB_FMR_OK)
        lib_free(out);
    out = nullptr;
    const uint8_t curvature[4] = {1, 2, 3, 4};
    if (pb_iso_fusion_insert(data, n, 0xC8, curvature, 4, &out, &out_length) == PB_FMR_OK) lib_free(out);

    // The card must be a heap block, since the extension call takes the address of the pointer and
    // may change it; lib_free then releases whatever card points to. An empty input still asks for
    // one byte.
    auto *card = static_cast<uint8_t *>(lib_malloc(size ? size : 1));
    if (card) {
        memcpy(card, data, size);
        uint32_t length = n;
        pb_iso_compactcard_extend_proprietary_data(&card, &set, &length);
        lib_free(card);
    }

    int8_t symbols[64];
    int32_t produced = 0;
    // The count stays within symbols: 0 to 64, for example 200 % 65 = 5. The same byte is then
    // skipped as decoder input.
    const int32_t asked = size ? data[0] % 65 : 0;
    unpack5v(size > 1 ? data + 1 : data, size > 1 ? int32_t(size - 1) : 0, asked, symbols, &produced);
    return 0;
}
