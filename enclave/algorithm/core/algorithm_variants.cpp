/*
 * Builds ready-made algorithms from constant tables: a variant record names a preset row, feature
 * lists and verifier models, and the row selects the builder that strings two or three links into
 * a chain. A factory takes a session, presets the extractor resolution where asked to, builds the
 * chain, fills a configuration from the row and passes both to pb_algorithm_create. The chain
 * belongs to the builder object until it is released and to the algorithm once that exists; a
 * failure in between frees it and yields null. The registry at the end refers to factories by
 * table position, so the order of those tables matters.
 */
#include "pb_algorithm_variants.h"

#include "pb_neo_verifier.h"
#include "pb_session.h"
#include "pb_template.h"
#include "spectral_extractor.h"

namespace {

// Feature lists of the factories (indices of pb_algorithm_feature).
struct feature_list {
    // Only the first count entries are meaningful; the rest are zero padding. Since 0 is itself a
    // feature index, kNone and k0 differ in nothing but their count.
    int32_t ids[3];
    int32_t count;
};
constexpr feature_list kNone = {{0, 0, 0}, 0};
constexpr feature_list k0 = {{0, 0, 0}, 1};
constexpr feature_list k01 = {{0, 1, 0}, 2};
constexpr feature_list k02 = {{0, 2, 0}, 2};
constexpr feature_list k012 = {{0, 1, 2}, 3};

// Sub-template count as an unsigned byte, bounded to 1..255.
uint8_t subtemplate_count(int32_t n) { return static_cast<uint8_t>(n < 1 ? 1 : (n > 255 ? 255 : n)); }

// Owns the links and the chain until the builder hands the chain out.
class ChainBuilder {
public:
    // Allocation may fail here without notice; the first add then sees the null chain and returns
    // false.
    ChainBuilder() : chain_(pb_algorithm_chain_create()) {}
    // Copying is ruled out because two builders holding one chain would both delete it.
    ChainBuilder(const ChainBuilder &) = delete;
    ChainBuilder &operator=(const ChainBuilder &) = delete;
    // Frees a half-built chain when a builder function returns early. After release or a failed
    // add the pointer is null and the delete does nothing.
    ~ChainBuilder() { pb_algorithm_chain_delete(chain_); }

    // Appends a link; false (the chain is then dropped) when it cannot be made.
    bool add(const pb_extractorI *extractor, int32_t type, int32_t second_type, pb_preprocessor_list preprocessors,
             const pb_verifierI *scores, const pb_verifierI *combined, int32_t accept_shift, int32_t reject,
             bool pass_on, int32_t subtemplates = -1) {
        if (!chain_) return false;
        pb_algorithm_link *link = pb_algorithm_link_create(extractor, type, second_type, preprocessors, scores,
                                                           combined, accept_shift, reject);
        if (!link) {
            // The links added so far go with the chain. Clearing the pointer makes later adds fail
            // and keeps the destructor from deleting the chain a second time.
            pb_algorithm_chain_delete(chain_);
            chain_ = nullptr;
            return false;
        }
        // Link flags start at 0, which means scores are passed on, so only the opposite case needs
        // a flag.
        if (!pass_on) pb_algorithm_link_set_flag(link, PB_LINK_FLAG_NO_PASS_ON);
        // The default of -1 leaves the count at PB_LINK_COUNT_NOT_SET. An explicit 0 counts as
        // given and is raised to 1 by the clamp, while 300 would become 255.
        if (subtemplates >= 0) pb_algorithm_link_set_nbr_of_subtemplates(link, subtemplate_count(subtemplates));
        pb_algorithm_chain_append_link(chain_, link);
        return true;
    }

    // Hands ownership to the caller and empties the builder, so its destructor no longer frees the
    // chain.
    pb_algorithm_chain *release() {
        pb_algorithm_chain *chain = chain_;
        chain_ = nullptr;
        return chain;
    }

private:
    pb_algorithm_chain *chain_;
};

// d of the two-link builders: the speed setting when the row's count is above it, else one
// less than the count (so at least one sub-template is kept). A negative speed keeps all.
int32_t speed_reduction(pb_session *session, int32_t s, int32_t default_speed) {
    // The default applies when the session has no such setting: the two-link builders pass 0,
    // fehm_create_chain a value derived from the row's count.
    int32_t speed = pb_session_get_int(session, "pb.algorithm.speed", default_speed);
    if (speed < 0) speed = 0;
    // With s = 24, a speed of 10 gives d = 10 and leaves 14 sub-templates; a speed of 24 or more
    // gives d = 23 and leaves one.
    return s > speed ? speed : s - 1;
}

// Shared by the ehm and ehmhr builders, which differ only in the verifier of the second link. The
// first link extracts and uses the cheetah verifier without passing its scores on; the second has
// no extractor and names the same template type.
pb_algorithm_chain *two_link_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row,
                                   const pb_verifierI *verifier) {
    if (!row) return nullptr;
    const int32_t s = row->subtemplates;
    // The default speed of 0 gives d = 0 for a positive count, so without the setting the second
    // link keeps the row's full count.
    const int32_t d = speed_reduction(session, s, 0);
    ChainBuilder b;
    if (!b.add(extractor, row->extract_type, PB_TEMPLATE_TYPE_EHM, nullptr, &cheetah_verifier, &cheetah_verifier, 0, 0,
               false) ||
        !b.add(nullptr, row->extract_type, PB_TEMPLATE_TYPE_EHM, nullptr, verifier, verifier, 0, 0, true, s - d))
        return nullptr;
    // Reached only when both links were appended; on the early return above, the builder's
    // destructor frees whatever was built.
    return b.release();
}

}  // namespace

pb_algorithm_chain *ehm_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row) {
    return two_link_chain(session, extractor, row, &ehm_verifier);
}

pb_algorithm_chain *ehmhr_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row) {
    return two_link_chain(session, extractor, row, &ehmhr_verifier);
}

// Puts the ehm verifier between the cheetah and ehmhr ones, with fewer sub-templates at each step.
// The template type is fixed for the three links, so the row's extract_type has no effect here.
pb_algorithm_chain *fehm_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row) {
    if (!row) return nullptr;
    const int32_t s = row->subtemplates;
    // About three quarters of the count, less one: s = 24 gives 72 >> 2 = 18, so 17, and s = 32
    // gives 23. For s = 1 the -1 wraps to 255, which speed_reduction then turns into d = 0.
    const uint8_t default_speed = static_cast<uint8_t>(((3 * s) >> 2) - 1);
    const uint8_t d = static_cast<uint8_t>(speed_reduction(session, s, default_speed));
    // Applies to the middle link alone; the first and last links are built with a reject level of
    // 0.
    const int32_t reject = pb_session_get_int(session, "pb.algorithm.reject_far", 4);
    constexpr int32_t t = PB_TEMPLATE_TYPE_EHM_HR;
    ChainBuilder b;
    // For s = 24 and d = 17 the middle link gets 24 - 17 / 3 = 19 sub-templates and the last one
    // (24 - 17) / 2 = 3. A setting of 0 gives 24 and 12. When s - d is 1 the halving would yield
    // 0, hence the explicit 1.
    if (!b.add(extractor, t, t, nullptr, &cheetah_verifier, &cheetah_verifier, 0, 0, false) ||
        !b.add(nullptr, t, t, nullptr, &ehm_verifier, &ehm_verifier, 2, reject, false, s - d / 3) ||
        !b.add(nullptr, t, t, nullptr, &ehmhr_verifier, &ehmhr_verifier, 0, 0, true, s - d >= 2 ? (s - d) / 2 : 1))
        return nullptr;
    return b.release();
}

// Adds one session setting to the chain of fehm_create_chain. The value 1 is written only when the
// key is absent, so a caller's explicit 0 stands. Because it writes to the session, make_variant
// compares the row's builder with this function to decide whether the factory takes its own
// session reference.
pb_algorithm_chain *fspec_create_chain(pb_session *session, const pb_extractorI *extractor, const ehm_preset_row *row) {
    // 4711 is no value a caller sets: it tells an absent key from one set to 0.
    if (pb_session_get_int(session, "pb.ehm.spectral_low_latency", 4711) == 4711 &&
        pb_session_set_int(session, "pb.ehm.spectral_low_latency", 1) != PB_RC_OK)
        return nullptr;
    return fehm_create_chain(session, extractor, row);
}

// Used for rows whose builder column is null. Without a session there is no speed reduction: the
// second link gets the row's full count, subject only to the 1..255 clamp.
pb_algorithm_chain *generic_create_chain(const pb_extractorI *extractor, const ehm_preset_row *row) {
    if (!row) return nullptr;
    constexpr int32_t t = PB_TEMPLATE_TYPE_SPECTRAL;
    ChainBuilder b;
    if (!b.add(extractor, t, t, nullptr, &cheetah_verifier, &cheetah_verifier, 0, 0, false) ||
        !b.add(nullptr, t, t, nullptr, &spectral_verifier, &spectral_verifier, 0, 0, true, row->subtemplates))
        return nullptr;
    return b.release();
}

// ---------------------------------------------------------------------------------------
// Presets.

constinit const ehm_preset_row ehm_preset[PB_EHM_PRESET_ROWS] = {
    {ehm_create_chain, 67, 16, 8, 8, 67, 121, 20, 2, 1},     // 0 square xl
    {ehm_create_chain, 67, 32, 16, 16, 46, 121, 20, 3, 1},   // 1 square l
    {ehmhr_create_chain, 74, 64, 24, 24, 33, 81, 20, 4, 1},  // 2 square m
    {ehmhr_create_chain, 74, 72, 32, 32, 25, 81, 20, 5, 1},  // 3 square s
    {ehm_create_chain, 67, 72, 32, 32, 25, 81, 20, 5, 1},    // 4 square s, non-hr
    {ehmhr_create_chain, 74, 96, 32, 40, 17, 81, 20, 6, 1},  // 5 square xs
    {ehmhr_create_chain, 74, 64, 24, 24, 33, 81, 20, 8, 1},  // 6 rectangular m
    {ehm_create_chain, 67, 64, 24, 24, 33, 81, 20, 8, 1},    // 7 rectangular m, non-hr
    {ehmhr_create_chain, 74, 72, 32, 32, 25, 81, 20, 9, 1},  // 8 rectangular s
    {ehm_create_chain, 67, 8, 4, 4, 67, 121, 20, 1, 2},      // 9 swipe
    {ehm_create_chain, 67, 64, 24, 24, 33, 81, 20, 4, 1},    // 10 square m, non-hr
    {ehm_create_chain, 67, 72, 32, 32, 25, 81, 20, 9, 1},    // 11 rectangular s, non-hr
    {ehm_create_chain, 67, 96, 32, 40, 17, 81, 20, 6, 1},    // 12 square xs, non-hr
    {ehm_create_chain, 67, 96, 32, 40, 13, 81, 20, 7, 1},    // 13 square xxs, non-hr
    {fspec_create_chain, 74, 64, 24, 24, 33, 81, 20, 4, 1},  // 14 square m pro
    {fspec_create_chain, 74, 72, 32, 32, 25, 81, 20, 5, 1},  // 15 square s pro
    {fehm_create_chain, 74, 64, 24, 24, 33, 81, 20, 4, 1},   // 16 square m speed-mem
    {fehm_create_chain, 74, 72, 32, 32, 25, 81, 20, 5, 1},   // 17 square s speed-mem
    {fehm_create_chain, 74, 64, 24, 24, 33, 81, 20, 8, 1},   // 18 rectangular m pro
    {fehm_create_chain, 74, 72, 32, 32, 25, 81, 20, 9, 1},   // 19 rectangular s pro
};

// The spectral family's builder takes no session; the column is left empty.
constinit const ehm_preset_row spectral_preset[PB_SPECTRAL_PRESET_ROWS] = {
    {nullptr, 66, 16, 8, 8, 67, 121, 20, 2, 1},    // 0 square xl
    {nullptr, 66, 32, 16, 16, 46, 121, 20, 3, 1},  // 1 square l
    {nullptr, 66, 72, 32, 32, 25, 81, 20, 5, 1},   // 2 square s
    {nullptr, 66, 8, 4, 4, 67, 121, 20, 1, 1},     // 3 swipe
    {nullptr, 66, 64, 24, 24, 33, 81, 20, 4, 1},   // 4 square m
};

// Rows 6 to 11 repeat the values of rows 0 to 5 in the same order, so a change to row 1, for
// example, has to be made in row 7 as well if the two are to stay alike. The neo factories address
// these rows by number.
constinit const generic_preset_row generic_preset[PB_GENERIC_PRESET_ROWS] = {
    {64, 24, 24, 33, 81, 20, 4}, {72, 32, 32, 25, 81, 20, 5}, {96, 32, 40, 17, 81, 20, 6}, {96, 32, 40, 13, 81, 20, 7},
    {64, 24, 24, 33, 81, 20, 8}, {72, 32, 32, 25, 81, 20, 9}, {64, 24, 24, 33, 81, 20, 4}, {72, 32, 32, 25, 81, 20, 5},
    {96, 32, 40, 17, 81, 20, 6}, {96, 32, 40, 13, 81, 20, 7}, {64, 24, 24, 33, 81, 20, 8}, {72, 32, 32, 25, 81, 20, 9},
};

#define HALVO_ON \
    { 0, 1, 2 }
// Indexed by the same row number as generic_preset, so all three generic tables must keep the same
// length and order.
constinit const int32_t generic_preset_features_on[PB_GENERIC_PRESET_ROWS][3] = {
    HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON,
    HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON, HALVO_ON,
};
#undef HALVO_ON
// Feature 1 is on in the table above but missing here, so it is not listed as changeable. The -1
// fills the third cell, since generic_create passes a fixed length of 3.
#define HALVO_MUTABLE \
    { 0, 2, -1 }
constinit const int32_t generic_preset_features_mutable[PB_GENERIC_PRESET_ROWS][3] = {
    HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE,
    HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE, HALVO_MUTABLE,
};
#undef HALVO_MUTABLE

// ---------------------------------------------------------------------------------------
// Assembly.

namespace {

// The session a factory works on: its own reference (made when the caller gave none) for
// the factories that preset the extractor's resolution to 650 dpi or write a setting, else
// the caller's session as it is.
class FactorySession {
public:
    // With own set, a reference is taken here and given back by the destructor, so it is dropped
    // on each return path of the factory.
    FactorySession(pb_session *caller, bool own) : own_(own) {
        session_ = own ? pb_session_create_or_retain(caller) : caller;
    }
    // A copy would give the same session reference back twice.
    FactorySession(const FactorySession &) = delete;
    FactorySession &operator=(const FactorySession &) = delete;
    ~FactorySession() {
        if (own_) pb_session_delete(session_);
    }
    // False when the factory needs a session of its own and none could be had.
    bool ok() const { return !own_ || session_ != nullptr; }
    // Valid only while this object lives when the reference is its own, so the chain and the
    // algorithm are created before it leaves scope. May be null when the caller's session is used
    // as it is.
    pb_session *get() const { return session_; }

private:
    pb_session *session_;
    bool own_;
};

// A failure to store the setting makes the factory return null instead of an algorithm without the
// preset.
bool preset_dpi_650(pb_session *session) {
    return pb_session_set_int_preserve(session, "pb.extractor.dpi", 650) == PB_RC_OK;
}

// Starts from the defaults and replaces only the five values given by a row, so the remaining
// fields, such as second_enroll_flag with its 1, keep their default.
pb_algorithm_config config_from(uint8_t max_templates, uint8_t captures, int32_t p1, int32_t p2, uint8_t p3) {
    pb_algorithm_config config;
    pb_algorithm_default_config(&config);
    config.max_templates = max_templates;
    config.enroll_captures = captures;
    config.preset_value1 = p1;
    config.preset_value2 = p2;
    config.preset_value3 = p3;
    return config;
}

// The chain passes to the algorithm on success; otherwise it is deleted here.
pb_algorithm *create_algorithm(pb_session *session, pb_algorithm_chain *chain, int32_t type, int32_t size_code,
                               const int32_t *on, int32_t n_on, const int32_t *mutable_ids, int32_t n_mutable,
                               const pb_algorithm_config &config, pb_vermodel_list vermodels) {
    // Lets callers pass a builder's result straight in: a chain that could not be built ends here
    // as a null algorithm.
    if (!chain) return nullptr;
    pb_algorithm *algorithm =
        pb_algorithm_create(session, chain, type, 1, size_code, on, n_on, mutable_ids, n_mutable, &config);
    if (!algorithm) {
        // pb_algorithm_create leaves the chain with its caller on failure, so it has to be freed
        // before returning.
        pb_algorithm_chain_delete(chain);
        return nullptr;
    }
    // The models are not among the creation arguments and are attached once the algorithm exists.
    pb_algorithm_set_vermodels(algorithm, vermodels);
    return algorithm;
}

// One ehm-family or spectral-family factory.
struct variant {
    // Must not be null: make_variant reads the builder through it before any check.
    const ehm_preset_row *row;
    int32_t template_type;
    feature_list on;
    // Features the caller may switch later. This is independent of the list above: a feature can
    // be on but fixed, or off but changeable.
    feature_list mutable_features;
    pb_vermodel_list vermodels;
    bool dpi_650;
};

pb_algorithm *make_variant(pb_session *caller, const variant &v, const pb_extractorI *extractor) {
    // The three-link spectral builder writes a setting: it needs the algorithm's own session.
    const bool writes_setting = v.row->builder == fspec_create_chain;
    // Either reason is enough to take a reference. Otherwise the caller's session, possibly null,
    // is used directly.
    FactorySession session(caller, v.dpi_650 || writes_setting);
    if (!session.ok()) return nullptr;
    // Comes before the chain and the algorithm are created, so that both are built from a session
    // which already holds the resolution.
    if (v.dpi_650 && !preset_dpi_650(session.get())) return nullptr;
    const ehm_preset_row &row = *v.row;
    pb_algorithm_chain *chain =
        row.builder ? row.builder(session.get(), extractor, &row) : generic_create_chain(extractor, &row);
    // Filled even if the builder returned null; create_algorithm sorts that case out, so no check
    // is needed in between.
    const pb_algorithm_config config =
        config_from(row.max_templates, row.captures, row.preset_value1, row.preset_value2, row.preset_value3);
    // The id arrays lie in the variant record. The records have static storage, so these pointers
    // stay valid after the factory returns.
    return create_algorithm(session.get(), chain, v.template_type, row.size_code, v.on.ids, v.on.count,
                            v.mutable_features.ids, v.mutable_features.count, config, v.vermodels);
}

// The neo counterpart of make_variant. Its chain builder writes no setting, so the resolution
// preset is the only reason to take a session reference.
pb_algorithm *make_neo(pb_session *caller, const pb_extractorI *extractor, int32_t row, pb_vermodel_list vermodels,
                       bool dpi_650) {
    FactorySession session(caller, dpi_650);
    if (!session.ok()) return nullptr;
    if (dpi_650 && !preset_dpi_650(session.get())) return nullptr;
    return generic_create(session.get(), extractor, row, vermodels);
}

}  // namespace

pb_algorithm *generic_create(pb_session *session, const pb_extractorI *extractor, int32_t row,
                             pb_vermodel_list vermodels) {
    // The one range check covers generic_preset and both feature tables, which are all indexed
    // with this row.
    if (row < 0 || row >= PB_GENERIC_PRESET_ROWS) return nullptr;
    const generic_preset_row &p = generic_preset[row];
    pb_algorithm_config config =
        config_from(p.max_templates, p.captures, p.preset_value1, p.preset_value2, p.preset_value3);
    // Unlike the ehm and spectral variants, which keep the default of 0 for the template size and
    // priority count, these two can be set through the session.
    config.max_template_size = pb_session_get_int(session, "pb.multitemplate.max_size", 0);
    config.priority_count = static_cast<uint8_t>(pb_session_get_int(session, "pb.multitemplate.neo_templates", 0));
    config.priority_type = PB_TEMPLATE_TYPE_SPECTRAL_HR;

    const int32_t s = p.subtemplates;
    constexpr int32_t t = PB_TEMPLATE_TYPE_EHM;
    // Two kinds of template are extracted: the caller's extractor serves the first two links and
    // the spectral one the third. The last link scores with one verifier and combines with
    // another, neo_verifier. Its share is a third of the count, rounded down: 24 gives 8 and 32
    // gives 10.
    ChainBuilder b;
    // The ehm link extracts what the cheetah link did, so the minutiae extractor runs once.
    if (!b.add(extractor, t, t, nullptr, &cheetah_verifier, &cheetah_verifier, 0, 0, false) ||
        !b.add(extractor, t, t, nullptr, &ehm_verifier, &ehm_verifier, 2, 2, true, s) ||
        !b.add(&spectral_hr_extractor, PB_TEMPLATE_TYPE_SPECTRAL_HR, PB_TEMPLATE_TYPE_NEO, pb_neo_preprocessors,
               &spectral_hr_verifier, &neo_verifier, 0, 0, true, s / 3))
        return nullptr;
    // Releasing empties the builder, so from here on create_algorithm alone is responsible for the
    // chain, including freeing it on failure.
    return create_algorithm(session, b.release(), PB_TEMPLATE_TYPE_NEO, p.size_code, generic_preset_features_on[row], 3,
                            generic_preset_features_mutable[row], 3, config, vermodels);
}

// ---------------------------------------------------------------------------------------
// The factories.

namespace {

// Variant records: preset row, template type, features on / mutable, vermodel list, 650 dpi.
constexpr variant kSquareXl = {&ehm_preset[0], 67, k0, k0, pb_vermodels_square_xl, false};
// Feature 1 is off but changeable here, which is what allows the plain square l factories to
// switch it on after creation.
constexpr variant kSquareL = {&ehm_preset[1], 67, k0, k01, pb_vermodels_square_l, false};
constexpr variant kSquareM = {&ehm_preset[2], 74, k012, k02, pb_vermodels_square_m_ehmhr, false};
// Rows 16 and 14 differ only in their builder: this one uses fehm_create_chain directly, while the
// pro record below goes through fspec_create_chain and its extra session setting.
constexpr variant kSquareMSpeedMem = {&ehm_preset[16], 74, k012, k02, pb_vermodels_sensor_m, false};
constexpr variant kSquareMNonHr = {&ehm_preset[10], 67, k01, k0, pb_vermodels_square_m_ehm, false};
constexpr variant kSquareMPro = {&ehm_preset[14], 74, k012, k02, pb_vermodels_sensor_m, false};
// The first record with the 650 dpi preset. The s, xs and xxs sizes of the ehm family carry it,
// the larger ones and swipe do not.
constexpr variant kSquareS = {&ehm_preset[3], 74, k012, k02, pb_vermodels_square_s_ehmhr, true};
constexpr variant kSquareSSpeedMem = {&ehm_preset[17], 74, k012, k02, pb_vermodels_square_s_fehm, true};
constexpr variant kSquareSPro = {&ehm_preset[15], 74, k012, k02, pb_vermodels_square_s_fehm, true};
// The records on template type 67 with features 0 and 1 on leave only feature 0 changeable,
// whereas those on type 74 start with three features on and allow 0 and 2 to change.
constexpr variant kSquareSNonHr = {&ehm_preset[4], 67, k01, k0, pb_vermodels_square_s_ehm, true};
constexpr variant kSquareXs = {&ehm_preset[5], 74, k012, k02, pb_vermodels_sensor_xs, true};
constexpr variant kSquareXsNonHr = {&ehm_preset[12], 67, k01, k0, pb_vermodels_square_xs_ehm, true};
constexpr variant kSquareXxsNonHr = {&ehm_preset[13], 67, k01, k0, pb_vermodels_square_xxs_ehm, true};
constexpr variant kRectM = {&ehm_preset[6], 74, k012, k02, pb_vermodels_rectangular_m, false};
// Despite the shared suffix this row is built by fehm_create_chain, not by fspec_create_chain as
// for the square pro records, so no setting is written and the caller's session is used as it is.
constexpr variant kRectMPro = {&ehm_preset[18], 74, k012, k02, pb_vermodels_rectangular_m, false};
constexpr variant kRectMNonHr = {&ehm_preset[7], 67, k01, k0, pb_vermodels_rectangular_m_ehm, false};
constexpr variant kRectS = {&ehm_preset[8], 74, k012, k02, pb_vermodels_rectangular_s, true};
constexpr variant kRectSPro = {&ehm_preset[19], 74, k012, k02, pb_vermodels_rectangular_s, true};
constexpr variant kRectSNonHr = {&ehm_preset[11], 67, k01, k0, pb_vermodels_rectangular_s_ehm, true};
constexpr variant kSwipe = {&ehm_preset[9], 67, k0, k0, pb_vermodels_swipe, false};
// The spectral rows have no builder, so these records go through generic_create_chain and the
// speed setting does not affect them.
constexpr variant kSpectXl = {&spectral_preset[0], 66, k01, k0, pb_vermodels_spectral_linear, false};
constexpr variant kSpectL = {&spectral_preset[1], 66, k01, k0, pb_vermodels_spectral_linear, false};
constexpr variant kSpectS = {&spectral_preset[2], 66, k01, k0, pb_vermodels_spectral, false};
constexpr variant kSpectSwipe = {&spectral_preset[3], 66, k01, k0, pb_vermodels_spectral_linear, false};
// The only record with both lists empty: no feature is requested as on and none as changeable.
constexpr variant kSpectM = {&spectral_preset[4], 66, kNone, kNone, pb_vermodels_spectral, false};

}  // namespace

// The macro takes the extractor by name and adds the address operator itself. Factories sharing a
// record therefore differ in nothing but the extractor.
#define HALVO_VARIANT(name, cells, extractor) \
    pb_algorithm *name(pb_session *session) { return make_variant(session, cells, &extractor); }

HALVO_VARIANT(square_xl_create, kSquareXl, embedded_extractor)
HALVO_VARIANT(square_xl_speed_create, kSquareXl, embedded_speed_extractor)
HALVO_VARIANT(square_xl_speed_mem_create, kSquareXl, embedded_speedmem_extractor)
HALVO_VARIANT(square_xl_slice_create, kSquareXl, slice_extractor)
HALVO_VARIANT(square_xl_speed_slice_create, kSquareXl, slice_speed_extractor)
HALVO_VARIANT(square_xl_speed_mem_slice_create, kSquareXl, slice_speedmem_extractor)
HALVO_VARIANT(square_l_speed_create, kSquareL, embedded_speed_extractor)
HALVO_VARIANT(square_l_speed_mem_create, kSquareL, embedded_speedmem_extractor)
HALVO_VARIANT(square_l_speed_slice_create, kSquareL, slice_speed_extractor)
HALVO_VARIANT(square_l_speed_mem_slice_create, kSquareL, slice_speedmem_extractor)
HALVO_VARIANT(square_m_create, kSquareM, embedded_extractor)
HALVO_VARIANT(square_m_speed_create, kSquareM, embedded_speed_extractor)
HALVO_VARIANT(square_m_speed_mem_create, kSquareMSpeedMem, embedded_speedmem_extractor)
HALVO_VARIANT(square_m_non_hr_create, kSquareMNonHr, embedded_extractor)
HALVO_VARIANT(square_m_non_hr_speed_create, kSquareMNonHr, embedded_speed_extractor)
HALVO_VARIANT(square_m_non_hr_speed_mem_create, kSquareMNonHr, embedded_speedmem_extractor)
HALVO_VARIANT(square_m_pro_create, kSquareMPro, embedded_speedmem_extractor)
HALVO_VARIANT(square_s_create, kSquareS, embedded_extractor)
HALVO_VARIANT(square_s_speed_create, kSquareS, embedded_speed_extractor)
HALVO_VARIANT(square_s_speed_mem_create, kSquareSSpeedMem, embedded_speedmem_extractor)
HALVO_VARIANT(square_s_pro_create, kSquareSPro, embedded_speedmem_extractor)
HALVO_VARIANT(square_s_non_hr_create, kSquareSNonHr, embedded_extractor)
HALVO_VARIANT(square_s_non_hr_speed_create, kSquareSNonHr, embedded_speed_extractor)
HALVO_VARIANT(square_s_non_hr_speed_mem_create, kSquareSNonHr, embedded_speedmem_extractor)
HALVO_VARIANT(square_xs_create, kSquareXs, embedded_extractor)
HALVO_VARIANT(square_xs_speed_create, kSquareXs, embedded_speed_extractor)
HALVO_VARIANT(square_xs_speed_mem_create, kSquareXs, embedded_speedmem_extractor)
HALVO_VARIANT(square_xs_non_hr_create, kSquareXsNonHr, embedded_extractor)
HALVO_VARIANT(square_xxs_non_hr_create, kSquareXxsNonHr, embedded_extractor)
HALVO_VARIANT(rectangular_m_create, kRectM, embedded_extractor)
HALVO_VARIANT(rectangular_m_speed_create, kRectM, embedded_speed_extractor)
HALVO_VARIANT(rectangular_m_speed_mem_create, kRectM, embedded_speedmem_extractor)
HALVO_VARIANT(rectangular_m_pro_create, kRectMPro, embedded_speedmem_extractor)
HALVO_VARIANT(rectangular_m_non_hr_create, kRectMNonHr, embedded_extractor)
HALVO_VARIANT(rectangular_m_non_hr_speed_create, kRectMNonHr, embedded_speed_extractor)
HALVO_VARIANT(rectangular_m_non_hr_speed_mem_create, kRectMNonHr, embedded_speedmem_extractor)
HALVO_VARIANT(rectangular_s_create, kRectS, embedded_extractor)
HALVO_VARIANT(rectangular_s_speed_mem_create, kRectS, embedded_speedmem_extractor)
HALVO_VARIANT(rectangular_s_pro_create, kRectSPro, embedded_speedmem_extractor)
HALVO_VARIANT(rectangular_s_non_hr_create, kRectSNonHr, embedded_extractor)
HALVO_VARIANT(rectangular_s_non_hr_speed_mem_create, kRectSNonHr, embedded_speedmem_extractor)
HALVO_VARIANT(swipe_create, kSwipe, embedded_extractor)
HALVO_VARIANT(swipe_speed_create, kSwipe, embedded_speed_extractor)
HALVO_VARIANT(swipe_speed_mem_create, kSwipe, embedded_speedmem_extractor)
HALVO_VARIANT(swipe_slice_create, kSwipe, slice_extractor)
HALVO_VARIANT(swipe_speed_slice_create, kSwipe, slice_speed_extractor)
HALVO_VARIANT(swipe_speed_mem_slice_create, kSwipe, slice_speedmem_extractor)
HALVO_VARIANT(spect_square_xl_create, kSpectXl, spectral_extractor)
HALVO_VARIANT(spect_square_xl_slice_create, kSpectXl, spectral_slice_extractor)
HALVO_VARIANT(spect_square_l_create, kSpectL, spectral_extractor)
HALVO_VARIANT(spect_square_l_slice_create, kSpectL, spectral_slice_extractor)
HALVO_VARIANT(spect_square_m_create, kSpectM, spectral_extractor)
HALVO_VARIANT(spect_square_s_create, kSpectS, spectral_extractor)
HALVO_VARIANT(spect_swipe_create, kSpectSwipe, spectral_extractor)
HALVO_VARIANT(spect_swipe_slice_create, kSpectSwipe, spectral_slice_extractor)
#undef HALVO_VARIANT

namespace {

// The square l algorithms start with feature 1 (full spectral search) on; it may change.
pb_algorithm *with_full_search(pb_algorithm *algorithm) {
    if (algorithm) pb_algorithm_set_feature_state(algorithm, PB_ALGORITHM_FEATURE_SPECTRAL_FULLSEARCH, 1);
    return algorithm;
}

}  // namespace

// Written out because the feature is switched on after creation. The speed and speed-mem factories
// of the same size use the plain macro and leave it off. A failed creation passes through as null.
pb_algorithm *square_l_create(pb_session *session) {
    return with_full_search(make_variant(session, kSquareL, &embedded_extractor));
}
pb_algorithm *square_l_slice_create(pb_session *session) {
    return with_full_search(make_variant(session, kSquareL, &slice_extractor));
}

// The row is a position in generic_preset, not in ehm_preset, and the last argument asks for the
// 650 dpi preset.
#define HALVO_NEO(name, extractor, row, list, dpi) \
    pb_algorithm *name(pb_session *session) { return make_neo(session, &extractor, row, list, dpi); }

// The square m and rectangular m pairs share rows 0 and 4, while the speed factories of the other
// sizes use the repeated rows, such as 7 beside 1.
HALVO_NEO(neo_square_m_create, embedded_extractor, 0, pb_vermodels_neo_m, false)
HALVO_NEO(neo_square_m_speed_create, embedded_speedmem_extractor, 0, pb_vermodels_neo_m, false)
HALVO_NEO(neo_rectangular_m_create, embedded_extractor, 4, pb_vermodels_neo_m, false)
HALVO_NEO(neo_rectangular_m_speed_create, embedded_speedmem_extractor, 4, pb_vermodels_neo_m, false)
HALVO_NEO(neo_square_s_create, embedded_extractor, 1, pb_vermodels_neo_s, true)
HALVO_NEO(neo_square_s_speed_create, embedded_speedmem_extractor, 7, pb_vermodels_neo_s, true)
HALVO_NEO(neo_square_xs_create, embedded_extractor, 2, pb_vermodels_neo_xs, true)
HALVO_NEO(neo_square_xs_speed_create, embedded_speedmem_extractor, 8, pb_vermodels_neo_xs, true)
HALVO_NEO(square_xxs_create, embedded_extractor, 3, pb_vermodels_neo_xs, true)
HALVO_NEO(square_xxs_speed_create, embedded_speedmem_extractor, 9, pb_vermodels_neo_xs, true)
HALVO_NEO(neo_rectangular_s_create, embedded_extractor, 5, pb_vermodels_neo_s, true)
HALVO_NEO(rectangular_s_speed_create, embedded_speedmem_extractor, 11, pb_vermodels_neo_s, true)
#undef HALVO_NEO

// ---------------------------------------------------------------------------------------
// Cells and registry.

constinit const pb_algorithm_factory ehm_factory_table[PB_EHM_FACTORY_COUNT] = {
    swipe_speed_mem_slice_create,
    swipe_speed_slice_create,
    swipe_slice_create,
    swipe_speed_mem_create,
    swipe_speed_create,
    swipe_create,
    rectangular_s_pro_create,
    rectangular_s_non_hr_speed_mem_create,
    rectangular_s_speed_mem_create,
    rectangular_s_non_hr_create,
    rectangular_s_create,
    rectangular_m_pro_create,
    rectangular_m_non_hr_speed_mem_create,
    rectangular_m_non_hr_speed_create,
    rectangular_m_non_hr_create,
    rectangular_m_speed_mem_create,
    rectangular_m_speed_create,
    rectangular_m_create,
    square_xxs_non_hr_create,
    square_xs_non_hr_create,
    square_xs_speed_mem_create,
    square_xs_speed_create,
    square_xs_create,
    square_s_pro_create,
    square_s_non_hr_speed_mem_create,
    square_s_non_hr_speed_create,
    square_s_non_hr_create,
    square_s_speed_mem_create,
    square_s_speed_create,
    square_s_create,
    square_m_pro_create,
    square_m_non_hr_speed_mem_create,
    square_m_non_hr_speed_create,
    square_m_non_hr_create,
    square_m_speed_mem_create,
    square_m_speed_create,
    square_m_create,
    square_l_speed_mem_slice_create,
    square_l_speed_slice_create,
    square_l_slice_create,
    square_l_speed_mem_create,
    square_l_speed_create,
    square_l_create,
    square_xl_speed_mem_slice_create,
    square_xl_speed_slice_create,
    square_xl_slice_create,
    square_xl_speed_mem_create,
    square_xl_speed_create,
    square_xl_create,
};

// Within each size the speed factory comes first, so the plain one has the odd index: 10 is
// neo_square_m_speed_create and 11 neo_square_m_create.
constinit const pb_algorithm_factory neo_factory_table[PB_NEO_FACTORY_COUNT] = {
    rectangular_s_speed_create, neo_rectangular_s_create, neo_rectangular_m_speed_create, neo_rectangular_m_create,
    square_xxs_speed_create,    square_xxs_create,        neo_square_xs_speed_create,     neo_square_xs_create,
    neo_square_s_speed_create,  neo_square_s_create,      neo_square_m_speed_create,      neo_square_m_create,
};

// Where a size has a slice factory it directly precedes the plain one, as with 6 and 7 for square
// xl.
constinit const pb_algorithm_factory spectral_factory_table[PB_SPECTRAL_FACTORY_COUNT] = {
    spect_swipe_slice_create,    spect_swipe_create,    spect_square_s_create,        spect_square_m_create,
    spect_square_l_slice_create, spect_square_l_create, spect_square_xl_slice_create, spect_square_xl_create,
};

// The cells are addressed by bare number, so inserting or moving a factory shifts the entries
// behind it, and the registry would still compile while pointing to other functions. Appending at
// the end keeps existing numbers valid.
#define HALVO_EHM(i) (&ehm_factory_table[i])
#define HALVO_NEO_CELL(i) (&neo_factory_table[i])
#define HALVO_SPECT(i) (&spectral_factory_table[i])
// Each entry holds the address of a table cell rather than the function itself, so a reader
// dereferences once more to reach the factory. For example, ehmsq-m uses cell 36, which is
// square_m_create, and neosq-s uses cell 9, neo_square_s_create. Not every factory is listed: the
// xxs ones, for instance, have no entry. When adding one, check the cell number against the table,
// as the compiler cannot tell whether name and factory match.
constinit const pb_algorithm_variant algorithm_variant_table[PB_ALGORITHM_VARIANT_COUNT] = {
    {"ehm", 2, "ehmsq-xl", HALVO_EHM(48)},
    {"ehm", 3, "ehmsq-l", HALVO_EHM(42)},
    {"ehm", 4, "ehmsq-m", HALVO_EHM(36)},
    {"ehm", 5, "ehmsq-s", HALVO_EHM(29)},
    {"ehm", 6, "ehmsq-xs", HALVO_EHM(22)},
    {"ehm", 8, "ehmre-m", HALVO_EHM(17)},
    {"ehm", 9, "ehmre-s", HALVO_EHM(10)},
    {"spect", 2, "spectsq-xl", HALVO_SPECT(7)},
    {"spect", 3, "spectsq-l", HALVO_SPECT(5)},
    {"spect", 5, "spectsq-s", HALVO_SPECT(2)},
    {"ehm", 2, "ehmsq-xl-spmem", HALVO_EHM(46)},
    {"ehm", 3, "ehmsq-l-spmem", HALVO_EHM(40)},
    {"ehm", 4, "ehmsq-m-spmem", HALVO_EHM(34)},
    {"ehm", 4, "ehmsq-m-nonhr-spmem", HALVO_EHM(31)},
    {"ehm", 5, "ehmsq-s-spmem", HALVO_EHM(27)},
    {"ehm", 8, "ehmre-m-spmem", HALVO_EHM(15)},
    {"neo", 4, "neosq-m", HALVO_NEO_CELL(11)},
    {"neo", 5, "neosq-s", HALVO_NEO_CELL(9)},
    {"neo", 6, "neosq-xs", HALVO_NEO_CELL(7)},
    {"neo", 8, "neore-m", HALVO_NEO_CELL(3)},
    {"neo", 9, "neore-s", HALVO_NEO_CELL(1)},
    {"neo", 4, "neosq-m-speed", HALVO_NEO_CELL(10)},
    {"neo", 5, "neosq-s-speed", HALVO_NEO_CELL(8)},
    {"neo", 6, "neosq-xs-speed", HALVO_NEO_CELL(6)},
    {"neo", 8, "neore-m-speed", HALVO_NEO_CELL(2)},
    {"neo", 9, "neore-s-speed", HALVO_NEO_CELL(0)},
    {nullptr, 8, "ehmre-m-nonhr-spmem", HALVO_EHM(12)},
    {nullptr, 2, "ehmsq-xl-spmem-slice", HALVO_EHM(43)},
    {nullptr, 3, "ehmsq-l-spmem-slice", HALVO_EHM(37)},
    {nullptr, 2, "ehmsw-slice", HALVO_EHM(2)},
    {nullptr, 2, "ehmsw-spmem-slice", HALVO_EHM(0)},
    {nullptr, 2, "spectsq-xl-slice", HALVO_SPECT(6)},
    {nullptr, 3, "spectsq-l-slice", HALVO_SPECT(4)},
    {nullptr, 2, "spectsw-slice", HALVO_SPECT(0)},
};
#undef HALVO_EHM
#undef HALVO_NEO_CELL
#undef HALVO_SPECT
