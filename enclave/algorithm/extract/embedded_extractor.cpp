/*
 * Turns a fingerprint image into a finished template, at full scale, in a speed mode or at half
 * resolution. Each entry point picks a mode and ends in one shared routine, which looks up the
 * requested type, works out whether the image must be rescaled, hands the pixels to
 * bal_extract_template and wraps the resulting bytes. The size-preference functions apply the same
 * block rounding and tolerance beforehand, so a caller can deliver an image at a size the
 * extraction accepts without rescaling. Minutiae order, minutiae limit and target resolution come
 * from the session, with defaults when it has no setting.
 */
#include "embedded_extractor.h"

#include "bal_extract_template.h"
#include "detail/template_output.h"
#include "lib_memory.h"
#include "pb_finger.h"
#include "pb_image.h"
#include "pb_image_operations.h"
#include "pb_session.h"
#include "pb_template.h"

using halvo::detail::request_byte;
using halvo::detail::template_from_output;

namespace {

constexpr int32_t kDefaultDpi = 500;
constexpr int32_t kDefaultMaxMinutiae = 64;
// Also the fallback when the session's order setting names a key outside the known range.
constexpr uint8_t kDefaultOrder = BAL_ORDER_QUALITY + BAL_ORDER_DESCENDING;

// Block edge and resolution tolerance (dpi) at full scale; the half-resolution mode halves
// both with the target.
constexpr int64_t kBlock = 12;
// With the default 500 dpi, full scale accepts 492 to 508 dpi as it is; at half resolution the
// target is 250 dpi, the tolerance 4 and the block edge 6.
constexpr int64_t kTolerance = 8;

// The extractor always asks for cores and for the card's proprietary extension.
constexpr uint16_t kAlwaysFlags = BAL_EXTRACT_CORES | BAL_EXTRACT_PROPRIETARY;

constexpr uint16_t kV3 = BAL_EXTRACT_VERSION_3;
constexpr uint16_t kFields = BAL_EXTRACT_ORIENTATION_FIELD | BAL_EXTRACT_FREQUENCY_FIELD;
// Columns: the type asked for, the type the finished template carries, the output format, and the
// flags added to the caller's mode. The two types differ where a variant only changes how the data
// is made: PB_TEMPLATE_TYPE_EHM_HR_FUSION comes back as PB_TEMPLATE_TYPE_EHM_FUSION, with fine
// fields and the image embedded. The lookup takes the first match, so the first column must stay
// free of duplicates.
constexpr embedded_template_type kTypes[] = {
    {PB_TEMPLATE_TYPE_ISO, PB_TEMPLATE_TYPE_ISO, BAL_FORMAT_ISO, kV3},
    {PB_TEMPLATE_TYPE_ISO_CC, PB_TEMPLATE_TYPE_ISO_CC, BAL_FORMAT_COMPACT_CARD, kV3},
    {PB_TEMPLATE_TYPE_ANSI, PB_TEMPLATE_TYPE_ANSI, BAL_FORMAT_ANSI, kV3},
    {PB_TEMPLATE_TYPE_ISO_2005, PB_TEMPLATE_TYPE_ISO, BAL_FORMAT_ISO, 0},
    {PB_TEMPLATE_TYPE_ISO_CC_OLD, PB_TEMPLATE_TYPE_ISO_CC, BAL_FORMAT_COMPACT_CARD, 0},
    {PB_TEMPLATE_TYPE_ANSI_2004, PB_TEMPLATE_TYPE_ANSI, BAL_FORMAT_ANSI, 0},
    {PB_TEMPLATE_TYPE_EHM, PB_TEMPLATE_TYPE_EHM, BAL_FORMAT_COMPACT_CARD, kV3 | kFields},
    {PB_TEMPLATE_TYPE_EHM_FUSION, PB_TEMPLATE_TYPE_EHM_FUSION, BAL_FORMAT_COMPACT_CARD,
     kV3 | kFields | BAL_EXTRACT_EMBED_IMAGE},
    {PB_TEMPLATE_TYPE_EHM_CC, PB_TEMPLATE_TYPE_EHM, BAL_FORMAT_EHM, 0},
    {PB_TEMPLATE_TYPE_EHM_HR, PB_TEMPLATE_TYPE_EHM, BAL_FORMAT_COMPACT_CARD, kV3 | kFields | BAL_EXTRACT_FINE_FIELDS},
    {PB_TEMPLATE_TYPE_EHM_HR_FUSION, PB_TEMPLATE_TYPE_EHM_FUSION, BAL_FORMAT_COMPACT_CARD,
     kV3 | kFields | BAL_EXTRACT_FINE_FIELDS | BAL_EXTRACT_EMBED_IMAGE},
};

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Sides stay in 64 bits because products such as cols * scaled.rows can exceed 32 bits; they are
// narrowed only after fits_u16 has accepted them.
struct Size {
    int64_t rows, cols;
};

// A size scaled from rows x cols, brought to whole blocks on its smaller side (both sides
// when they are equal); the other side keeps the aspect ratio, rounded to nearest.
Size whole_blocks(int64_t rows, int64_t cols, Size scaled, int64_t block) {
    // Rounds up to a multiple of the block: with block 12, 150 becomes 156 and 156 stays.
    const auto up = [block](int64_t v) { return (v + block - 1) / block * block; };
    if (scaled.rows < scaled.cols) {
        scaled.rows = up(scaled.rows);
        // The ratio is taken from the original size, not the scaled one, so the rounding of the
        // first scaling does not add up. rows and cols must be non-zero, which both callers check
        // first. Example: 400 x 300 scaled to 200 x 150 gets cols 156, then rows (400 * 156 + 150)
        // / 300 = 208.
        scaled.cols = (cols * scaled.rows + rows / 2) / rows;
    } else if (scaled.rows > scaled.cols) {
        scaled.cols = up(scaled.cols);
        scaled.rows = (rows * scaled.cols + cols / 2) / cols;
    } else {
        scaled.rows = scaled.cols = up(scaled.rows);
    }
    return scaled;
}

// Zero is refused as well as overflow, since a tiny image can scale down to a side of 0, which
// whole_blocks leaves at 0.
bool fits_u16(int64_t v) { return v > 0 && v <= UINT16_MAX; }

// Suggests the size and resolutions an image should be delivered in. A suggestion followed exactly
// is stable: 400 x 300 at 1000 dpi gives 208 x 156 at 520 dpi, and that image passes
// embedded_working_geometry without a rescale at the default target.
void pref_idim(const pb_session *session, bool half, uint16_t vertical_resolution, uint16_t horizontal_resolution,
               uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
               uint16_t *out_rows, uint16_t *out_cols) {
    // Nothing is written unless all four outputs are given. After this the inputs are stored as
    // the answer, so each later return means "keep the image as it is".
    if (!out_vertical_resolution || !out_horizontal_resolution || !out_rows || !out_cols) return;
    *out_vertical_resolution = vertical_resolution;
    *out_horizontal_resolution = horizontal_resolution;
    *out_rows = rows;
    *out_cols = cols;
    const int64_t u = half ? 2 : 1;
    const int64_t d = pb_session_get_int(session, PB_EXTRACTOR_KEY_DPI, kDefaultDpi) / u;
    const int64_t t = kTolerance / u, r = vertical_resolution, h = horizontal_resolution;
    // Guards the divisions below, and a target that is not positive has no meaningful size.
    if (r == 0 || h == 0 || rows == 0 || cols == 0 || d <= 0) return;
    const Size s = whole_blocks(rows, cols, {(rows * d + r / 2) / r, (cols * d + h / 2) / h}, kBlock / u);
    // The resolution that really results from the rounded size, which can be off the target: 300
    // columns at 1000 dpi brought to 156 give 520 dpi, not 500.
    const int64_t new_r = (r * s.rows + rows / 2) / rows, new_h = (h * s.cols + cols / 2) / cols;
    // Both axes must be close to the target; one axis out of tolerance is enough to go on.
    if (distance(r, d) <= t && distance(h, d) <= t) return;
    // The block rounding can undo the scaling. At 509 dpi, 360 x 300 scales to 354 x 295, rounds
    // back to 360 x 300 and so needs no change.
    if (distance(r, new_r) <= t && distance(h, new_h) <= t) return;
    if (!fits_u16(s.rows) || !fits_u16(s.cols) || !fits_u16(new_r) || !fits_u16(new_h)) return;
    *out_vertical_resolution = uint16_t(new_r);
    *out_horizontal_resolution = uint16_t(new_h);
    *out_rows = uint16_t(s.rows);
    *out_cols = uint16_t(s.cols);
}

// Runs one extraction for a known table entry. Returns the new template, or null with the reason
// in *rc.
pb_template *extract_and_wrap(pb_session *session, pb_image *image, pb_finger *finger,
                              const embedded_template_type &entry, uint16_t mode, pb_rc *rc) {
    // Only the vertical resolution is consulted; it stands for both axes here.
    embedded_geometry g{};
    *rc = embedded_working_geometry(image->rows, image->cols, image->vertical_resolution,
                                    pb_session_get_int(session, PB_EXTRACTOR_KEY_DPI, kDefaultDpi), mode, &g);
    if (*rc != PB_RC_OK) return nullptr;
    uint8_t *pixels = pb_image_get_pixels(image);
    if (!pixels) {
        *rc = PB_RC_BAD_ARGUMENT;
        return nullptr;
    }
    // When non-zero, the image's pixels are neither released nor handed over below.
    const int32_t mr_const = pb_image_get_mr_const(image);
    const uint8_t order = embedded_minutiae_order(session), max_minutiae = embedded_max_minutiae(session);

    // Who owns the pixels is the hand-over's decision alone, never the caller's mode.
    uint16_t flags = uint16_t((mode & ~BAL_EXTRACT_OWNS_PIXELS) | entry.flags);
    // Curvature is added only for sensor sizes 4 to 9 with the 360 state on and no session setting
    // against it. Otherwise the flag keeps whatever the caller's mode said.
    const int32_t sensor_size = pb_session_get_sensor_size(session);
    if (sensor_size >= 4 && sensor_size <= 9 &&
        pb_session_get_int(session, PB_EXTRACTOR_KEY_NO_RIDGE_CURVATURE, 0) == 0 &&
        pb_session_get_360_state(session) != 0)
        flags |= BAL_EXTRACT_RIDGE_CURVATURE;

    // The extraction works on the image's own buffer, or on a rescaled copy; either is handed
    // over when nobody else needs it (the extractor then releases it as early as it can).
    pb_image *copy = nullptr;
    uint16_t rows = image->rows, cols = image->cols;
    // Without a rescale, pixels was read before the release, so it still names the buffer the
    // extractor is to take over.
    if (!g.rescale) {
        if (!mr_const && pb_image_mr_release(image, lib_free)) flags |= BAL_EXTRACT_OWNS_PIXELS;
    } else {
        copy = pb_image_scale_size_res(image, g.rows, g.cols, g.resolution, g.resolution);
        if (!copy) {
            *rc = PB_RC_NO_MEMORY;
            return nullptr;
        }
        // The source is given up only now, because the scaling above had to read it; from here on
        // the extraction needs the copy alone.
        if (!mr_const) pb_image_mr_release(image, nullptr);
        pb_image_mr_weak(copy);
        // Pointer and size are taken before the copy's release, which may leave the buffer to the
        // extractor.
        pixels = copy->pixels;
        rows = copy->rows;
        cols = copy->cols;
        if (pb_image_mr_release(copy, lib_free)) flags |= BAL_EXTRACT_OWNS_PIXELS;
    }

    void *buffer = nullptr;
    uint32_t length = 0;
    const int result = bal_extract_template(pixels, rows, cols,
                                            request_byte(pb_finger_get_position(finger ? finger : PB_FINGER_ANONYMOUS)),
                                            request_byte(pb_image_get_impression_type(image)), 0, 0, max_minutiae,
                                            order, flags | kAlwaysFlags, entry.format, &buffer, &length);
    // The result lives in its own buffer, so the images can go before the template is built; copy
    // is null unless a rescale was made.
    pb_image_delete(copy);
    if (!mr_const) pb_image_mr_release(image, nullptr);

    // Stays null on failure. template_from_output takes over the buffer whatever the result, so it
    // must not be freed here.
    pb_template *made = nullptr;
    *rc = template_from_output(result, static_cast<uint8_t *>(buffer), length, entry.result_type, &made);
    return made;
}

}  // namespace

uint8_t embedded_minutiae_order(const pb_session *session) {
    const int32_t setting = pb_session_get_int(session, PB_EXTRACTOR_KEY_MINUTIAE_ORDER, 0);
    // The setting packs the sort key in bits 2 to 4 and the direction in bits 0 and 1. Direction 2
    // means descending; 0, 1 and 3 give the plain key.
    const int32_t key = (setting >> 2) & 7;
    if (setting == 0 || key < BAL_ORDER_X || key > BAL_ORDER_DISTANCE) return kDefaultOrder;
    return uint8_t((setting & 3) == 2 ? key + BAL_ORDER_DESCENDING : key);
}

uint8_t embedded_max_minutiae(const pb_session *session) {
    // Only the low byte is kept, so a setting is taken at face value only from 0 to 255.
    return uint8_t(pb_session_get_int(session, PB_EXTRACTOR_KEY_MAX_MINUTIAE, kDefaultMaxMinutiae) & 0xFF);
}

// The result points into the static table, so it stays valid and is not to be freed; null means an
// unknown type.
const embedded_template_type *embedded_find_template_type(uint32_t type) {
    for (const embedded_template_type &entry : kTypes)
        if (entry.type == type) return &entry;
    return nullptr;
}

// Decides whether the extraction can use the image as it is or needs a scaled copy, and of what
// size. *out is written only on success.
pb_rc embedded_working_geometry(uint16_t rows, uint16_t cols, uint16_t resolution, int32_t dpi, uint16_t mode,
                                embedded_geometry *out) {
    if (!out || rows == 0 || cols == 0) return PB_RC_BAD_ARGUMENT;
    if (resolution == 0) return PB_RC_FAILED;
    const int64_t u = (mode & BAL_EXTRACT_HALF_RESOLUTION) ? 2 : 1;
    const int64_t v = dpi / u, t = kTolerance / u, r = resolution;
    const Size s = whole_blocks(rows, cols, {(v * rows + r / 2) / r, (v * cols + r / 2) / r}, kBlock / u);
    const int64_t row_resolution = (r * s.rows + rows / 2) / rows;
    const int64_t col_resolution = (r * s.cols + cols / 2) / cols;
    // Rescaling needs all three: the image is off the target, the rounded size would change the
    // resolution of at least one side noticeably, and the column resolution really changes.
    const bool rescale = distance(r, v) > t && (distance(r, row_resolution) > t || distance(r, col_resolution) > t) &&
                         col_resolution != r;
    if (!rescale) {
        *out = {0, rows, cols, resolution};
        return PB_RC_OK;
    }
    // A target of zero or less ends here too, since its sides are not positive. The column
    // resolution then describes both axes of the copy.
    if (!fits_u16(s.rows) || !fits_u16(s.cols) || !fits_u16(col_resolution)) return PB_RC_BAD_ARGUMENT;
    *out = {1, uint16_t(s.rows), uint16_t(s.cols), uint16_t(col_resolution)};
    return PB_RC_OK;
}

pb_rc embedded_extract_template_ext(pb_session *session, pb_image *image, pb_finger *finger, uint32_t template_type,
                                    pb_template **template_out, uint16_t mode) {
    // The type is checked first, so an unknown one gives PB_RC_FAILED even with a null image.
    const embedded_template_type *entry = embedded_find_template_type(template_type);
    if (!entry) return PB_RC_FAILED;
    if (!image || !template_out) return PB_RC_BAD_ARGUMENT;
    pb_rc rc = PB_RC_OK;
    pb_template *made = extract_and_wrap(session, image, finger, *entry, mode, &rc);
    // On failure the caller's *template_out keeps its old value.
    if (made) *template_out = made;
    return rc;
}

pb_rc embedded_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                pb_template **template_out) {
    return embedded_extract_template_ext(session, image, finger, uint32_t(template_type), template_out, 0);
}

pb_rc embedded_extract_template_speed(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                      pb_template **template_out) {
    return embedded_extract_template_ext(session, image, finger, uint32_t(template_type), template_out,
                                         BAL_EXTRACT_SPEED);
}

pb_rc embedded_extract_template_speedmem(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                         pb_template **template_out) {
    return embedded_extract_template_ext(session, image, finger, uint32_t(template_type), template_out,
                                         BAL_EXTRACT_HALF_RESOLUTION);
}

void embedded_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                        uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                        uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    pref_idim(session, false, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

void embedded_pref_idim_speed(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                              uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                              uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    // The speed mode keeps the full-scale target, so its preference equals the normal one.
    pref_idim(session, false, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

void embedded_pref_idim_speedmem(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                 uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                 uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols) {
    // Must be half, to match the BAL_EXTRACT_HALF_RESOLUTION that the extraction of this mode
    // passes.
    pref_idim(session, true, vertical_resolution, horizontal_resolution, rows, cols, out_vertical_resolution,
              out_horizontal_resolution, out_rows, out_cols);
}

// Each table pairs an extraction with the size preference for the same scale; mixing them would
// suggest sizes the extraction then has to rescale.
const pb_extractorI embedded_extractor = {embedded_extract_template, embedded_pref_idim};
const pb_extractorI embedded_speed_extractor = {embedded_extract_template_speed, embedded_pref_idim_speed};
const pb_extractorI embedded_speedmem_extractor = {embedded_extract_template_speedmem, embedded_pref_idim_speedmem};
