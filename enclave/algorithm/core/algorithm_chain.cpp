/*
 * Builds and edits a doubly linked chain of links, each recording the extractor, preprocessors and
 * verifiers to use together with its thresholds and flags. A link is created unattached, adjusted
 * through the setters and then appended; from then on deleting the chain frees it, unless it is
 * removed first. Nothing here runs an extractor or a verifier: the pointers are stored and handed
 * back by getters, which accept null and then return null or zero. Finalizing edits whichever link
 * is last at that moment, so it belongs after the last change to the chain.
 */
#include "pb_algorithm_chain.h"

#include "lib_memory.h"

struct pb_algorithm_chain {
    // Both ends are null in an empty chain and point to the same link when there is just one.
    pb_algorithm_link *first;
    pb_algorithm_link *last;
    // Kept in step with the list by append and remove, so reading the length needs no walk.
    int32_t nbr_of_links;
};

// The link borrows its extractor, verifiers and preprocessor list: deleting it frees the struct
// alone, so they must outlive it.
struct pb_algorithm_link {
    pb_algorithm_link *next;
    pb_algorithm_link *previous;
    const pb_verifierI *feature_score_extractor;
    const pb_verifierI *combined_verifier;
    uint8_t nbr_of_subtemplates;
    int32_t accept_far_shift;
    int32_t reject_far;
    int32_t early_reject_far;
    uint8_t early_reject_count;
    uint16_t flags;
    const pb_extractorI *extractor;
    int32_t extract_template_type;
    int32_t second_template_type;  // recorded for the chain's creator; nothing reads it
    pb_preprocessor_list preprocessors;
};

namespace {

// The values are positional, so their order must follow the declaration of pb_algorithm_config.
constexpr pb_algorithm_config default_config = {
    /*max_templates*/ 96,
    /*priority_count*/ 0,
    /*priority_type*/ 0,
    /*final_flag*/ 0,
    /*enroll_flags*/ 0,
    /*max_template_size*/ 0,
    /*enroll_captures*/ 32,
    /*keep_same_place_captures*/ 0,
    /*second_enroll_flag*/ 1,
    /*preset_value1*/ 0,
    /*preset_value2*/ 0,
    /*preset_value3*/ 0,
    /*abort_check*/ nullptr,
};

}  // namespace

// Overwrites the whole struct, so call it before setting individual fields. The argument comes
// back, null included.
pb_algorithm_config *pb_algorithm_default_config(pb_algorithm_config *config) {
    if (config) *config = default_config;
    return config;
}

pb_algorithm_chain *pb_algorithm_chain_create(void) {
    return static_cast<pb_algorithm_chain *>(lib_calloc(1, sizeof(pb_algorithm_chain)));
}

// A refused call leaves the link unattached without any report, and the caller still has to free
// it.
void pb_algorithm_chain_append_link(pb_algorithm_chain *chain, pb_algorithm_link *link) {
    // A link that is already linked somewhere would close a cycle.
    if (!chain || !link || link->next || link->previous || chain->first == link) return;
    link->previous = chain->last;
    if (chain->last)
        chain->last->next = link;
    else
        chain->first = link;
    chain->last = link;
    chain->nbr_of_links++;
}

// Takes the link out without freeing it: ownership returns to the caller, who may append it again
// or delete it. A link that is not in this chain is left untouched.
void pb_algorithm_chain_remove_link(pb_algorithm_chain *chain, pb_algorithm_link *link) {
    if (!chain || !link) return;
    // Unlinking a stranger would corrupt both chains' counts and ends; chains are short.
    const pb_algorithm_link *member = chain->first;
    while (member && member != link) member = member->next;
    if (!member) return;

    if (link->previous)
        link->previous->next = link->next;
    else
        chain->first = link->next;
    if (link->next)
        link->next->previous = link->previous;
    else
        chain->last = link->previous;
    // Append rejects a link whose neighbours are set, so both are cleared to make it usable again.
    link->next = nullptr;
    link->previous = nullptr;
    chain->nbr_of_links--;
}

void pb_algorithm_chain_delete(pb_algorithm_chain *chain) {
    if (!chain) return;
    pb_algorithm_link *link = chain->first;
    while (link) {
        // The successor is read before the free, because the link's memory may not be touched
        // afterwards.
        pb_algorithm_link *next = link->next;
        lib_free(link);
        link = next;
    }
    lib_free(chain);
}

// Makes the last link pass its feature scores on and zeroes its two FAR values. Links appended
// later do not get this treatment, and the former last link does not get its old values back.
void pb_algorithm_chain_finalize(pb_algorithm_chain *chain) {
    if (!chain || !chain->last) return;
    pb_algorithm_link *last = chain->last;
    last->flags = static_cast<uint16_t>(last->flags & ~PB_LINK_FLAG_NO_PASS_ON);
    last->accept_far_shift = 0;
    last->reject_far = 0;
}

pb_algorithm_link *pb_algorithm_chain_get_first_link(const pb_algorithm_chain *chain) {
    return chain ? chain->first : nullptr;
}

pb_algorithm_link *pb_algorithm_chain_get_last_link(const pb_algorithm_chain *chain) {
    return chain ? chain->last : nullptr;
}

int32_t pb_algorithm_chain_get_nbr_of_links(const pb_algorithm_chain *chain) { return chain ? chain->nbr_of_links : 0; }

// Searches from the end, since later links may carry no extractor. With an extractor on the first
// of two links only, that one is returned; null means no link has one.
const pb_extractorI *pb_algorithm_chain_get_last_extractor(const pb_algorithm_chain *chain) {
    if (!chain) return nullptr;
    for (const pb_algorithm_link *link = chain->last; link; link = link->previous)
        if (link->extractor) return link->extractor;
    return nullptr;
}

pb_algorithm_link *pb_algorithm_link_create(const pb_extractorI *extractor, int32_t extract_template_type,
                                            int32_t second_template_type, pb_preprocessor_list preprocessors,
                                            const pb_verifierI *feature_score_extractor,
                                            const pb_verifierI *combined_verifier, int32_t accept_far_shift,
                                            int32_t reject_far) {
    // The zeroed memory leaves next and previous null, which append requires of a new link.
    auto *link = static_cast<pb_algorithm_link *>(lib_calloc(1, sizeof(pb_algorithm_link)));
    if (!link) return nullptr;
    link->feature_score_extractor = feature_score_extractor;
    link->combined_verifier = combined_verifier;
    link->nbr_of_subtemplates = PB_LINK_COUNT_NOT_SET;
    link->accept_far_shift = accept_far_shift;
    link->reject_far = reject_far;
    link->early_reject_far = 0;
    link->early_reject_count = PB_LINK_COUNT_NOT_SET;
    link->flags = 0;
    link->extractor = extractor;
    link->extract_template_type = extract_template_type;
    link->second_template_type = second_template_type;
    link->preprocessors = preprocessors;
    return link;
}

// Does not unlink: a link still in a chain must be removed first, or its neighbours would keep
// pointers to freed memory.
void pb_algorithm_link_delete(pb_algorithm_link *link) { lib_free(link); }

void pb_algorithm_link_set_flag(pb_algorithm_link *link, uint16_t flag) {
    if (link) link->flags = static_cast<uint16_t>(link->flags | flag);
}

void pb_algorithm_link_clear_flag(pb_algorithm_link *link, uint16_t flag) {
    if (link) link->flags = static_cast<uint16_t>(link->flags & ~flag);
}

uint16_t pb_algorithm_link_get_flags(const pb_algorithm_link *link) { return link ? link->flags : 0; }

int pb_algorithm_link_pass_on_feature_scores(const pb_algorithm_link *link) {
    if (!link) return 0;
    // The flag is negative, so a fresh link with flags 0 passes its scores on.
    return (link->flags & PB_LINK_FLAG_NO_PASS_ON) ? 0 : 1;
}

void pb_algorithm_link_set_nbr_of_subtemplates(pb_algorithm_link *link, uint8_t count) {
    if (link) link->nbr_of_subtemplates = count;
}

uint8_t pb_algorithm_link_get_nbr_of_subtemplates(const pb_algorithm_link *link) {
    return link ? link->nbr_of_subtemplates : 0;
}

// Passing PB_LINK_COUNT_NOT_SET as the count switches early reject off again, whatever the level.
void pb_algorithm_set_early_reject(pb_algorithm_link *link, int32_t far_level, uint8_t count) {
    if (!link) return;
    link->early_reject_far = far_level;
    link->early_reject_count = count;
}

// Returns 1 only when a count has been set. Either output pointer may be null, and on a 0 return
// the outputs still hold defined values: level 0 and the not-set count.
int pb_algorithm_get_early_reject(const pb_algorithm_link *link, int32_t *far_level, uint8_t *count) {
    if (far_level) *far_level = 0;
    if (count) *count = PB_LINK_COUNT_NOT_SET;
    if (!link || link->early_reject_count == PB_LINK_COUNT_NOT_SET) return 0;
    if (far_level) *far_level = link->early_reject_far;
    if (count) *count = link->early_reject_count;
    return 1;
}

pb_algorithm_link *pb_algorithm_link_get_next(const pb_algorithm_link *link) { return link ? link->next : nullptr; }

pb_algorithm_link *pb_algorithm_link_get_previous(const pb_algorithm_link *link) {
    return link ? link->previous : nullptr;
}

const pb_extractorI *pb_algorithm_link_get_extractor(const pb_algorithm_link *link) {
    return link ? link->extractor : nullptr;
}

int32_t pb_algorithm_link_get_extract_template_type(const pb_algorithm_link *link) {
    return link ? link->extract_template_type : 0;
}

pb_preprocessor_list pb_algorithm_link_get_preprocessors(const pb_algorithm_link *link) {
    return link ? link->preprocessors : nullptr;
}

const pb_verifierI *pb_algorithm_link_get_feature_score_extractor(const pb_algorithm_link *link) {
    return link ? link->feature_score_extractor : nullptr;
}

const pb_verifierI *pb_algorithm_link_get_combined_feature_score_verifier(const pb_algorithm_link *link) {
    return link ? link->combined_verifier : nullptr;
}

int32_t pb_algorithm_link_get_accept_far_shift(const pb_algorithm_link *link) {
    return link ? link->accept_far_shift : 0;
}

int32_t pb_algorithm_link_get_reject_far(const pb_algorithm_link *link) { return link ? link->reject_far : 0; }
