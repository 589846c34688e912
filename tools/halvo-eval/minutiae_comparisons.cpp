// Minutiae road of the evaluation program: the full-mode embedded extractor's compact card
// (type 2, with its proprietary extension block) and the match-on-card matcher, enrolling
// the earlier impression and verifying the later one for every pair.

#include <string>

#include "comparisons.h"
#include "embedded_extractor.h"
#include "pb_image.h"
#include "pb_match_on_card.h"
#include "pb_template.h"

namespace halvo::eval {

namespace {

bool extract_card(Context &context, const Grey &image, int dpi, Print &print, std::string &error) {
    pb_image *im = pb_image_create(uint16_t(image.rows), uint16_t(image.cols), uint16_t(dpi), uint16_t(dpi),
                                   image.pixels.data(), 0);
    if (!im) {
        error = "out of memory creating an image";
        return false;
    }
    pb_template *card = nullptr;
    if (embedded_extractor.extract_template(context.session, im, nullptr, PB_TEMPLATE_TYPE_ISO_CC, &card) != PB_RC_OK)
        card = nullptr;
    pb_image_delete(im);
    print.templ = card;
    // A card that the matcher cannot read or that holds no minutiae is a failure to extract.
    uint8_t scratch[LC_PRUNE_SCRATCH], minutiae[4 * LC_MAX_MINUTIAE], count = 0, flag = 0;
    print.failed = !card ||
                   lc_prune(pb_template_get_data(card), pb_template_get_data_size(card), LC_MAX_MINUTIAE, scratch,
                            minutiae, &count, &flag) != PB_MOC_OK ||
                   count == 0;
    return true;
}

bool compare_moc_with(uint32_t flags, const Print &enrolled, const Print &query, double &score, std::string &error) {
    score = 0;
    if (!enrolled.templ || !query.templ) return true;  // a failure to extract scores 0
    pb_moc_score_record record{};
    record.size = PB_MOC_SCORE_RECORD_SIZE;
    const int rc = linked_cluster_match_iso_compact_card(
        pb_template_get_data(enrolled.templ), pb_template_get_data_size(enrolled.templ),
        pb_template_get_data(query.templ), pb_template_get_data_size(query.templ), &record, 0, nullptr, nullptr,
        flags | PB_MOC_STATISTICS);
    if (rc == PB_MOC_BAD_CARD) return true;  // a card without minutiae: no similarity
    if (rc != PB_MOC_OK) {
        error = "linked_cluster_match_iso_compact_card failed with " + std::to_string(rc);
        return false;
    }
    score = record.score;
    return true;
}

bool compare_moc(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return compare_moc_with(0, a, b, score, error);
}

bool compare_moc_full_turn(Context &, const Print &a, const Print &b, double &score, std::string &error) {
    return compare_moc_with(PB_MOC_FULL_TURN, a, b, score, error);
}

}  // namespace

void add_minutiae_record_sources(std::vector<RecordSource> &table) {
    table.push_back(
        {"card", "embedded extractor (full mode), type 2: compact card with its extension block", extract_card});
}

void add_minutiae_comparisons(std::vector<Comparison> &table) {
    table.push_back({"moc", "match-on-card score: enroll the earlier card, verify the later (rotations within 45 deg)",
                     compare_moc});
    table.push_back({"moc360", "match-on-card score, any rotation", compare_moc_full_turn});
}

}  // namespace halvo::eval
