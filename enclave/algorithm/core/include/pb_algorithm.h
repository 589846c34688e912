#ifndef HALVO_PB_ALGORITHM_H
#define HALVO_PB_ALGORITHM_H

#include <stdint.h>

#include "pb_algorithm_chain.h"
#include "pb_rc.h"
#include "pb_vermodel.h"

// The object through which the system uses the algorithm library: a chain of links, a
// session with its settings, a private copy of the configuration, the vermodel list and the
// two callbacks that run a verification. Reference counted; one algorithm per session.

struct pb_algorithm;
struct pb_match_result;

// Switchable features and the session keys that mirror their state (verifiers read the keys).
enum pb_algorithm_feature {
    PB_ALGORITHM_FEATURE_360 = 0,                  // "pb.algorithm.360"
    PB_ALGORITHM_FEATURE_SPECTRAL_FULLSEARCH = 1,  // "pb.ehm.spectral_fullsearch"
    PB_ALGORITHM_FEATURE_INCREASE_HR_RANGE = 2,    // "pb.ehm.spectral_increase_hr_search_range"
};
#define PB_ALGORITHM_FEATURE_COUNT 3

// Verification callbacks, replaceable as a pair.
typedef pb_rc (*pb_algorithm_chain_match_fn)(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count,
                                             pb_template *query, pb_image *query_image, int32_t far_level,
                                             pb_match_result *result);
typedef pb_rc (*pb_algorithm_raw_score_fn)(pb_algorithm *algorithm, pb_template *const *enrolled, uint8_t count,
                                           pb_template *query, pb_match_result *result);

struct pb_algorithm_callbacks {
    pb_algorithm_chain_match_fn chain_match;
    pb_algorithm_raw_score_fn raw_similarity_score;
};

// Builds an algorithm on the session (with none, on a session of its own). The chain passes
// to the algorithm only on success; on failure (no session, the session already holds an
// algorithm, no memory) the result is null and the caller still owns the chain. Feature
// lists hold indices 0..2; other entries are ignored. A null configuration means the
// defaults.
pb_algorithm *pb_algorithm_create(pb_session *session, pb_algorithm_chain *chain, int32_t template_type,
                                  int32_t sensor_type, int32_t sensor_size, const int32_t *features_on,
                                  int32_t nbr_of_features_on, const int32_t *features_mutable,
                                  int32_t nbr_of_features_mutable, const pb_algorithm_config *config);
pb_algorithm *pb_algorithm_retain(pb_algorithm *algorithm);
void pb_algorithm_delete(pb_algorithm *algorithm);

// Accessors; a null algorithm reads as 0 / null.
pb_session *pb_algorithm_get_session(const pb_algorithm *algorithm);
pb_algorithm_chain *pb_algorithm_get_algorithm_chain(const pb_algorithm *algorithm);
int32_t pb_algorithm_get_template_type(const pb_algorithm *algorithm);
int32_t pb_algorithm_get_sensor_type(const pb_algorithm *algorithm);
int32_t pb_algorithm_get_sensor_size(const pb_algorithm *algorithm);
// The algorithm's own block; the caller may change it between operations.
pb_algorithm_config *pb_algorithm_get_config(pb_algorithm *algorithm);
int32_t pb_algorithm_get_nbr_of_links(const pb_algorithm *algorithm);
// Link at a 0-based index, or null when the index is negative or not below the count.
pb_algorithm_link *pb_algorithm_get_link_at_index(const pb_algorithm *algorithm, int32_t index);
// Combined verifier of the last link, or null for an empty chain.
const pb_verifierI *pb_algorithm_get_verifier(const pb_algorithm *algorithm);
pb_vermodel_list pb_algorithm_get_vermodels(const pb_algorithm *algorithm);
void *pb_algorithm_get_ppmodel(const pb_algorithm *algorithm);
int32_t pb_algorithm_get_slice_rows(const pb_algorithm *algorithm);
int32_t pb_algorithm_get_feature_state(const pb_algorithm *algorithm, int32_t feature);
int32_t pb_algorithm_feature_is_mutable(const pb_algorithm *algorithm, int32_t feature);

// The list is constant data and is not owned; so is the liveness model.
void pb_algorithm_set_vermodels(pb_algorithm *algorithm, pb_vermodel_list vermodels);
void pb_algorithm_set_ppmodel(pb_algorithm *algorithm, void *ppmodel);
// Writes "slice_rows" into the algorithm's session; returns 0.
pb_rc pb_algorithm_set_slice_rows(pb_algorithm *algorithm, int32_t rows);
// 1 when the feature does not exist or may not change; otherwise the state is stored and
// mirrored to the feature's session key (0), or 9 and nothing changes when the key cannot
// be stored.
pb_rc pb_algorithm_set_feature_state(pb_algorithm *algorithm, int32_t feature, int32_t state);

// Installs the pair; a null record or a null entry installs the default for that entry.
void pb_algorithm_override(pb_algorithm *algorithm, const pb_algorithm_callbacks *callbacks);
// Fills the record with the default pair and returns it.
pb_algorithm_callbacks *get_default_algorithm_override(pb_algorithm_callbacks *callbacks);

// Runs every link's extractor in chain order; a link whose type the template built so far
// already provides is skipped. One extracted type gives that template, several a type-84
// container. *template_out is set to null first. Results: 0; 2 no algorithm, image or
// output, or the first link with work has no extractor; 17 no links or merging failed; 9
// no memory for preprocessing; an extractor's code (the templates of earlier links are then
// in *template_out). A null finger means the anonymous finger.
pb_rc pb_algorithm_extract_template(pb_algorithm *algorithm, pb_image *image, pb_finger *finger,
                                    pb_template **template_out);
// The same, completing the caller's starting template (may be null), whose reference passes
// to the function and comes back in *template_inout.
pb_rc pb_algorithm_extract_template_ex(pb_algorithm *algorithm, pb_image *image, pb_finger *finger,
                                       pb_template **template_inout);
// The work of one link (used to extract a query lazily, link by link). No image, or a
// template that already provides the link's type: 0 and nothing changes. No extractor: 2
// when there is no template yet, else 0. The chain is the link's chain (its later links
// decide whether a weak image must be kept alive).
pb_rc pb_algorithm_helper_extract_link(pb_session *session, const pb_algorithm_link *link,
                                       const pb_algorithm_chain *chain, pb_image *image, pb_finger *finger,
                                       pb_template **template_inout);

// The image size and resolution the chain wants: the answer of the link that asks for the
// highest vertical resolution (of equal answers the later link), or the inputs when no link
// answers.
void pb_algorithm_get_pref_idim(const pb_algorithm *algorithm, uint16_t vertical_resolution,
                                uint16_t horizontal_resolution, uint16_t rows, uint16_t cols,
                                uint16_t *out_vertical_resolution, uint16_t *out_horizontal_resolution,
                                uint16_t *out_rows, uint16_t *out_cols);

#endif
