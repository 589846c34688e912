#ifndef HALVO_MATCH_TESTS_PLACE_FIXTURE_H
#define HALVO_MATCH_TESTS_PLACE_FIXTURE_H

#include "lib_memory.h"
#include "pb_algorithm_chain.h"
#include "pb_alignment.h"
#include "pb_template.h"
#include "pb_vermodel.h"

namespace halvo::test::place {

// ---- captures at known places ----------------------------------------------------------
//
// A fake capture's bytes are its place in the print: i16 x, i16 y (big-endian, pixels), a
// rotation byte and a flag that makes the matcher withhold its alignment. The fake matcher
// scores 60000 for two captures less than 100 pixels apart in both directions, else 100,
// and aligns the enrolled capture onto the query by the difference of their places.

struct Place {
    int16_t x, y;
    uint8_t rotation = 0;
    uint8_t no_alignment = 0;
};

inline Place place_of(const pb_template *t) {
    const uint8_t *d = pb_template_get_data(t);
    return {static_cast<int16_t>(d[0] << 8 | d[1]), static_cast<int16_t>(d[2] << 8 | d[3]), d[4], d[5]};
}

inline pb_template *capture(Place p, int32_t type = PB_TEMPLATE_TYPE_EHM) {
    const uint8_t d[6] = {static_cast<uint8_t>(static_cast<uint16_t>(p.x) >> 8),
                          static_cast<uint8_t>(p.x),
                          static_cast<uint8_t>(static_cast<uint16_t>(p.y) >> 8),
                          static_cast<uint8_t>(p.y),
                          p.rotation,
                          p.no_alignment};
    return pb_template_create(type, d, 6);
}

inline pb_rc g_rank_failure = PB_RC_OK;

inline pb_rc place_extract(pb_session *, pb_template *enrolled, pb_template *query, uint16_t **scores, uint8_t *count,
                           pb_alignment **alignment) {
    if (g_rank_failure != PB_RC_OK) return g_rank_failure;
    const Place a = place_of(enrolled), b = place_of(query);
    const int dx = a.x - b.x, dy = a.y - b.y;
    auto *v = static_cast<uint16_t *>(lib_calloc(1, sizeof(uint16_t)));
    if (!v) return PB_RC_NO_MEMORY;
    v[0] = dx > -100 && dx < 100 && dy > -100 && dy < 100 ? 60000 : 100;
    if (alignment) {
        pb_alignment_delete(*alignment);
        *alignment = a.no_alignment || b.no_alignment
                         ? nullptr
                         : pb_alignment_create(static_cast<int16_t>(dx), static_cast<int16_t>(dy),
                                               static_cast<uint8_t>(b.rotation - a.rotation));
        if (!*alignment && !a.no_alignment && !b.no_alignment) {
            lib_free(v);
            return PB_RC_NO_MEMORY;
        }
    }
    *scores = v;
    *count = 1;
    return PB_RC_OK;
}

inline pb_rc place_verify(pb_session *, pb_template *, pb_template *, const uint16_t *scores, uint8_t,
                          const pb_vermodel *, uint16_t *score) {
    *score = scores[0];
    return PB_RC_OK;
}

inline const pb_verifierI kPlaceVerifier = {place_extract, place_verify};

// Every level's threshold 30000: 60000 accepts, 100 rejects.
constexpr pb_threshold_table flat_table() {
    pb_threshold_table t{};
    for (auto &row : t.rows)
        for (int k = 1; k < 28; k++) row[k] = 30000;
    return t;
}
inline constexpr pb_threshold_table kFlatTable = flat_table();
inline const pb_vermodel kPlaceModel = {&kPlaceVerifier, 0, 1, nullptr, nullptr, 1, kFlatTable.rows};
inline const pb_vermodel *const kModels[] = {&kPlaceModel, nullptr};

}  // namespace halvo::test::place

#endif
