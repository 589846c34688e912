#include "comparisons.h"

#include <array>
#include <utility>

#include "embedded_extractor.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_fusion.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_spectral_hr_extract.h"
#include "pb_spectral_hr_match.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "pb_template_convert.h"
#include "pb_vermodel.h"
#include "spectral_extractor.h"
#include "spectral_verifier.h"

namespace halvo::eval {

Print::Print(Print &&other) noexcept
    : templ(std::exchange(other.templ, nullptr)),
      record(std::move(other.record)),
      hr(std::exchange(other.hr, nullptr)),
      failed(other.failed) {}

Print &Print::operator=(Print &&other) noexcept {
    if (this != &other) {
        pb_template_delete(templ);
        pb_template_delete(hr);
        templ = std::exchange(other.templ, nullptr);
        record = std::move(other.record);
        hr = std::exchange(other.hr, nullptr);
        failed = other.failed;
    }
    return *this;
}

Print::~Print() {
    pb_template_delete(templ);
    pb_template_delete(hr);
}

namespace {

// An empty but well-formed record: no cells, so every comparison gives 0.
std::vector<uint8_t> empty_record() {
    std::vector<uint8_t> r(PB_SPECTRAL_HEADER_SIZE);
    pb_spectral_record_write_header(r.data(), PB_SPECTRAL_BLOCK_STEP, PB_SPECTRAL_DPI, 0, 0);
    return r;
}

// Runs an extractor for one template type. False only when the image cannot be made; a
// failed extraction leaves *made null.
bool extract_template(const pb_extractorI &extractor, int32_t type, Context &context, const Grey &image, int dpi,
                      pb_template **made, std::string &error) {
    *made = nullptr;
    pb_image *im = pb_image_create(uint16_t(image.rows), uint16_t(image.cols), uint16_t(dpi), uint16_t(dpi),
                                   image.pixels.data(), 0);
    if (!im) {
        error = "out of memory creating an image";
        return false;
    }
    if (extractor.extract_template(context.session, im, nullptr, type, made) != PB_RC_OK) *made = nullptr;
    pb_image_delete(im);
    return true;
}

// True when the record checks and holds a cell with ridge information.
bool has_features(const std::vector<uint8_t> &record) {
    pb_spectral_record view;
    if (record.size() > PB_SPECTRAL_MAX_LENGTH ||
        pb_spectral_record_unpack(record.data(), uint16_t(record.size()), &view) != 0)
        return false;
    for (uint32_t i = 0; i < uint32_t(view.columns) * view.rows; ++i)
        if (view.cells[PB_SPECTRAL_CELL_BYTES * i + 1] != 0) return true;
    return false;
}

// The print takes the template and the record; a record without features is a failure to
// extract.
void keep(Print &print, pb_template *templ, const uint8_t *record, uint32_t length) {
    print.templ = templ;
    print.record.assign(record, record + length);
    print.failed = !has_features(print.record);
}

void fail(Print &print) {
    print.failed = true;
    print.record = empty_record();
}

bool extract_with(const pb_extractorI &extractor, Context &context, const Grey &image, int dpi, Print &print,
                  std::string &error) {
    pb_template *t = nullptr;
    if (!extract_template(extractor, PB_TEMPLATE_TYPE_SPECTRAL, context, image, dpi, &t, error)) return false;
    if (!t) {
        fail(print);
        return true;
    }
    keep(print, t, pb_template_get_data(t), pb_template_get_data_size(t));
    return true;
}

// The fusion road of the ehm-family chains that score spectrally (the cheetah link's quick
// match, the spectral verifier): the embedded extractor writes a fusion template, its
// field object becomes a matcher record without the fine-difference extension, carrying the
// image-dimension part's quality byte as the spectral verifier's record does. A template
// without a field object is a failure to extract.
bool extract_fusion_with(const pb_extractorI &extractor, int32_t type, Context &context, const Grey &image, int dpi,
                         Print &print, std::string &error) {
    pb_template *t = nullptr;
    if (!extract_template(extractor, type, context, image, dpi, &t, error)) return false;
    pb_fusion_part dimensions{};
    const uint8_t *part = nullptr;
    uint32_t part_size = 0;
    if (!t ||
        pb_fusion_to_parts(pb_template_get_data(t), pb_template_get_data_size(t), nullptr, nullptr, nullptr,
                           &dimensions) != PB_FUSION_OK ||
        pb_template_convert(t, PB_TEMPLATE_TYPE_SPECTRAL, &part, &part_size) != PB_RC_OK) {
        pb_template_delete(t);
        fail(print);
        return true;
    }
    uint8_t quality = 0;
    if (dimensions.data) pb_fusion_idim_to_parts(dimensions.data, dimensions.size, nullptr, nullptr, &quality);
    uint8_t *record = nullptr;
    uint16_t length = 0;
    const int rc = pb_fusion_spectral_to_matcher(part, part_size, &record, &length, nullptr, nullptr, nullptr, nullptr,
                                                 1, &quality, nullptr);
    if (rc == PB_RC_NO_MEMORY) {
        pb_template_delete(t);
        error = "out of memory converting a spectral part";
        return false;
    }
    if (rc != PB_RC_OK) {
        pb_template_delete(t);
        fail(print);
        return true;
    }
    keep(print, t, record, length);
    lib_free(record);
    return true;
}

// Half-resolution mode, type 74: the template of the ehm chains of the m and s geometries
// whose vermodel lists hold the spectral verifier (their chains' first link extracts it).
bool extract_fusion(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_fusion_with(embedded_speedmem_extractor, PB_TEMPLATE_TYPE_EHM_HR, context, image, dpi, print, error);
}

// Full mode, type 67: the template of the neo chains' cheetah and ehm links.
bool extract_fusion_full(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_fusion_with(embedded_extractor, PB_TEMPLATE_TYPE_EHM, context, image, dpi, print, error);
}

bool extract_spectral(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(spectral_extractor, context, image, dpi, print, error);
}

bool extract_spectral_slices(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(spectral_slice_extractor, context, image, dpi, print, error);
}

// The spectral print and its high-resolution spectral template; a print whose high-resolution
// extraction fails keeps no such template (its high-resolution scores are 0).
bool extract_spectral_and_hr(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    if (!extract_spectral(context, image, dpi, print, error)) return false;
    if (!extract_template(spectral_hr_extractor, PB_TEMPLATE_TYPE_SPECTRAL_HR, context, image, dpi, &print.hr, error))
        return false;
    if (!print.hr) print.failed = true;
    return true;
}

// Alignment search on the two records with the given flags; the raw score.
bool search_aligned(Context &context, const Print &a, const Print &b, uint32_t flags, double &score,
                    pb_spectral_alignment &alignment, std::string &error) {
    const uint32_t need = pb_spectral_match_required_mem(a.record.data(), uint16_t(a.record.size()), b.record.data(),
                                                         uint16_t(b.record.size()), flags);
    if (need == 0 || need > 0xFFFF) {
        error = "record pair cannot be matched";
        return false;
    }
    if (context.work.size() < need) context.work.resize(need);
    uint16_t scores[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    alignment = {};
    if (pb_spectral_match(context.work.data(), uint16_t(need), a.record.data(), uint16_t(a.record.size()),
                          b.record.data(), uint16_t(b.record.size()), 0, scores, nullptr, &alignment,
                          flags | PB_SPECTRAL_RAW_SCORE) != 0) {
        error = "pb_spectral_match failed";
        return false;
    }
    score = scores[PB_SPECTRAL_SCORE_INDEX];
    return true;
}

bool search(Context &context, const Print &a, const Print &b, uint32_t flags, double &score, std::string &error) {
    pb_spectral_alignment unused;
    return search_aligned(context, a, b, flags, score, unused, error);
}

bool compare_search(Context &context, const Print &a, const Print &b, double &score, std::string &error) {
    return search(context, a, b, 0, score, error);
}

bool compare_search_full_turn(Context &context, const Print &a, const Print &b, double &score, std::string &error) {
    return search(context, a, b, PB_SPECTRAL_FULL_TURN, score, error);
}

bool compare_quick(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    int16_t values[2] = {};
    if (pb_spectral_quick_match(a.record.data(), uint16_t(a.record.size()), b.record.data(), int32_t(b.record.size()),
                                values) != 0) {
        error = "pb_spectral_quick_match failed";
        return false;
    }
    score = double(uint16_t(values[0])) + double(uint16_t(values[1]));
    return true;
}

// The spectral verifier's two slots, scored with the library's provisional spectral model
// (the sensor m entry) as a linear model.
bool compare_verifier(Context &context, const Print &a, const Print &b, double &score, std::string &error) {
    if (!a.templ || !b.templ) {  // a failure to extract scores 0
        score = 0;
        return true;
    }
    static const pb_vermodel model = {&spectral_verifier,
                                      0,
                                      PB_SPECTRAL_FEATURE_SCORE_COUNT,
                                      pb_vermodel_model_sensor_m_spectral,
                                      nullptr,
                                      1,
                                      pb_vermodel_thresholds_sensor_m_spectral.rows};
    uint16_t *features = nullptr;
    uint8_t count = 0;
    pb_rc rc = pb_spectral_extract_feature_scores(context.session, a.templ, b.templ, &features, &count, nullptr);
    if (rc == PB_RC_REFUSED) {  // a pair the match cannot take: no similarity
        score = 0;
        return true;
    }
    if (rc != PB_RC_OK) {
        error = "pb_spectral_extract_feature_scores failed with " + std::to_string(rc);
        return false;
    }
    uint16_t s = 0;
    rc = pb_spectral_verify_feature_scores(context.session, a.templ, b.templ, features, count, &model, &s);
    lib_free(features);
    if (rc != PB_RC_OK) {
        error = "pb_spectral_verify_feature_scores failed with " + std::to_string(rc);
        return false;
    }
    score = s;
    return true;
}

// One of the 27 high-resolution spectral feature scores, the search started from the alignment
// of the spectral match (the "search" comparison's); pairs without both high-resolution
// templates score 0.
template <int Index>
bool compare_hr(Context &context, const Print &a, const Print &b, double &score, std::string &error) {
    score = 0;
    if (!a.hr || !b.hr) return true;
    double spectral = 0;
    pb_spectral_alignment found{};
    if (!search_aligned(context, a, b, 0, spectral, found, error)) return false;
    pb_alignment *alignment = pb_alignment_create(int16_t(found.dx), int16_t(found.dy), found.rotation);
    if (!alignment) {
        error = "out of memory creating an alignment";
        return false;
    }
    uint16_t *features = nullptr;
    uint8_t count = 0;
    const pb_rc rc = pb_spectral_hr_extract_feature_scores(context.session, a.hr, b.hr, &features, &count, &alignment);
    pb_alignment_delete(alignment);
    if (rc != PB_RC_OK) {
        error = "pb_spectral_hr_extract_feature_scores failed with " + std::to_string(rc);
        return false;
    }
    score = features[Index];
    lib_free(features);
    return true;
}

constexpr const char *kHrNames[PB_SPECTRAL_HR_SCORE_COUNT] = {
    "hr0",  "hr1",  "hr2",  "hr3",  "hr4",  "hr5",  "hr6",  "hr7",  "hr8",  "hr9",  "hr10", "hr11", "hr12", "hr13",
    "hr14", "hr15", "hr16", "hr17", "hr18", "hr19", "hr20", "hr21", "hr22", "hr23", "hr24", "hr25", "hr26"};

template <size_t... K>
void add_hr_comparisons(std::vector<Comparison> &table, std::index_sequence<K...>) {
    (table.push_back(
         {kHrNames[K], "high-resolution spectral feature score, from the search's alignment", compare_hr<int(K)>}),
     ...);
}

std::vector<Comparison> make_comparisons() {
    std::vector<Comparison> table = {
        {"search", "raw alignment-search score, 3 coarse rotations", compare_search},
        {"search360", "raw alignment-search score, full-turn search", compare_search_full_turn},
        {"quick", "quick match: orientation plus frequency histogram overlap (cells)", compare_quick},
        {"verifier", "spectral verifier score (provisional linear model, full-turn search)", compare_verifier},
    };
    add_hr_comparisons(table, std::make_index_sequence<PB_SPECTRAL_HR_SCORE_COUNT>{});
    add_minutiae_comparisons(table);
    add_verifier_comparisons(table);
    return table;
}

std::vector<RecordSource> make_record_sources() {
    std::vector<RecordSource> table = {
        {"spectral", "the spectral extractor (250 dpi, 6-pixel cells)", extract_spectral},
        {"spectral-slices", "the spectral slice extractor (the image fed in slices of 96 rows)",
         extract_spectral_slices},
        {"spectral-hr", "the spectral and the high-resolution spectral extractor (4-pixel blocks)",
         extract_spectral_and_hr},
        {"fusion", "embedded speedmem extractor (half resolution), type 74: its field object as a record",
         extract_fusion},
        {"fusion-full", "embedded extractor (full mode), type 67: its field object as a record", extract_fusion_full},
    };
    add_minutiae_record_sources(table);
    add_verifier_record_sources(table);
    return table;
}

}  // namespace

const std::vector<RecordSource> &record_sources() {
    static const std::vector<RecordSource> table = make_record_sources();
    return table;
}

const std::vector<Comparison> &comparisons() {
    static const std::vector<Comparison> table = make_comparisons();
    return table;
}

const RecordSource *find_record_source(const std::string &name) {
    for (const RecordSource &s : record_sources())
        if (name == s.name) return &s;
    return nullptr;
}

const Comparison *find_comparison(const std::string &name) {
    for (const Comparison &c : comparisons())
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace halvo::eval
