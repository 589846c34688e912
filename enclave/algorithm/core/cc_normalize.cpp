// Minutiae normalisation for compact cards.

#include "pb_cc_normalize.h"

#include <string.h>

#include "lib_memory.h"

namespace {

// Largest coordinate a card takes without shifting: 492 pixels are 250 units of 0.1 mm.
constexpr int32_t card_limit_px = 492;

// One grid after the cut: its new data (null when empty) and sizes.
struct grid_cut {
    uint8_t *fresh = nullptr;
    uint32_t rows = 0, cols = 0;
};

uint32_t remaining(uint32_t size, uint32_t cut) { return size > cut ? size - cut : 0; }

// Copies the grid without its first cut_rows rows and cut_cols columns; false when out of
// memory.
bool plan_cut(const uint8_t *src, uint32_t rows, uint32_t cols, uint32_t cut_rows, uint32_t cut_cols, grid_cut *out) {
    out->rows = remaining(rows, cut_rows);
    out->cols = remaining(cols, cut_cols);
    if (!src || out->rows == 0 || out->cols == 0) {
        out->rows = out->cols = 0;
        return true;
    }
    out->fresh = static_cast<uint8_t *>(lib_malloc(size_t(out->rows) * out->cols));
    if (!out->fresh) return false;
    for (uint32_t r = 0; r < out->rows; ++r)
        memcpy(out->fresh + size_t(r) * out->cols, src + size_t(r + cut_rows) * cols + cut_cols, out->cols);
    return true;
}

// The four grids of the two fields: coarse data and fine data of each.
struct field_cut {
    bal_feature_field *field = nullptr;
    grid_cut coarse, fine;
};

bool plan_field(bal_feature_field *field, uint32_t cut_rows, uint32_t cut_cols, field_cut *out) {
    out->field = field;
    if (!plan_cut(field->data, field->rows, field->cols, cut_rows, cut_cols, &out->coarse)) return false;
    if (field->fine_data && out->coarse.rows)
        return plan_cut(field->fine_data, 3u * field->rows, 3u * field->cols, 3 * cut_rows, 3 * cut_cols, &out->fine);
    return true;
}

void drop(field_cut &cut) {
    lib_free(cut.coarse.fresh);
    lib_free(cut.fine.fresh);
}

void commit(field_cut &cut) {
    bal_feature_field *f = cut.field;
    lib_free(f->data);
    f->data = cut.coarse.fresh;
    f->rows = uint8_t(cut.coarse.rows);
    f->cols = uint8_t(cut.coarse.cols);
    if (f->fine_data) {
        lib_free(f->fine_data);
        f->fine_data = cut.fine.fresh;
    }
}

template <typename Point>
void shift(Point &p, int32_t dx, int32_t dy) {
    p.x = int16_t(p.x - dx < 0 ? 0 : p.x - dx);
    p.y = int16_t(p.y - dy < 0 ? 0 : p.y - dy);
}

void shift_points(bal_ref_points &points, int32_t dx, int32_t dy) {
    const uint32_t n = points.count < 4 ? points.count : 4;
    for (uint32_t i = 0; i < n; ++i) shift(points.points[i], dx, dy);
}

}  // namespace

void pb_normalize_for_isocc(minutiastruct *record) {
    if (!record) return;
    minutiae_set &set = record->set;
    if (set.count == 0) return;
    if (int16_t(set.rows) <= card_limit_px && int16_t(set.cols) <= card_limit_px) return;

    int32_t lo_x = set.minutiae[0].x, hi_x = lo_x, lo_y = set.minutiae[0].y, hi_y = lo_y;
    for (uint32_t i = 1; i < set.count; ++i) {
        const bal_minutia &m = set.minutiae[i];
        lo_x = m.x < lo_x ? m.x : lo_x;
        hi_x = m.x > hi_x ? m.x : hi_x;
        lo_y = m.y < lo_y ? m.y : lo_y;
        hi_y = m.y > hi_y ? m.y : hi_y;
    }
    if (hi_x <= card_limit_px && hi_y <= card_limit_px) return;
    // A set wider than a card is left for the card conversion, which does not shift it either.
    if (hi_x - lo_x > card_limit_px || hi_y - lo_y > card_limit_px) return;

    bal_feature_field &orientation = record->orientation_field;
    bal_feature_field &frequency = record->frequency_field;
    const bool has_orientation = orientation.rows != 0;
    if (has_orientation && orientation.block_size == 0) return;
    const int32_t unit = has_orientation ? orientation.block_size : 1;
    // Truncating division: a largest value within one unit below 492 still moves one unit.
    int32_t col_blocks = (hi_x - card_limit_px) / unit + 1;
    int32_t row_blocks = (hi_y - card_limit_px) / unit + 1;
    if (col_blocks < 0) col_blocks = 0;
    if (row_blocks < 0) row_blocks = 0;
    const int32_t dx = col_blocks * unit, dy = row_blocks * unit;

    // All new grids are made before anything changes, so that a failure changes nothing.
    field_cut cuts[2];
    int planned = 0;
    bool ok = true;
    if (has_orientation) {
        ok = plan_field(&orientation, uint32_t(row_blocks), uint32_t(col_blocks), &cuts[planned++]);
        if (ok && frequency.rows != 0)
            ok = plan_field(&frequency, uint32_t(row_blocks), uint32_t(col_blocks), &cuts[planned++]);
    }
    if (!ok) {
        for (int i = 0; i < planned; ++i) drop(cuts[i]);
        return;
    }
    for (int i = 0; i < planned; ++i) commit(cuts[i]);

    for (uint32_t i = 0; i < set.count; ++i) shift(set.minutiae[i], dx, dy);
    shift_points(record->cores, dx, dy);
    shift_points(record->deltas, dx, dy);
    set.rows = uint16_t(set.rows > dy ? set.rows - dy : 0);
    set.cols = uint16_t(set.cols > dx ? set.cols - dx : 0);
}
