/*
 * Writes a minutiae record out as template bytes in the requested format, and wraps such bytes in
 * a template object. ISO and ANSI records are written straight from the record, while the card
 * formats pass through an intermediate ISO record to a compact card, which a further step can turn
 * into an EHM or fusion form. Each step runs only if the one before succeeded, and heap_bytes
 * holders keep the buffers until the finished one is released to the caller. The card path edits
 * the caller's record in place.
 */
#include "detail/template_output.h"

#include "../core/detail/pb_card_detail.h"
#include "bal_extract_template.h"
#include "pb_ansi378.h"
#include "pb_cc_fusion.h"
#include "pb_cc_normalize.h"
#include "pb_compact_card.h"
#include "pb_iso19794.h"
#include "pb_iso19794_ext.h"
#include "pb_template.h"

using halvo::card::heap_bytes;

namespace {

// Zonal quality goes into the ISO records at 2 bits per cell.
constexpr int32_t kZonalBitsPerCell = 2;

// ISO/IEC 19794-2 record of the edition the flags ask for, with the reference points and the
// zonal quality they ask for and, with `fields`, the orientation and frequency fields.
int write_iso(const minutiastruct &record, uint16_t flags, bool fields, heap_bytes *out) {
    // The base record has to exist first, because each later step extends the bytes at out->p.
    // After a failure the rc checks skip the remaining steps.
    int rc = (flags & BAL_EXTRACT_VERSION_3) ? pb_minutiastruct_to_iso19794_2_v3(&record.set, &out->p)
                                             : pb_minutiastruct_to_iso19794_2_v2(&record.set, &out->p);
    // Either flag is enough to run this step; the kind that was not asked for is passed as null.
    if (rc == PB_FMR_OK && (flags & (BAL_EXTRACT_CORES | BAL_EXTRACT_DELTAS)))
        rc = pb_iso19794_2_extend_ref_points(&out->p, (flags & BAL_EXTRACT_CORES) ? &record.cores : nullptr,
                                             (flags & BAL_EXTRACT_DELTAS) ? &record.deltas : nullptr);
    if (rc == PB_FMR_OK && (flags & BAL_EXTRACT_ZONAL_QUALITY))
        rc = pb_iso19794_2_extend_zonal_quality(&out->p, &record.zonal_quality, kZonalBitsPerCell);
    if (rc == PB_FMR_OK && fields && (flags & BAL_EXTRACT_ORIENTATION_FIELD))
        rc = pb_iso19794_2_extend_orientation_field(&out->p, &record.orientation_field);
    if (rc == PB_FMR_OK && fields && (flags & BAL_EXTRACT_FREQUENCY_FIELD))
        rc = pb_iso19794_2_extend_frequency_field(&out->p, &record.frequency_field);
    return rc;
}

// Compact card through an intermediate ISO record without the fields, with the proprietary
// extension when the flags ask for it.
int write_card(minutiastruct &record, uint16_t flags, uint8_t max_minutiae, heap_bytes *card, uint32_t *length) {
    // Both calls change the record before anything is written, so the ISO record and the
    // proprietary extension below work from the same minutiae.
    pb_normalize_for_isocc(&record);
    halvo::detail::keep_card_range(&record.set);
    heap_bytes iso;
    int rc = write_iso(record, flags, false, &iso);
    if (rc != PB_FMR_OK) return rc;
    uint64_t card_length = 0;
    rc = pb_convert_iso_standard_to_compactcard(iso.p, pb_iso19794_2_get_length(iso.p), max_minutiae, &card->p,
                                                &card_length);
    if (rc != PB_FMR_OK) return rc;
    *length = uint32_t(card_length);
    // The extension takes the buffer and its length by pointer, so the length must be stored
    // before this call.
    if (flags & BAL_EXTRACT_PROPRIETARY) rc = pb_iso_compactcard_extend_proprietary_data(&card->p, &record.set, length);
    return rc;
}

// Replaces the bytes by what a form writer made of them.
template <typename Writer>
int replace(heap_bytes *bytes, uint32_t *length, Writer write) {
    // The writer reads the old bytes while producing the new ones, hence a separate holder. If it
    // fails, the old bytes and length stay as they were.
    heap_bytes next;
    uint32_t next_length = 0;
    const int rc = write(bytes->p, *length, &next.p, &next_length);
    if (rc != PB_FMR_OK) return rc;
    // Assigning p directly bypasses the holder, so the old buffer is freed by hand, and only once
    // the writer is done with it.
    lib_free(bytes->p);
    bytes->p = next.release();
    *length = next_length;
    return PB_FMR_OK;
}

}  // namespace

namespace halvo::detail {

int write_template(minutiastruct *record, uint16_t flags, uint8_t format, uint8_t max_minutiae, const uint8_t *pixels,
                   uint16_t rows, uint16_t cols, uint8_t **out, uint32_t *out_length) {
    *out = nullptr;
    *out_length = 0;
    heap_bytes bytes;
    uint32_t length = 0;
    int rc = PB_FMR_OK;
    switch (format) {
        case BAL_FORMAT_ISO:
            rc = write_iso(*record, flags, true, &bytes);
            if (rc == PB_FMR_OK) length = pb_iso19794_2_get_length(bytes.p);
            break;
        // Of the flags, only the version matters here: reference points, zonal quality and fields
        // are not passed on.
        case BAL_FORMAT_ANSI: {
            uint64_t ansi_length = 0;
            rc = (flags & BAL_EXTRACT_VERSION_3) ? pb_minutiastruct_to_ansi378_v3(&record->set, &bytes.p, &ansi_length)
                                                 : pb_minutiastruct_to_ansi378_v2(&record->set, &bytes.p, &ansi_length);
            length = uint32_t(ansi_length);
            break;
        }
        case BAL_FORMAT_COMPACT_CARD:
        case BAL_FORMAT_EHM:
            rc = write_card(*record, flags, max_minutiae, &bytes, &length);
            break;
        // An unknown format counts as success with a null output and length 0, so callers must
        // check the pointer as well as the code.
        default:
            return PB_FMR_OK;
    }
    const bal_feature_field *orientation = &record->orientation_field, *frequency = &record->frequency_field;
    if (rc == PB_FMR_OK && format == BAL_FORMAT_EHM) {
        rc = replace(&bytes, &length, [&](const uint8_t *card, uint32_t size, uint8_t **next, uint32_t *next_size) {
            return pb_iso_compactcard_to_ehm(card, size, orientation, frequency, next, next_size);
        });
    }
    // The fusion form needs both field flags; with one or none the plain compact card is returned.
    // The EHM step above gets both fields whatever the flags say.
    constexpr uint16_t kBothFields = BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD;
    if (rc == PB_FMR_OK && format == BAL_FORMAT_COMPACT_CARD && (flags & kBothFields) == kBothFields) {
        // Without the image the form still records the size of the image the positions refer
        // to: twice the processed one in the half-resolution mode.
        const bool embed = (flags & BAL_EXTRACT_EMBED_IMAGE) && pixels;
        // For example, 200 x 150 processed pixels in half-resolution mode are recorded as 400 x
        // 300 without the image, but as 200 x 150 with it, matching the embedded pixels.
        const uint16_t scale = !embed && (flags & BAL_EXTRACT_HALF_RESOLUTION) ? 2 : 1;
        const minutiae_set &set = record->set;
        rc = replace(&bytes, &length, [&](const uint8_t *card, uint32_t size, uint8_t **next, uint32_t *next_size) {
            return pb_iso_compactcard_to_iso_fusion(card, size, orientation, frequency, embed ? pixels : nullptr,
                                                    uint16_t(rows * scale), uint16_t(cols * scale), set.impression_type,
                                                    set.image_quality, next, next_size);
        });
        // Curvature is inserted into the fusion form only, so this flag has no effect unless both
        // field flags are set too.
        if (rc == PB_FMR_OK && (flags & BAL_EXTRACT_RIDGE_CURVATURE)) {
            const uint8_t *curvature = record->ridge_curvature;
            rc = replace(&bytes, &length, [&](const uint8_t *form, uint32_t size, uint8_t **next, uint32_t *next_size) {
                return pb_iso_fusion_insert(form, size, PB_CC_TAG_RIDGE_CURVATURE, curvature, 4, next, next_size);
            });
        }
    }
    if (rc != PB_FMR_OK) return rc;
    *out = bytes.release();
    *out_length = length;
    return PB_FMR_OK;
}

// Compacts the set in place and keeps the order: x values 100, 493, 300 become 100, 300 with count
// 2. Writing is safe during the scan because kept never runs ahead of i. Only the upper bound is
// tested.
void keep_card_range(minutiae_set *set) {
    // 492 pixels at 197 per centimetre: (492 x 800 / 197 + 4) / 8 = 250 units of 0.1 mm.
    constexpr int16_t kCardMaxPixel = 492;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count; ++i) {
        const bal_minutia &m = set->minutiae[i];
        if (m.x <= kCardMaxPixel && m.y <= kCardMaxPixel) set->minutiae[kept++] = m;
    }
    set->count = uint8_t(kept);
}

// Takes over the buffer before the first check and never releases it, so the caller gives it up on
// failure too. The output pointer is written only on success.
pb_rc template_from_output(int result, uint8_t *buffer, uint32_t length, int32_t type, pb_template **out) {
    heap_bytes bytes;
    bytes.p = buffer;
    if (result != 0) return pb_rc_convert_from_pbi(result);
    if (!buffer) return PB_RC_FAILED;
    pb_template *made = pb_template_create(type, buffer, length);
    if (!made) return PB_RC_NO_MEMORY;
    *out = made;
    return PB_RC_OK;
}

}  // namespace halvo::detail
