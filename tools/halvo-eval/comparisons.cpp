#include "comparisons.h"

#include <utility>

#include "lib_memory.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_spectral_match.h"
#include "pb_spectral_quick_match.h"
#include "pb_spectral_template.h"
#include "pb_template.h"
#include "pb_vermodel.h"
#include "spectral_extractor.h"
#include "spectral_verifier.h"

namespace halvo::eval {

Print::Print(Print &&other) noexcept
    : templ(std::exchange(other.templ, nullptr)), record(std::move(other.record)), failed(other.failed) {}

Print &Print::operator=(Print &&other) noexcept {
    if (this != &other) {
        pb_template_delete(templ);
        templ = std::exchange(other.templ, nullptr);
        record = std::move(other.record);
        failed = other.failed;
    }
    return *this;
}

Print::~Print() { pb_template_delete(templ); }

namespace {

// An empty but well-formed record: no cells, so every comparison gives 0.
std::vector<uint8_t> empty_record() {
    std::vector<uint8_t> r(PB_SPECTRAL_HEADER_SIZE);
    pb_spectral_record_write_header(r.data(), PB_SPECTRAL_BLOCK_STEP, PB_SPECTRAL_DPI, 0, 0);
    return r;
}

bool extract_with(const pb_extractorI &extractor, Context &context, const Grey &image, int dpi, Print &print,
                  std::string &error) {
    pb_image *im = pb_image_create(uint16_t(image.rows), uint16_t(image.cols), uint16_t(dpi), uint16_t(dpi),
                                   image.pixels.data(), 0);
    if (!im) {
        error = "out of memory creating an image";
        return false;
    }
    pb_template *t = nullptr;
    const pb_rc rc = extractor.extract_template(context.session, im, nullptr, PB_TEMPLATE_TYPE_SPECTRAL, &t);
    pb_image_delete(im);
    if (rc != PB_RC_OK) {
        print.failed = true;
        print.record = empty_record();
        return true;
    }
    print.templ = t;
    const uint8_t *data = pb_template_get_data(t);
    print.record.assign(data, data + pb_template_get_data_size(t));
    pb_spectral_record view;
    print.failed = pb_spectral_record_unpack(print.record.data(), uint16_t(print.record.size()), &view) != 0 ||
                   view.columns == 0 || view.rows == 0;
    return true;
}

bool extract_spectral(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(spectral_extractor, context, image, dpi, print, error);
}

bool extract_spectral_slices(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    return extract_with(spectral_slice_extractor, context, image, dpi, print, error);
}

// Alignment search on the two records with the given flags; the raw score.
bool search(Context &context, const Print &a, const Print &b, uint32_t flags, double &score, std::string &error) {
    const uint32_t need = pb_spectral_match_required_mem(a.record.data(), uint16_t(a.record.size()), b.record.data(),
                                                         uint16_t(b.record.size()), flags);
    if (need == 0 || need > 0xFFFF) {
        error = "record pair cannot be matched";
        return false;
    }
    if (context.work.size() < need) context.work.resize(need);
    uint16_t scores[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    pb_spectral_alignment alignment{};
    if (pb_spectral_match(context.work.data(), uint16_t(need), a.record.data(), uint16_t(a.record.size()),
                          b.record.data(), uint16_t(b.record.size()), 0, scores, nullptr, &alignment,
                          flags | PB_SPECTRAL_RAW_SCORE) != 0) {
        error = "pb_spectral_match failed";
        return false;
    }
    score = scores[PB_SPECTRAL_SCORE_INDEX];
    return true;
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

}  // namespace

const std::vector<RecordSource> &record_sources() {
    static const std::vector<RecordSource> table = {
        {"spectral", "the spectral extractor (250 dpi, 6-pixel cells)", extract_spectral},
        {"spectral-slices", "the spectral slice extractor (the image fed in slices of 96 rows)",
         extract_spectral_slices},
    };
    return table;
}

const std::vector<Comparison> &comparisons() {
    static const std::vector<Comparison> table = {
        {"search", "raw alignment-search score, 3 coarse rotations", compare_search},
        {"search360", "raw alignment-search score, full-turn search", compare_search_full_turn},
        {"quick", "quick match: orientation plus frequency histogram overlap (cells)", compare_quick},
        {"verifier", "spectral verifier score (provisional linear model, full-turn search)", compare_verifier},
    };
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
