#ifndef HALVO_EMBEDDED_EXTRACTOR_H
#define HALVO_EMBEDDED_EXTRACTOR_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// The minutiae extractor behind the pb_extractorI tables embedded_extractor (full mode),
// embedded_speed_extractor (speed mode) and embedded_speedmem_extractor (half-resolution
// mode, at half the target resolution), declared in pb_algorithm_chain.h. Each brings the
// image to the session's "pb.extractor.dpi" (default 500) and writes one template type.

// Session keys.
#define PB_EXTRACTOR_KEY_DPI "pb.extractor.dpi"
#define PB_EXTRACTOR_KEY_MINUTIAE_ORDER "pb.minutiae_order"
#define PB_EXTRACTOR_KEY_MAX_MINUTIAE "pb.max_minutiae"
#define PB_EXTRACTOR_KEY_NO_RIDGE_CURVATURE "pb.ehm.no_ridge_curvature"

// Settings shared by the embedded and slice extractors.
// Order code from "pb.minutiae_order" (default 0): bits 2 to 4 pick the key (1 x, 2 y,
// 3 angle, 4 distance from the centre), bits 0 to 1 equal to 2 make it descending; 0 or any
// other key gives 21 (quality descending).
uint8_t embedded_minutiae_order(const pb_session *session);
// Low 8 bits of "pb.max_minutiae" (default 64).
uint8_t embedded_max_minutiae(const pb_session *session);

// Template types the embedded extractors write: the asked type, the type of the template
// made, the output format of bal_extract_template and the flags added to the mode.
struct embedded_template_type {
    uint32_t type;
    int32_t result_type;
    uint8_t format;
    uint16_t flags;
};
// The table's entry for a type, or null when the type is not in it.
const embedded_template_type *embedded_find_template_type(uint32_t type);

// Size and resolution at which the pipeline sees an image of rows x cols at `resolution` dpi
// (both directions), for the target `dpi` and a mode (BAL_EXTRACT_HALF_RESOLUTION halves the
// target, the block edge and the tolerance). Only the smaller side of a rescaled image is a
// whole number of blocks.
struct embedded_geometry {
    int32_t rescale;      // 1: rescale to rows x cols at resolution dpi; 0: use the image as it is
    uint16_t rows, cols;  // the size the pipeline gets
    uint16_t resolution;  // its resolution (the column resolution stands for both)
};
// PB_RC_OK; PB_RC_FAILED for a zero resolution; PB_RC_BAD_ARGUMENT for an empty image or when
// the rescaled size would be empty or beyond 16 bits.
pb_rc embedded_working_geometry(uint16_t rows, uint16_t cols, uint16_t resolution, int32_t dpi, uint16_t mode,
                                embedded_geometry *out);

// Extractor slots: embedded_extract_template_ext with mode 0, BAL_EXTRACT_SPEED and
// BAL_EXTRACT_HALF_RESOLUTION.
pb_rc embedded_extract_template(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                pb_template **template_out);
pb_rc embedded_extract_template_speed(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                      pb_template **template_out);
pb_rc embedded_extract_template_speedmem(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                         pb_template **template_out);

// Extracts one template of the given type (embedded_find_template_type) in the given mode
// (a 16-bit flag word of bal_extract_template.h; its BAL_EXTRACT_OWNS_PIXELS is ignored). The image is rescaled to the working
// geometry when it needs it. An image that is not mr-const lends its pixels (or those of
// its rescaled copy) to the extraction when the hand-over protocol of pb_image_mr_release
// allows it, and after the extraction its pixels are released the same way.
// PB_RC_OK with a new template in *template_out; on failure *template_out is untouched:
// PB_RC_FAILED for an unknown type (nothing allocated), a zero resolution or an extraction
// that wrote nothing; PB_RC_BAD_ARGUMENT without image, pixels or output, for an image the
// geometry refuses, or a finger position or impression type outside the records' range;
// PB_RC_NO_MEMORY; otherwise the extraction's code through pb_rc_convert_from_pbi.
pb_rc embedded_extract_template_ext(pb_session *session, pb_image *image, pb_finger *finger, uint32_t template_type,
                                    pb_template **template_out, uint16_t mode);

// Preferred size at "pb.extractor.dpi" (the speedmem form: half of it, blocks of 6 and a
// tolerance of 4 instead of 12 and 8): the inputs unchanged when both resolutions are within
// the tolerance of the target, or the rescaled resolutions would be; zero resolutions and
// sizes also leave them unchanged.
void embedded_pref_idim(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                        uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                        uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);
void embedded_pref_idim_speed(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                              uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                              uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);
void embedded_pref_idim_speedmem(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution,
                                 uint16_t rows, uint16_t cols, uint16_t *out_vertical_resolution,
                                 uint16_t *out_horizontal_resolution, uint16_t *out_rows, uint16_t *out_cols);

#endif
