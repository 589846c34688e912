// ISO/IEC 19794-2 readers (both editions), the extended data readers and the record to
// compact-card conversion on arbitrary bytes; records that validate are also extended and
// read back. Round trips: a record that reads writes back, in its own edition, to one that
// reads the same; a card made from a record goes through a record and back unchanged.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "minutiae_check.h"
#include "pb_compact_card.h"
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    const uint32_t n = uint32_t(size);

    static minutiae_set set;
    pb_iso19794_2_to_minutiastruct(data, n, &set);
    pb_iso19794_2_v2_to_minutiastruct(data, n, &set);
    pb_iso19794_2_v3_to_minutiastruct(data, n, &set);
    pb_is_iso19794_2(data, n);
    uint32_t position = 0;
    iso19794_2_get_extended_data_reference(data, n, &position);

    bal_ref_points cores{}, deltas{};
    pb_iso19794_2_to_ref_points(data, n, &cores, &deltas);
    bal_zonal_quality zq{};
    if (pb_iso19794_2_to_quality_field(data, n, &zq) == PB_FMR_OK) lib_free(zq.data);
    bal_feature_field field{};
    if (pb_iso19794_2_to_orientation_field(data, n, &field) == PB_FMR_OK) lib_free(field.data);
    field = bal_feature_field{};
    if (pb_iso19794_2_to_frequency_field(data, n, &field) == PB_FMR_OK) lib_free(field.data);

    static minutiae_set first, again;
    first = again = minutiae_set{};
    if (pb_iso19794_2_to_minutiastruct(data, n, &first) == PB_FMR_OK) {
        uint8_t *record = nullptr;
        const bool v3 = data[5] == '3';  // the 2011 edition; the reader took the 2005 one otherwise
        const int written = v3 ? pb_minutiastruct_to_iso19794_2_v3(&first, &record)
                               : pb_minutiastruct_to_iso19794_2_v2(&first, &record);
        check(written == PB_FMR_OK || written == PB_FMR_NO_MEMORY);
        if (written == PB_FMR_OK) {
            check(pb_iso19794_2_to_minutiastruct(record, pb_iso19794_2_get_length(record), &again) == PB_FMR_OK);
            check(same_minutiae(first, again));
            lib_free(record);
        }
    }

    uint8_t *card = nullptr;
    uint64_t card_length = 0;
    if (pb_convert_iso_standard_to_compactcard(data, n, 255, &card, &card_length) == PB_FMR_OK) {
        check_card_round_trip(card, uint32_t(card_length));
        lib_free(card);
    }

    // The extenders take records whose length field is their size: those that validate.
    if (size >= 12 && pb_is_iso19794_2(data, n) == PB_FMR_OK) {
        auto *record = static_cast<uint8_t *>(lib_malloc(size));
        if (!record) return 0;
        memcpy(record, data, size);
        if (cores.count || deltas.count) pb_iso19794_2_extend_ref_points(&record, &cores, &deltas);
        uint8_t cells[4] = {0, 50, 100, 255};
        bal_zonal_quality grid{};
        grid.data = cells;
        grid.rows = grid.cols = 2;
        grid.cell_width = grid.cell_height = 12;
        pb_iso19794_2_extend_zonal_quality(&record, &grid, 1 + data[size - 1] % 8);
        bal_feature_field f{};
        f.data = cells;
        f.rows = f.cols = 2;
        f.block_size = 12;
        pb_iso19794_2_extend_orientation_field(&record, &f);
        const uint32_t grown = pb_iso19794_2_get_length(record);
        zq = bal_zonal_quality{};
        if (pb_iso19794_2_to_quality_field(record, grown, &zq) == PB_FMR_OK) lib_free(zq.data);
        field = bal_feature_field{};
        if (pb_iso19794_2_to_orientation_field(record, grown, &field) == PB_FMR_OK) lib_free(field.data);
        pb_iso19794_2_to_minutiastruct(record, grown, &set);
        lib_free(record);
    }
    return 0;
}
