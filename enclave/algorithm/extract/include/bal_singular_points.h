#ifndef HALVO_BAL_SINGULAR_POINTS_H
#define HALVO_BAL_SINGULAR_POINTS_H

// Cores, deltas and ridge curvature.
//
// Orientation images hold one byte angle per pixel (256 per turn, y down); o and o + 128 are
// the same orientation. Pixel indices are row * columns + column.

#include <stdint.h>

#include "minutiae.h"

// Classes of a singular point candidate (Poincare index around a pixel).
enum {
    BAL_SINGULAR_NONE = 0,     // the orientation turns by something else
    BAL_SINGULAR_PLAIN = 1,    // the orientation does not turn
    BAL_SINGULAR_CORE = 253,   // half a turn
    BAL_SINGULAR_WHORL = 254,  // a full turn (a core too)
    BAL_SINGULAR_DELTA = 255,  // minus half a turn
};

struct bal_singularity {
    uint32_t index;  // pixel index
    uint8_t kind;    // BAL_SINGULAR_CORE, _WHORL or _DELTA
    // Byte angle with the y axis up, as minutiae have it (Poincare search only): a core points
    // along its loop's axis toward where the loop opens; a delta looks alike every third of a
    // turn, so its angle is one of three (angle2 and angle3 of the record are the others).
    uint8_t angle;
};

// Poincare class of the pixel at index (not on the image border): the wrapped orientation
// steps around its eight neighbours, clockwise from the north-west, summed.
uint8_t bal_classify_singularity(const uint8_t *orientation, uint32_t cols, uint32_t index);

// At most capacity candidates on the pixels of quality above 40, with their directions,
// ordered by quality (highest first, stable). 0, or BAL_NO_MEMORY with no candidate.
int32_t bal_find_singularities_poincare(const uint8_t *orientation, const uint8_t *quality, uint32_t rows,
                                        uint32_t cols, bal_singularity *list, uint32_t *count, uint32_t capacity);

// Simpler detector: local maxima above 128 of a strength image whose Poincare class is a core,
// whorl or delta, in raster order; angles are 0.
void bal_find_singularities(const uint8_t *strength, const uint8_t *orientation, uint32_t rows, uint32_t cols,
                            bal_singularity *list, uint32_t *count, uint32_t capacity);

// Cores and deltas of the list into the record's blocks (either may be null), at most four of
// each, in list order. Both counts restart at 0.
void bal_convert_singularities(const bal_singularity *list, uint32_t count, uint32_t cols, bal_ref_points *cores,
                               bal_ref_points *deltas);

// Points of one traced ridge, in tracing order.
struct bal_ridge_point {
    int32_t row;
    int32_t col;
};
struct bal_ridge_points {
    bal_ridge_point *points;  // owned, count valid of capacity
    uint32_t count;
    uint32_t capacity;
};
void bal_ridge_points_free(bal_ridge_points *list);

// One curvature vector: the sag of a ridge window, pointing away from its chord.
struct bal_curvature_vector {
    int32_t row;
    int32_t col;
    uint8_t length;
};
struct bal_curvature_vectors {
    bal_curvature_vector *vectors;  // owned, count valid of capacity
    uint32_t count;
    uint32_t capacity;
};
void bal_curvature_vectors_free(bal_curvature_vectors *list);

// Follows the skeleton (0 ridge, anything else background) from an end point, marking every
// traced pixel 255 and appending it to list; at a junction the last point is dropped and the
// junction's pixels are marked. Pixels outside rows x cols count as background.
// 0, or BAL_NO_MEMORY (the points appended so far stay in the list).
int32_t bal_trace_ridge(uint8_t *skeleton, uint32_t cols, int32_t start_row, int32_t start_col, bal_ridge_points *list,
                        uint32_t rows);

// Appends one vector per window of `window` points, windows `step` points apart, whose sag is
// at most 255 and whose chord is longer than 18 * step. 0, or BAL_NO_MEMORY (the vectors made
// so far stay in the list).
int32_t bal_calculate_curvature_vectors(const bal_ridge_point *points, uint32_t count, uint32_t window, uint32_t step,
                                        bal_curvature_vectors *vectors);

// The processed image as the extraction pipeline describes it to the ridge curvature stage.
// Its pixels are released before that stage runs, so `pixels` is always null and the stage
// reads only rows and cols.
struct bal_processed_image {
    const uint8_t *pixels;  // null
    uint16_t rows;          // processed size
    uint16_t cols;
    uint16_t resolution;  // pixels per cm, 197
    int32_t centre_y;     // foreground centre
    int32_t centre_x;
    uint16_t input_rows;
    uint16_t input_cols;
    uint8_t quality;
    uint32_t foreground_area;
};

// Traces every ridge that ends in the rings of the image (the skeleton is consumed) and stores
// mean direction, direction spread, mean length and length spread of their curvature vectors
// into record->ridge_curvature (0, 128, 0, 255 when there is none). 0, or BAL_NO_MEMORY with
// ridge_curvature untouched.
int32_t bal_extract_ridge_curvature(const bal_processed_image *image, uint8_t *skeleton, minutiastruct *record);

#endif
