#ifndef HALVO_BAL_MORPHOLOGY_H
#define HALVO_BAL_MORPHOLOGY_H

#include <stdint.h>

// 3 x 3 morphology over 8-bit row-major buffers. Neighbourhoods are clipped at the border
// (a neighbour outside the image takes no part). Every function may work in place and
// returns BAL_OK, or BAL_NO_MEMORY when its scratch cannot be allocated (output untouched,
// except for the second step of an opening or closing). Any size; an empty image is a no-op.

// Binary (set = non-zero), 8-neighbour square. Dilation sets newly covered pixels to 1;
// set pixels keep their value. Erosion clears set pixels that touch a zero pixel; border
// pixels are not eroded for lying on the border.
int32_t bal_dilate(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_erode(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out);

// Grey maximum / minimum over the 3 x 3 square and over the 4-neighbour cross ("small").
int32_t bal_dilate_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_erode_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_dilate_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_erode_small_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);

// Opening (erode, then dilate the output in place) and closing (dilate, then erode); the
// first non-zero result is returned at once.
int32_t bal_open(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_close(const uint8_t *mask, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_open_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);
int32_t bal_close_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t *out);

// Replaces dark specks (depth above threshold) by the mean of their 4 direct neighbours
// that are not specks themselves (integer division); a pixel without such a neighbour keeps
// its value. Depth: the smaller brightness step to the two vertical neighbours when both are
// brighter, then the smaller of that and the two horizontal steps when both horizontal
// neighbours are brighter; a missing neighbour counts as brighter by 255. Any size.
int32_t bal_despeckle_dark_uint8(const uint8_t *in, uint32_t rows, uint32_t cols, uint8_t threshold, uint8_t *out);

#endif
