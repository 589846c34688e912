#ifndef HALVO_BAL_DRAW_ROTATE_H
#define HALVO_BAL_DRAW_ROTATE_H

#include <stdint.h>

// Composition, mark-up, rotation and flipping of 8-bit row-major images.
// Coordinates: x is the column, y the row, (0, 0) the top-left pixel, y growing downward.
// Drawing clips: pixels outside the target are skipped, so shapes may lie partly or wholly
// outside it.

// Key values below 256 name a grey level whose source pixels are not drawn; 256 or more: none.
enum { BAL_NO_KEY = 256 };

// Copies the source with its top-left pixel at (x, y) of the target.
void bal_image_draw_image(uint8_t *dst, uint16_t rows, uint16_t cols, const uint8_t *src, uint16_t src_rows,
                          uint16_t src_cols, int32_t x, int32_t y, uint16_t key);
// As bal_image_draw_image, each covered pixel becoming (target + source) >> 1.
void bal_image_blend_image(uint8_t *dst, uint16_t rows, uint16_t cols, const uint8_t *src, uint16_t src_rows,
                           uint16_t src_cols, int32_t x, int32_t y, uint16_t key);

void bal_set_pixel(uint8_t *image, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col, uint8_t value);
void bal_image_draw_line(uint8_t *image, int32_t rows, int32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         uint8_t value);
void bal_image_draw_triangle(uint8_t *image, int32_t rows, int32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2, uint8_t value);
// Outline; a width or height below 1 draws nothing.
void bal_image_draw_rectangle(uint8_t *image, int32_t rows, int32_t cols, int32_t x, int32_t y, int32_t width,
                              int32_t height, uint8_t value);
// Outline of a digital circle diameter pixels across, centred on (x, y).
void bal_image_draw_circle(uint8_t *image, int32_t rows, int32_t cols, uint32_t diameter, int32_t x, int32_t y,
                           uint8_t value);
// Decimal number in a 4 x 7 font, cells 5 pixels apart, each on a background of ~value;
// min_digits pads with leading zeros. A magnitude of 10^9 or more draws nothing.
void bal_image_draw_number(uint8_t *image, int32_t rows, int32_t cols, int32_t number, uint8_t min_digits, int32_t x,
                           int32_t y, uint8_t value);

// Singular point as the visualiser reads it (8 bytes).
struct bal_singular_point_record {
    int32_t index;      // row * cols + column
    uint8_t type;       // 255: a point with three directions (delta)
    uint8_t direction;  // byte angle
    uint8_t unused[2];
};

// New rows x cols buffer (caller frees with lib_free): the image brightened by 50 % with each
// point drawn as a circle and direction lines. *out is null when memory runs out or the image
// is empty.
void bal_visualize_singularities(const uint8_t *image, int32_t rows, int32_t cols,
                                 const bal_singular_point_record *points, int32_t count, uint8_t **out);

// Rotation by a byte angle (256 per turn) into a new buffer (caller frees with lib_free) that
// holds the whole rotated source; output pixel (row_offset, col_offset) is the source origin.
// Bilinear in 1/16384 pixel, truncated; pixels whose 2x2 neighbourhood leaves the source keep
// the fill (255). On allocation failure *out is null but the four numbers are reported; for a
// negative or unrepresentable geometry *out is null and the numbers are 0.
void bal_image_rotate(const uint8_t *src, int32_t rows, int32_t cols, uint8_t angle, uint8_t **out, int32_t *out_rows,
                      int32_t *out_cols, int32_t *row_offset, int32_t *col_offset);
// Signed pixels, fill 0, quotient truncated toward zero.
void bal_image_rotate_int8(const int8_t *src, int32_t rows, int32_t cols, uint8_t angle, int8_t **out,
                           int32_t *out_rows, int32_t *out_cols, int32_t *row_offset, int32_t *col_offset);
// Signed pixels, nearest neighbour; -128 marks exactly the pixels outside the source (a copied
// -128 is stored as -127).
void bal_image_rotate_int8_nn(const int8_t *src, int32_t rows, int32_t cols, uint8_t angle, int8_t **out,
                              int32_t *out_rows, int32_t *out_cols, int32_t *row_offset, int32_t *col_offset);

// Flip modes; any other value copies.
enum {
    BAL_FLIP_LEFT_RIGHT = 1,
    BAL_FLIP_TOP_BOTTOM = 2,
    BAL_FLIP_HALF_TURN = 3,
    BAL_FLIP_QUARTER_CW = 4,   // destination is cols x rows
    BAL_FLIP_QUARTER_CCW = 5,  // destination is cols x rows
};
// Source and destination must not overlap.
void flip_pixels(const uint8_t *src, uint8_t *dst, int32_t rows, int32_t cols, int32_t mode);
// Mirrors top to bottom in place.
void flipud(uint8_t *image, int32_t rows, int32_t cols);

#endif
