/*
 * Finds the rotation and shift at which two block grids agree best. spectral_hr_search lays the
 * second template on a fixed canvas, and Climb scores candidate states by resampling the first
 * template with transform_features_hr and comparing the canvases with xcorr_features_hr. The
 * resampling carries the rotation and the fraction of the shift, while whole cells are applied as
 * an offset in the comparison, which lets get_active_entry share one resampling among states a
 * whole number of cells apart. A canvas cell is two bytes, orientation then frequency, and a
 * frequency of 0 marks it empty.
 */
#include "pb_spectral_hr_search.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "../image/detail/scratch.h"
#include "bal_image.h"
#include "lib_memory.h"
#include "pb_angles.h"
#include "pb_roots.h"

using halvo::detail::Scratch;

namespace {

// Two such agreements multiply to at most 441 per pair, the divisor that normalises the mean in
// xcorr_features_hr; the two must change together.
constexpr int32_t kAgreement = 21;  // fixed here; not the matcher's tolerance parameters
constexpr uint32_t kMinPairs = 20;
constexpr int32_t kMaxSide = 4096;  // keeps every position product within 32 bits

// Together with mod32 this splits a shift so that v = 32 * floor + remainder for negative values
// too: -1 becomes cell -1 and remainder 31. Truncating division would break that identity below
// zero.
inline int32_t floor_div32(int32_t v) { return v >> 5; }  // arithmetic shift: rounds down
inline int32_t mod32(int32_t v) { return v & 31; }        // the non-negative remainder
inline int32_t round_4096(int32_t v) { return (v + 2048) >> 12; }

// max(0, 21 - |d|) for an orientation difference d taken as a signed byte (index d mod 256).
struct OrientationAgreement {
    uint8_t v[256];
    constexpr OrientationAgreement() : v() {
        for (int k = 0; k < 256; ++k) {
            // The distance the short way round the byte: k = 250 gives d = 6 and an agreement of
            // 15.
            const int d = k < 128 ? k : 256 - k;
            v[k] = uint8_t(d < kAgreement ? kAgreement - d : 0);
        }
    }
};
constexpr OrientationAgreement kOrientationAgreement;

// Frequency is not cyclic, so the plain absolute difference serves, unlike for orientation.
inline int32_t frequency_agreement(int32_t a, int32_t b) {
    const int32_t d = abs(a - b);
    return d < kAgreement ? kAgreement - d : 0;
}

// Eight cells {orientation, frequency} as eight 16-bit lanes, orientation in the low byte.
typedef uint16_t lanes8 __attribute__((vector_size(16)));
typedef uint32_t lanes4 __attribute__((vector_size(16)));

// memcpy because a row may start at an address not aligned to 16 bytes. Orientation lands in the
// low byte on a little-endian machine, which the lane code relies on.
inline lanes8 load8(const uint8_t *p) {
    lanes8 v;
    memcpy(&v, p, sizeof v);
    return v;
}

// a where the mask lane is all ones, else b.
inline lanes8 select(lanes8 mask, lanes8 a, lanes8 b) { return (a & mask) | (b & ~mask); }

// max(0, 21 - d) lane by lane, d >= 0.
inline lanes8 agreement8(lanes8 d) {
    const lanes8 limit = lanes8{} + kAgreement;
    // For d above the limit the unsigned subtraction wraps to a large value; the mask replaces it
    // with zero.
    return select(lanes8(d < limit), limit - d, lanes8{});
}

// The pairs of one row: count and agreement sum of `width` cell pairs, eight at a time in
// lanes (each lane exactly the one-cell rule), the rest one by one.
inline void xcorr_row(const uint8_t *p, const uint8_t *q, int32_t width, uint32_t &count, uint32_t &sum) {
    int32_t j = 0;
    lanes8 counts{};
    lanes4 sums{};
    for (; j + 8 <= width; j += 8, p += 16, q += 16) {
        const lanes8 a = load8(p), e = load8(q);
        const lanes8 fa = a >> 8, fe = e >> 8;
        // A lane is all ones where both cells have a frequency, and zero elsewhere.
        const lanes8 both = lanes8(fa != 0) & lanes8(fe != 0);
        // |orientation difference| as a signed byte: d or 256 - d of d = (a - e) mod 256.
        const lanes8 d = (a - e) & 0xFF, wrapped = 256 - d;
        // Takes the smaller of the two distances. Equal orientations give d = 0 and wrapped = 256,
        // which still fits the 16-bit lane.
        const lanes8 so = agreement8(select(lanes8(d < wrapped), d, wrapped));
        // The lanes are unsigned, so the smaller value must be the one subtracted.
        const lanes8 sf = agreement8(select(lanes8(fa > fe), fa - fe, fe - fa));
        const lanes8 products = (so * sf) & both;  // at most 441
        // An all-ones lane is -1 modulo 65536, so subtracting it adds one. Even a row of kMaxSide
        // cells adds at most 512 to a lane, far from overflow.
        counts -= both;                            // one per pair
        const lanes4 wide = lanes4(products);      // the same bits as four 32-bit lanes
        // Sums of products need 32 bits, so the even and odd 16-bit lanes are split off and added,
        // at most 882 per step.
        sums += (wide & 0xFFFF) + (wide >> 16);
    }
    for (int k = 0; k < 8; ++k) count += counts[k];
    for (int k = 0; k < 4; ++k) sum += sums[k];
    // The remaining zero to seven cells follow the same rule; a change to the lane arithmetic must
    // be repeated here, or scores would depend on the overlap's width.
    for (; j < width; ++j, p += 2, q += 2) {
        if (!p[1] || !q[1]) continue;
        ++count;
        sum += uint32_t(kOrientationAgreement.v[uint8_t(p[0] - q[0])]) * frequency_agreement(p[1], q[1]);
    }
}

void clear_canvas(spectral_hr_canvas *c) {
    if (c->rows > 0) memset(c->cells, 0, size_t(c->rows) * c->stride);
}

}  // namespace

// Builds the map from canvas cell (i, j) to template position in 1/4096 cell: x = m[4] + i * m[1]
// + j * m[0] and y = m[5] + i * m[3] + j * m[2]. Only the shift's remainder mod 32 is used, so
// callers must apply whole cells themselves.
void init_align_matrix(int32_t matrix[6], int32_t template_rows, int32_t template_cols, int32_t canvas_rows,
                       int32_t canvas_cols, int32_t rot, int32_t h, int32_t g) {
    const int32_t cq = pb_cos14_(uint32_t(rot) * 128), sq = pb_sin14_(uint32_t(rot) * 128);
    // Scales the 14-bit cosine and sine down to 12 bits, so 4096 is a step of one cell.
    const int32_t m = cq * 8 / 32, o = sq * 8 / 32;
    // The canvas centre plus the fractional shift, 1/32 cell.
    const int32_t fx = 16 * (canvas_cols - 1) + mod32(h), fy = 16 * (canvas_rows - 1) + mod32(g);
    matrix[0] = m;
    matrix[1] = o;
    matrix[2] = -o;
    matrix[3] = m;
    // Maps the canvas centre, moved by the fraction, onto the template centre. Unrotated and
    // unshifted, with 40 canvas and 30 template columns, fx is 624 and the value -79872 + 59392 =
    // -20480, or -5 cells: canvas column 5 reads template column 0.
    matrix[4] = (-m * fx - fy * o) / 32 + (template_cols - 1) * 2048;
    matrix[5] = (fx * o - fy * m) / 32 + (template_rows - 1) * 2048;
}

void transform_features_hr(const pb_spectral_hr_template *templ, spectral_hr_canvas *canvas,
                           const spectral_hr_state *state, spectral_hr_box *box) {
    const int32_t R = templ->block_rows, W = templ->block_cols;
    int32_t a[6];
    init_align_matrix(a, R, W, canvas->rows, canvas->cols, state->rot, state->h, state->g);
    const int32_t m = a[0], o = a[1];
    // Cells that fall outside the template are skipped below and must read as empty, and a reused
    // cache canvas still holds its previous resampling.
    clear_canvas(canvas);
    *box = {0, 0, canvas->cols - 1, canvas->rows - 1};
    // Turning the grid turns the orientations with it. Both are added modulo 256, so a negative
    // rotation works as well.
    const uint8_t turn = uint8_t(state->rot);
    for (int32_t i = 0; i < canvas->rows; ++i) {
        uint8_t *out = canvas->cells + size_t(i) * canvas->stride;
        // The position is stepped by additions along the row, which gives the same integers as
        // multiplying by the column index.
        int32_t X = a[4] + i * o, Y = a[5] + i * m;
        for (int32_t j = 0; j < canvas->cols; ++j, X += m, Y -= o, out += 2) {
            const int32_t x = round_4096(X), y = round_4096(Y);
            if (x < 0 || x >= W || y < 0 || y >= R) continue;
            const pb_spectral_hr_block &b = templ->blocks[y * W + x];
            out[0] = uint8_t(b.features[PB_SPECTRAL_HR_ORIENTATION] + turn);
            out[1] = b.features[PB_SPECTRAL_HR_FREQUENCY];
        }
    }
}

// Compares canvas a with the shifted canvas e and writes score and count into the state. Both are
// cleared first, so a state without a usable overlap reads as zero.
void xcorr_features_hr(const spectral_hr_canvas *a, const spectral_hr_box *box_a, const spectral_hr_canvas *e,
                       const spectral_hr_box *box_e, spectral_hr_state *state) {
    state->score = 0;
    state->count = 0;
    // The canvases are centred on each other, then moved by the whole cells of the shift: cell (i,
    // j) of a lies over cell (i - ra, j - ca) of e.
    const int32_t ca = floor_div32(state->h) - (e->cols - a->cols) / 2;
    const int32_t ra = floor_div32(state->g) - (e->rows - a->rows) / 2;
    // The overlap in a's coordinates, both ends inclusive. Clipping against both boxes is what
    // keeps the row pointers below inside their canvases, and the 64-bit sums cannot overflow for
    // far shifts.
    const int64_t r0 = std::max<int64_t>(int64_t{ra} + box_e->first_row, box_a->first_row);
    const int64_t r1 = std::min<int64_t>(int64_t{ra} + box_e->last_row, box_a->last_row);
    const int64_t c0 = std::max<int64_t>(int64_t{ca} + box_e->first_col, box_a->first_col);
    const int64_t c1 = std::min<int64_t>(int64_t{ca} + box_e->last_col, box_a->last_col);
    // As the ends are inclusive, an overlap of a single row or column is also left at zero.
    if (r1 <= r0 || c1 <= c0) return;

    uint32_t k = 0;
    uint64_t sum = 0;
    const int32_t width = int32_t(c1 - c0 + 1);
    for (int32_t i = int32_t(r0); i <= int32_t(r1); ++i) {
        const uint8_t *p = a->cells + size_t(i) * a->stride + size_t(c0) * 2;
        const uint8_t *q = e->cells + size_t(i - ra) * e->stride + size_t(c0 - ca) * 2;
        uint32_t row_k = 0, row_sum = 0;
        xcorr_row(p, q, width, row_k, row_sum);
        k += row_k;
        sum += row_sum;
    }
    if (k == 0) return;
    // The floor of 20 pairs enters both the mean and the root, damping small overlaps.
    const uint32_t K = std::max(k, kMinPairs);
    const uint64_t mean = sum * 32768 / (uint64_t{K} * 441);
    // Mean agreement times a fourth-root growth in the pair count. 256 fully agreeing pairs give a
    // mean of 32768 and a score of 16384 * 245 = 4014080.
    state->score = int32_t((mean >> 1) * pb_sqrt_32(pb_sqrt_32(K * 4096) * 59));
    // The true count, not the raised one, because Climb compares it with min_pairs.
    state->count = int32_t(k);
}

int32_t spectral_hr_cache_init(spectral_hr_cache *cache, int32_t side) {
    memset(cache, 0, sizeof *cache);
    if (side < 0 || side > kMaxSide) return BAL_OUT_OF_RANGE;
    const uint32_t stride = spectral_hr_canvas_stride(uint32_t(side));
    const size_t bytes = size_t(stride) * size_t(side);
    // One block is cut into equal canvases, so a single free releases them all. The extra byte
    // keeps the request nonzero for a side of 0, so that a null result means failure.
    cache->memory = static_cast<uint8_t *>(lib_malloc(bytes * SPECTRAL_HR_CACHE_ENTRIES + 1));
    if (!cache->memory) return BAL_NO_MEMORY;
    for (int k = 0; k < SPECTRAL_HR_CACHE_ENTRIES; ++k) {
        spectral_hr_cache_entry &e = cache->entries[k];
        e.canvas = {cache->memory + bytes * k, side, side, stride};
        cache->order[k] = &e;
    }
    return BAL_OK;
}

void spectral_hr_cache_release(spectral_hr_cache *cache) {
    lib_free(cache->memory);
    cache->memory = nullptr;
}

// Looks up by rotation and the two shift fractions: h = 5, 37 and -27 all share fraction 5. The
// template is not part of the key, so a cache must serve one first template only. The returned
// entry stays valid until later misses push it out.
spectral_hr_cache_entry *get_active_entry(const pb_spectral_hr_template *templ, spectral_hr_cache *cache,
                                          const spectral_hr_state *state) {
    const int32_t hf = mod32(state->h), gf = mod32(state->g);
    for (spectral_hr_cache_entry *e : cache->order)
        if (e->in_use && e->h_fraction == hf && e->g_fraction == gf && e->rot == state->rot) return e;
    // A hit does not reorder the list, so the entry replaced on a miss is the one filled longest
    // ago, which moves to the front.
    spectral_hr_cache_entry *e = cache->order[SPECTRAL_HR_CACHE_ENTRIES - 1];
    memmove(cache->order + 1, cache->order, (SPECTRAL_HR_CACHE_ENTRIES - 1) * sizeof cache->order[0]);
    cache->order[0] = e;
    e->h_fraction = hf;
    e->g_fraction = gf;
    e->rot = state->rot;
    e->in_use = 1;
    transform_features_hr(templ, &e->canvas, state, &e->box);
    ++cache->transforms;
    return e;
}

int32_t is_already_visited(int32_t rot, int32_t h, int32_t g, int32_t start_rot, int32_t start_h, int32_t start_g,
                           int32_t ring[SPECTRAL_HR_RING_SLOTS], int32_t *slot) {
    // Packs three offsets from the start into six bits each, shifts in steps of 16. Within ±31
    // rotation steps and ±511 shift units each field lies in 1 to 63, so keys are distinct and
    // none equals 0, the value of an unused slot. Offsets +1, g +32 and h -16 give (33 * 64 + 34)
    // * 64 + 31 = 137375.
    const int32_t key = ((rot - start_rot + 32) * 64 + (g - start_g) / 16 + 32) * 64 + (h - start_h) / 16 + 32;
    for (int k = 0; k < SPECTRAL_HR_RING_SLOTS; ++k)
        if (ring[k] == key) return 1;
    // When the ring is full the oldest key is overwritten; a forgotten state is merely scored
    // again.
    ring[*slot] = key;
    *slot = (*slot + 1) % SPECTRAL_HR_RING_SLOTS;
    return 0;
}

namespace {

// The hill climb over one pair of templates. The current state's score only ever rises (a
// sweep or round replaces it only by a strictly better state), so a state scored earlier
// can never beat it again: skipping it (visited ring) or re-using its resampling (transform
// cache) cannot change the outcome, only the work.
class Climb {
public:
    // The second canvas, cache and scratch canvas are held by reference and must outlive the
    // object; start, parameters and options are copied.
    Climb(const pb_spectral_hr_template *first, const spectral_hr_canvas &second, const spectral_hr_state &start,
          const spectral_hr_search_params &params, spectral_hr_search_options options, spectral_hr_cache &cache,
          spectral_hr_canvas &scratch)
        : first_(first),
          second_(second),
          start_(start),
          params_(params),
          options_(options),
          cache_(cache),
          scratch_(scratch) {}

    // The second template's canvas stays fixed as the first operand, and the resampled first
    // template is the one shifted over it.
    void evaluate(spectral_hr_state &s) {
        ++evaluations_;
        if (options_.transform_cache) {
            const spectral_hr_cache_entry *e = get_active_entry(first_, &cache_, &s);
            xcorr_features_hr(&second_, &second_box_, &e->canvas, &e->box, &s);
        } else {
            spectral_hr_box box;
            transform_features_hr(first_, &scratch_, &s, &box);
            ++transforms_;
            xcorr_features_hr(&second_, &second_box_, &scratch_, &box, &s);
        }
    }

    // Scores the candidate unless it is skipped; it becomes the best when it beats it.
    void offer(int32_t rot, int32_t h, int32_t g, spectral_hr_state &best) {
        // run scores the start before it offers anything, so it is not scored again.
        if (rot == start_.rot && h == start_.h && g == start_.g) return;
        // Limits are measured from the start, not from the current state, so successive rounds
        // cannot drift beyond them. The test comes before the ring, whose keys are distinct only
        // within limited ranges.
        if (abs(h - start_.h) > params_.shift_range || abs(g - start_.g) > params_.shift_range ||
            abs(rot - start_.rot) > params_.rotation_range)
            return;
        if (options_.visited_ring && is_already_visited(rot, h, g, start_.rot, start_.h, start_.g, ring_, &slot_))
            return;
        spectral_hr_state c{rot, h, g, 0, 0};
        evaluate(c);
        // The comparison is strict, so among equal scores the candidate offered first stays, and
        // the order of the loops decides ties.
        if (c.count >= params_.min_pairs && c.score > best.score) best = c;
    }

    // One round around the current state; false when no candidate beat it.
    bool round(spectral_hr_state &current, const int32_t (&shifts)[3]) {
        // All 27 candidates are taken around the unchanged current state; an improvement found
        // midway does not move the centre until the round ends.
        spectral_hr_state best = current;
        for (int32_t dr = -1; dr <= 1; ++dr)
            for (int32_t dg : shifts)
                for (int32_t dh : shifts) offer(current.rot + dr, current.h + dh, current.g + dg, best);
        if (best.score == current.score) return false;
        current = best;
        return true;
    }

    spectral_hr_state run() {
        spectral_hr_state current = start_;
        // The start is not held to min_pairs, so the result may have fewer pairs when no candidate
        // beats it.
        evaluate(current);
        spectral_hr_state best = current;
        // The sweep over rotations comes first, at the start shift, because the rounds that follow
        // turn by one step at a time.
        for (int32_t k = -params_.rotation_range; k <= params_.rotation_range; ++k)
            offer(start_.rot + k, start_.h, start_.g, best);
        current = best;
        // Coarse steps move by whole cells and keep the fractions, so one round needs at most
        // three resamplings, one per rotation. Fine steps move by half a cell. Both are multiples
        // of 16, as the visited keys require.
        static constexpr int32_t kCoarse[3] = {0, -32, 32}, kFine[3] = {-16, 0, 16};
        for (int n = 0; n < kRounds && round(current, kCoarse); ++n) {}
        for (int n = 0; n < kRounds && round(current, kFine); ++n) {}
        return current;
    }

    uint32_t evaluations() const { return evaluations_; }
    // One of the two terms is always zero, since a search either uses the cache or the scratch
    // canvas.
    uint32_t transforms() const { return transforms_ + cache_.transforms; }

private:
    static constexpr int kRounds = 5;
    const pb_spectral_hr_template *first_;
    const spectral_hr_canvas &second_;
    // Initialised from second_, which must therefore stay declared before it.
    const spectral_hr_box second_box_{0, 0, second_.cols - 1, second_.rows - 1};
    const spectral_hr_state start_;
    const spectral_hr_search_params params_;
    const spectral_hr_search_options options_;
    spectral_hr_cache &cache_;
    spectral_hr_canvas &scratch_;
    int32_t ring_[SPECTRAL_HR_RING_SLOTS] = {};
    int32_t slot_ = 0;
    uint32_t evaluations_ = 0;
    uint32_t transforms_ = 0;
};

}  // namespace

// Writes the best state to result, along with its score and pair count; when it fails, result and
// stats are left untouched.
int32_t spectral_hr_search(const pb_spectral_hr_template *first, const pb_spectral_hr_template *second, int32_t side,
                           const spectral_hr_state *start, const spectral_hr_search_params *params,
                           spectral_hr_search_options options, spectral_hr_state *result,
                           spectral_hr_search_stats *stats) {
    if (side < 0 || side > kMaxSide) return BAL_OUT_OF_RANGE;
    const int32_t R2 = second->block_rows, W2 = second->block_cols;
    const uint32_t stride2 = spectral_hr_canvas_stride(uint32_t(W2));
    Scratch<uint8_t> second_cells(size_t(stride2) * size_t(R2));
    const uint32_t stride1 = spectral_hr_canvas_stride(uint32_t(side));
    Scratch<uint8_t> scratch_cells(options.transform_cache ? 0 : size_t(stride1) * size_t(side));
    if (!second_cells || !scratch_cells) return BAL_NO_MEMORY;
    spectral_hr_cache cache;
    // Zeroed even when the cache is unused, because its transform count is still read and its
    // memory pointer still released at the end.
    memset(&cache, 0, sizeof cache);
    if (options.transform_cache && spectral_hr_cache_init(&cache, side) != BAL_OK) return BAL_NO_MEMORY;

    spectral_hr_canvas second_canvas{second_cells.get(), R2, W2, stride2};
    // With a canvas of the template's own size and a zero state the matrix starts at position 0
    // and steps by one cell, so the resampling is a plain copy of orientation and frequency.
    const spectral_hr_state identity{0, 0, 0, 0, 0};
    spectral_hr_box unused;
    transform_features_hr(second, &second_canvas, &identity, &unused);
    spectral_hr_canvas scratch{scratch_cells.get(), side, side, stride1};
    Climb climb(first, second_canvas, *start, *params, options, cache, scratch);
    *result = climb.run();
    if (stats) *stats = {climb.evaluations(), climb.transforms()};
    // The climb holds a reference to the cache, so the release comes after its last use, the
    // statistics above.
    spectral_hr_cache_release(&cache);
    return BAL_OK;
}
