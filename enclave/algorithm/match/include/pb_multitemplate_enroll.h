#ifndef HALVO_PB_MULTITEMPLATE_ENROLL_H
#define HALVO_PB_MULTITEMPLATE_ENROLL_H

#include <stdint.h>

#include "pb_algorithm.h"
#include "pb_finger.h"
#include "pb_image.h"
#include "pb_island.h"
#include "pb_match.h"
#include "pb_rc.h"
#include "pb_session.h"
#include "pb_template.h"

// Enrollment of one finger from a series of captures. Each capture is ranked against the
// captures kept so far, dropped when it lies where an earlier one lies, and added to an
// all-against-all match matrix; after each capture the islands of overlapping captures can
// be reported, drawn onto a canvas and measured as a coverage percentage. Finalisation hands
// the kept captures and their matches to a multi-template manager, which keeps the
// best-covering set and encodes it. One owner, no locks; callbacks run on the caller's
// thread inside create, run and finalise.

// Event codes.
enum : uint32_t {
    PB_MTE_EVENT_EXTRACTED = 0x200B,   // a capture was extracted
    PB_MTE_EVENT_SAME_PLACE = 0x1007,  // the capture lies where the previous one lies
    PB_MTE_EVENT_DROPPED = 0xF001,     // the capture duplicates an earlier one (no finger given)
    PB_MTE_EVENT_NO_OVERLAP = 0x1008,  // the capture overlaps no earlier capture
};

// Capture rectangle flags.
enum : uint8_t {
    PB_MTE_RECT_NEWEST = 1,
    PB_MTE_RECT_DROPPED = 2,
};

// A capture's area (width x height at 500 dpi) in the frame of its island's top capture:
// the corners (0, 0), (width, 0), (width, height), (0, height) mapped there.
struct pb_mte_capture_rect {
    pb_template *templ;  // one reference held
    int16_t x[4];
    int16_t y[4];
    uint8_t flags;
};

struct pb_mte_island {
    pb_mte_capture_rect *rects;  // lib_malloc'd
    uint8_t nbr_of_rects;
};

// The caller's callbacks; event, canvas and progress must be present, islands may be null.
struct pb_multitemplate_guiI {
    void (*event)(pb_session *session, uint32_t code, pb_finger *finger);
    // 1: the engine releases the array; anything else hands it to the caller, who
    // releases it with pb_mte_delete_islands.
    int (*islands)(pb_session *session, pb_mte_island *islands, uint8_t nbr_of_islands);
    void (*canvas)(pb_session *session, pb_image *canvas);  // not retained past the call
    void (*reserved)(void);                                 // never called
    void (*progress)(pb_session *session, uint16_t nbr_of_captures, uint16_t max_nbr_of_captures);
};

struct pb_multitemplate_enroll;

typedef pb_rc (*pb_mte_run_fn)(pb_multitemplate_enroll *enroll, pb_image *image, pb_template *templ, uint8_t *coverage);
typedef uint16_t (*pb_mte_get_nbr_of_captures_fn)(const pb_multitemplate_enroll *enroll);
typedef pb_rc (*pb_mte_finalize_fn)(pb_multitemplate_enroll *enroll, uint8_t max_nbr_of_templates, pb_template **templ);
typedef pb_rc (*pb_mte_finalize_algorithm_fn)(pb_algorithm *algorithm, pb_multitemplate_enroll *enroll,
                                              pb_template **templ);
typedef void (*pb_mte_delete_fn)(pb_multitemplate_enroll *enroll);
typedef const pb_multitemplate_guiI *(*pb_mte_getgui_fn)(const pb_multitemplate_enroll *enroll);

struct pb_mte_capture_node {
    pb_mte_capture_node *next;
    pb_mte_capture_node *previous;
    pb_template *templ;  // one reference held
    int32_t dropped;
};

struct pb_multitemplate_enroll {
    pb_mte_run_fn run;
    pb_mte_get_nbr_of_captures_fn get_nbr_of_captures;
    pb_mte_finalize_fn finalize_template;
    pb_mte_finalize_algorithm_fn finalize_template_algorithm;
    pb_mte_delete_fn destroy;
    pb_mte_getgui_fn getgui;

    pb_algorithm *algorithm;  // one reference each
    pb_session *session;
    pb_finger *finger;
    const pb_multitemplate_guiI *gui;  // not owned
    uint16_t max_captures;
    int32_t final_flag;       // encode with further updates forbidden
    int32_t flag_a;           // keep only island 0 enrolled; rank at FAR level 15
    int32_t max_size;         // encoded bytes, 0 = no limit
    int32_t flag_b;           // enrolled templates protected
    int32_t keep_same_place;  // keep a capture lying where an earlier one lies
    uint8_t priority_count;   // 0 = any number
    int32_t priority_type;
    pb_image *canvas;      // owned, none without a background
    pb_image *background;  // one reference, or none
    pb_template **kept;    // max_captures entries, one reference each
    uint16_t nbr_of_kept;
    pb_mte_capture_node *first_capture;  // every capture seen, in arrival order
    pb_mte_capture_node *last_capture;
    pb_match **matrix;            // max_captures^2 cells, row length max_captures: (j, k) kept j onto kept k
    pb_match_list matches;        // the accepted ones
    pb_island_list islands;       // of the previous run
    pb_template *remembered_top;  // top of the first island when the offsets were computed (not counted)
    int32_t capture_height;       // pixels at 500 dpi
    int32_t capture_width;
    int32_t canvas_offset_x;
    int32_t canvas_offset_y;
    int32_t far_level;
    uint8_t coverage;  // percent reached so far
};

// Settings from the algorithm's configuration. Null when the maximum number of captures is
// 0, the table lacks a required callback or memory runs out. With a background the canvas
// is made and handed to the canvas callback. The enrollment is context 9 of the algorithm's
// session until it is deleted.
pb_multitemplate_enroll *pb_multitemplate_enroll_create_algorithm(pb_algorithm *algorithm, pb_finger *finger,
                                                                  const pb_multitemplate_guiI *gui,
                                                                  pb_image *background);

struct pb_mte_parameters {
    uint16_t max_captures;
    int32_t final_flag;
    int32_t flag_a;
    int32_t max_size;
    int32_t flag_b;
    pb_image *background;  // may be null
    int32_t keep_same_place;
    uint8_t priority_count;
    int32_t priority_type;
};
// The same from explicit parameters on the given session (none: the algorithm's).
pb_multitemplate_enroll *pb_multitemplate_enroll_create(pb_algorithm *algorithm, pb_session *session, pb_finger *finger,
                                                        int32_t unused1, const pb_multitemplate_guiI *gui,
                                                        int32_t unused2, const pb_mte_parameters *parameters);

// One capture: an image (extracted here) or a template (used as it is). 0 kept or dropped;
// 19 the enrollment was full (nothing happens); 2 neither image nor template, or an image
// without resolution; 9; or the failure of extraction or ranking. coverage may be null.
pb_rc pb_multitemplate_enroll_run(pb_multitemplate_enroll *enroll, pb_image *image, pb_template *templ,
                                  uint8_t *coverage);
uint16_t pb_multitemplate_enroll_get_nbr_of_captures(const pb_multitemplate_enroll *enroll);
// The kept captures chosen and encoded as a multi-template of at most max templates. 2
// without output, 9, 17 when the manager cannot encode, or the enrollment's failure. The
// enrollment stays as it was.
pb_rc pb_multitemplate_enroll_finalize_template(pb_multitemplate_enroll *enroll, uint8_t max_nbr_of_templates,
                                                pb_template **templ);
// The same with the configuration's maximum number of templates.
pb_rc pb_multitemplate_enroll_finalize_template_algorithm(pb_algorithm *algorithm, pb_multitemplate_enroll *enroll,
                                                          pb_template **templ);
void pb_multitemplate_enroll_delete(pb_multitemplate_enroll *enroll);
const pb_multitemplate_guiI *pb_multitemplate_getgui(const pb_multitemplate_enroll *enroll);
// Releases every rectangle's template, the rectangle arrays and the array.
void pb_mte_delete_islands(pb_mte_island *islands, int32_t nbr_of_islands);

// The operations behind the table.
pb_rc pb_mte_run(pb_multitemplate_enroll *enroll, pb_image *image, pb_template *templ, uint8_t *coverage);
uint16_t pb_mte_get_nbr_of_captures(const pb_multitemplate_enroll *enroll);
pb_rc pb_mte_finalize_template(pb_multitemplate_enroll *enroll, uint8_t max_nbr_of_templates, pb_template **templ);
pb_rc pb_mte_finalize_template_algorithm(pb_algorithm *algorithm, pb_multitemplate_enroll *enroll, pb_template **templ);
void pb_mte_delete(pb_multitemplate_enroll *enroll);
const pb_multitemplate_guiI *pb_mte_getgui(const pb_multitemplate_enroll *enroll);

// A white (rows + 100) x (columns + 100) image at 500 dpi, impression type 29, with the
// image at row 50, column 50, brightened by 75 %; null on no memory.
pb_image *pb_mte_create_canvas(pb_image *image);
// Paints the rectangle (moved by the canvas offsets) onto a new canvas that replaces the
// old: the background inside, as it is for the newest capture and lightened halfway to
// white for older ones (254 off the background), and its edges in black. 9 on no memory
// (the canvas unchanged).
pb_rc pb_mte_draw_capture(pb_multitemplate_enroll *enroll, const pb_mte_capture_rect *rect);
// Traversal callback appending one rectangle per leaf (user data: pb_mte_rect_builder).
struct pb_mte_rect_builder {
    pb_mte_capture_rect *rects;  // capacity: the island's number of leaves
    int32_t count;
    int32_t width;
    int32_t height;
};
int pb_mte_compute_leaf_rectangle(pb_subtemplate_leaf **top, pb_subtemplate_leaf *leaf, pb_alignment *accumulated,
                                  void *user_data);

#endif
