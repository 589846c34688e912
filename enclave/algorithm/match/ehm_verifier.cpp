/*
 * Compares two templates twice, by minutiae and by ridge spectrum, and gathers both results with
 * quality measures into one feature vector. The minutiae match runs first because its alignment is
 * the starting point of the spectral match and its mate count decides how far that alignment is
 * relied on. The spectral score is then normalised by image quality. A separate verify step feeds
 * the vector to a trained model, so the position of each feature is part of the contract between
 * the two.
 */
#include "pb_ehm_verifier.h"

#include "../image/detail/scratch.h"
#include "detail/ehm_features.h"
#include "detail/spectral_record.h"
#include "lib_memory.h"
#include "pb_alignment.h"
#include "pb_angles.h"
#include "pb_fusion.h"
#include "pb_generic_template.h"
#include "pb_roots.h"
#include "pb_session.h"
#include "pb_spectral_match.h"
#include "pb_template.h"
#include "pb_template_convert.h"
#include "pb_vermodel.h"

using halvo::detail::ehm_minutiae_match;
using halvo::detail::SpectralRecord;

namespace {

// Normalised spectral score: the raw score is scaled to the score of a capture of quality
// 60 or better (T[60] = 194 maps to 232).
constexpr uint32_t kSpectralScoreUnit = 232;
// The floor also keeps the divisor of the spectral score at 194 or more, although the table starts
// at 0.
constexpr uint32_t kQualityFloor = 60;
constexpr uint8_t kQualityTop = 100;

// Compact-card units are 0.1 mm: 197 pixels at 500 dpi per 100 units.
int32_t card_to_pixels(int32_t v) { return v * 197 / 100; }

constexpr uint32_t isqrt_round_25(uint32_t q) {
    // round(sqrt(625 q)): k = floor(sqrt(x)), then up when x > (k + 1/2)^2, i.e. 4x > (2k + 1)^2.
    const uint32_t x = 625 * q;
    // For q = 60, x is 37500 and k stops at 193; 4x = 150000 exceeds 387 x 387 = 149769, so the
    // result is 194. Integer steps let the table be built at compile time.
    uint32_t k = 0;
    while ((k + 1) * (k + 1) <= x) ++k;
    return 4 * x > (2 * k + 1) * (2 * k + 1) ? k + 1 : k;
}

struct quality_table {
    uint16_t t[kQualityTop + 1];
};
constexpr quality_table make_quality_table() {
    quality_table table{};
    for (uint32_t q = 0; q <= kQualityTop; ++q) table.t[q] = static_cast<uint16_t>(isqrt_round_25(q));
    return table;
}
constexpr quality_table kQualityNorm = make_quality_table();
// Pins both ends of the range that the score normalisation reads.
static_assert(kQualityNorm.t[60] == 194 && kQualityNorm.t[100] == 250);

// A template's quality; a template without an image-dimension part counts as quality 0, and
// a quality byte above 100 as 100.
pb_rc template_quality(const pb_template *templ, uint8_t *quality) {
    // Failures other than a malformed part are passed on to the caller.
    const pb_rc rc = pb_ehm_get_image_quality(templ, nullptr, nullptr, quality);
    if (rc == PB_RC_MALFORMED) {
        *quality = 0;
        return PB_RC_OK;
    }
    // Keeps the value usable as a table index and keeps kQualityTop - q_max from going below zero
    // in unsigned arithmetic.
    if (*quality > kQualityTop) *quality = kQualityTop;
    return rc;
}

// Search flags of the spectral match.
uint32_t spectral_flags(pb_session *session, int32_t sensor_size, bool r360, uint16_t matched_minutiae) {
    // The GIVEN_ALIGNMENT bit has a second use: the extraction reads it again to choose which
    // alignment to report. It must be settled before the full-turn branch below, which tests it.
    uint32_t flags = PB_SPECTRAL_GIVEN_ALIGNMENT;
    // On the small and rectangular sensors, and when a full search is asked for, only a
    // minutiae alignment resting on more than 7 mates is trusted to score the ridge flow at.
    if ((sensor_size >= 4 && sensor_size <= 9) || pb_session_get_int(session, "ehm.fsearch", 0) != 0 ||
        pb_session_get_int(session, "pb.ehm.spectral_fullsearch", 0) != 0)
        flags = matched_minutiae > 7 ? uint32_t{PB_SPECTRAL_GIVEN_ALIGNMENT} : 0u;
    if (sensor_size != 1 && sensor_size != 2) flags |= PB_SPECTRAL_NO_SPARSE;
    // On by default; the session has to set the key to 0 to turn it off.
    if (pb_session_get_int(session, "pb.ehm.spectral_increase_hr_search_range", 1) != 0)
        flags |= PB_SPECTRAL_WIDE_FINE_SEARCH;
    if (r360) {
        flags |= PB_SPECTRAL_FULL_TURN;
        // The square canvas is requested only on these two sensor sizes, and only when no minutiae
        // alignment is given.
        if ((sensor_size == 8 || sensor_size == 9) && !(flags & PB_SPECTRAL_GIVEN_ALIGNMENT))
            flags |= PB_SPECTRAL_SQUARE_CANVAS;
    }
    // Always set, because the extraction copies the extra scores into the vector and does its own
    // quality normalisation on the raw score.
    flags |= PB_SPECTRAL_EXTRA_SCORES | PB_SPECTRAL_RAW_SCORE;
    if (pb_session_get_int(session, "pb.ehm.spectral_low_latency", 0) != 0) flags |= PB_SPECTRAL_LOW_LATENCY;
    return flags;
}

// The two templates' global parts when both have one of exactly 4 bytes.
void global_parts(const pb_template *enrolled, const pb_template *query, const uint8_t **ge, const uint8_t **gq) {
    *ge = *gq = nullptr;
    // Results go to locals first, so a missing or odd-sized part on one side leaves both outputs
    // null. That is not an error: the records are then built without global parts.
    const uint8_t *a = nullptr, *b = nullptr;
    uint32_t na = 0, nb = 0;
    if (pb_template_convert(enrolled, PB_TEMPLATE_TYPE_RIDGE_CURVATURE, &a, &na) != PB_RC_OK) return;
    if (pb_template_convert(query, PB_TEMPLATE_TYPE_RIDGE_CURVATURE, &b, &nb) != PB_RC_OK) return;
    if (na != 4 || nb != 4) return;
    *ge = a;
    *gq = b;
}

int8_t signed_angle(uint8_t a) { return static_cast<int8_t>(a); }

}  // namespace

// Values above 100 read the last entry, 250.
uint32_t halvo::detail::ehm_quality_norm(uint32_t q) { return kQualityNorm.t[q > kQualityTop ? kQualityTop : q]; }

// The outputs are filled only at the very end, so any failure leaves them cleared. On success the
// caller receives the score array and, if asked for, an alignment. A null alignment pointer is
// accepted; a sensor size of 0 is refused.
pb_rc halvo::detail::ehm_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                                bool keep_extension, ehm_minutiae_matcher matcher,
                                                uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    clear_verifier_outputs(feature_scores, count, alignment);
    const int32_t sensor_size = pb_session_get_sensor_size(session);
    const bool r360 = pb_session_get_360_state(session) != 0;
    if (sensor_size == 0 || !enrolled || !query || !feature_scores || !count || !matcher) return PB_RC_BAD_ARGUMENT;

    const uint8_t *card_e = nullptr, *card_q = nullptr, *part_e = nullptr, *part_q = nullptr;
    uint32_t card_e_size = 0, card_q_size = 0, part_e_size = 0, part_q_size = 0;
    // Both templates must yield a compact card and a spectral part; the first failed conversion
    // ends the chain and its code is returned.
    pb_rc rc = pb_template_convert(enrolled, PB_TEMPLATE_TYPE_ISO_CC, &card_e, &card_e_size);
    if (rc == PB_RC_OK) rc = pb_template_convert(query, PB_TEMPLATE_TYPE_ISO_CC, &card_q, &card_q_size);
    if (rc == PB_RC_OK) rc = pb_template_convert(enrolled, PB_TEMPLATE_TYPE_SPECTRAL, &part_e, &part_e_size);
    if (rc == PB_RC_OK) rc = pb_template_convert(query, PB_TEMPLATE_TYPE_SPECTRAL, &part_q, &part_q_size);
    if (rc != PB_RC_OK) return rc;
    const uint8_t *global_e = nullptr, *global_q = nullptr;
    global_parts(enrolled, query, &global_e, &global_q);

    // Minutiae: score, statistics and the alignment in pixels.
    ehm_minutiae_match m{};
    m.record[1] = 10;
    const int32_t mrc = matcher(card_e, card_e_size, card_q, card_q_size, r360 ? 3 : 2, &m);
    // The matcher reports image-layer codes, which are translated before leaving this function.
    if (mrc != 0) return pb_rc_convert_from_pbi(mrc);
    // The division truncates towards zero, so 50 units become 98 pixels and -50 become -98.
    const int32_t dxm = card_to_pixels(m.dx);
    const int32_t dym = card_to_pixels(m.dy);
    const uint16_t minutiae_score = m.record[0];
    const uint16_t matched_minutiae = m.record[4];  // statistic 2

    SpectralRecord a, b;
    rc = a.build(part_e, part_e_size, keep_extension, global_e);
    if (rc == PB_RC_OK) rc = b.build(part_q, part_q_size, keep_extension, global_q);
    if (rc != PB_RC_OK) return rc;

    const uint32_t flags = spectral_flags(session, sensor_size, r360, matched_minutiae);
    const uint32_t need = pb_spectral_match_required_mem(a.data(), a.length(), b.data(), b.length(), flags);
    // The size is handed to the match as 16 bits, so a larger need is refused instead of cut. Both
    // calls must get the same flags, since the need is computed from them.
    if (need == 0 || need > 0xFFFF) return PB_RC_NOT_SUPPORTED;
    halvo::detail::Scratch<uint8_t> work(need);
    if (!work) return PB_RC_NO_MEMORY;

    // The minutiae alignment moved into the spectral grids: the enrolled grid origin is
    // rotated with the finger, the query's subtracted (pixels; Q14 products, arithmetic shifts).
    const int32_t c = pb_cos_(m.rotation);
    const int32_t sn = pb_sin_(m.rotation);
    pb_spectral_alignment spectral{};
    spectral.rotation = m.rotation;
    // A card position is a grid position plus its grid origin. Substituting that on both sides
    // leaves the card shift, plus the rotated enrolled origin, minus the query origin.
    spectral.dx = dxm + ((c * a.x_offset() - sn * a.y_offset()) >> 14) - b.x_offset();
    spectral.dy = dym + ((c * a.y_offset() + sn * a.x_offset()) >> 14) - b.y_offset();

    uint16_t record[PB_SPECTRAL_SCORE_RECORD_SIZE] = {};
    // Tells the match how much room the record has for extra scores, so it must be set before the
    // call.
    record[PB_SPECTRAL_CAPACITY_INDEX] = PB_SPECTRAL_EXTRA_CAPACITY;
    // spectral goes in as the starting alignment and is read again below as the match's own.
    const int src = pb_spectral_match(work.get(), static_cast<uint16_t>(need), a.data(), a.length(), b.data(),
                                      b.length(), 0, record, nullptr, &spectral, flags);
    if (src != 0) return src;

    uint8_t quality_q = 0, quality_e = 0;
    rc = template_quality(query, &quality_q);
    if (rc == PB_RC_OK) rc = template_quality(enrolled, &quality_e);
    if (rc != PB_RC_OK) return rc;

    const uint16_t minutiae_status = m.record[2];
    const uint16_t spectral_status = record[PB_SPECTRAL_STATUS_INDEX];
    // Both matchers must have accepted the request or computed their values; any other status
    // means the scores below cannot be used.
    if ((minutiae_status != 1 && minutiae_status != 9) ||
        (spectral_status != PB_SPECTRAL_STATUS_ACCEPTED && spectral_status != PB_SPECTRAL_STATUS_COMPUTED))
        return PB_RC_NOT_SUPPORTED;

    // The better of the two captures sets the scale, with 60 as the least. For a raw score of
    // 1000, qualities 40 and 80 use T[80] = 224 and give 1035; two captures of 30 use T[60] = 194
    // and give 1195.
    const uint8_t q_max = quality_e > quality_q ? quality_e : quality_q;
    const uint32_t q = q_max > kQualityFloor ? q_max : kQualityFloor;
    const uint16_t spectral_score =
        static_cast<uint16_t>(uint32_t{record[PB_SPECTRAL_SCORE_INDEX]} * kSpectralScoreUnit / kQualityNorm.t[q]);

    auto *scores = static_cast<uint16_t *>(lib_malloc(PB_EHM_FEATURE_SCORE_COUNT * sizeof(uint16_t)));
    if (!scores) return PB_RC_NO_MEMORY;
    // Index order is what the model's weights are matched to. 0 is the minutiae score, 1 to 8 its
    // statistics, 9 the spectral score, from 10 the extra scores, 26 and 27 the disagreement of
    // the alignments, 28 and 29 the qualities.
    scores[0] = minutiae_score;
    for (int i = 0; i < 8; ++i) scores[1 + i] = m.record[3 + i];
    scores[9] = spectral_score;
    for (int i = 0; i < PB_SPECTRAL_EXTRA_COUNT; ++i) scores[10 + i] = record[PB_SPECTRAL_EXTRA_INDEX + i];
    scores[26] = scores[27] = 0;
    // Alignments are compared only when both matches scored; otherwise the two features stay 0.
    if (minutiae_score != 0 && spectral_score != 0) {
        const int32_t ddx = dxm - spectral.dx;
        const int32_t ddy = dym - spectral.dy;
        scores[26] = static_cast<uint16_t>(pb_sqrt_32(static_cast<uint32_t>(ddx * ddx + ddy * ddy)));
        const int32_t dr = signed_angle(m.rotation) - signed_angle(spectral.rotation);
        scores[27] = static_cast<uint16_t>(dr < 0 ? -dr : dr);
    }
    scores[28] = static_cast<uint16_t>(quality_e > quality_q ? quality_e - quality_q : quality_q - quality_e);
    // Grows as the better capture gets worse: at quality 100 the root is of 0, at quality 84 of 16
    // x 64 = 1024.
    scores[29] = static_cast<uint16_t>(pb_sqrt_32((kQualityTop - q_max) * 64u));

    if (alignment) {
        const int32_t dpi = pb_session_get_int(session, "pb.extractor.dpi", 500);
        // When the spectral match was held to the minutiae alignment, that one is reported;
        // otherwise the spectral match's own is. Either is converted from pixels at the session's
        // dpi, 500 by default.
        const bool minutiae_frame = (flags & PB_SPECTRAL_GIVEN_ALIGNMENT) != 0;
        *alignment = minutiae_frame
                         ? pb_alignment_create_ex(static_cast<int16_t>(dxm), static_cast<int16_t>(dym), m.rotation,
                                                  static_cast<int16_t>(dpi))
                         : pb_alignment_create_ex(static_cast<int16_t>(spectral.dx), static_cast<int16_t>(spectral.dy),
                                                  spectral.rotation, static_cast<int16_t>(dpi));
        // The scores are not yet handed over, so they must be freed here. A dpi of 0 or less makes
        // the creation fail as well, hence the two codes.
        if (!*alignment) {
            lib_free(scores);
            return dpi > 0 ? PB_RC_NO_MEMORY : PB_RC_BAD_ARGUMENT;
        }
    }
    *feature_scores = scores;
    *count = PB_EHM_FEATURE_SCORE_COUNT;
    return PB_RC_OK;
}

pb_rc pb_ehm_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                    uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    return halvo::detail::ehm_extract_feature_scores(
        session, enrolled, query, false, halvo::detail::ehm_linked_cluster_match, feature_scores, count, alignment);
}

// Differs from the plain variant only in keeping the extension when the spectral records are
// built.
pb_rc pb_ehmhr_extract_feature_scores(pb_session *session, pb_template *enrolled, pb_template *query,
                                      uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment) {
    return halvo::detail::ehm_extract_feature_scores(
        session, enrolled, query, true, halvo::detail::ehm_linked_cluster_match, feature_scores, count, alignment);
}

pb_rc pb_ehm_verify_feature_scores(pb_session *, pb_template *, pb_template *, const uint16_t *feature_scores,
                                   uint8_t count, const pb_vermodel *vermodel, uint16_t *score) {
    if (score) *score = 0;
    if (!score) return PB_RC_BAD_ARGUMENT;
    if (count != PB_EHM_FEATURE_SCORE_COUNT) return PB_RC_NOT_SUPPORTED;
    if (!feature_scores) return PB_RC_BAD_ARGUMENT;
    // One of the two models is enough; both pointers are passed on, so the other may be null.
    if (!vermodel || (!vermodel->linear_model && !vermodel->quadratic_model)) return PB_RC_FAILED;
    // When neither match scored, the model is not consulted and the score stays 0, whatever the
    // other features hold.
    if (feature_scores[0] != 0 || feature_scores[9] != 0)
        *score = pb_ml_predict_linear_score(feature_scores, vermodel->linear_model, vermodel->quadratic_model, count,
                                            vermodel->weight_mode);
    return PB_RC_OK;
}

// The defaults of 192 x 192 and quality 0 are written first and remain when the template cannot be
// split into parts. Once the dimension part is reached they are overwritten, even if its parsing
// reports an error. Each output may be null.
pb_rc pb_ehm_get_image_quality(const pb_template *templ, uint16_t *width, uint16_t *height, uint8_t *quality) {
    if (width) *width = 192;
    if (height) *height = 192;
    if (quality) *quality = 0;
    if (!templ) return PB_RC_BAD_ARGUMENT;
    const uint8_t *data = pb_template_get_data(templ);
    uint32_t size = pb_template_get_data_size(templ);
    // A generic template needs its ehm part extracted first; the data of other types is split as
    // it stands.
    if (pb_template_get_type(templ) == PB_TEMPLATE_TYPE_GENERIC) {
        const pb_rc rc = pb_template_convert(templ, PB_TEMPLATE_TYPE_EHM, &data, &size);
        if (rc != PB_RC_OK) return rc;
    }
    pb_fusion_part dimensions;
    const int rc = pb_fusion_to_parts(data, size, nullptr, nullptr, nullptr, &dimensions);
    if (rc != PB_FUSION_OK) return rc;
    uint16_t rows = 0, columns = 0;
    uint8_t q = 0;
    // The part lists rows before columns, so the second value is the width.
    const int idim = pb_fusion_idim_to_parts(dimensions.data, dimensions.size, &rows, &columns, &q);
    if (width) *width = columns;
    if (height) *height = rows;
    if (quality) *quality = q;
    return idim;
}

constinit const pb_verifierI ehm_verifier = {pb_ehm_extract_feature_scores, pb_ehm_verify_feature_scores};
// Both variants produce the same vector layout and can therefore share the verify step.
constinit const pb_verifierI ehmhr_verifier = {pb_ehmhr_extract_feature_scores, pb_ehm_verify_feature_scores};
