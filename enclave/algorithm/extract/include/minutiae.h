#ifndef HALVO_MINUTIAE_H
#define HALVO_MINUTIAE_H

#include <stdint.h>

// In-memory minutiae record filled by the extractor and read by the template writers. It is
// never stored as it is: fields are in native byte order and its size is what this layout
// compiles to. Every position pair is row (y) first. Angles are byte angles (256 per turn).

enum {
    BAL_MAX_MINUTIAE = 255,
    BAL_MAX_REF_POINTS = 4,
    BAL_RESOLUTION_PPCM = 197,  // 500 dpi
};

struct bal_minutia {
    int16_t y;
    int16_t x;
    uint8_t angle;
    uint8_t type;  // 1 ridge ending, 2 bifurcation
    uint8_t quality;
    uint8_t local_quality;  // pixel wavelength at the minutia less 5 (8-bit); 5 when read from a record
};

struct minutiae_set {
    uint8_t max_minutiae;
    uint8_t order;
    bal_minutia minutiae[BAL_MAX_MINUTIAE];  // first count valid
    uint8_t count;
    uint16_t rows;
    uint16_t cols;
    uint16_t resolution;  // pixels per cm, always 197
    uint32_t product_id;  // owner << 16 | product type
    uint8_t finger_position;
    uint8_t impression_type;
    uint8_t image_quality;  // 1..100, 0 when not computed
};

struct bal_ref_point {
    int16_t y;
    int16_t x;
    uint8_t angle;
    uint8_t angle2;  // deltas: angle + 85 (mod 256); cores: 0
    uint8_t angle3;  // deltas: angle - 86 (mod 256); cores: 0
    uint32_t angle_valid;
};

struct bal_ref_points {
    uint32_t flags;  // bit 0: wanted
    bal_ref_point points[BAL_MAX_REF_POINTS];
    uint8_t count;
};

struct bal_zonal_quality {
    uint32_t flags;  // bit 0: wanted
    uint8_t *data;   // owned, rows x cols cells
    uint8_t rows;
    uint8_t cols;
    uint8_t cell_height;  // pixels
    uint8_t cell_width;
};

struct bal_feature_field {
    uint32_t flags;  // bit 0: wanted; bit 1: also the three times finer field
    uint8_t *data;   // owned, rows x cols blocks, 0 outside the finger
    uint8_t rows;
    uint8_t cols;
    uint8_t block_size;  // pixels
    int16_t x_offset;    // column of block column 0's left edge; negative when padded
    int16_t y_offset;
    uint8_t *fine_data;  // owned, (3 rows) x (3 cols) cells of block_size / 3, or null
};

struct minutiastruct {
    uint32_t flags;  // extraction flag word, zero-extended from 16 bits
    minutiae_set set;
    bal_ref_points cores;
    bal_ref_points deltas;
    bal_zonal_quality zonal_quality;
    bal_feature_field orientation_field;
    bal_feature_field frequency_field;
    uint32_t output_image_wanted;  // bit 0
    uint8_t *output_image;         // owned, output_rows x output_cols, or null
    uint16_t output_rows;
    uint16_t output_cols;
    int32_t centre_y;
    int32_t centre_x;
    uint8_t quality;
    uint32_t foreground_area;    // pixels at record resolution
    uint8_t ridge_curvature[4];  // mean direction, direction spread, mean length, length spread
};

// Zero-filled record, or null.
minutiastruct *pb_template_container_alloc(void);
// Frees the owned buffers (zonal quality, orientation data and fine data, frequency data and
// fine data, output image) and the record; null is ignored.
void pb_template_container_free(minutiastruct *record);

#endif
