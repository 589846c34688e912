/*
 * Checks the ready-made algorithm factories against a table of expected values. The parameterised
 * suite creates an algorithm from each row and compares its chain, configuration, features, models
 * and a real extraction; expected_links expands a row's chain kind and counts into the full list
 * of links. The remaining tests cover the cell tables and the variant registry, the session
 * settings that shape a chain while it is built, and creation under memory shortage. Most
 * algorithms are made with a null session and so work in one of their own, which keeps settings
 * from leaking between tests. A new factory needs a row in kFactories, or the comparison with the
 * cell tables fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "halvo_synthetic.h"
#include "halvo_test_alloc.h"
#include "pb_algorithm.h"
#include "pb_algorithm_variants.h"
#include "pb_image.h"
#include "pb_neo_verifier.h"
#include "pb_session.h"
#include "pb_template.h"
#include "pb_template_convert.h"
#include "pb_vermodel.h"

namespace {

// How a factory's chain is made (the second and third links follow from it).
enum class Chain { Ehm, Ehmhr, ThreeLink, Neo, Spectral };

// One row of expectations. The rows are plain aggregate initialisers, so the order of the fields
// here must stay the order of the values there.
struct Factory {
    const char *name;
    // Called with a null session by the parameterised tests, so the algorithm makes a session that
    // starts without settings.
    pb_algorithm_factory create;
    Chain chain;
    const pb_extractorI *extractor;
    // The type the algorithm reports, which need not be what its links extract: the neo rows say
    // 78 while their links use 67 and 77.
    int32_t type;
    int32_t size;
    uint8_t max_templates, captures;
    // Expected in the three preset values of the configuration, in this order.
    int32_t p1, p2;
    uint8_t p3;
    // The second entry is 0 for chains of two links, where no third link exists to use it.
    int counts[2];                  // sub-templates of links 2 and 3 with the default speed
    // Enabled and mutable are separate sets. With F0 | F1 | F2 enabled and F0 | F2 mutable, 7 and
    // 5 as numbers, feature 1 is on and has to stay on.
    unsigned on, mutable_features;  // bit i: feature i
    pb_vermodel_list vermodels;
    // True when the factory writes 650 as the extractor resolution into a session that has none;
    // false means that the key stays absent.
    bool dpi_650;
};

// One bit for each feature number, so F0 | F2 is 5 and shifting it right by 0, 1 and 2 gives 1, 0
// and 1 in the lowest bit.
constexpr unsigned F0 = 1, F1 = 2, F2 = 4;

// clang-format off
const Factory kFactories[] = {
    {"square_xl", square_xl_create, Chain::Ehm, &embedded_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_xl_speed", square_xl_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_xl_speed_mem", square_xl_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_xl_slice", square_xl_slice_create, Chain::Ehm, &slice_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_xl_speed_slice", square_xl_speed_slice_create, Chain::Ehm, &slice_speed_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_xl_speed_mem_slice", square_xl_speed_mem_slice_create, Chain::Ehm, &slice_speedmem_extractor, 67, 2, 16, 8, 67, 121, 20, {8, 0}, F0, F0, pb_vermodels_square_xl, false},
    {"square_l", square_l_create, Chain::Ehm, &embedded_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0 | F1, F0 | F1, pb_vermodels_square_l, false},
    {"square_l_slice", square_l_slice_create, Chain::Ehm, &slice_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0 | F1, F0 | F1, pb_vermodels_square_l, false},
    {"square_l_speed", square_l_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0, F0 | F1, pb_vermodels_square_l, false},
    {"square_l_speed_mem", square_l_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0, F0 | F1, pb_vermodels_square_l, false},
    {"square_l_speed_slice", square_l_speed_slice_create, Chain::Ehm, &slice_speed_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0, F0 | F1, pb_vermodels_square_l, false},
    {"square_l_speed_mem_slice", square_l_speed_mem_slice_create, Chain::Ehm, &slice_speedmem_extractor, 67, 3, 32, 16, 46, 121, 20, {16, 0}, F0, F0 | F1, pb_vermodels_square_l, false},
    {"square_m", square_m_create, Chain::Ehmhr, &embedded_extractor, 74, 4, 64, 24, 33, 81, 20, {24, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_m_ehmhr, false},
    {"square_m_speed", square_m_speed_create, Chain::Ehmhr, &embedded_speed_extractor, 74, 4, 64, 24, 33, 81, 20, {24, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_m_ehmhr, false},
    {"square_m_speed_mem", square_m_speed_mem_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 4, 64, 24, 33, 81, 20, {19, 3}, F0 | F1 | F2, F0 | F2, pb_vermodels_sensor_m, false},
    {"square_m_non_hr", square_m_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 4, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_square_m_ehm, false},
    {"square_m_non_hr_speed", square_m_non_hr_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 4, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_square_m_ehm, false},
    {"square_m_non_hr_speed_mem", square_m_non_hr_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 4, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_square_m_ehm, false},
    {"square_m_pro", square_m_pro_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 4, 64, 24, 33, 81, 20, {19, 3}, F0 | F1 | F2, F0 | F2, pb_vermodels_sensor_m, false},
    {"square_s", square_s_create, Chain::Ehmhr, &embedded_extractor, 74, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_s_ehmhr, true},
    {"square_s_speed", square_s_speed_create, Chain::Ehmhr, &embedded_speed_extractor, 74, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_s_ehmhr, true},
    {"square_s_speed_mem", square_s_speed_mem_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 5, 72, 32, 25, 81, 20, {25, 4}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_s_fehm, true},
    {"square_s_pro", square_s_pro_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 5, 72, 32, 25, 81, 20, {25, 4}, F0 | F1 | F2, F0 | F2, pb_vermodels_square_s_fehm, true},
    {"square_s_non_hr", square_s_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_square_s_ehm, true},
    {"square_s_non_hr_speed", square_s_non_hr_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_square_s_ehm, true},
    {"square_s_non_hr_speed_mem", square_s_non_hr_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_square_s_ehm, true},
    {"square_xs", square_xs_create, Chain::Ehmhr, &embedded_extractor, 74, 6, 96, 32, 17, 81, 20, {40, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_sensor_xs, true},
    {"square_xs_speed", square_xs_speed_create, Chain::Ehmhr, &embedded_speed_extractor, 74, 6, 96, 32, 17, 81, 20, {40, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_sensor_xs, true},
    {"square_xs_speed_mem", square_xs_speed_mem_create, Chain::Ehmhr, &embedded_speedmem_extractor, 74, 6, 96, 32, 17, 81, 20, {40, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_sensor_xs, true},
    {"square_xs_non_hr", square_xs_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 6, 96, 32, 17, 81, 20, {40, 0}, F0 | F1, F0, pb_vermodels_square_xs_ehm, true},
    {"square_xxs_non_hr", square_xxs_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 7, 96, 32, 13, 81, 20, {40, 0}, F0 | F1, F0, pb_vermodels_square_xxs_ehm, true},
    {"rectangular_m", rectangular_m_create, Chain::Ehmhr, &embedded_extractor, 74, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_m, false},
    {"rectangular_m_speed", rectangular_m_speed_create, Chain::Ehmhr, &embedded_speed_extractor, 74, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_m, false},
    {"rectangular_m_speed_mem", rectangular_m_speed_mem_create, Chain::Ehmhr, &embedded_speedmem_extractor, 74, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_m, false},
    {"rectangular_m_pro", rectangular_m_pro_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 8, 64, 24, 33, 81, 20, {19, 3}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_m, false},
    {"rectangular_m_non_hr", rectangular_m_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_rectangular_m_ehm, false},
    {"rectangular_m_non_hr_speed", rectangular_m_non_hr_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_rectangular_m_ehm, false},
    {"rectangular_m_non_hr_speed_mem", rectangular_m_non_hr_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 8, 64, 24, 33, 81, 20, {24, 0}, F0 | F1, F0, pb_vermodels_rectangular_m_ehm, false},
    {"rectangular_s", rectangular_s_create, Chain::Ehmhr, &embedded_extractor, 74, 9, 72, 32, 25, 81, 20, {32, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_s, true},
    {"rectangular_s_speed_mem", rectangular_s_speed_mem_create, Chain::Ehmhr, &embedded_speedmem_extractor, 74, 9, 72, 32, 25, 81, 20, {32, 0}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_s, true},
    {"rectangular_s_pro", rectangular_s_pro_create, Chain::ThreeLink, &embedded_speedmem_extractor, 74, 9, 72, 32, 25, 81, 20, {25, 4}, F0 | F1 | F2, F0 | F2, pb_vermodels_rectangular_s, true},
    {"rectangular_s_non_hr", rectangular_s_non_hr_create, Chain::Ehm, &embedded_extractor, 67, 9, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_rectangular_s_ehm, true},
    {"rectangular_s_non_hr_speed_mem", rectangular_s_non_hr_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 9, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_rectangular_s_ehm, true},
    {"swipe", swipe_create, Chain::Ehm, &embedded_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"swipe_speed", swipe_speed_create, Chain::Ehm, &embedded_speed_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"swipe_speed_mem", swipe_speed_mem_create, Chain::Ehm, &embedded_speedmem_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"swipe_slice", swipe_slice_create, Chain::Ehm, &slice_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"swipe_speed_slice", swipe_speed_slice_create, Chain::Ehm, &slice_speed_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"swipe_speed_mem_slice", swipe_speed_mem_slice_create, Chain::Ehm, &slice_speedmem_extractor, 67, 1, 8, 4, 67, 121, 20, {4, 0}, F0, F0, pb_vermodels_swipe, false},
    {"neo_square_m", neo_square_m_create, Chain::Neo, &embedded_extractor, 78, 4, 64, 24, 33, 81, 20, {24, 8}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_m, false},
    {"neo_square_m_speed", neo_square_m_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 4, 64, 24, 33, 81, 20, {24, 8}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_m, false},
    {"neo_square_s", neo_square_s_create, Chain::Neo, &embedded_extractor, 78, 5, 72, 32, 25, 81, 20, {32, 10}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_s, true},
    {"neo_square_s_speed", neo_square_s_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 5, 72, 32, 25, 81, 20, {32, 10}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_s, true},
    {"neo_square_xs", neo_square_xs_create, Chain::Neo, &embedded_extractor, 78, 6, 96, 32, 17, 81, 20, {40, 13}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_xs, true},
    {"neo_square_xs_speed", neo_square_xs_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 6, 96, 32, 17, 81, 20, {40, 13}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_xs, true},
    {"square_xxs", square_xxs_create, Chain::Neo, &embedded_extractor, 78, 7, 96, 32, 13, 81, 20, {40, 13}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_xs, true},
    {"square_xxs_speed", square_xxs_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 7, 96, 32, 13, 81, 20, {40, 13}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_xs, true},
    {"neo_rectangular_m", neo_rectangular_m_create, Chain::Neo, &embedded_extractor, 78, 8, 64, 24, 33, 81, 20, {24, 8}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_m, false},
    {"neo_rectangular_m_speed", neo_rectangular_m_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 8, 64, 24, 33, 81, 20, {24, 8}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_m, false},
    {"neo_rectangular_s", neo_rectangular_s_create, Chain::Neo, &embedded_extractor, 78, 9, 72, 32, 25, 81, 20, {32, 10}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_s, true},
    {"rectangular_s_speed", rectangular_s_speed_create, Chain::Neo, &embedded_speedmem_extractor, 78, 9, 72, 32, 25, 81, 20, {32, 10}, F0 | F1 | F2, F0 | F2, pb_vermodels_neo_s, true},
    {"spect_square_xl", spect_square_xl_create, Chain::Spectral, &spectral_extractor, 66, 2, 16, 8, 67, 121, 20, {8, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
    {"spect_square_xl_slice", spect_square_xl_slice_create, Chain::Spectral, &spectral_slice_extractor, 66, 2, 16, 8, 67, 121, 20, {8, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
    {"spect_square_l", spect_square_l_create, Chain::Spectral, &spectral_extractor, 66, 3, 32, 16, 46, 121, 20, {16, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
    {"spect_square_l_slice", spect_square_l_slice_create, Chain::Spectral, &spectral_slice_extractor, 66, 3, 32, 16, 46, 121, 20, {16, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
    {"spect_square_m", spect_square_m_create, Chain::Spectral, &spectral_extractor, 66, 4, 64, 24, 33, 81, 20, {24, 0}, 0, 0, pb_vermodels_spectral, false},
    {"spect_square_s", spect_square_s_create, Chain::Spectral, &spectral_extractor, 66, 5, 72, 32, 25, 81, 20, {32, 0}, F0 | F1, F0, pb_vermodels_spectral, false},
    {"spect_swipe", spect_swipe_create, Chain::Spectral, &spectral_extractor, 66, 1, 8, 4, 67, 121, 20, {4, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
    {"spect_swipe_slice", spect_swipe_slice_create, Chain::Spectral, &spectral_slice_extractor, 66, 1, 8, 4, 67, 121, 20, {4, 0}, F0 | F1, F0, pb_vermodels_spectral_linear, false},
};
// clang-format on

struct LinkExpect {
    // Null marks a link that only compares and relies on a template type that an earlier link has
    // extracted.
    const pb_extractorI *extractor;
    int32_t type;
    // This and the next field hold the same verifier in every expected link except the last one of
    // the neo chain, where the scores come from one verifier and the decision from another.
    const pb_verifierI *scores;
    const pb_verifierI *combined;
    // The first link of every chain expects 255; the later ones take the counts from the factory's
    // row.
    uint8_t subtemplates;
    int32_t accept_shift, reject;
    // Set on the final link of every chain and also on the second neo link, whose scores go on to
    // the combined neo decision.
    bool pass_on;
    bool preprocessed;
};

// The links the Part's builders make for a factory.
std::vector<LinkExpect> expected_links(const Factory &f) {
    // Used by the Ehm and Ehmhr chains, which serve several types; the other kinds have fixed
    // types in their links.
    const int32_t t = f.type;
    // The row stores plain ints, and a braced initialiser does not allow narrowing them to a byte,
    // so they are cast first. The largest count in the table is 40.
    const auto n2 = static_cast<uint8_t>(f.counts[0]);
    const auto n3 = static_cast<uint8_t>(f.counts[1]);
    switch (f.chain) {
        case Chain::Ehm:
        case Chain::Ehmhr: {
            // These two chain kinds differ only in the verifier of the second link.
            const pb_verifierI *v = f.chain == Chain::Ehm ? &ehm_verifier : &ehmhr_verifier;
            return {{f.extractor, t, &cheetah_verifier, &cheetah_verifier, 255, 0, 0, false, false},
                    {nullptr, t, v, v, n2, 0, 0, true, false}};
        }
        case Chain::ThreeLink:
            // The middle link has its own accept shift of 2 and reject level of 4. The row's
            // counts go to the second and third link, for example 19 and 3 for square_m_speed_mem.
            return {{f.extractor, 74, &cheetah_verifier, &cheetah_verifier, 255, 0, 0, false, false},
                    {nullptr, 74, &ehm_verifier, &ehm_verifier, n2, 2, 4, false, false},
                    {nullptr, 74, &ehmhr_verifier, &ehmhr_verifier, n3, 0, 0, true, false}};
        case Chain::Neo:
            // The second link names the same extractor and type as the first, so extraction finds
            // type 67 present and does not run again. Only the third link, of type 77, needs
            // another extraction, and it works on a preprocessed image.
            return {{f.extractor, 67, &cheetah_verifier, &cheetah_verifier, 255, 0, 0, false, false},
                    {f.extractor, 67, &ehm_verifier, &ehm_verifier, n2, 2, 2, true, false},
                    {&spectral_hr_extractor, 77, &spectral_hr_verifier, &neo_verifier, n3, 0, 0, true, true}};
        case Chain::Spectral:
            return {{f.extractor, 66, &cheetah_verifier, &cheetah_verifier, 255, 0, 0, false, false},
                    {nullptr, 66, &spectral_verifier, &spectral_verifier, n2, 0, 0, true, false}};
    }
    // Reached only by a value outside the enumeration. The empty list would then fail the
    // comparison of link counts.
    return {};
}

// Deletes an algorithm at scope end.
struct Algorithm {
    pb_algorithm *a;
    explicit Algorithm(pb_algorithm *algorithm) : a(algorithm) {}
    ~Algorithm() { pb_algorithm_delete(a); }
    // A copy would hold the same pointer and delete it a second time, so copying is ruled out.
    Algorithm(const Algorithm &) = delete;
    Algorithm &operator=(const Algorithm &) = delete;
};

// Declare it before any Algorithm that uses it. Locals are destroyed in reverse order, so the
// algorithm can still remove its keys from a live session.
struct Session {
    pb_session *s = pb_session_create();
    ~Session() { pb_session_delete(s); }
};

class Factories : public ::testing::TestWithParam<Factory> {};

TEST_P(Factories, BuildTheirChainConfigurationAndFeatures) {
    const Factory &f = GetParam();
    Algorithm alg(f.create(nullptr));
    // Ends the test here on failure, since everything below reads through the pointer.
    ASSERT_NE(alg.a, nullptr);
    EXPECT_EQ(pb_algorithm_get_template_type(alg.a), f.type);
    EXPECT_EQ(pb_algorithm_get_sensor_type(alg.a), 1);
    EXPECT_EQ(pb_algorithm_get_sensor_size(alg.a), f.size);
    // Compares addresses: the factory must install this very list, and an equal copy would not do.
    EXPECT_EQ(pb_algorithm_get_vermodels(alg.a), f.vermodels);

    const pb_algorithm_config *c = pb_algorithm_get_config(alg.a);
    EXPECT_EQ(c->max_templates, f.max_templates);
    EXPECT_EQ(c->enroll_captures, f.captures);
    EXPECT_EQ(c->preset_value1, f.p1);
    EXPECT_EQ(c->preset_value2, f.p2);
    EXPECT_EQ(c->preset_value3, f.p3);
    EXPECT_EQ(c->second_enroll_flag, 1) << "other fields keep their defaults";
    // Only the neo chains extract type 77 next to 67, and they name it as the priority type; the
    // others leave the field at 0.
    EXPECT_EQ(c->priority_type, f.chain == Chain::Neo ? 77 : 0);

    for (int i = 0; i < 3; ++i) {
        // For an enabled set of F0 | F1, which is 3, the shifts give 1, 1 and 0, so features 0 and
        // 1 are on and 2 is off.
        EXPECT_EQ(pb_algorithm_get_feature_state(alg.a, i), (f.on >> i) & 1) << "feature " << i;
        EXPECT_EQ(pb_algorithm_feature_is_mutable(alg.a, i), (f.mutable_features >> i) & 1) << "feature " << i;
    }
    pb_session *session = pb_algorithm_get_session(alg.a);
    // The default -1 stands for an absent key, so a row without the preset also proves that the
    // factory left the setting alone.
    EXPECT_EQ(pb_session_get_int(session, "pb.extractor.dpi", -1), f.dpi_650 ? 650 : -1);

    const std::vector<LinkExpect> links = expected_links(f);
    // Has to stop the test on a mismatch, because the loop below uses the expected count to fetch
    // links by index.
    ASSERT_EQ(pb_algorithm_get_nbr_of_links(alg.a), static_cast<int32_t>(links.size()));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        const pb_algorithm_link *l = pb_algorithm_get_link_at_index(alg.a, static_cast<int32_t>(i));
        const LinkExpect &e = links[i];
        EXPECT_EQ(pb_algorithm_link_get_extractor(l), e.extractor);
        EXPECT_EQ(pb_algorithm_link_get_extract_template_type(l), e.type);
        EXPECT_EQ(pb_algorithm_link_get_feature_score_extractor(l), e.scores);
        EXPECT_EQ(pb_algorithm_link_get_combined_feature_score_verifier(l), e.combined);
        EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(l), e.subtemplates);
        EXPECT_EQ(pb_algorithm_link_get_accept_far_shift(l), e.accept_shift);
        EXPECT_EQ(pb_algorithm_link_get_reject_far(l), e.reject);
        EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(l), e.pass_on ? 1 : 0);
        int32_t level;
        uint8_t count;
        // No factory sets an early reject on its links, so the call must answer 0. The two outputs
        // are not looked at in that case.
        EXPECT_EQ(pb_algorithm_get_early_reject(l, &level, &count), 0);
        pb_preprocessor_list p = pb_algorithm_link_get_preprocessors(l);
        if (e.preprocessed) {
            // A list of exactly one step followed by the closing null. The null checks come first
            // as assertions because the next line reads through both pointers.
            ASSERT_NE(p, nullptr);
            ASSERT_NE(p[0], nullptr);
            EXPECT_EQ(p[0]->preprocess, enhance_image);
            EXPECT_EQ(p[1], nullptr);
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
}

// Every combined verifier the chain scores with (all but the model-free cheetah) finds one
// model of its own feature count in the factory's list, as the chain looks it up.
TEST_P(Factories, ListCarriesEveryModelTheChainUses) {
    const Factory &f = GetParam();
    Algorithm alg(f.create(nullptr));
    ASSERT_NE(alg.a, nullptr);
    pb_vermodel_list list = pb_algorithm_get_vermodels(alg.a);
    ASSERT_NE(list, nullptr);
    for (int32_t i = 0; i < pb_algorithm_get_nbr_of_links(alg.a); ++i) {
        const pb_verifierI *v =
            pb_algorithm_link_get_combined_feature_score_verifier(pb_algorithm_get_link_at_index(alg.a, i));
        // The verifier is recognised by its address. It has no model, so a lookup for it would
        // fail without meaning anything.
        if (v == &cheetah_verifier) continue;
        SCOPED_TRACE("link " + std::to_string(i));
        // The neo verifier takes 57 feature scores and the spectral one 17; the remaining combined
        // verifiers of these chains, ehm and ehmhr, take 30.
        const uint16_t want = v == &neo_verifier ? 57 : v == &spectral_verifier ? 17 : 30;
        for (uint16_t variant : {0, 1}) {
            const pb_vermodel *m = pb_verifierI_get_vermodel(list, v, variant);
            // The exclusive or turns 0 into 1 and 1 into 0, so a list with only one variant of a
            // model still serves a request for either.
            if (!m) m = pb_verifierI_get_vermodel(list, v, variant ^ 1);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->nbr_of_feature_scores, want);
            EXPECT_NE(m->threshold_table, nullptr);
            // Both sides are booleans, so the inequality is an exclusive or: a model has a linear
            // or a quadratic part, but never both or neither.
            EXPECT_TRUE((m->linear_model != nullptr) != (m->quadratic_model != nullptr));
        }
    }
}

// A 160 x 160 capture: the extraction gives every type the chain's links compare.
TEST_P(Factories, ExtractTheTypesTheirChainCompares) {
    const Factory &f = GetParam();
    // The print is synthetic with fixed parameters, and each factory receives the same one. The
    // size and pattern are filled in before the minutiae are scattered, because that call takes
    // the parameters as its input.
    halvo::test::PrintParams p;
    p.rows = p.cols = 160;
    p.flow = halvo::test::Flow::Loop;
    p.wavelength = 9;
    p.noise_sigma = 4;
    p.minutiae = halvo::test::scatter_minutiae(p, 14, 22, 18, 7);
    const halvo::test::SyntheticPrint print = halvo::test::synthetic_print(p);
    pb_image *image = pb_image_create(160, 160, 500, 500, print.pixels.data(), 0);
    ASSERT_NE(image, nullptr);
    Algorithm alg(f.create(nullptr));
    ASSERT_NE(alg.a, nullptr);
    pb_template *t = nullptr;
    EXPECT_EQ(pb_algorithm_extract_template(alg.a, image, nullptr, &t), PB_RC_OK);
    ASSERT_NE(t, nullptr);
    // A set, because links may share a type: the neo links 67, 67 and 77 leave two entries, and
    // the three links of type 74 leave one.
    std::set<int32_t> types;
    for (int32_t i = 0; i < pb_algorithm_get_nbr_of_links(alg.a); ++i)
        types.insert(pb_algorithm_link_get_extract_template_type(pb_algorithm_get_link_at_index(alg.a, i)));
    // Asks for compatibility and not for an equal type number, since a container and a type 67
    // template can both serve other type requests.
    for (int32_t type : types) EXPECT_TRUE(pb_template_is_compatible(t, type)) << "type " << type;
    // Two types, as in the neo chains, give a container of type 84. A single type is handed out
    // plain: 66 and 67 as requested, while links that ask for 74 receive a template that calls
    // itself 67.
    EXPECT_EQ(pb_template_get_type(t), types.size() > 1 ? 84 : (f.type == 74 ? 67 : f.type == 78 ? 67 : f.type));
    pb_template_delete(t);
    pb_image_delete(image);
}

// The names appear in the test listing. The test framework accepts only letters, digits and
// underscores there and needs each name to be unique, which binds the name column of the table.
std::string factory_name(const ::testing::TestParamInfo<Factory> &p) { return p.param.name; }

// Runs every TEST_P of the suite once for each row of the table.
INSTANTIATE_TEST_SUITE_P(All, Factories, ::testing::ValuesIn(kFactories), factory_name);

TEST(FactoryCells, HoldEveryFactoryOnceInTheLibrarysOrder) {
    // These single cells pin the order at both ends of the tables and at some places between. The
    // sets below ignore order, so a swap would not show there.
    EXPECT_EQ(ehm_factory_table[0], swipe_speed_mem_slice_create);
    EXPECT_EQ(ehm_factory_table[20], square_xs_speed_mem_create);
    EXPECT_EQ(ehm_factory_table[34], square_m_speed_mem_create);
    EXPECT_EQ(ehm_factory_table[48], square_xl_create);
    EXPECT_EQ(neo_factory_table[0], rectangular_s_speed_create);
    EXPECT_EQ(neo_factory_table[7], neo_square_xs_create);
    EXPECT_EQ(neo_factory_table[8], neo_square_s_speed_create);
    EXPECT_EQ(neo_factory_table[11], neo_square_m_create);
    EXPECT_EQ(spectral_factory_table[0], spect_swipe_slice_create);
    EXPECT_EQ(spectral_factory_table[7], spect_square_xl_create);

    std::set<pb_algorithm_factory> cells(std::begin(ehm_factory_table), std::end(ehm_factory_table));
    cells.insert(std::begin(neo_factory_table), std::end(neo_factory_table));
    cells.insert(std::begin(spectral_factory_table), std::end(spectral_factory_table));
    std::set<pb_algorithm_factory> all;
    for (const Factory &f : kFactories) all.insert(f.create);
    // Equal sets catch a difference in both directions: a factory in the tables without a row of
    // expectations, and a row whose factory no table holds.
    EXPECT_EQ(cells, all);
    // The number of distinct factories across the three tables. Adding or removing one means
    // changing this number together with the table of rows.
    EXPECT_EQ(cells.size(), 69u);
}

TEST(FactoryCells, VariantRegistryNamesItsFactories) {
    const struct {
        const char *name;
        pb_algorithm_factory factory;
        // The registry's own size code, which is compared with the registry alone. It may differ
        // from the sensor size the factory reports: spectsw-slice has 2 here, while its factory's
        // row has 1.
        int32_t size;
    } some[] = {
        {"ehmsq-xl", square_xl_create, 2},
        {"ehmsq-xs", square_xs_create, 6},
        {"ehmsq-m-spmem", square_m_speed_mem_create, 4},
        {"neosq-xs", neo_square_xs_create, 6},
        {"neosq-s-speed", neo_square_s_speed_create, 5},
        {"neore-s-speed", rectangular_s_speed_create, 9},
        {"ehmre-m-nonhr-spmem", rectangular_m_non_hr_speed_mem_create, 8},
        {"spectsw-slice", spect_swipe_slice_create, 2},
    };
    for (const auto &s : some) {
        // Without this flag a name missing from the registry would pass unnoticed, since no
        // comparison would run for it.
        bool found = false;
        for (const pb_algorithm_variant &v : algorithm_variant_table) {
            if (std::strcmp(v.name, s.name) != 0) continue;
            found = true;
            // The registry stores a pointer to a cell of a factory table, so it takes one more
            // dereference to reach the factory.
            EXPECT_EQ(*v.cell, s.factory) << s.name;
            EXPECT_EQ(v.size_code, s.size) << s.name;
        }
        EXPECT_TRUE(found) << s.name;
    }
    // Every factory the registry names also exists in some cell table, and the families
    // follow the names' prefixes.
    for (const pb_algorithm_variant &v : algorithm_variant_table) {
        ASSERT_NE(v.cell, nullptr) << v.name;
        ASSERT_NE(*v.cell, nullptr) << v.name;
        if (v.family) {
            // Searching backwards from position 0 can match only at the very start, so a result of
            // 0 means that the name begins with the family.
            EXPECT_EQ(std::string(v.name).rfind(v.family, 0), 0u) << v.name;
        }
    }
    // This entry belongs to no family, which is why the loop above has to allow a null one.
    EXPECT_EQ(algorithm_variant_table[26].family, nullptr);
}

TEST(FactorySettings, ExtractorResolutionIsPresetOnlyWhenUnset) {
    Session s;
    // Differs from the 650 this factory would choose, so the value read back shows whose setting
    // won.
    ASSERT_EQ(pb_session_set_int(s.s, "pb.extractor.dpi", 500), PB_RC_OK);
    {
        // The inner scope ends the algorithm while the session is still there, and the check
        // inside shows that a given session is used and not replaced.
        Algorithm alg(square_xs_speed_mem_create(s.s));
        ASSERT_NE(alg.a, nullptr);
        EXPECT_EQ(pb_algorithm_get_session(alg.a), s.s);
        EXPECT_EQ(pb_session_get_int(s.s, "pb.extractor.dpi", 0), 500);
    }
    // The same factory with no earlier setting, so now its own 650 must appear.
    Session fresh;
    Algorithm alg(square_xs_speed_mem_create(fresh.s));
    ASSERT_NE(alg.a, nullptr);
    EXPECT_EQ(pb_session_get_int(fresh.s, "pb.extractor.dpi", 0), 650);
}

// The speed setting trades sub-templates of the deciding link for time.
TEST(FactorySettings, SpeedAndRejectLevelShapeTheLinks) {
    // For the two-link factory, speed is taken from the default 40 and the result kept between 1
    // and 40: 10 gives 30, 39 gives 1, 100 also gives 1 and -5 leaves 40. A reject level of 6
    // replaces the default 4 and leaves the count at 19. Divisions are whole-numbered, so 24 - 23
    // / 3 is 17.
    const struct {
        pb_algorithm_factory create;
        const char *key;
        int32_t value;
        // Index of the link under test, counted from 0, so 1 is the second link and 2 the deciding
        // link of a three-link chain.
        int32_t link;
        uint8_t subtemplates;
        int32_t reject;
    } cases[] = {
        {square_xs_speed_mem_create, "pb.algorithm.speed", 10, 1, 30, 0},
        {square_xs_speed_mem_create, "pb.algorithm.speed", 100, 1, 1, 0},
        {square_xs_speed_mem_create, "pb.algorithm.speed", 39, 1, 1, 0},
        {square_xs_speed_mem_create, "pb.algorithm.speed", -5, 1, 40, 0},
        {square_m_speed_mem_create, "pb.algorithm.reject_far", 6, 1, 19, 6},
        // d = 5: 24 - 5 / 3 = 23 in the ehm link, (24 - 5) / 2 = 9 in the ehmhr link.
        {square_m_speed_mem_create, "pb.algorithm.speed", 5, 1, 23, 4},
        {square_m_speed_mem_create, "pb.algorithm.speed", 5, 2, 9, 0},
        // d = s - 1 = 23: (24 - 23) is below 2, so the ehmhr link keeps 1.
        {square_m_speed_mem_create, "pb.algorithm.speed", 30, 2, 1, 0},
        {square_m_speed_mem_create, "pb.algorithm.speed", 30, 1, 24 - 23 / 3, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        Session s;
        // Has to come before the creation, because the factory reads the settings while it builds
        // the links.
        ASSERT_EQ(pb_session_set_int(s.s, c.key, c.value), PB_RC_OK);
        Algorithm alg(c.create(s.s));
        ASSERT_NE(alg.a, nullptr);
        const pb_algorithm_link *l = pb_algorithm_get_link_at_index(alg.a, c.link);
        EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(l), c.subtemplates);
        EXPECT_EQ(pb_algorithm_link_get_reject_far(l), c.reject);
    }
}

TEST(FactorySettings, LowLatencyIsWrittenOnlyWhenAbsent) {
    Session set;
    // An explicit 0 must survive. A check that treated 0 like an absent key would overwrite it
    // with 1.
    ASSERT_EQ(pb_session_set_int(set.s, "pb.ehm.spectral_low_latency", 0), PB_RC_OK);
    pb_algorithm_chain *chain = fspec_create_chain(set.s, &embedded_speedmem_extractor, &ehm_preset[14]);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(chain), 3);
    // No algorithm has taken the chain over, so the test owns it and deletes it directly.
    pb_algorithm_chain_delete(chain);
    EXPECT_EQ(pb_session_get_int(set.s, "pb.ehm.spectral_low_latency", -1), 0);

    Session unset;
    // Building the chain is enough to write the setting; no algorithm is involved. The value stays
    // in the session after the chain is gone.
    chain = fspec_create_chain(unset.s, &embedded_speedmem_extractor, &ehm_preset[14]);
    pb_algorithm_chain_delete(chain);
    EXPECT_EQ(pb_session_get_int(unset.s, "pb.ehm.spectral_low_latency", -1), 1);

    // Without a session the pro factories write into the algorithm's own session, not the
    // process-wide settings.
    Algorithm alg(square_m_pro_create(nullptr));
    ASSERT_NE(alg.a, nullptr);
    EXPECT_EQ(pb_session_get_int(pb_algorithm_get_session(alg.a), "pb.ehm.spectral_low_latency", -1), 1);
    // A null session stands for the process-wide settings. Had the factory written there, every
    // later algorithm without the key would have seen it.
    EXPECT_EQ(pb_session_get_int(nullptr, "pb.ehm.spectral_low_latency", -1), -1);
}

TEST(FactorySettings, GenericRowsAndNeoSettings) {
    // Rows outside the table are refused on both sides, while 0 and 6 are accepted below.
    EXPECT_EQ(generic_create(nullptr, &embedded_extractor, 12, pb_vermodels_neo_m), nullptr);
    EXPECT_EQ(generic_create(nullptr, &embedded_extractor, -1, pb_vermodels_neo_m), nullptr);

    Session s;
    // Both settings are copied into the configuration during creation, so they have to be in place
    // before the first algorithm is made.
    ASSERT_EQ(pb_session_set_int(s.s, "pb.multitemplate.max_size", 30000), PB_RC_OK);
    ASSERT_EQ(pb_session_set_int(s.s, "pb.multitemplate.neo_templates", 5), PB_RC_OK);
    Algorithm a0(generic_create(s.s, &embedded_extractor, 0, pb_vermodels_neo_m));
    // Made without the caller's session, so it must not see the two settings: its maximum size
    // stays 0 where the other one has 30000.
    Algorithm a6(generic_create(nullptr, &embedded_extractor, 6, pb_vermodels_neo_m));
    ASSERT_NE(a0.a, nullptr);
    ASSERT_NE(a6.a, nullptr);
    EXPECT_EQ(pb_algorithm_get_config(a0.a)->max_template_size, 30000);
    EXPECT_EQ(pb_algorithm_get_config(a0.a)->priority_count, 5);
    EXPECT_EQ(pb_algorithm_get_config(a6.a)->max_template_size, 0);
    // Rows 0 and 6 are two ways to the same setup, so size, sub-template counts and deciding
    // verifiers have to agree link by link.
    EXPECT_EQ(pb_algorithm_get_sensor_size(a0.a), pb_algorithm_get_sensor_size(a6.a));
    for (int32_t i = 0; i < 3; ++i) {
        const pb_algorithm_link *l0 = pb_algorithm_get_link_at_index(a0.a, i);
        const pb_algorithm_link *l6 = pb_algorithm_get_link_at_index(a6.a, i);
        EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(l0), pb_algorithm_link_get_nbr_of_subtemplates(l6));
        EXPECT_EQ(pb_algorithm_link_get_combined_feature_score_verifier(l0),
                  pb_algorithm_link_get_combined_feature_score_verifier(l6));
    }

    // Feature 1 may not change in the neo family.
    Algorithm neo(neo_square_xs_create(nullptr));
    ASSERT_NE(neo.a, nullptr);
    // The feature is on but not in the mutable set. The refusal must also leave the mirrored key
    // at 1, otherwise session and algorithm would disagree.
    EXPECT_EQ(pb_algorithm_set_feature_state(neo.a, 1, 0), PB_RC_FAILED);
    EXPECT_EQ(pb_session_get_int(pb_algorithm_get_session(neo.a), "pb.ehm.spectral_fullsearch", -1), 1);
}

// Out of memory anywhere in a factory leaves nothing behind; the algorithm it hands out
// is whole. (The algorithm's own session writes of its feature keys ignore their results,
// so a failure there still gives an algorithm.)
TEST(FactorySettings, ReleaseEverythingWhenMemoryRunsOut) {
    // Covers all five chain kinds, with the three-link one both as a speed_mem and as a pro
    // factory, together with the number of links a complete algorithm must have.
    const struct {
        pb_algorithm_factory create;
        int32_t links;
    } cases[] = {{square_xs_speed_mem_create, 2}, {square_m_speed_mem_create, 3}, {neo_square_xs_create, 3},
                 {square_m_pro_create, 3},        {spect_square_m_create, 2},     {square_l_create, 2}};
    for (const auto &c : cases) {
        // Counts the creations that failed. If it stayed 0, no allocation failure would have
        // reached the factory and the test would have shown nothing.
        int refused = 0;
        halvo::test::for_each_allocation_failure([&](halvo::test::AllocHook &hook) {
            // With a null session the allocations of the algorithm's own session are among those
            // that can fail.
            pb_algorithm *a = c.create(nullptr);
            if (a) {
                // A creation that succeeds despite a failed allocation must still give the full
                // chain and the model list, never a shortened one.
                EXPECT_EQ(pb_algorithm_get_nbr_of_links(a), c.links);
                EXPECT_NE(pb_algorithm_get_vermodels(a), nullptr);
            } else {
                // Null is acceptable only as the answer to an allocation that really failed in
                // this run.
                EXPECT_GT(hook.failures(), 0);
                ++refused;
            }
            // Runs for both outcomes, since deleting a null algorithm does nothing.
            pb_algorithm_delete(a);
        });
        EXPECT_GT(refused, 0);
    }
}

}  // namespace
