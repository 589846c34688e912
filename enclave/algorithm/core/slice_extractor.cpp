/*
 * Builds a fingerprint template from overlapping horizontal slices, so that only one slice at a
 * time has to be scaled and extracted. A plan fixes where slices lie, each is cropped, scaled,
 * extracted and moved to its place, and its minutiae and fields are merged into one record, which
 * is then sorted and written in the requested format. Slices must be merged from top to bottom, as
 * each is compared with the record so far. Merged coordinates are at full scale even when
 * extraction runs at half resolution.
 */
#include "pb_slice_extractor.h"

#include <string.h>

#include <initializer_list>

#include "../extract/detail/template_output.h"
#include "bal_extract_template.h"
#include "detail/pb_card_detail.h"
#include "detail/pb_slice_detail.h"
#include "embedded_extractor.h"
#include "lib_memory.h"
#include "minutiae.h"
#include "pb_angles.h"
#include "pb_ansi378.h"
#include "pb_cc_fusion.h"
#include "pb_cc_normalize.h"
#include "pb_compact_card.h"
#include "pb_finger.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_iso19794.h"
#include "pb_session.h"
#include "pb_template.h"

using halvo::card::heap_bytes;
using halvo::detail::keep_card_range;
using halvo::detail::request_byte;
using halvo::detail::template_from_output;
using namespace halvo::slice;

namespace {

// Slice height, step to the next slice and margin. Neighbours overlap by 36 rows in each entry, 96
// - 60 in the last; with the margin of 12 taken off both ends their inner zones still share 12
// rows.
constexpr Geometry kGeometry[5] = {{48, 12, 12}, {60, 24, 12}, {72, 36, 12}, {84, 48, 12}, {96, 60, 12}};
constexpr int32_t kMaxSliceRows = 96;
constexpr int32_t kMergeDistance2 = 25;  // squared pixels
constexpr uint8_t kMergeAngle = 32;      // byte-angle units
constexpr int32_t kMinRows = 24;         // at full scale
constexpr int32_t kFieldBlock = 12;      // the fields' block edge at full scale

// The merged record and its field buffers, released on every path.
struct MergedGuard {
    // Zeroed, so the field pointers are null and the destructor can run at any stage. The
    // allocation may fail, so m has to be tested before use.
    Merged *m = static_cast<Merged *>(lib_calloc(1, sizeof(Merged)));
    MergedGuard() = default;
    // A copy would free the same buffers twice.
    MergedGuard(const MergedGuard &) = delete;
    MergedGuard &operator=(const MergedGuard &) = delete;
    ~MergedGuard() {
        if (!m) return;
        lib_free(m->orientation.data);
        lib_free(m->frequency.data);
        lib_free(m);
    }
};

// Lives for one pass of the slice loop, so every early return in it releases that slice's record.
struct RecordGuard {
    minutiastruct *r = nullptr;
    RecordGuard() = default;
    RecordGuard(const RecordGuard &) = delete;
    RecordGuard &operator=(const RecordGuard &) = delete;
    ~RecordGuard() { pb_template_container_free(r); }
};

enum class Writer { IsoV3, IsoV2, AnsiV3, AnsiV2, CardV3, CardV2, FusionV3, EhmV2 };
// Links the requested type with the type put on the result and the writer that makes it. An older
// edition is labelled like the newer one: a PB_TEMPLATE_TYPE_ISO_2005 request returns
// PB_TEMPLATE_TYPE_ISO.
struct SliceType {
    int32_t type;
    int32_t result_type;
    Writer writer;
};
constexpr SliceType kTypes[] = {
    {PB_TEMPLATE_TYPE_ISO, PB_TEMPLATE_TYPE_ISO, Writer::IsoV3},
    {PB_TEMPLATE_TYPE_ISO_2005, PB_TEMPLATE_TYPE_ISO, Writer::IsoV2},
    {PB_TEMPLATE_TYPE_ANSI, PB_TEMPLATE_TYPE_ANSI, Writer::AnsiV3},
    {PB_TEMPLATE_TYPE_ANSI_2004, PB_TEMPLATE_TYPE_ANSI, Writer::AnsiV2},
    {PB_TEMPLATE_TYPE_ISO_CC, PB_TEMPLATE_TYPE_ISO_CC, Writer::CardV3},
    {PB_TEMPLATE_TYPE_ISO_CC_OLD, PB_TEMPLATE_TYPE_ISO_CC, Writer::CardV2},
    {PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, Writer::FusionV3},
    {PB_TEMPLATE_TYPE_EHM_CC, PB_TEMPLATE_TYPE_EHM, Writer::EhmV2},
};

const SliceType *find_type(int32_t type) {
    for (const SliceType &t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

// Only these two formats carry the fields, so for the others neither extraction nor merging spends
// work on them.
bool wants_fields(Writer w) { return w == Writer::FusionV3 || w == Writer::EhmV2; }

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

namespace halvo::slice {

// Converts slice i from working rows to rows of the source image. The top is rounded down and the
// height up, and the last slice is cut at the image's end. From 1000 down to 500 with height 96
// and step 60, slice 1 starts at row 120 and has 192 rows.
void Plan::bounds(int64_t i, int64_t image_rows, int64_t *top, int64_t *slice_rows) const {
    *top = i * step * v / w;
    *slice_rows = (height * v + w - 1) / w;
    if (*slice_rows > image_rows - *top) *slice_rows = image_rows - *top;
}

// Full-scale row of the slice's real top. It starts from the rounded image row, as bounds does, so
// minutiae follow the pixels actually cropped. From 720 to 500 with step 60, slice 1 starts at
// image row 86 and its shift is 43360 / 720 = 60.
int32_t Plan::shift(int64_t i) const {
    const int64_t top = i * step * v / w;
    return int32_t((top * w * u + v / 2) / v);
}

// Works out the slices in working rows, where v is the image's resolution, w the working one and u
// the factor from working to full scale. The plan is already filled in when a size check fails, so
// only PB_RC_OK makes it usable.
pb_rc make_plan(int64_t image_rows, int64_t image_cols, int64_t resolution, int32_t slice_rows, bool half, Plan *plan) {
    Plan &p = *plan;
    if (slice_rows > kMaxSliceRows) slice_rows = kMaxSliceRows;
    // Rounds down to a listed height: 70 gives entry 1 with 60 rows. Anything below 48, zero and
    // negative values included, selects the full 96.
    p.geometry = kGeometry[slice_rows >= 48 ? (slice_rows - 48) / 12 : 4];
    p.v = resolution;
    p.u = half ? 2 : 1;
    p.w = slice_working_resolution(uint16_t(resolution), half);
    p.rows = image_rows * p.w / p.v;
    p.cols = image_cols * p.w / p.v;
    p.height = p.geometry.height / p.u;
    p.step = p.geometry.step / p.u;
    // The -1 avoids an extra slice when the last one ends exactly at the image's end. With height
    // 96 and step 60, 156 rows need 2 slices, 157 need 3.
    p.count = p.rows > p.height ? (p.rows - p.height - 1) / p.step + 2 : 1;
    if (p.rows < kMinRows / p.u) return PB_RC_BAD_ARGUMENT;
    // Minutia coordinates are 16-bit signed and at full scale, so the full-scale size must fit
    // them.
    if (p.u * p.rows > INT16_MAX || p.u * p.cols > INT16_MAX) return PB_RC_BAD_ARGUMENT;
    return PB_RC_OK;
}

// Adds one slice's minutiae, already shifted to merged coordinates, to the record. The first slice
// appends all above its lower margin, later ones compare their inner zone with what is there, and
// the last also appends its lower margin. With 96, 60 and 12, slice 0 gives rows below 84, slice 1
// merges rows 73 to 143 and, if last, appends from 144 on.
void merge_minutiae(minutiae_set &merged, const minutiae_set &slice, int32_t index, bool last, const Geometry &g) {
    const int32_t top = index * g.step;
    for (uint32_t k = 0; k < slice.count; ++k) {
        const bal_minutia &m = slice.minutiae[k];
        // A single slice is both first and last, so the two conditions together take every
        // minutia.
        const bool append = (index == 0 && m.y < g.height - g.margin) || (last && m.y >= top + g.height - g.margin);
        const bool merge = index > 0 && m.y > top + g.margin && m.y < top + g.height - g.margin;
        if (merge) {
            bool merged_one = false;
            // Takes the first match, not the nearest. The search includes minutiae just added from
            // the same slice, so close neighbours within one slice are joined too.
            for (uint32_t j = 0; j < merged.count && !merged_one; ++j) {
                bal_minutia &p = merged.minutiae[j];
                const int32_t dy = p.y - m.y, dx = p.x - m.x;
                // Both limits are exclusive: offsets of 3 and 4 give 25 and stay apart, 3 and 3
                // give 18 and merge.
                if (pb_angle_difference(p.angle, m.angle) >= kMergeAngle || dy * dy + dx * dx >= kMergeDistance2)
                    continue;
                // The average replaces the stored minutia, so a later slice is compared with the
                // averaged position.
                p.y = int16_t((p.y + m.y) / 2);
                p.x = int16_t((p.x + m.x) / 2);
                p.angle = pb_angle_average(p.angle, m.angle);
                p.quality = uint8_t((p.quality + m.quality) >> 1);
                p.local_quality = uint8_t((p.local_quality + m.local_quality) >> 1);
                merged_one = true;
            }
            if (merged_one) continue;
        } else if (!append) {
            // Near a cut edge the neighbouring slice sees the same rows farther from its own edge,
            // so these are dropped.
            continue;
        }
        // Once the record is full, further minutiae are left out without an error, though merging
        // into existing ones goes on.
        if (merged.count < BAL_MAX_MINUTIAE) merged.minutiae[merged.count++] = m;
    }
}

// Copies a slice's two fields into the merged ones at the block row given by y_offset. capacity is
// the cell count of both merged buffers and grows with them. A failure leaves the buffers valid
// for the guard to free.
pb_rc merge_fields(Merged &merged, const bal_feature_field &so, const bal_feature_field &sf, int32_t index,
                   uint32_t *capacity) {
    // One loop copies both fields, so they must have the same shape.
    if (!so.data || !sf.data || so.rows != sf.rows || so.cols != sf.cols || so.y_offset != sf.y_offset ||
        so.block_size == 0 || so.block_size != sf.block_size)
        return PB_RC_NOT_SUPPORTED;
    // The column count is the stride of the merged grid; a different one would put every earlier
    // row in the wrong place.
    if (index > 0 && (so.cols != merged.orientation.cols || so.block_size != merged.orientation.block_size))
        return PB_RC_NOT_SUPPORTED;
    const int32_t b = so.block_size, y = so.y_offset, cols = so.cols;
    // Block rows needed down to this slice's end: an offset of 60 with 8 rows of 12 gives 156 / 12
    // = 13.
    int32_t rows = (y + so.rows * b) / b;
    if (index > 0 && rows < merged.orientation.rows) rows = merged.orientation.rows;
    if (rows > UINT8_MAX) return PB_RC_OUT_OF_RANGE;
    const uint32_t cells = uint32_t(rows) * uint32_t(cols);
    if (cells > *capacity) {
        for (bal_feature_field *f : {&merged.orientation, &merged.frequency}) {
            uint8_t *grown = static_cast<uint8_t *>(lib_realloc(f->data, cells ? cells : 1));
            if (!grown) return PB_RC_NO_MEMORY;
            // New cells start at 0, as the caller's first allocation does, so cells no slice
            // covers have a fixed value.
            memset(grown + *capacity, 0, cells - *capacity);
            f->data = grown;
        }
        *capacity = cells;
    }
    for (bal_feature_field *f : {&merged.orientation, &merged.frequency}) {
        const bal_feature_field &from = f == &merged.orientation ? so : sf;
        f->rows = uint8_t(rows);
        f->cols = uint8_t(cols);
        f->block_size = uint8_t(b);
        f->x_offset = from.x_offset;
        f->y_offset = 0;
        // A later slice leaves out its first two block rows and keeps the earlier slice's there,
        // then overwrites the rest of the overlap. With offset 60 and blocks of 12 the first row
        // copied is (24 + 60) / 12 = 7.
        for (int32_t k = index > 0 ? 2 : 0; k < from.rows; ++k)
            memcpy(f->data + size_t((k * b + y) / b) * size_t(cols), from.data + size_t(k) * size_t(cols),
                   size_t(cols));
    }
    return PB_RC_OK;
}

}  // namespace halvo::slice

namespace {

// Makes the card and then adds the proprietary data to it, so the length must be set from the
// converter before the second call, which takes it by pointer.
int write_card(const minutiae_set &set, bool v3, heap_bytes *card, uint32_t *length) {
    uint64_t card_length = 0;
    int rc = v3 ? pb_convert_minutiastruct_to_iso_compactcard_v3(&set, PB_CC_MAX_MINUTIAE, &card->p, &card_length)
                : pb_convert_minutiastruct_to_iso_compactcard_v2(&set, PB_CC_MAX_MINUTIAE, &card->p, &card_length);
    if (rc != PB_FMR_OK) return rc;
    *length = uint32_t(card_length);
    return pb_iso_compactcard_extend_proprietary_data(&card->p, &set, length);
}

// The merged record in the type's format; the writers' codes. The card forms first bring the
// minutiae and fields into the card's range as the embedded extractor does (the merged image is
// often taller than a card's 503 pixels), leaving out what still does not fit.
int write(Merged &m, Writer writer, heap_bytes *out, uint32_t *length) {
    uint64_t ansi_length = 0;
    int rc = PB_FMR_OK;
    switch (writer) {
        case Writer::IsoV3:
        case Writer::IsoV2:
            rc = writer == Writer::IsoV3 ? pb_minutiastruct_to_iso19794_2_v3(&m.set, &out->p)
                                         : pb_minutiastruct_to_iso19794_2_v2(&m.set, &out->p);
            if (rc == PB_FMR_OK) *length = pb_iso19794_2_get_length(out->p);
            return rc;
        case Writer::AnsiV3:
        case Writer::AnsiV2:
            rc = writer == Writer::AnsiV3 ? pb_minutiastruct_to_ansi378_v3(&m.set, &out->p, &ansi_length)
                                          : pb_minutiastruct_to_ansi378_v2(&m.set, &out->p, &ansi_length);
            *length = uint32_t(ansi_length);
            return rc;
        default:
            break;
    }
    // The minutiae are copied, so fitting them to the card leaves the merged set unchanged. The
    // field buffers are shared and not owned by this local record.
    minutiastruct card_record{};
    card_record.set = m.set;
    card_record.orientation_field = m.orientation;
    card_record.frequency_field = m.frequency;
    pb_normalize_for_isocc(&card_record);  // may replace the field buffers, which stay the merged record's
    // Without handing these back the guard could free buffers that are no longer the current ones.
    m.orientation = card_record.orientation_field;
    m.frequency = card_record.frequency_field;
    keep_card_range(&card_record.set);
    const minutiae_set &set = card_record.set;
    const bool v3 = writer == Writer::CardV3 || writer == Writer::FusionV3;
    if (writer == Writer::CardV3 || writer == Writer::CardV2) return write_card(set, v3, out, length);
    // The remaining two formats are built from a finished card, so this one is only an
    // intermediate step.
    heap_bytes card;
    uint32_t card_length = 0;
    rc = write_card(set, v3, &card, &card_length);
    if (rc != PB_FMR_OK) return rc;
    return writer == Writer::FusionV3
               ? pb_iso_compactcard_to_iso_ehm(card.p, card_length, &m.orientation, &m.frequency, set.rows, set.cols,
                                               set.image_quality, &out->p, length)
               : pb_iso_compactcard_to_ehm(card.p, card_length, &m.orientation, &m.frequency, &out->p, length);
}

// Predicts the size an image has after scaling. Inputs are passed through unchanged if a
// resolution is 0 or a result exceeds 16 bits; if one output pointer is null, none is written.
void pref_idim(bool half, uint16_t vertical_resolution, uint16_t horizontal_resolution, uint16_t rows, uint16_t cols,
               uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution, uint16_t *out_rows,
               uint16_t *out_cols) {
    if (!out_vertical_resolution || !out_horizontal_resolution || !out_rows || !out_cols) return;
    *out_vertical_resolution = vertical_resolution;
    *out_horizontal_resolution = horizontal_resolution;
    *out_rows = rows;
    *out_cols = cols;
    if (vertical_resolution == 0 || horizontal_resolution == 0) return;
    const uint32_t w = slice_working_resolution(vertical_resolution, half);
    // The product of two 16-bit values fits in 32 bits. 800 rows at 1000 with a working resolution
    // of 500 become 400.
    const uint32_t new_rows = rows * w / vertical_resolution, new_cols = cols * w / horizontal_resolution;
    if (new_rows > UINT16_MAX || new_cols > UINT16_MAX) return;
    *out_vertical_resolution = *out_horizontal_resolution = uint16_t(w);
    *out_rows = uint16_t(new_rows);
    *out_cols = uint16_t(new_cols);
}

}  // namespace

// Prefers the image's own resolution, its half or its double when close enough to the target, and
// uses the target itself otherwise. At full scale 508 stays, 1016 gives 508, 250 gives 500 and 600
// gives 500.
uint16_t slice_working_resolution(uint16_t resolution, int32_t half_resolution) {
    const int64_t target = half_resolution ? 250 : 500, tolerance = half_resolution ? 4 : 8, v = resolution;
    if (distance(v, target) <= tolerance) return uint16_t(v);
    if (distance(v / 2, target) <= tolerance) return uint16_t(v / 2);
    if (distance(2 * v, target) <= tolerance) return uint16_t(2 * v);
    return uint16_t(target);
}

// Runs the whole extraction for one image. An error in any slice ends the call, and no partial
// template is returned.
pb_rc slice_extract_template_ext(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                 pb_template **template_out, uint16_t mode) {
    if (!image || !template_out) return PB_RC_BAD_ARGUMENT;
    const SliceType *type = find_type(template_type);
    if (!type) return PB_RC_FAILED;
    const uint16_t resolution = image->vertical_resolution;
    // One scale serves both axes, so the two resolutions must be equal and not 0.
    if (resolution == 0 || image->horizontal_resolution != resolution) return PB_RC_FAILED;
    if (!image->pixels && !image->render_source) return PB_RC_BAD_ARGUMENT;
    Plan plan{};
    const pb_rc planned = make_plan(image->rows, image->cols, resolution, pb_session_get_slice_rows(session),
                                    (mode & BAL_EXTRACT_HALF_RESOLUTION) != 0, &plan);
    if (planned != PB_RC_OK) return planned;

    const uint8_t order = embedded_minutiae_order(session), max_minutiae = embedded_max_minutiae(session);
    const bool fields = wants_fields(type->writer);
    // The slices' pixels belong to their images: a caller's ownership bit is not passed on.
    const uint16_t flags = uint16_t((mode & ~BAL_EXTRACT_OWNS_PIXELS) |
                                    (fields ? BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD : 0));
    const uint8_t position = request_byte(pb_finger_get_position(finger ? finger : PB_FINGER_ANONYMOUS));

    MergedGuard merged;
    if (!merged.m) return PB_RC_NO_MEMORY;
    Merged &m = *merged.m;
    uint32_t capacity = 0;
    if (fields) {
        const int64_t u = plan.u;
        // Blocks of 12 at full scale, rounded up on both axes: 300 by 400 pixels give 25 * 34 =
        // 850 cells. merge_fields enlarges the buffers if a field needs more.
        capacity = uint32_t((u * plan.cols + kFieldBlock - 1) / kFieldBlock *
                            ((u * plan.rows + kFieldBlock - 1) / kFieldBlock));
        m.orientation.data = static_cast<uint8_t *>(lib_calloc(capacity ? capacity : 1, 1));
        m.frequency.data = static_cast<uint8_t *>(lib_calloc(capacity ? capacity : 1, 1));
        if (!m.orientation.data || !m.frequency.data) return PB_RC_NO_MEMORY;
    }

    uint32_t quality_sum = 0, quality_count = 0;
    for (int64_t i = 0; i < plan.count; ++i) {
        int64_t top = 0, rows = 0;
        plan.bounds(i, image->rows, &top, &rows);
        pb_image *slice = pb_image_crop(image, uint16_t(rows), image->cols, int32_t(top), 0);
        if (slice && plan.w != plan.v) {
            // The cropped slice is deleted whether or not scaling worked, and a failure is caught
            // by the pixel test below.
            pb_image *scaled = pb_image_scale_res(slice, uint16_t(plan.w), uint16_t(plan.w));
            pb_image_delete(slice);
            slice = scaled;
        }
        uint8_t *pixels = slice ? pb_image_get_pixels(slice) : nullptr;
        // A failed crop, scaling or pixel access all end up here as PB_RC_NO_MEMORY.
        if (!pixels) {
            pb_image_delete(slice);
            return PB_RC_NO_MEMORY;
        }
        RecordGuard record;
        const int result = bal_extract_template(
            pixels, slice->rows, slice->cols, position, request_byte(pb_image_get_impression_type(slice)), 0, 0,
            max_minutiae, order, flags, BAL_FORMAT_RECORD, reinterpret_cast<void **>(&record.r), nullptr);
        // Deleted before the result is looked at, so a failed extraction does not leak the slice.
        pb_image_delete(slice);
        if (result != 0) return pb_rc_convert_from_pbi(result);

        minutiastruct &s = *record.r;
        const int32_t shift = plan.shift(i);
        // Must come before merge_minutiae, which compares rows of the merged record and not of the
        // slice.
        for (uint32_t k = 0; k < s.set.count; ++k) s.set.minutiae[k].y = int16_t(s.set.minutiae[k].y + shift);
        // Fields use the nominal step instead of the shift: steps are multiples of 12, so blocks
        // of 12 line up between slices.
        s.orientation_field.y_offset = s.frequency_field.y_offset = int16_t(i * plan.geometry.step);
        merge_minutiae(m.set, s.set, int32_t(i), i == plan.count - 1, plan.geometry);
        // Values that describe the whole finger are taken from the first slice; size and quality
        // are set after the loop.
        if (i == 0) {
            m.set.product_id = s.set.product_id;
            m.set.finger_position = s.set.finger_position;
            m.set.impression_type = s.set.impression_type;
            m.set.resolution = BAL_RESOLUTION_PPCM;
        }
        if (fields) {
            const pb_rc rc = merge_fields(m, s.orientation_field, s.frequency_field, int32_t(i), &capacity);
            if (rc != PB_RC_OK) return rc;
        }
        // A slice with quality 0 is left out of the average instead of pulling it down.
        if (s.set.image_quality != 0) {
            quality_sum += s.set.image_quality;
            ++quality_count;
        }
    }
    m.set.rows = uint16_t(plan.u * plan.rows);
    m.set.cols = uint16_t(plan.u * plan.cols);
    m.centre_y = m.set.rows / 2;
    m.centre_x = m.set.cols / 2;
    if (!pb_image_get_mr_const(image)) pb_image_mr_release(image, nullptr);
    // Mean rounded to nearest: 80 and 81 give (1 + 161) / 2 = 81. Without a rated slice it is 0.
    m.set.image_quality = uint8_t(quality_count ? (quality_count / 2 + quality_sum) / quality_count : 0);
    // Sorting waits for the last slice, because merging moves minutiae and the centre depends on
    // the final size.
    bal_sort_minutiae(&m.set, order, m.centre_y, m.centre_x);

    heap_bytes bytes;
    uint32_t length = 0;
    const int rc = write(m, type->writer, &bytes, &length);
    // release() gives up the buffer whatever rc says, so template_from_output is responsible for
    // it on errors as well.
    return template_from_output(rc, bytes.release(), length, type->result_type, template_out);
}

pb_rc slice_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                             pb_template **template_out) {
    return slice_extract_template_ext(session, image, finger, template_type, template_out, 0);
}

pb_rc slice_extract_template_speed(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                   pb_template **template_out) {
    return slice_extract_template_ext(session, image, finger, template_type, template_out, BAL_EXTRACT_SPEED);
}

// Slices are extracted at half resolution, which costs fewer pixels, while the template's
// coordinates stay at full scale.
pb_rc slice_extract_template_speedmem(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                      pb_template **template_out) {
    return slice_extract_template_ext(session, image, finger, template_type, template_out, BAL_EXTRACT_HALF_RESOLUTION);
}

void slice_extract_pref_idim(pb_session *, uint16_t vertical_resolution, uint16_t horizontal_resolution, uint16_t rows,
                             uint16_t cols, uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
                             uint16_t *out_rows, uint16_t *out_cols) {
    pref_idim(false, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

// The speed mode works at the same resolution as the normal one, so the predicted size is the
// same.
void slice_extract_pref_idim_speed(pb_session *, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                   uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                   uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    pref_idim(false, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

void slice_extract_pref_idim_speedmem(pb_session *, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                      uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                      uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    pref_idim(true, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

// Each table pairs an extraction function with the size prediction for the same resolution mode;
// mixing them would announce a size the extraction does not use.
const pb_extractorI slice_extractor = {slice_extract_template, slice_extract_pref_idim};
const pb_extractorI slice_speed_extractor = {slice_extract_template_speed, slice_extract_pref_idim_speed};
const pb_extractorI slice_speedmem_extractor = {slice_extract_template_speedmem, slice_extract_pref_idim_speedmem};
