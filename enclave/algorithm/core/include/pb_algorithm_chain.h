#ifndef HALVO_PB_ALGORITHM_CHAIN_H
#define HALVO_PB_ALGORITHM_CHAIN_H

#include <stdint.h>

#include "pb_rc.h"

// An algorithm is a chain of links. Each link names one extractor (image -> one kind of
// template) and the two verifier steps that compare templates of that kind: the
// feature-score extractor (template pair -> vector of 16-bit feature scores) and the
// combined verifier (vector -> one 16-bit similarity score). Extractors and verifiers are
// reached only through the constant operation tables below; a table's address is its
// identity (vermodels are looked up by it).

struct pb_session;
struct pb_image;
struct pb_template;
struct pb_finger;
struct pb_alignment;
struct pb_vermodel;

struct pb_extractorI {
    // Makes a new template of template_type from the image; the finger is the identity the
    // template is for.
    pb_rc (*extract_template)(pb_session *session, pb_image *image, pb_finger *finger, int32_t template_type,
                              pb_template **template_out);
    // The image size and resolution (dpi) the extractor wants for an image of the given
    // size and resolution. May be null.
    void (*pref_idim)(pb_session *session, uint16_t vertical_resolution, uint16_t horizontal_resolution, uint16_t rows,
                      uint16_t cols, uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
                      uint16_t *out_rows, uint16_t *out_cols);
};

struct pb_verifierI {
    // On success *feature_scores is a vector of *count scores allocated with lib_malloc,
    // which the caller releases with lib_free. The alignment is in/out and may be null:
    // an implementation releases an alignment it is given before writing a new one.
    pb_rc (*extract_feature_scores)(pb_session *session, pb_template *first, pb_template *second,
                                    uint16_t **feature_scores, uint8_t *count, pb_alignment **alignment);
    // Folds a feature-score vector into one similarity score with the vermodel's model.
    pb_rc (*verify_feature_scores)(pb_session *session, pb_template *first, pb_template *second,
                                   const uint16_t *feature_scores, uint8_t count, const pb_vermodel *vermodel,
                                   uint16_t *score);
};

// Makes a new image from the given one (one reference, owned by the caller).
struct pb_preprocessor {
    pb_rc (*preprocess)(pb_session *session, pb_image *image, pb_image **image_out);
};

// Null-terminated list of preprocessor descriptors, run in order.
typedef const pb_preprocessor *const *pb_preprocessor_list;

// Named operation tables. They are defined by the extractor, spectral and verifier
// subsystems; the chain builders and vermodel lists refer to them by address.
extern const pb_extractorI embedded_extractor;
extern const pb_extractorI embedded_speed_extractor;
extern const pb_extractorI embedded_speedmem_extractor;
extern const pb_extractorI slice_extractor;
extern const pb_extractorI slice_speed_extractor;
extern const pb_extractorI slice_speedmem_extractor;
extern const pb_extractorI spectral_extractor;
extern const pb_extractorI spectral_slice_extractor;
extern const pb_extractorI spectral_hr_extractor;
extern const pb_verifierI cheetah_verifier;
extern const pb_verifierI ehm_verifier;
extern const pb_verifierI ehmhr_verifier;
extern const pb_verifierI neo_verifier;
extern const pb_verifierI spectral_verifier;
extern const pb_verifierI spectral_hr_verifier;

// Link flag: the feature scores of this link are not passed on to the next link.
#define PB_LINK_FLAG_NO_PASS_ON ((uint16_t)2)

// Sub-template count and early-reject count that mean "not set".
#define PB_LINK_COUNT_NOT_SET ((uint8_t)255)

// Single-owner records without reference count. A link belongs to at most one chain; the
// chain frees its links.
struct pb_algorithm_chain;
struct pb_algorithm_link;

// Enrollment and storage settings copied into every algorithm.
struct pb_algorithm_config {
    uint8_t max_templates;             // templates a multi-template may hold (96)
    uint8_t priority_count;            // templates of priority_type kept; 0 means 255
    int32_t priority_type;             // template type code the priority count applies to
    int32_t final_flag;                // non-zero: encoded multi-templates are closed to updates
    int32_t enroll_flags;              // bit 0: larger enrollment candidate limit
    int32_t max_template_size;         // largest encoded multi-template in bytes, 0 = no limit
    uint8_t enroll_captures;           // captures an enrollment takes (32)
    int32_t keep_same_place_captures;  // keep captures lying where the previous one lay
    int32_t second_enroll_flag;        // becomes multi-template manager flag value 2 (1)
    int32_t preset_value1;             // per-geometry presets of the factories; not read
    int32_t preset_value2;
    uint8_t preset_value3;
    int32_t (*abort_check)(void);  // non-zero return ends a running verification
};

// Fills the block with the defaults and returns it (null stays null).
pb_algorithm_config *pb_algorithm_default_config(pb_algorithm_config *config);

// Chains. Every function ignores a null chain or link (reads give 0 / null).
pb_algorithm_chain *pb_algorithm_chain_create(void);
// Puts a link that no chain holds at the tail; the chain owns it from then on. A link that
// is already linked is left where it is.
void pb_algorithm_chain_append_link(pb_algorithm_chain *chain, pb_algorithm_link *link);
// Unlinks a link of this chain; the caller owns it again. A link of another chain is left alone.
void pb_algorithm_chain_remove_link(pb_algorithm_chain *chain, pb_algorithm_link *link);
// Frees every link, from the head, then the chain.
void pb_algorithm_chain_delete(pb_algorithm_chain *chain);
// The last link always decides: clears its no-pass-on flag, accept shift and reject level.
void pb_algorithm_chain_finalize(pb_algorithm_chain *chain);
pb_algorithm_link *pb_algorithm_chain_get_first_link(const pb_algorithm_chain *chain);
pb_algorithm_link *pb_algorithm_chain_get_last_link(const pb_algorithm_chain *chain);
int32_t pb_algorithm_chain_get_nbr_of_links(const pb_algorithm_chain *chain);
// The extractor of the last link that has one, or null.
const pb_extractorI *pb_algorithm_chain_get_last_extractor(const pb_algorithm_chain *chain);

// Links. A new link has 255 sub-templates, no early reject and no flags.
pb_algorithm_link *pb_algorithm_link_create(const pb_extractorI *extractor, int32_t extract_template_type,
                                            int32_t second_template_type, pb_preprocessor_list preprocessors,
                                            const pb_verifierI *feature_score_extractor,
                                            const pb_verifierI *combined_verifier, int32_t accept_far_shift,
                                            int32_t reject_far);
// Only for a link that no chain holds.
void pb_algorithm_link_delete(pb_algorithm_link *link);

void pb_algorithm_link_set_flag(pb_algorithm_link *link, uint16_t flag);
void pb_algorithm_link_clear_flag(pb_algorithm_link *link, uint16_t flag);
uint16_t pb_algorithm_link_get_flags(const pb_algorithm_link *link);
// 1 when the link's feature scores go on to the next link, else 0 (also for null).
int pb_algorithm_link_pass_on_feature_scores(const pb_algorithm_link *link);

void pb_algorithm_link_set_nbr_of_subtemplates(pb_algorithm_link *link, uint8_t count);
uint8_t pb_algorithm_link_get_nbr_of_subtemplates(const pb_algorithm_link *link);

// Early reject: a FAR level and the number of comparisons after which it applies.
void pb_algorithm_set_early_reject(pb_algorithm_link *link, int32_t far_level, uint8_t count);
// Writes level 0 and count 255, then the link's pair when it has one; returns 1 then, else 0.
int pb_algorithm_get_early_reject(const pb_algorithm_link *link, int32_t *far_level, uint8_t *count);

pb_algorithm_link *pb_algorithm_link_get_next(const pb_algorithm_link *link);
pb_algorithm_link *pb_algorithm_link_get_previous(const pb_algorithm_link *link);
const pb_extractorI *pb_algorithm_link_get_extractor(const pb_algorithm_link *link);
int32_t pb_algorithm_link_get_extract_template_type(const pb_algorithm_link *link);
pb_preprocessor_list pb_algorithm_link_get_preprocessors(const pb_algorithm_link *link);
const pb_verifierI *pb_algorithm_link_get_feature_score_extractor(const pb_algorithm_link *link);
const pb_verifierI *pb_algorithm_link_get_combined_feature_score_verifier(const pb_algorithm_link *link);
int32_t pb_algorithm_link_get_accept_far_shift(const pb_algorithm_link *link);
int32_t pb_algorithm_link_get_reject_far(const pb_algorithm_link *link);

#endif
