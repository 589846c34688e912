#ifndef HALVO_PB_SPECTRAL_HR_EXTRACT_H
#define HALVO_PB_SPECTRAL_HR_EXTRACT_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"

// High-resolution spectral extraction: the image, cropped or padded to whole blocks of B x B
// pixels (B = 4), gives every block the strongest sharp peak of the power spectrum of the
// 32 x 32 window centred on it (ridge orientation, frequency, peak dominance and strength),
// the window's contrast and the block's orientation coherence; the template
// (pb_spectral_hr_template.h) is stored in its encoded form as a template of type 77.

struct pb_spectral_hr_extract_params {
    int16_t block_size;      // B, pixels (4)
    int16_t speed;           // 1: coherence measured on every second pixel of every second row (0)
    int16_t min_variance;    // windows of lower variance give invalid blocks (16)
    int16_t max_wavelength;  // longest accepted ridge wavelength, pixels x 256 (4608, 18 px)
    int16_t min_wavelength;  // shortest, pixels x 256 (1208, about 4.7 px)
    int16_t contrast_max;    // window variance that maps to contrast 255 (7000)
    int16_t contrast_min;    // window variance that maps to contrast 0 (500)
    uint8_t max_bits[6];     // per plane, the encoder's largest bit count (8, 8, 6, 6, 4, 4)
    uint8_t group_size[6];   // per plane, the encoder's group side in blocks (1, 1, 1, 2, 3, 3)
};

// Side of the transformed window, pixels.
constexpr uint32_t PB_SPECTRAL_HR_WINDOW = 32;

// Fills the record with the defaults above and returns it.
pb_spectral_hr_extract_params *pb_spectral_hr_get_default_extract_params(pb_spectral_hr_extract_params *params);

// Extracts and encodes the template of a rows x cols 8-bit image (row stride cols). Image
// layer codes: 0; BAL_NO_MEMORY; BAL_OUT_OF_RANGE when the image is below three blocks either
// way, its block grid exceeds 255 either way, the encoding exceeds 65535 bytes, an argument
// is missing, or the parameters cannot be used (block size outside 1..255, or below 2 with
// speed 1; contrast maximum not above contrast minimum; a minimum wavelength below 1027,
// whose frequency would not fit a byte; the encoder's limits). On success *bytes (lib_free)
// holds *length bytes. bytes, length and reserved_value are set to null, 0 and 0 first when
// given; reserved is not used and *reserved_value stays 0.
int32_t pb_spectral_hr_extract_template(const uint8_t *pixels, uint32_t rows, uint32_t cols, uint8_t **bytes,
                                        uint16_t *length, void *reserved, int32_t *reserved_value,
                                        const pb_spectral_hr_extract_params *params);

// Extractor slot 0: a template of type 77 (the only type it makes, else 1) from the image,
// first rescaled to the preferred size when its resolution is off the working one
// ("pb.extractor.dpi", 500). 0; 1 for another template type or a zero resolution; 2 for a
// missing image or output; 9 out of memory; 17 when the image has no pixels; else the
// extraction's code through pb_rc_convert_from_pbi. The finger is not used.
pb_rc extract_spectral_hr(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                          pb_template **template_out);
// The same with the reduced-cost coherence (speed 1).
pb_rc extract_spectral_hr_speed(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                                pb_template **template_out);

// {extract_spectral_hr, pref_idim}: the extractor of the neo chain's third link. Slot 1,
// pref_idim, gives the preferred image size and resolution: with g = "pb.extractor.dpi", the
// size at g (rounded), its smaller side rounded up to a multiple of 12 and the other scaled
// with it, and the resolutions recomputed from the new size; the image is kept as it is when
// both resolutions lie within 8 dpi of g or of the recomputed ones. An input with a zero size
// or resolution is reported unchanged. Every output may be null.
extern const pb_extractorI spectral_hr_extractor;
// {extract_spectral_hr_speed, pref_idim}; no algorithm of this system uses it.
extern const pb_extractorI spectral_hr_speed_extractor;

#endif
