/*
 * Builds one enrolled fingerprint template from a series of captures and shows the user a growing
 * picture of the finger meanwhile. Each run extracts or takes a template, matches it against the
 * kept ones, decides whether it is kept, then groups the captures into islands for drawing and
 * coverage. The match matrix is the shared state: runs fill it, and finalizing hands it with the
 * kept templates to the multitemplate manager. Public functions go through function pointers set
 * at creation, so an enrollment must be created first and destroyed last.
 */
#include "pb_multitemplate_enroll.h"

#include <algorithm>

#include <string.h>

#include "bal_draw_rotate.h"
#include "bal_histogram.h"
#include "bal_polygon.h"
#include "lib_memory.h"
#include "pb_enroll_matrix.h"
#include "pb_multitemplate_manager.h"
#include "pb_verify_chain.h"

namespace {

// Both sides of a capture start at this size and keep it as long as runs pass only templates,
// since the size is updated from images alone.
constexpr int32_t kDefaultCaptureSize = 160;  // pixels at 500 dpi until an image is seen
constexpr int32_t kCanvasMargin = 50;
// Hull area that counts as 100 percent. A hull of 70000 square pixels gives 70000 * 100 / 87500 =
// 80.
constexpr int32_t kFullCoverageArea = 87500;  // square pixels at 500 dpi
constexpr uint16_t kSamePlaceDistance = 10;   // pixels
constexpr uint8_t kSamePlaceAngle = 16;       // byte angle
// Size of the result array in the ranking, so at most eight kept captures get a match with a new
// one. With more kept captures, some matrix cells stay null and readers have to allow for that.
constexpr uint8_t kMaxRanked = 8;
constexpr int32_t kCanvasImpressionType = 29;

// The matrix is stored row by row with max_captures as the stride, not the number kept so far, so
// cells stay where they are as captures are added. With max_captures 20, row 2 and column 5 give
// index 45. The returned reference lets callers replace the pointer in place.
pb_match *&cell(pb_multitemplate_enroll *enroll, size_t row, size_t column) {
    return enroll->matrix[row * enroll->max_captures + column];
}

void send_event(const pb_multitemplate_enroll *enroll, uint32_t code, pb_finger *finger) {
    if (enroll->gui->event) enroll->gui->event(enroll->session, code, finger);
}

void hand_canvas(const pb_multitemplate_enroll *enroll) {
    if (enroll->gui->canvas) enroll->gui->canvas(enroll->session, enroll->canvas);
}

// Every capture is listed in order of arrival, including those later dropped, because islands and
// rectangles cover them too. The node holds its own template reference, and zeroed memory means it
// starts as not dropped. Afterwards last_capture is the capture being judged, which judge_place
// relies on.
pb_rc append_capture(pb_multitemplate_enroll *enroll, pb_template *templ) {
    auto *node = static_cast<pb_mte_capture_node *>(lib_calloc(1, sizeof(pb_mte_capture_node)));
    if (!node) return PB_RC_NO_MEMORY;
    node->templ = pb_template_retain(templ);
    node->previous = enroll->last_capture;
    if (enroll->last_capture)
        enroll->last_capture->next = node;
    else
        enroll->first_capture = node;
    enroll->last_capture = node;
    return PB_RC_OK;
}

// Ranks the new capture against the n kept ones and fills row and column n of the matrix.
pb_rc rank_against_kept(pb_multitemplate_enroll *enroll, pb_template *templ) {
    const uint16_t n = enroll->nbr_of_kept;
    pb_rank_record results[kMaxRanked] = {};
    // On input the count tells the ranking how much room results has; on return it is the number
    // of entries to read.
    uint8_t count = static_cast<uint8_t>(n < kMaxRanked ? n : kMaxRanked);
    pb_rc rc = pb_multitemplate_verify_chain_rank(
        enroll->kept, static_cast<uint8_t>(n), pb_algorithm_get_algorithm_chain(enroll->algorithm), enroll->session,
        templ, enroll->far_level, &count, results, pb_algorithm_get_vermodels(enroll->algorithm));
    if (rc != PB_RC_OK) return rc;
    // The loop runs to the end even after a failure: rc then blocks new matches, but the alignment
    // of each remaining result still has to be released.
    for (uint8_t i = 0; i < count; ++i) {
        const pb_rank_record &r = results[i];
        if (rc == PB_RC_OK && r.index >= 0 && r.index < n) {
            // The kept capture is template1 and the new one template2, so the forward match
            // belongs in row r.index, column n. Its inverse goes into the mirrored cell, which
            // gives finalizing both directions of a pair.
            pb_match *forward = pb_match_create(enroll->kept[r.index], templ, r.score, r.decision, r.alignment);
            pb_match *backward = forward ? pb_match_create_inverse(forward) : nullptr;
            // The inverse match may not silently lose its alignment.
            const bool complete = backward && (!forward->alignment || backward->alignment);
            // Accepted matches also go into the sorted list from which islands are built, while
            // rejected ones are stored only in the matrix. The cells are written after everything
            // has succeeded, so a failed pair leaves no half entry behind.
            if (!complete || (pb_match_is_accept(forward) && !pb_match_sort_into_list(forward, &enroll->matches))) {
                pb_match_delete(forward);
                pb_match_delete(backward);
                rc = PB_RC_NO_MEMORY;
            } else {
                pb_match_delete(cell(enroll, r.index, n));
                pb_match_delete(cell(enroll, n, r.index));
                cell(enroll, r.index, n) = forward;
                cell(enroll, n, r.index) = backward;
            }
        }
        pb_alignment_delete(r.alignment);
    }
    return rc;
}

// The newest capture's row and column leave the matrix.
void clear_newest(pb_multitemplate_enroll *enroll) {
    const uint16_t n = enroll->nbr_of_kept;
    for (uint16_t j = 0; j < n; ++j) {
        pb_match_delete(cell(enroll, j, n));
        pb_match_delete(cell(enroll, n, j));
        cell(enroll, j, n) = nullptr;
        cell(enroll, n, j) = nullptr;
    }
}

// Decides whether the new capture (index n) is kept; sends the events.
void judge_place(pb_multitemplate_enroll *enroll) {
    const uint16_t n = enroll->nbr_of_kept;
    bool any_accept = false;
    // The index is signed so that the loop can end at -1. With n = 3 it visits 2, 1, 0.
    for (int32_t j = n - 1; j >= 0; --j) {
        const pb_match *m = cell(enroll, j, n);
        if (!m || !pb_match_is_accept(m)) continue;
        any_accept = true;
        // A match without an alignment says nothing about the place.
        if (!m->alignment || !pb_alignment_within_limits_single(m->alignment, kSamePlaceDistance, kSamePlaceAngle))
            continue;
        if (enroll->keep_same_place) {
            // The same-place event is tied to the immediately preceding kept capture. Landing on
            // an older place sends no such event, since the finger did move since the last kept
            // touch.
            if (j == n - 1) send_event(enroll, PB_MTE_EVENT_SAME_PLACE, enroll->finger);
        } else {
            send_event(enroll, PB_MTE_EVENT_DROPPED, nullptr);
            if (j == n - 1) send_event(enroll, PB_MTE_EVENT_SAME_PLACE, enroll->finger);
            // Only the matrix forgets the capture. Its node stays in the capture list with the
            // dropped mark, from which its rectangle later gets the dropped flag.
            clear_newest(enroll);
            enroll->last_capture->dropped = 1;
            return;
        }
        break;
    }
    // A capture that matches nothing is still kept: it may be a new part of the finger that later
    // captures connect. The event only reports the missing overlap.
    if (!any_accept) send_event(enroll, PB_MTE_EVENT_NO_OVERLAP, enroll->finger);
    enroll->kept[enroll->nbr_of_kept++] = pb_template_retain(enroll->last_capture->templ);
}

// Compares pointers, not contents, so it finds a capture only through the same template object
// that was given to the ranking.
bool named_by_matches(const pb_match_list *matches, const pb_template *templ) {
    for (const pb_match_list_node *node = matches->first; node; node = node->next)
        if (node->match->template1 == templ || node->match->template2 == templ) return true;
    return false;
}

bool is_dropped(const pb_multitemplate_enroll *enroll, const pb_template *templ) {
    for (const pb_mte_capture_node *node = enroll->first_capture; node; node = node->next)
        if (node->templ == templ) return node->dropped != 0;
    return false;
}

// Islands of this run: from the accepted matches, largest first, then one island per
// capture no match names; the tops of the previous run's islands stay on top.
pb_rc build_islands(pb_multitemplate_enroll *enroll, pb_island_list *islands) {
    pb_rc rc = pb_island_list_from_match_list(&enroll->matches, islands);
    if (rc != PB_RC_OK) return rc;
    pb_island_list_sort(islands);
    // Captures without an accepted match would otherwise be absent from the picture. They are
    // appended after the sort, so a lone capture comes first only when there are no matched
    // islands.
    for (pb_mte_capture_node *node = enroll->first_capture; node; node = node->next) {
        if (named_by_matches(&enroll->matches, node->templ)) continue;
        pb_island *island = pb_island_create();
        pb_subtemplate *sub = island ? pb_subtemplate_create(node->templ, island, nullptr) : nullptr;
        rc = sub ? pb_island_set_top_subtemplate(island, sub) : PB_RC_NO_MEMORY;
        // The local reference is given up whether or not the island took the subtemplate. The
        // island itself belongs to this function until the append succeeds, hence the delete in
        // the error branch.
        pb_subtemplate_delete(sub);
        if (rc == PB_RC_OK) rc = pb_island_list_append(islands, island);
        if (rc != PB_RC_OK) {
            pb_island_delete(island);
            return rc;
        }
    }
    // All rectangles are expressed in the frame of the island's top, so keeping the top keeps the
    // picture steady between runs. The old list is walked backwards so that its first island has
    // the last word: if old islands A and B, in that order, have merged, B's top is set first and
    // then replaced by A's.
    for (pb_island_list_node *old = enroll->islands.last; old; old = old->previous) {
        const pb_subtemplate *top = pb_island_get_top_subtemplate(old->island);
        if (!top) continue;
        for (pb_island_list_node *node = islands->first; node; node = node->next) {
            pb_subtemplate_leaf **tree = pb_island_get_subtemplate_tree(node->island);
            pb_subtemplate_leaf *leaf = pb_subtemplate_tree_find_leaf_for_template(tree, top->templ);
            if (!leaf) continue;
            rc = pb_subtemplate_leaf_make_top_leaf(tree, leaf);
            if (rc != PB_RC_OK) return rc;
            break;
        }
    }
    return PB_RC_OK;
}

constexpr int32_t kMaxRects = 255;

// One entry per island with a rectangle per leaf.
pb_rc make_island_array(pb_multitemplate_enroll *enroll, pb_island_list *islands, pb_template *newest,
                        pb_mte_island **out) {
    *out = static_cast<pb_mte_island *>(
        lib_calloc(islands->count > 0 ? static_cast<size_t>(islands->count) : 1, sizeof(pb_mte_island)));
    if (!*out) return PB_RC_NO_MEMORY;
    int32_t i = 0;
    for (pb_island_list_node *node = islands->first; node; node = node->next, ++i) {
        // The rectangle callback appends without a bounds check, so the array needs one slot for
        // each leaf the traversal visits.
        const int32_t leaves = pb_island_get_nbr_of_subtemplates(node->island);
        pb_mte_rect_builder builder = {};
        builder.rects = static_cast<pb_mte_capture_rect *>(
            lib_calloc(leaves > 0 ? static_cast<size_t>(leaves) : 1, sizeof(pb_mte_capture_rect)));
        builder.width = enroll->capture_width;
        builder.height = enroll->capture_height;
        pb_rc rc = builder.rects ? pb_subtemplate_tree_traverse(pb_island_get_subtemplate_tree(node->island),
                                                                pb_mte_compute_leaf_rectangle, &builder)
                                 : PB_RC_NO_MEMORY;
        // The island's count is one byte: an island of more than 255 leaves (same-place
        // captures keep joining it) shows its first 255, and the rest release their
        // references here rather than leak past the count.
        for (int32_t r = kMaxRects; r < builder.count; ++r) pb_template_delete(builder.rects[r].templ);
        builder.count = std::min(builder.count, kMaxRects);
        (*out)[i].rects = builder.rects;
        (*out)[i].nbr_of_rects = static_cast<uint8_t>(builder.count);
        if (rc != PB_RC_OK) {
            // The current entry is included because its rectangles and count were stored just
            // above, so references taken before the traversal failed are released as well.
            pb_mte_delete_islands(*out, i + 1);
            *out = nullptr;
            return rc;
        }
        for (int32_t r = 0; r < builder.count; ++r) {
            pb_mte_capture_rect &rect = builder.rects[r];
            if (is_dropped(enroll, rect.templ)) rect.flags |= PB_MTE_RECT_DROPPED;
            if (rect.templ == newest) rect.flags |= PB_MTE_RECT_NEWEST;
        }
    }
    return PB_RC_OK;
}

// Recomputes the offsets when needed and paints the first island onto a fresh canvas.
pb_rc paint_canvas(pb_multitemplate_enroll *enroll, const pb_mte_island *first, pb_template *first_top) {
    if (enroll->nbr_of_kept > 0 && first && first->nbr_of_rects > 0) {
        // The extremes start inverted so the first corner replaces them all. The condition above
        // guarantees at least one rectangle, so they hold real values when used.
        int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
        for (int32_t r = 0; r < first->nbr_of_rects; ++r)
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t x = first->rects[r].x[k], y = first->rects[r].y[k];
                if (x < min_x) min_x = x;
                if (x > max_x) max_x = x;
                if (y < min_y) min_y = y;
                if (y > max_y) max_y = y;
            }
        // Recentring on every capture would make the picture jump, so it happens when the number
        // of rectangles is a multiple of five. A different top forces it too, because the
        // coordinates then belong to another frame and the old offsets no longer fit them.
        if (first->nbr_of_rects % 5 == 0 || first_top != enroll->remembered_top) {
            const int32_t width = enroll->capture_width, height = enroll->capture_height;
            // Puts the middle of the island's bounding box on the middle of the canvas. With 200
            // background columns, width 160 and x from -40 to 160, this is (200 + 100 - 160) / 2 -
            // (60 - 80) = 90. The island then spans 50 to 250 on a canvas 300 wide.
            enroll->canvas_offset_x =
                (enroll->background->cols + 2 * kCanvasMargin - width) / 2 - ((min_x + max_x) / 2 - width / 2);
            enroll->canvas_offset_y =
                (enroll->background->rows + 2 * kCanvasMargin - height) / 2 - ((min_y + max_y) / 2 - height / 2);
            enroll->remembered_top = first_top;
        }
        // Painting restarts from the plain background in each run, so rectangles from earlier
        // offsets or tops do not linger. The old canvas is released only once its replacement
        // exists.
        pb_image *fresh = pb_mte_create_canvas(enroll->background);
        if (!fresh) return PB_RC_NO_MEMORY;
        pb_image_delete(enroll->canvas);
        enroll->canvas = fresh;
        // The newest capture's rectangle last, so that it lies on top.
        int32_t newest = -1;
        for (int32_t r = 0; r < first->nbr_of_rects; ++r) {
            if (first->rects[r].flags & PB_MTE_RECT_NEWEST) {
                newest = r;
                continue;
            }
            if (pb_mte_draw_capture(enroll, &first->rects[r]) != PB_RC_OK) return PB_RC_NO_MEMORY;
        }
        if (newest >= 0 && pb_mte_draw_capture(enroll, &first->rects[newest]) != PB_RC_OK) return PB_RC_NO_MEMORY;
    }
    hand_canvas(enroll);
    return PB_RC_OK;
}

// Percentage of full coverage under the convex hull of the first island's corners.
pb_rc hull_coverage(const pb_mte_island *first, uint8_t *percent) {
    *percent = 0;
    if (!first || first->nbr_of_rects == 0) return PB_RC_OK;
    const int32_t count = first->nbr_of_rects * 4;
    auto *points = static_cast<bal_point *>(lib_calloc(static_cast<size_t>(count), sizeof(bal_point)));
    if (!points) return PB_RC_NO_MEMORY;
    for (int32_t r = 0; r < first->nbr_of_rects; ++r)
        for (int32_t k = 0; k < 4; ++k) points[r * 4 + k] = {first->rects[r].x[k], first->rects[r].y[k]};
    bal_polygon hull = bal_convex_hull_from_points(points, count);
    lib_free(points);
    if (!hull.corners) return PB_RC_NO_MEMORY;
    // 64-bit arithmetic leaves room for the multiplication by 100 before the division, which keeps
    // the fraction from being lost.
    const int64_t area = bal_polygon_area(&hull);
    lib_free(hull.corners);
    const int64_t value = area * 100 / kFullCoverageArea;
    *percent = static_cast<uint8_t>(value > 100 ? 100 : value);
    return PB_RC_OK;
}

// Step 8 of a run: islands, canvas, coverage.
pb_rc report_islands(pb_multitemplate_enroll *enroll, pb_template *newest, uint8_t *coverage) {
    pb_island_list islands = {};
    pb_rc rc = build_islands(enroll, &islands);
    pb_mte_island *array = nullptr;
    if (rc == PB_RC_OK) rc = make_island_array(enroll, &islands, newest, &array);
    if (rc == PB_RC_OK && enroll->background) {
        pb_subtemplate *top = islands.first ? pb_island_get_top_subtemplate(islands.first->island) : nullptr;
        rc = paint_canvas(enroll, islands.count > 0 ? &array[0] : nullptr, top ? top->templ : nullptr);
    }
    if (rc == PB_RC_OK && coverage) {
        uint8_t percent = 0;
        rc = hull_coverage(islands.count > 0 ? &array[0] : nullptr, &percent);
        // The reported coverage never falls during an enrollment. If an earlier run reached 60 and
        // the present island gives 45, the caller still gets 60.
        if (percent > enroll->coverage) enroll->coverage = percent;
        if (rc == PB_RC_OK) *coverage = enroll->coverage;
    }
    if (array) {
        // A return value of 1 from the islands callback means the array stays with this function
        // and is freed here; after any other value the receiver owns it. It is also freed here on
        // an error or when there is no callback.
        const int keep_here = rc != PB_RC_OK || !enroll->gui->islands ||
                              enroll->gui->islands(enroll->session, array, static_cast<uint8_t>(islands.count)) == 1;
        if (keep_here) pb_mte_delete_islands(array, islands.count);
    }
    // The previous list can go only now, because build_islands took the old tops from it.
    pb_island_list_delete(&enroll->islands);
    if (rc == PB_RC_OK) {
        enroll->islands = islands;
    } else {
        pb_island_list_delete(&islands);
    }
    return rc;
}

void release_capture_list(pb_multitemplate_enroll *enroll) {
    while (pb_mte_capture_node *node = enroll->first_capture) {
        enroll->first_capture = node->next;
        pb_template_delete(node->templ);
        lib_free(node);
    }
    enroll->last_capture = nullptr;
}

// These three callbacks are mandatory, and pb_mte_run calls progress without testing it. The
// islands callback may be null and is tested where it is used.
bool gui_complete(const pb_multitemplate_guiI *gui) { return gui && gui->event && gui->canvas && gui->progress; }

// Shared by both public create functions; returns null on bad parameters or any failure. The
// algorithm, session, finger and background are retained, but the GUI table is stored as a plain
// pointer and must outlive the enrollment.
pb_multitemplate_enroll *create_enroll(pb_algorithm *algorithm, pb_session *session, pb_finger *finger,
                                       const pb_multitemplate_guiI *gui, const pb_mte_parameters &p) {
    if (!algorithm || p.max_captures == 0 || !gui_complete(gui)) return nullptr;
    auto *enroll = static_cast<pb_multitemplate_enroll *>(lib_calloc(1, sizeof(pb_multitemplate_enroll)));
    if (!enroll) return nullptr;
    // The matrix grows with the square of the limit: max_captures 20 needs 400 cells.
    const size_t cells = static_cast<size_t>(p.max_captures) * p.max_captures;
    enroll->kept = static_cast<pb_template **>(lib_calloc(p.max_captures, sizeof(pb_template *)));
    enroll->matrix = static_cast<pb_match **>(lib_calloc(cells, sizeof(pb_match *)));
    enroll->run = pb_mte_run;
    enroll->get_nbr_of_captures = pb_mte_get_nbr_of_captures;
    enroll->finalize_template = pb_mte_finalize_template;
    enroll->finalize_template_algorithm = pb_mte_finalize_template_algorithm;
    enroll->destroy = pb_mte_delete;
    enroll->getgui = pb_mte_getgui;
    enroll->algorithm = pb_algorithm_retain(algorithm);
    enroll->session = pb_session_retain(session);
    enroll->finger = pb_finger_retain(finger);
    enroll->gui = gui;
    enroll->max_captures = p.max_captures;
    enroll->final_flag = p.final_flag;
    enroll->flag_a = p.flag_a;
    enroll->max_size = p.max_size;
    enroll->flag_b = p.flag_b;
    enroll->keep_same_place = p.keep_same_place;
    enroll->priority_count = p.priority_count;
    enroll->priority_type = p.priority_type;
    enroll->capture_height = kDefaultCaptureSize;
    enroll->capture_width = kDefaultCaptureSize;
    enroll->far_level = p.flag_a ? 15 : 12;
    // Tested only after the references are stored, so that pb_mte_delete can undo everything in
    // one place. Zeroed memory makes this work on a half-built object: no captures are counted and
    // the missing array is null.
    if (!enroll->kept || !enroll->matrix) {
        pb_mte_delete(enroll);
        return nullptr;
    }
    if (p.background) {
        enroll->background = pb_image_retain(p.background);
        enroll->canvas = pb_mte_create_canvas(p.background);
        if (!enroll->canvas) {
            pb_mte_delete(enroll);
            return nullptr;
        }
        hand_canvas(enroll);
    }
    // The session carries a pointer to the enrollment. Reading it back shows whether it was really
    // stored; if not, creation fails. Without a session there is nothing to check.
    pb_session_set_context(session, enroll, PB_ENROLL_CONTEXT, nullptr);
    if (session && pb_session_get_context(session, PB_ENROLL_CONTEXT) != enroll) {
        pb_mte_delete(enroll);
        return nullptr;
    }
    return enroll;
}

}  // namespace

// Takes all limits and flags from the algorithm's configuration and uses the algorithm's own
// session.
pb_multitemplate_enroll *pb_multitemplate_enroll_create_algorithm(pb_algorithm *algorithm, pb_finger *finger,
                                                                  const pb_multitemplate_guiI *gui,
                                                                  pb_image *background) {
    if (!algorithm) return nullptr;
    const pb_algorithm_config *config = pb_algorithm_get_config(algorithm);
    pb_mte_parameters p = {};
    p.max_captures = config->enroll_captures;
    p.final_flag = config->final_flag;
    p.flag_a = config->enroll_flags != 0;
    p.max_size = config->max_template_size;
    p.flag_b = config->second_enroll_flag != 0;
    p.background = background;
    p.keep_same_place = config->keep_same_place_captures;
    p.priority_count = config->priority_count;
    p.priority_type = config->priority_type;
    return create_enroll(algorithm, pb_algorithm_get_session(algorithm), finger, gui, p);
}

// Takes the limits and flags from the caller instead of the configuration. A null session falls
// back to the algorithm's, and the two unnamed integers are ignored.
pb_multitemplate_enroll *pb_multitemplate_enroll_create(pb_algorithm *algorithm, pb_session *session, pb_finger *finger,
                                                        int32_t, const pb_multitemplate_guiI *gui, int32_t,
                                                        const pb_mte_parameters *parameters) {
    if (!parameters) return nullptr;
    return create_enroll(algorithm, session ? session : pb_algorithm_get_session(algorithm), finger, gui, *parameters);
}

pb_rc pb_multitemplate_enroll_run(pb_multitemplate_enroll *enroll, pb_image *image, pb_template *templ,
                                  uint8_t *coverage) {
    if (!enroll) return PB_RC_BAD_ARGUMENT;
    return enroll->run(enroll, image, templ, coverage);
}

uint16_t pb_multitemplate_enroll_get_nbr_of_captures(const pb_multitemplate_enroll *enroll) {
    return enroll ? enroll->get_nbr_of_captures(enroll) : 0;
}

pb_rc pb_multitemplate_enroll_finalize_template(pb_multitemplate_enroll *enroll, uint8_t max_nbr_of_templates,
                                                pb_template **templ) {
    if (!enroll) return PB_RC_BAD_ARGUMENT;
    return enroll->finalize_template(enroll, max_nbr_of_templates, templ);
}

pb_rc pb_multitemplate_enroll_finalize_template_algorithm(pb_algorithm *algorithm, pb_multitemplate_enroll *enroll,
                                                          pb_template **templ) {
    if (!enroll) return PB_RC_BAD_ARGUMENT;
    return enroll->finalize_template_algorithm(algorithm, enroll, templ);
}

void pb_multitemplate_enroll_delete(pb_multitemplate_enroll *enroll) {
    if (enroll) enroll->destroy(enroll);
}

const pb_multitemplate_guiI *pb_multitemplate_getgui(const pb_multitemplate_enroll *enroll) {
    return enroll ? enroll->getgui(enroll) : nullptr;
}

// Counterpart of make_island_array, also meant for a receiver that took over the array. It
// releases the template reference in each rectangle before the rectangles and the array; a null
// array is accepted.
void pb_mte_delete_islands(pb_mte_island *islands, int32_t nbr_of_islands) {
    if (!islands) return;
    for (int32_t i = 0; i < nbr_of_islands; ++i) {
        for (int32_t r = 0; r < islands[i].nbr_of_rects; ++r) pb_template_delete(islands[i].rects[r].templ);
        lib_free(islands[i].rects);
    }
    lib_free(islands);
}

// Processes one capture from an image, a template or both. When both are given, the template is
// used as it is and the image only supplies the capture size. The local reference in capture is
// released at the end, as the lists hold their own.
pb_rc pb_mte_run(pb_multitemplate_enroll *enroll, pb_image *image, pb_template *templ, uint8_t *coverage) {
    if (!image && !templ) return PB_RC_BAD_ARGUMENT;
    if (image) {
        const uint16_t hres = pb_image_get_horizontal_resolution(image);
        const uint16_t vres = pb_image_get_vertical_resolution(image);
        if (hres == 0 || vres == 0) return PB_RC_BAD_ARGUMENT;
        // Scales the size to 500 dpi, the resolution of the canvas, rounding down: 192 columns at
        // 508 dpi become 192 * 500 / 508 = 188. The test for zero above protects this division.
        enroll->capture_width = pb_image_get_cols(image) * 500 / hres;
        enroll->capture_height = pb_image_get_rows(image) * 500 / vres;
    }
    // Dropped captures do not count towards the limit. Past this check nbr_of_kept is a valid
    // index for the new capture in both kept and matrix.
    if (enroll->nbr_of_kept == enroll->max_captures) return PB_RC_ENROLLMENT_FULL;
    if (coverage) *coverage = 0;
    pb_template *capture = nullptr;
    if (templ) {
        capture = pb_template_retain(templ);
    } else {
        pb_rc rc = pb_algorithm_extract_template(enroll->algorithm, image, enroll->finger, &capture);
        // Sent before the result is examined, so the GUI learns that extraction has ended even
        // when it failed.
        send_event(enroll, PB_MTE_EVENT_EXTRACTED, enroll->finger);
        if (rc == PB_RC_OK && !capture) rc = PB_RC_BAD_ARGUMENT;
        if (rc != PB_RC_OK) {
            pb_template_delete(capture);
            return rc;
        }
    }
    pb_rc rc = append_capture(enroll, capture);
    if (rc == PB_RC_OK) {
        // The first capture has nothing to be compared with, so it is kept without ranking and
        // without a place event.
        if (enroll->nbr_of_kept == 0) {
            enroll->kept[enroll->nbr_of_kept++] = pb_template_retain(capture);
        } else {
            rc = rank_against_kept(enroll, capture);
            if (rc == PB_RC_OK) {
                judge_place(enroll);
            } else {
                // Ranking may have filled some cells before it failed. They are emptied because
                // the capture is not kept and the next one uses the same index.
                clear_newest(enroll);
            }
        }
    }
    if (rc == PB_RC_OK) {
        if (enroll->gui->islands || enroll->background || coverage) {
            rc = report_islands(enroll, capture, coverage);
        } else {
            // With no one to receive islands, canvas or coverage, grouping is skipped. The list
            // from an earlier run is discarded, so its tops are not carried into a later report.
            pb_island_list_delete(&enroll->islands);
        }
    }
    if (rc == PB_RC_OK) enroll->gui->progress(enroll->session, enroll->nbr_of_kept, enroll->max_captures);
    pb_template_delete(capture);
    return rc;
}

uint16_t pb_mte_get_nbr_of_captures(const pb_multitemplate_enroll *enroll) { return enroll->nbr_of_kept; }

// Reads the kept templates and their matches without changing them. On any failure *templ stays
// null, and the temporary arrays and the manager are released on the common path at the end.
pb_rc pb_mte_finalize_template(pb_multitemplate_enroll *enroll, uint8_t max_nbr_of_templates, pb_template **templ) {
    if (!templ) return PB_RC_BAD_ARGUMENT;
    *templ = nullptr;
    pb_multitemplate_manager *manager = pb_multitemplate_manager_create(max_nbr_of_templates);
    if (!manager) return PB_RC_NO_MEMORY;
    pb_multitemplate_manager_set_max_template_size(manager, enroll->max_size);
    const pb_mtm_priority priority = {enroll->priority_type, enroll->priority_count};
    pb_rc rc = pb_multitemplate_manager_set_template_priority(manager, &priority, 1);
    const uint16_t n = enroll->nbr_of_kept;
    auto **records = static_cast<pb_mtm_template **>(lib_calloc(n > 0 ? n : 1, sizeof(pb_mtm_template *)));
    auto **matrix = static_cast<pb_match **>(lib_calloc(n > 0 ? static_cast<size_t>(n) * n : 1, sizeof(pb_match *)));
    if (rc == PB_RC_OK && (!records || !matrix)) rc = PB_RC_NO_MEMORY;
    for (uint16_t i = 0; rc == PB_RC_OK && i < n; ++i)
        if (!(records[i] = pb_mtm_template_create(enroll->kept[i]))) rc = PB_RC_NO_MEMORY;
    if (rc == PB_RC_OK) {
        // Repacks the matrix from stride max_captures to stride n, which the manager is given as
        // its size. With max_captures 20 and n = 3, the cell in row 1, column 2 moves from index
        // 22 to index 5. Only pointers are copied, so the matches still belong to enroll and just
        // the temporary array is freed below.
        for (uint16_t j = 0; j < n; ++j)
            for (uint16_t k = 0; k < n; ++k) matrix[static_cast<size_t>(j) * n + k] = cell(enroll, j, k);
        const int32_t flags =
            (enroll->flag_a ? PB_MTM_ENROLL_CLASS_0_ONLY : 0) | (enroll->flag_b ? PB_MTM_ENROLL_PROTECT : 0);
        rc = pb_mtm_enroll_templates_from_match_matrix(manager, matrix, records, n, flags, nullptr);
    }
    if (rc == PB_RC_OK) {
        *templ = pb_multitemplate_manager_encode(manager, enroll->final_flag);
        if (!*templ) rc = PB_RC_NOT_SUPPORTED;
        if (rc == PB_RC_OK && enroll->background) hand_canvas(enroll);
    }
    if (records)
        for (uint16_t i = 0; i < n; ++i) pb_mtm_template_delete(records[i]);
    lib_free(records);
    lib_free(matrix);
    pb_multitemplate_manager_delete(manager);
    return rc;
}

// The template limit comes from the algorithm passed in, which need not be the one the enrollment
// was created with.
pb_rc pb_mte_finalize_template_algorithm(pb_algorithm *algorithm, pb_multitemplate_enroll *enroll,
                                         pb_template **templ) {
    if (!algorithm) return PB_RC_BAD_ARGUMENT;
    return pb_mte_finalize_template(enroll, pb_algorithm_get_config(algorithm)->max_templates, templ);
}

// Releases everything the enrollment holds and also serves creation failures, so kept and matrix
// may be null here.
void pb_mte_delete(pb_multitemplate_enroll *enroll) {
    if (!enroll) return;
    if (enroll->kept)
        for (uint16_t i = 0; i < enroll->nbr_of_kept; ++i) pb_template_delete(enroll->kept[i]);
    lib_free(enroll->kept);
    if (enroll->matrix) {
        const size_t cells = static_cast<size_t>(enroll->max_captures) * enroll->max_captures;
        // Goes over all max_captures squared cells, not just the kept part; unused ones are null.
        for (size_t i = 0; i < cells; ++i) pb_match_delete(enroll->matrix[i]);
    }
    lib_free(enroll->matrix);
    pb_match_list_clear(&enroll->matches);
    release_capture_list(enroll);
    pb_island_list_delete(&enroll->islands);
    pb_finger_delete(enroll->finger);
    pb_image_delete(enroll->canvas);
    pb_image_delete(enroll->background);
    // The context is removed only if it still points to this enrollment, so one that has since
    // registered on the same session is left alone. This must come before the session reference is
    // released.
    if (pb_session_get_context(enroll->session, PB_ENROLL_CONTEXT) == enroll)
        pb_session_remove_context(enroll->session, PB_ENROLL_CONTEXT);
    pb_session_delete(enroll->session);
    pb_algorithm_delete(enroll->algorithm);
    lib_free(enroll);
}

const pb_multitemplate_guiI *pb_mte_getgui(const pb_multitemplate_enroll *enroll) { return enroll->gui; }

// Makes a white canvas with the background in its middle and 50 pixels of margin on each side, so
// a 200 by 300 image gives 300 by 400. The sums are checked because the image size is 16-bit.
// Returns null on failure.
pb_image *pb_mte_create_canvas(pb_image *image) {
    const int32_t rows = image->rows + 2 * kCanvasMargin, cols = image->cols + 2 * kCanvasMargin;
    if (rows > UINT16_MAX || cols > UINT16_MAX) return nullptr;
    const uint8_t *source = pb_image_get_pixels(image);
    if (!source) return nullptr;
    auto *pixels = static_cast<uint8_t *>(lib_malloc(static_cast<size_t>(rows) * cols));
    if (!pixels) return nullptr;
    memset(pixels, 255, static_cast<size_t>(rows) * cols);
    for (int32_t r = 0; r < image->rows; ++r)
        memcpy(pixels + static_cast<size_t>(r + kCanvasMargin) * cols + kCanvasMargin,
               source + static_cast<size_t>(r) * image->cols, image->cols);
    bal_image_brighten(pixels, rows, cols, 75, pixels);
    pb_image *canvas = pb_image_create(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 500, 500, pixels,
                                       kCanvasImpressionType);
    lib_free(pixels);
    return canvas;
}

// Paints one rectangle into a copy of the canvas and then swaps the images, so a failure leaves
// the previous canvas in place. Earlier rectangles survive because the copy starts from the
// current pixels. The canvas offsets must be set for the rectangle's island first.
pb_rc pb_mte_draw_capture(pb_multitemplate_enroll *enroll, const pb_mte_capture_rect *rect) {
    pb_image *old = enroll->canvas;
    const uint8_t *current = pb_image_get_pixels(old);
    const uint8_t *background = pb_image_get_pixels(enroll->background);
    if (!current || !background) return PB_RC_NO_MEMORY;
    const int32_t rows = old->rows, cols = old->cols;
    const size_t size = static_cast<size_t>(rows) * cols;
    auto *pixels = static_cast<uint8_t *>(lib_malloc(size));
    if (!pixels) return PB_RC_NO_MEMORY;
    memcpy(pixels, current, size);
    bal_point corners[4];
    int32_t min_x = INT32_MAX, max_x = INT32_MIN, min_y = INT32_MAX, max_y = INT32_MIN;
    for (int32_t k = 0; k < 4; ++k) {
        // Moves the corner from the top capture's frame to canvas coordinates: x = 20 with an
        // offset of 70 becomes 90.
        corners[k] = {static_cast<int16_t>(rect->x[k] + enroll->canvas_offset_x),
                      static_cast<int16_t>(rect->y[k] + enroll->canvas_offset_y)};
        if (corners[k].x < min_x) min_x = corners[k].x;
        if (corners[k].x > max_x) max_x = corners[k].x;
        if (corners[k].y < min_y) min_y = corners[k].y;
        if (corners[k].y > max_y) max_y = corners[k].y;
    }
    // Only the quadrilateral's bounding box can change.
    const int32_t r0 = min_y > 0 ? min_y : 0, r1 = max_y < rows - 1 ? max_y : rows - 1;
    const int32_t c0 = min_x > 0 ? min_x : 0, c1 = max_x < cols - 1 ? max_x : cols - 1;
    const bool newest = rect->flags & PB_MTE_RECT_NEWEST;
    const int32_t bg_rows = enroll->background->rows, bg_cols = enroll->background->cols;
    for (int32_t r = r0; r <= r1; ++r)
        for (int32_t c = c0; c <= c1; ++c) {
            const bal_point p = {static_cast<int16_t>(c), static_cast<int16_t>(r)};
            if (!bal_point_inside_polygon_corners(p, corners, 4)) continue;
            // Canvas and background differ by the margin, so canvas row 60, column 75 reads
            // background row 10, column 25. Pixels in the margin have no counterpart and get 254.
            const int32_t br = r - kCanvasMargin, bc = c - kCanvasMargin;
            uint8_t v = 254;
            if (br >= 0 && br < bg_rows && bc >= 0 && bc < bg_cols) {
                v = background[static_cast<size_t>(br) * bg_cols + bc];
                // Older captures are moved halfway to white so that the newest stands out: 55
                // becomes 55 + 100 = 155. As the value comes from the background and not from the
                // canvas, overlapping captures are not lightened twice.
                if (!newest) v = static_cast<uint8_t>(v + ((255 - v) >> 1));
            }
            pixels[static_cast<size_t>(r) * cols + c] = v;
        }
    // The outline is drawn after the fill, which would otherwise cover it. The remainder joins
    // corner 3 back to corner 0.
    for (int32_t k = 0; k < 4; ++k) {
        const bal_point &a = corners[k], &b = corners[(k + 1) % 4];
        bal_image_draw_line(pixels, rows, cols, a.x, a.y, b.x, b.y, 0);
    }
    pb_image *fresh = pb_image_create(old->rows, old->cols, old->vertical_resolution, old->horizontal_resolution,
                                      pixels, old->impression_type);
    lib_free(pixels);
    if (!fresh) return PB_RC_NO_MEMORY;
    pb_image_delete(old);
    enroll->canvas = fresh;
    return PB_RC_OK;
}

// Called by the tree traversal for each leaf; appends one rectangle to the builder passed as user
// data. The caller has to provide enough slots and the capture size, which is applied to all
// leaves alike.
int pb_mte_compute_leaf_rectangle(pb_subtemplate_leaf **, pb_subtemplate_leaf *leaf, pb_alignment *accumulated,
                                  void *user_data) {
    auto *builder = static_cast<pb_mte_rect_builder *>(user_data);
    pb_mte_capture_rect &rect = builder->rects[builder->count++];
    const int16_t w = static_cast<int16_t>(builder->width), h = static_cast<int16_t>(builder->height);
    // The corners run around the rectangle: (0, 0), (w, 0), (w, h), (0, h). Drawing joins
    // neighbouring entries and tests points against this polygon, so another order would give
    // crossing edges.
    const int16_t xs[4] = {0, w, w, 0}, ys[4] = {0, 0, h, h};
    // The accumulated alignment maps the top frame onto the leaf; its inverse brings the
    // leaf's corners into the top frame.
    for (int32_t k = 0; k < 4; ++k)
        pb_alignment_transform_point_inverse(accumulated, xs[k], ys[k], &rect.x[k], &rect.y[k]);
    // The rectangle keeps its own reference because the array may be handed to the GUI and outlive
    // the island list.
    rect.templ = pb_template_retain(leaf->subtemplate->templ);
    rect.flags = 0;
    return 0;
}
