#ifndef HALVO_PB_ALGORITHM_VARIANTS_H
#define HALVO_PB_ALGORITHM_VARIANTS_H

#include <stdint.h>

#include "pb_algorithm.h"
#include "pb_algorithm_chain.h"
#include "pb_vermodel.h"

// Variant factories: each builds a ready algorithm for one sensor geometry and one speed or
// memory profile (configuration, chain, algorithm, vermodel list). Three families:
//   ehm       cheetah link, then ehm and/or ehmhr links; templates of type 67 or 74
//   neo       cheetah, ehm, then the high-resolution spectral link fused by the neo verifier (78)
//   spectral  cheetah, then the spectral verifier (66)
// Every factory has the signature fn(session or null) -> algorithm or null. Factories marked
// "650 dpi" below take their own session reference (creating a session when given none) and
// preset "pb.extractor.dpi" to 650 unless the caller set it; the others pass the caller's
// session on.

typedef pb_algorithm *(*pb_algorithm_factory)(pb_session *session);

// Sensor size codes.
enum pb_sensor_size {
    PB_SENSOR_SIZE_SWIPE = 1,
    PB_SENSOR_SIZE_SQUARE_XL = 2,
    PB_SENSOR_SIZE_SQUARE_L = 3,
    PB_SENSOR_SIZE_SQUARE_M = 4,
    PB_SENSOR_SIZE_SQUARE_S = 5,
    PB_SENSOR_SIZE_SQUARE_XS = 6,
    PB_SENSOR_SIZE_SQUARE_XXS = 7,
    PB_SENSOR_SIZE_RECTANGULAR_M = 8,
    PB_SENSOR_SIZE_RECTANGULAR_S = 9,
};

struct ehm_preset_row;
typedef pb_algorithm_chain *(*pb_ehm_chain_builder)(pb_session *session, const pb_extractorI *extractor,
                                                    const ehm_preset_row *row);

// One row of the ehm and spectral presets: the builder reads the extract type and the
// sub-template count; the rest repeats the configuration that the row's factories set.
struct ehm_preset_row {
    pb_ehm_chain_builder builder;
    int32_t extract_type;
    uint8_t max_templates;
    uint8_t captures;
    uint8_t subtemplates;
    int32_t preset_value1;
    int32_t preset_value2;
    uint8_t preset_value3;
    int32_t size_code;
    int32_t sensor_type;  // recorded, not read
};

constexpr int PB_EHM_PRESET_ROWS = 20;
constexpr int PB_SPECTRAL_PRESET_ROWS = 5;
extern const ehm_preset_row ehm_preset[PB_EHM_PRESET_ROWS];
extern const ehm_preset_row spectral_preset[PB_SPECTRAL_PRESET_ROWS];

// Rows of the neo family, read whole by generic_create.
struct generic_preset_row {
    uint8_t max_templates;
    uint8_t captures;
    uint8_t subtemplates;
    int32_t preset_value1;
    int32_t preset_value2;
    uint8_t preset_value3;
    int32_t size_code;
};
constexpr int PB_GENERIC_PRESET_ROWS = 12;
extern const generic_preset_row generic_preset[PB_GENERIC_PRESET_ROWS];
// Per row, the features that start on and those that may change (-1: no entry).
extern const int32_t generic_preset_features_on[PB_GENERIC_PRESET_ROWS][3];
extern const int32_t generic_preset_features_mutable[PB_GENERIC_PRESET_ROWS][3];

// Chain builders; null when a link cannot be made (nothing is left allocated).
// ehm: cheetah link (no pass-on), then the ehm (or ehmhr) link with s - d sub-templates,
// s the row's count and d = "pb.algorithm.speed" (0) when s is above it, else s - 1.
pb_algorithm_chain *ehm_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row);
pb_algorithm_chain *ehmhr_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row);
// Three links on type 74: cheetah (no pass-on); ehm with accept shift 2, reject level
// "pb.algorithm.reject_far" (4), s - d / 3 sub-templates, no pass-on; ehmhr with (s - d) / 2
// (at least 1). The default speed is 3s / 4 - 1.
pb_algorithm_chain *fehm_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row);
// fehm after setting "pb.ehm.spectral_low_latency" to 1 when the session has no value for it.
pb_algorithm_chain *fspec_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row);
// Spectral family: cheetah (no pass-on), then the spectral verifier with the row's count.
pb_algorithm_chain *generic_create_chain(const pb_extractorI *extractor, const ehm_preset_row *row);

// Neo-family algorithm from generic_preset row (null above 11) with the given vermodel list.
pb_algorithm *generic_create(pb_session *session, const pb_extractorI *extractor, int32_t row,
                             pb_vermodel_list vermodels);

// ehm family.
pb_algorithm *square_xl_create(pb_session *session);
pb_algorithm *square_xl_speed_create(pb_session *session);
pb_algorithm *square_xl_speed_mem_create(pb_session *session);
pb_algorithm *square_xl_slice_create(pb_session *session);
pb_algorithm *square_xl_speed_slice_create(pb_session *session);
pb_algorithm *square_xl_speed_mem_slice_create(pb_session *session);
pb_algorithm *square_l_create(pb_session *session);
pb_algorithm *square_l_slice_create(pb_session *session);
pb_algorithm *square_l_speed_create(pb_session *session);
pb_algorithm *square_l_speed_mem_create(pb_session *session);
pb_algorithm *square_l_speed_slice_create(pb_session *session);
pb_algorithm *square_l_speed_mem_slice_create(pb_session *session);
pb_algorithm *square_m_create(pb_session *session);
pb_algorithm *square_m_speed_create(pb_session *session);
pb_algorithm *square_m_speed_mem_create(pb_session *session);
pb_algorithm *square_m_non_hr_create(pb_session *session);
pb_algorithm *square_m_non_hr_speed_create(pb_session *session);
pb_algorithm *square_m_non_hr_speed_mem_create(pb_session *session);
pb_algorithm *square_m_pro_create(pb_session *session);
pb_algorithm *square_s_create(pb_session *session);                   // 650 dpi
pb_algorithm *square_s_speed_create(pb_session *session);             // 650 dpi
pb_algorithm *square_s_speed_mem_create(pb_session *session);         // 650 dpi
pb_algorithm *square_s_pro_create(pb_session *session);               // 650 dpi
pb_algorithm *square_s_non_hr_create(pb_session *session);            // 650 dpi
pb_algorithm *square_s_non_hr_speed_create(pb_session *session);      // 650 dpi
pb_algorithm *square_s_non_hr_speed_mem_create(pb_session *session);  // 650 dpi
pb_algorithm *square_xs_create(pb_session *session);                  // 650 dpi
pb_algorithm *square_xs_speed_create(pb_session *session);            // 650 dpi
pb_algorithm *square_xs_speed_mem_create(pb_session *session);        // 650 dpi
pb_algorithm *square_xs_non_hr_create(pb_session *session);           // 650 dpi
pb_algorithm *square_xxs_non_hr_create(pb_session *session);          // 650 dpi
pb_algorithm *rectangular_m_create(pb_session *session);
pb_algorithm *rectangular_m_speed_create(pb_session *session);
pb_algorithm *rectangular_m_speed_mem_create(pb_session *session);
pb_algorithm *rectangular_m_pro_create(pb_session *session);
pb_algorithm *rectangular_m_non_hr_create(pb_session *session);
pb_algorithm *rectangular_m_non_hr_speed_create(pb_session *session);
pb_algorithm *rectangular_m_non_hr_speed_mem_create(pb_session *session);
pb_algorithm *rectangular_s_create(pb_session *session);                   // 650 dpi
pb_algorithm *rectangular_s_speed_mem_create(pb_session *session);         // 650 dpi
pb_algorithm *rectangular_s_pro_create(pb_session *session);               // 650 dpi
pb_algorithm *rectangular_s_non_hr_create(pb_session *session);            // 650 dpi
pb_algorithm *rectangular_s_non_hr_speed_mem_create(pb_session *session);  // 650 dpi
pb_algorithm *swipe_create(pb_session *session);
pb_algorithm *swipe_speed_create(pb_session *session);
pb_algorithm *swipe_speed_mem_create(pb_session *session);
pb_algorithm *swipe_slice_create(pb_session *session);
pb_algorithm *swipe_speed_slice_create(pb_session *session);
pb_algorithm *swipe_speed_mem_slice_create(pb_session *session);

// neo family.
pb_algorithm *neo_square_m_create(pb_session *session);
pb_algorithm *neo_square_m_speed_create(pb_session *session);
pb_algorithm *neo_square_s_create(pb_session *session);         // 650 dpi
pb_algorithm *neo_square_s_speed_create(pb_session *session);   // 650 dpi
pb_algorithm *neo_square_xs_create(pb_session *session);        // 650 dpi
pb_algorithm *neo_square_xs_speed_create(pb_session *session);  // 650 dpi
pb_algorithm *square_xxs_create(pb_session *session);           // 650 dpi
pb_algorithm *square_xxs_speed_create(pb_session *session);     // 650 dpi
pb_algorithm *neo_rectangular_m_create(pb_session *session);
pb_algorithm *neo_rectangular_m_speed_create(pb_session *session);
pb_algorithm *neo_rectangular_s_create(pb_session *session);    // 650 dpi
pb_algorithm *rectangular_s_speed_create(pb_session *session);  // 650 dpi

// spectral family.
pb_algorithm *spect_square_xl_create(pb_session *session);
pb_algorithm *spect_square_xl_slice_create(pb_session *session);
pb_algorithm *spect_square_l_create(pb_session *session);
pb_algorithm *spect_square_l_slice_create(pb_session *session);
pb_algorithm *spect_square_m_create(pb_session *session);
pb_algorithm *spect_square_s_create(pb_session *session);
pb_algorithm *spect_swipe_create(pb_session *session);
pb_algorithm *spect_swipe_slice_create(pb_session *session);

// Factory cells, in the library's order.
constexpr int PB_EHM_FACTORY_COUNT = 49;
constexpr int PB_NEO_FACTORY_COUNT = 12;
constexpr int PB_SPECTRAL_FACTORY_COUNT = 8;
extern const pb_algorithm_factory ehm_factory_table[PB_EHM_FACTORY_COUNT];
extern const pb_algorithm_factory neo_factory_table[PB_NEO_FACTORY_COUNT];
extern const pb_algorithm_factory spectral_factory_table[PB_SPECTRAL_FACTORY_COUNT];

// Registry of named variants (no operation of the library reads it).
struct pb_algorithm_variant {
    const char *family;  // "ehm", "spect", "neo", or null
    int32_t size_code;
    const char *name;
    const pb_algorithm_factory *cell;
};
constexpr int PB_ALGORITHM_VARIANT_COUNT = 34;
extern const pb_algorithm_variant algorithm_variant_table[PB_ALGORITHM_VARIANT_COUNT];

// "spectral.area" and "spectral.qual" of the session (0 when unset), which the spectral
// extractors write after each extraction, are read by pb_slice_extractor_spectral_area and
// pb_slice_extractor_spectral_quality (spectral_extractor.h).

#endif
