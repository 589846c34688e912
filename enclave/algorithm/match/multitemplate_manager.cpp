/*
 * Keeps a set of enrolled templates in one store together with the policy that governs it, and
 * verifies a query against that set. A manager starts over an empty store or over a decoded
 * template, whose global record supplies the policy; encoding writes the policy back into that
 * record before serialising the store. Placement flags on each instance decide whether it is
 * counted, handed out or compared, and template lookup, verification and conversion share one
 * filter for this. Verification fuses the two best raw scores into a single decision. The manager
 * owns its store and is reference counted, while the debug buffer is a single global shared by all
 * managers.
 */
#include "pb_multitemplate_manager.h"

#include <string.h>

#include "../core/detail/pb_big_endian.h"
#include "../core/detail/pb_refcount.h"
#include "detail/mtm_record.h"
#include "lib_memory.h"
#include "pb_fusion.h"
#include "pb_pbimage.h"

using namespace halvo::detail;

namespace {

constexpr uint8_t kAnyCount = 255;
constexpr uint8_t kNoClass = 255;
// Raw scores kept for the fusion: the best 20, descending.
constexpr int kBestScores = 20;

// Placement item of an instance: {i16 dx, i16 dy, u8 rotation, u8 flags}; usable from 6 bytes.
struct Placement {
    // Stays false when the item is absent or too short, so that zero flags can be told apart from
    // no flags.
    bool usable = false;
    int16_t dx = 0;
    int16_t dy = 0;
    uint8_t rotation = 0;
    uint8_t flags = 0;
};

// Returns the data of the first item with the tag. The length is set on both paths, and callers
// test pointer and length because an item may be empty.
const uint8_t *item_of(const pb_multitemplate_instance *instance, int32_t tag, uint16_t *length) {
    for (const pb_multitemplate_item *item = instance->items; item; item = item->next)
        if (item->tag == tag) {
            *length = item->length;
            return item->data;
        }
    *length = 0;
    return nullptr;
}

Placement placement_of(const pb_multitemplate_instance *instance) {
    uint16_t length;
    const uint8_t *p = item_of(instance, PB_MT_ITEM_PLACEMENT, &length);
    Placement placement;
    if (!p || length < PB_MT_PLACEMENT_SIZE) return placement;
    placement.usable = true;
    // Offsets are signed big-endian values: bytes FF F6 read as 0xFFF6 and become -10.
    placement.dx = static_cast<int16_t>(get_be16(p));
    placement.dy = static_cast<int16_t>(get_be16(p + 2));
    placement.rotation = p[4];
    placement.flags = p[5];
    return placement;
}

// Yields 255 when the item is missing or empty, so a stored class byte of 255 cannot be told apart
// from no class.
uint8_t class_of(const pb_multitemplate_instance *instance) {
    uint16_t length;
    const uint8_t *p = item_of(instance, PB_MT_ITEM_CLASS, &length);
    return p && length ? p[0] : kNoClass;
}

// Looks at the unenrolled flag alone. An instance marked by an update is still enrolled here,
// although verifiable() leaves it out.
bool unenrolled(const pb_multitemplate_instance *instance) {
    const Placement p = placement_of(instance);
    return p.usable && (p.flags & PB_MT_FLAG_UNENROLLED);
}

// Takes part in verification: neither unenrolled nor marked by a dynamic update.
bool verifiable(const pb_multitemplate_instance *instance) {
    // An instance without a usable placement carries no flags and therefore takes part.
    const Placement p = placement_of(instance);
    return !p.usable || !(p.flags & (PB_MT_FLAG_UNENROLLED | PB_MT_FLAG_UPDATE));
}

int32_t count_verifiable(const pb_multitemplate *store) {
    int32_t n = 0;
    for (const pb_multitemplate_instance *i = store->first; i; i = i->next) n += verifiable(i);
    return n;
}

// An empty class item does not count. The result decides whether incremental mode may be switched
// on.
bool has_class_items(const pb_multitemplate *store) {
    for (const pb_multitemplate_instance *i = store->first; i; i = i->next) {
        uint16_t length;
        if (item_of(i, PB_MT_ITEM_CLASS, &length) && length) return true;
    }
    return false;
}

// Without a usable placement the offsets and the rotation are zero. The caller owns the alignment
// and must handle null.
pb_alignment *alignment_of(const pb_multitemplate_instance *instance) {
    const Placement p = placement_of(instance);
    return pb_alignment_create(p.dx, p.dy, p.rotation);
}

// Leaves a single catch-all entry, type 0 with count 255, so the list is never empty after a
// reset.
void reset_priorities(pb_multitemplate_manager *manager) {
    memset(manager->priorities, 0, sizeof manager->priorities);
    manager->priorities[0] = pb_mtm_priority{0, kAnyCount};
    manager->nbr_of_priorities = 1;
}

// A manager record with the defaults over the given store (taken over).
pb_multitemplate_manager *make_manager(pb_multitemplate *store) {
    // If this fails the store still belongs to the caller, which has to delete it. Zeroed memory
    // leaves the fields not set below at 0, among them max_templates, max_size and incremental.
    auto *manager = static_cast<pb_multitemplate_manager *>(lib_calloc(1, sizeof(pb_multitemplate_manager)));
    if (!manager) return nullptr;
    manager->refcount = 1;
    manager->multitemplate = store;
    manager->updates_allowed = 1;
    manager->carried_flag = 1;
    reset_priorities(manager);
    manager->prune = prune_template_1;
    manager->pick = find_least_contributing_template;
    manager->random_state = 1;
    // Runs when the manager is torn down and takes the store with it, so code that deletes a
    // manager must not delete its store as well.
    manager->destroy = delete_multitemplate_manager;
    return manager;
}

// Reads the policy from the record; false when the record is refused.
bool read_record(pb_multitemplate_manager *manager) {
    // Replaces the permissive defaults of make_manager before the record is looked at: a store
    // without a usable record ends with maximum 0 and updates disallowed.
    manager->max_templates = 0;
    manager->updates_allowed = 0;
    manager->carried_flag = 0;
    manager->max_size = 0;
    reset_priorities(manager);
    uint16_t length = 0;
    const uint8_t *record = pb_multitemplate_get_metadata(manager->multitemplate, PB_MULTITEMPLATE_GLOBAL,
                                                          PB_MT_ITEM_MANAGER_RECORD, &length);
    // A missing or short record is not an error. It only leaves the restrictive values set above.
    if (!record || length < kRecordMinimumPolicy) return true;
    if (record_refused(record, length)) return false;
    manager->max_templates = record[0];
    manager->updates_allowed = (record[kRecordFlagsOffset] & kRecordFlagUpdatesAllowed) ? 1 : 0;
    // Holds the masked bit rather than 0 or 1. encode_metadata tests it for non-zero, so both
    // forms are written back alike.
    manager->carried_flag = record[kRecordFlagsOffset] & kRecordFlagCarried;
    manager->max_size = static_cast<int32_t>(get_be32(record + kRecordSizeOffset));
    // A record that carries the policy but no priority list keeps the catch-all entry.
    if (length < kRecordMinimumEntries) return true;
    manager->nbr_of_priorities = record[kRecordEntriesOffset];
    // Entries are byte pairs of type and count behind the entry count: entry 0 sits at offsets +1
    // and +2, entry 1 at +3 and +4. All slots are read, including those past nbr_of_priorities.
    for (int e = 0; e < PB_MTM_PRIORITY_ENTRIES; ++e)
        manager->priorities[e] =
            pb_mtm_priority{record[kRecordEntriesOffset + 1 + 2 * e], record[kRecordEntriesOffset + 2 + 2 * e]};
    return true;
}

// Debug buffer of the verification chain; absent unless a caller enables it.
uint8_t *g_debug_info = nullptr;

}  // namespace

// Instances are walked through the list, not by tag: a decoded blob may repeat a tag.
const pb_multitemplate_instance *halvo::detail::verifiable_at(const pb_multitemplate *store, int32_t index) {
    // The index is reduced only for verifiable instances because && stops earlier for the others.
    // With A, an unenrolled B, and C in the list, index 1 yields C.
    for (const pb_multitemplate_instance *i = store->first; i; i = i->next)
        if (verifiable(i) && index-- == 0) return i;
    return nullptr;
}

pb_multitemplate_manager *pb_multitemplate_manager_create(uint8_t max_templates) {
    pb_multitemplate *store = pb_multitemplate_create();
    if (!store) return nullptr;
    pb_multitemplate_manager *manager = make_manager(store);
    if (!manager) {
        pb_multitemplate_delete(store);
        return nullptr;
    }
    manager->max_templates = max_templates;
    // Writes the record at once, so even a store that is still empty carries its policy.
    if (encode_metadata(manager, 0) != PB_RC_OK) {
        pb_multitemplate_manager_delete(manager);
        return nullptr;
    }
    return manager;
}

pb_multitemplate_manager *pb_multitemplate_manager_create_with_template(pb_template *templ) {
    pb_multitemplate *store = nullptr;
    if (pb_multitemplate_decode(templ, &store) != PB_RC_OK) return nullptr;
    pb_multitemplate_manager *manager = make_manager(store);
    if (!manager) {
        pb_multitemplate_delete(store);
        return nullptr;
    }
    if (!read_record(manager)) {
        // The manager already owns the store here, so deleting the manager is enough.
        pb_multitemplate_manager_delete(manager);
        return nullptr;
    }
    // Incremental mode is derived, not stored in the record: it needs at least one instance and no
    // class item. An empty store starts without it.
    manager->incremental = store->count > 0 && !has_class_items(store) ? 1 : 0;
    return manager;
}

// Rebuilds the global record from the manager's fields. A final encode clears the updates bit in
// the record only; manager->updates_allowed stays as it is, so a later non-final encode writes the
// bit again.
pb_rc encode_metadata(pb_multitemplate_manager *manager, int32_t final) {
    if (!manager) return PB_RC_BAD_ARGUMENT;
    uint8_t record[kRecordSize] = {};
    record[0] = manager->max_templates;
    record[1] = kRecordMarker;
    record[kRecordFlagsOffset] =
        static_cast<uint8_t>((manager->updates_allowed && !final ? kRecordFlagUpdatesAllowed : 0) |
                             (manager->carried_flag ? kRecordFlagCarried : 0));
    put_be32(record + kRecordSizeOffset, static_cast<uint32_t>(manager->max_size));
    record[kRecordVersionOffset] = kRecordVersion;
    record[kRecordEntriesOffset] = manager->nbr_of_priorities;
    for (int e = 0; e < PB_MTM_PRIORITY_ENTRIES; ++e) {
        record[kRecordEntriesOffset + 1 + 2 * e] = static_cast<uint8_t>(manager->priorities[e].template_type);
        record[kRecordEntriesOffset + 2 + 2 * e] = manager->priorities[e].count;
    }
    // The old record is unlinked while the new one is added and put back if that fails, so
    // the store never loses its record to a failed allocation.
    pb_multitemplate *store = manager->multitemplate;
    // Keeps the address of the pointer that leads to the record, so that unlinking works the same
    // for the head of the list and for an inner item.
    pb_multitemplate_item **link = &store->global_items;
    while (*link && (*link)->tag != PB_MT_ITEM_MANAGER_RECORD) link = &(*link)->next;
    pb_multitemplate_item *previous = *link;
    // previous keeps its own next pointer, which is why storing it back through link is enough to
    // restore the list when adding fails.
    if (previous) *link = previous->next;
    const pb_rc rc =
        pb_multitemplate_add_metadata(store, PB_MULTITEMPLATE_GLOBAL, PB_MT_ITEM_MANAGER_RECORD, record, kRecordSize);
    if (!previous) return rc;
    if (rc != PB_RC_OK) {
        *link = previous;
        return rc;
    }
    lib_free(previous->data);
    lib_free(previous);
    return PB_RC_OK;
}

// Refreshes the record first, so settings changed since the last encode reach the output. This
// modifies the manager's store, even when the caller only wants to copy or compare.
pb_template *pb_multitemplate_manager_encode(pb_multitemplate_manager *manager, int32_t final) {
    if (!manager || encode_metadata(manager, final) != PB_RC_OK) return nullptr;
    pb_template *out = nullptr;
    pb_multitemplate_encode(manager->multitemplate, &out);
    return out;
}

// Copies by encoding and decoding again. What the record does not hold, such as matching_tag,
// image_quality and area_overlap, falls back to the defaults, and incremental is derived anew.
pb_multitemplate_manager *pb_multitemplate_manager_copy(pb_multitemplate_manager *manager) {
    pb_template *encoded = pb_multitemplate_manager_encode(manager, 0);
    if (!encoded) return nullptr;
    pb_multitemplate_manager *copy = pb_multitemplate_manager_create_with_template(encoded);
    pb_template_delete(encoded);
    return copy;
}

// Equality means identical encoded bytes. Managers that differ only in settings outside the
// encoding, such as the matching tag, count as copies; if either encode fails the answer is 0, so
// two null managers are not equal.
int pb_multitemplate_manager_is_copy(pb_multitemplate_manager *a, pb_multitemplate_manager *b) {
    pb_template *ea = pb_multitemplate_manager_encode(a, 0);
    pb_template *eb = pb_multitemplate_manager_encode(b, 0);
    const int same = ea && eb && pb_template_get_data_size(ea) == pb_template_get_data_size(eb) &&
                     memcmp(pb_template_get_data(ea), pb_template_get_data(eb), pb_template_get_data_size(ea)) == 0;
    pb_template_delete(ea);
    pb_template_delete(eb);
    return same;
}

pb_multitemplate_manager *pb_multitemplate_manager_retain(pb_multitemplate_manager *manager) {
    return halvo::detail::retain(manager);
}

void pb_multitemplate_manager_delete(pb_multitemplate_manager *manager) { halvo::detail::release(manager); }

void delete_multitemplate_manager(pb_multitemplate_manager *manager) {
    if (!manager) return;
    pb_multitemplate_delete(manager->multitemplate);
    lib_free(manager);
}

void pb_multitemplate_manager_set_max_template_size(pb_multitemplate_manager *manager, int32_t size) {
    if (manager) manager->max_size = size;
}

// Replaces the leading priorities and closes them with a catch-all. The unsigned cast also refuses
// a negative n, and one slot is held back for the closing entry. A count of 0 is stored as 255.
pb_rc pb_multitemplate_manager_set_template_priority(pb_multitemplate_manager *manager, const pb_mtm_priority *entries,
                                                     int32_t n) {
    if (!manager || static_cast<uint32_t>(n) > PB_MTM_PRIORITY_ENTRIES - 1 || (n > 0 && !entries))
        return PB_RC_BAD_ARGUMENT;
    // Entries past the catch-all keep their values: the record writes all five as they stand.
    for (int32_t e = 0; e < n; ++e)
        manager->priorities[e] =
            pb_mtm_priority{entries[e].template_type, entries[e].count ? entries[e].count : kAnyCount};
    // With n = 2 the caller's entries fill slots 0 and 1, the catch-all goes to slot 2 and
    // nbr_of_priorities becomes 3.
    manager->priorities[n] = pb_mtm_priority{0, kAnyCount};
    manager->nbr_of_priorities = static_cast<uint8_t>(n + 1);
    return PB_RC_OK;
}

// Does nothing when an instance carries a class item. Unlike creation from a template, it also
// accepts an empty store.
void pb_multitemplate_manager_set_incremental_mode(pb_multitemplate_manager *manager) {
    if (manager && !has_class_items(manager->multitemplate)) manager->incremental = 1;
}

void pb_mtm_set_matching_tag(pb_multitemplate_manager *manager, int32_t tag) {
    if (manager) manager->matching_tag = tag;
}

void pb_mtm_set_image_quality(pb_multitemplate_manager *manager, int32_t quality) {
    if (manager) manager->image_quality = quality;
}

void pb_mtm_set_area_overlap(pb_multitemplate_manager *manager, int32_t overlap) {
    if (manager) manager->area_overlap = overlap;
}

uint8_t pb_multitemplate_manager_get_max_nbr_of_templates(const pb_multitemplate_manager *manager) {
    return manager ? manager->max_templates : 0;
}

pb_multitemplate *pb_multitemplate_manager_get_multitemplate(const pb_multitemplate_manager *manager) {
    return manager ? manager->multitemplate : nullptr;
}

uint8_t pb_multitemplate_manager_allows_further_updates(const pb_multitemplate_manager *manager) {
    return manager ? manager->updates_allowed : 0;
}

// Counts instances marked by an update too, so the result can exceed the number of indices
// get_template accepts. Of three enrolled instances with one so marked, this gives 3 while index 2
// yields null.
int32_t pb_multitemplate_manager_get_nbr_of_templates(const pb_multitemplate_manager *manager) {
    if (!manager) return 0;
    int32_t n = 0;
    for (const pb_multitemplate_instance *i = manager->multitemplate->first; i; i = i->next) n += !unenrolled(i);
    return n;
}

uint8_t pb_multitemplate_manager_get_nbr_of_unenrolled_templates(const pb_multitemplate_manager *manager) {
    if (!manager) return 0;
    uint8_t n = 0;
    for (const pb_multitemplate_instance *i = manager->multitemplate->first; i; i = i->next) n += unenrolled(i);
    return n;
}

int32_t pb_multitemplate_manager_get_fill_grade(const pb_multitemplate_manager *manager) {
    // A store without the record has maximum 0: nothing can be filled.
    if (!manager || manager->max_templates == 0) return 0;
    // Integer percentage, rounded down: 3 templates of a maximum of 8 give 300 / 8 = 37.
    return pb_multitemplate_manager_get_nbr_of_templates(manager) * 100 / manager->max_templates;
}

// The index counts verifiable instances, matching the one verify_template reports. On success the
// caller holds a reference to the template and owns the alignment; cls is written only if an
// instance was found and its alignment could be created.
pb_template *pb_multitemplate_manager_get_template(const pb_multitemplate_manager *manager, int32_t index,
                                                   pb_alignment **alignment, uint8_t *cls) {
    if (alignment) *alignment = nullptr;
    if (!manager || index < 0) return nullptr;
    const pb_multitemplate_instance *instance = verifiable_at(manager->multitemplate, index);
    if (!instance) return nullptr;
    // The alignment is created before the template is retained, so failing here leaves no
    // reference to give back.
    if (alignment && !(*alignment = alignment_of(instance))) return nullptr;
    if (cls) *cls = class_of(instance);
    return pb_template_retain(instance->templ);
}

pb_alignment *pb_multitemplate_manager_get_subtemplate_alignment(const pb_multitemplate_manager *manager,
                                                                 const pb_template *templ, uint8_t *cls) {
    if (!manager || !templ) return nullptr;
    for (const pb_multitemplate_instance *i = manager->multitemplate->first; i; i = i->next) {
        // Matches by pointer, not by content, and does not filter on flags, so unenrolled
        // instances are found too. If a template occurs twice, the first instance decides.
        if (i->templ != templ) continue;
        pb_alignment *alignment = alignment_of(i);
        if (alignment && cls) *cls = class_of(i);
        return alignment;
    }
    return nullptr;
}

// Compares the query with each verifiable instance, fuses the running best scores and asks for a
// decision until one accepts. The returned index counts verifiable instances. A bad argument or an
// empty set returns before the outputs are reset, so the caller's values stay as they were.
pb_rc pb_multitemplate_manager_verify_template(pb_multitemplate_manager *manager, const pb_verifierI *verifier,
                                               pb_session *session, pb_template *query, int32_t far_level,
                                               uint16_t *scores, uint32_t scores_capacity, int32_t *decision,
                                               pb_alignment **alignment, int32_t *index, const pb_vermodel *vermodel) {
    if (!manager || !verifier) return PB_RC_BAD_ARGUMENT;
    // The verification set is what get_template hands out, counted and fetched alike.
    const pb_multitemplate *store = manager->multitemplate;
    const int32_t n = count_verifiable(store);
    if (n == 0) return PB_RC_FAILED;

    // Weight of the second-best score against 10 for the best; it grows with the set. The division
    // truncates: n = 2 gives 72 / 56 = 1, n = 10 gives 120 / 56 = 2, n = 35 gives 270 / 56 = 4,
    // and larger sets use 5.
    const int32_t w1 = n <= 35 ? (6 * n + 60) / 56 : 5;
    const int32_t w2 = w1 + 10;
    const pb_threshold_row *table = vermodel ? vermodel->threshold_table : nullptr;
    uint16_t best[kBestScores] = {};
    int32_t best_index = 0;
    pb_alignment *best_alignment = nullptr;
    uint16_t best_fused = 0;
    int32_t accepted = 0;
    bool verified = false;
    pb_rc error = PB_RC_OK;

    int32_t i = 0;
    for (const pb_multitemplate_instance *instance = store->first; instance && error == PB_RC_OK;
         instance = instance->next) {
        if (!verifiable(instance)) continue;
        // The index advances before the comparison, so a refused instance still uses up its
        // position and best_index stays valid for verifiable_at.
        const int32_t current = i++;
        uint16_t score = 0;
        pb_alignment *match = nullptr;
        const pb_rc rc =
            pb_verifier_get_raw_similarity_score(session, verifier, vermodel, instance->templ, query, &score, &match);
        // A refused comparison only skips this instance; other failures end the loop.
        if (rc == PB_RC_REFUSED) continue;
        if (rc != PB_RC_OK) {
            error = rc;
            break;
        }
        // Strictly greater, so on a tie the earlier instance stays the best. If every score is 0,
        // best_index remains 0 and there is no alignment.
        if (score > best[0]) {
            // The alignment always belongs to the best template: none when its match gave none.
            best_index = current;
            pb_alignment_delete(best_alignment);
            best_alignment = nullptr;
            if (match) {
                pb_alignment *stored = alignment_of(instance);
                // Joins the instance's stored placement with the match found against it.
                best_alignment = stored ? pb_alignment_combine(stored, match) : nullptr;
                pb_alignment_delete(stored);
                if (!best_alignment) error = PB_RC_NO_MEMORY;
            }
        }
        pb_alignment_delete(match);
        if (error != PB_RC_OK) break;
        for (int k = 0; k < kBestScores; ++k)
            if (score > best[k]) {
                // Shifts the lower scores down one slot and drops the last. With 60, 40 kept, a
                // new 50 goes in at k = 1 and moves 40 to slot 2.
                memmove(best + k + 1, best + k, sizeof(uint16_t) * (kBestScores - 1 - k));
                best[k] = score;
                break;
            }
        // Weighted mean of the two best scores so far. For n = 10, scores 60 and 30 give (600 +
        // 60) / 12 = 55. Before a second score arrives best[1] is 0, so 60 alone gives 50. A
        // single template uses its score unchanged.
        const uint16_t fused =
            n == 1 ? best[0] : static_cast<uint16_t>((10 * uint32_t{best[0]} + w1 * uint32_t{best[1]}) / w2);
        if (fused > best_fused) best_fused = fused;
        // Once accepted, no further decision is asked for, but the loop goes on because later
        // instances can still raise the fused score or become the best.
        if (!accepted) {
            int32_t d = 0;
            error =
                pb_verifier_decision_from_score(session, fused, static_cast<uint8_t>(n), far_level, table, &d, nullptr);
            accepted = d ? 1 : 0;
        }
        verified = true;
    }

    if (decision) *decision = 0;
    if (alignment) *alignment = nullptr;
    if (index) *index = 0;
    // Nothing verified is 3 also when a comparison failed before any succeeded.
    if (!verified) error = PB_RC_REFUSED;
    if (error == PB_RC_OK) {
        // The store has not changed since the loop and something was verified, so this lookup
        // finds an instance.
        pb_template *enrolled = pb_template_retain(verifiable_at(store, best_index)->templ);
        uint16_t *features = nullptr;
        uint8_t count = 0;
        // Feature scores are required for success: a verifier without this method makes the whole
        // call fail, even if the decision was positive.
        error = verifier->extract_feature_scores
                    ? verifier->extract_feature_scores(session, enrolled, query, &features, &count, nullptr)
                    : PB_RC_NOT_SUPPORTED;
        pb_template_delete(enrolled);
        if (error == PB_RC_OK && scores) {
            // Written as far as the caller's record holds it.
            const uint16_t header[PB_MTM_SCORES_HEADER] = {best_fused, 1, 0};
            // Guards the unsigned subtraction: a capacity no larger than the header leaves no room
            // for features instead of wrapping around.
            const uint32_t room = scores_capacity > PB_MTM_SCORES_HEADER ? scores_capacity - PB_MTM_SCORES_HEADER : 0;
            const uint32_t written = count < room ? count : room;
            for (uint32_t k = 0; k < PB_MTM_SCORES_HEADER && k < scores_capacity; ++k) scores[k] = header[k];
            // Replaces the 0 from the header with the number of features really copied, which is
            // lower than count when the record is too small.
            if (scores_capacity > 2) scores[2] = static_cast<uint16_t>(written);
            if (written) memcpy(scores + PB_MTM_SCORES_HEADER, features, written * sizeof(uint16_t));
        }
        lib_free(features);
    }
    // A late failure discards the alignment; the outputs keep the reset values from above.
    if (error != PB_RC_OK) {
        pb_alignment_delete(best_alignment);
        return error;
    }
    if (decision) *decision = accepted;
    if (alignment)
        *alignment = best_alignment;
    else
        pb_alignment_delete(best_alignment);
    if (index) *index = best_index;
    return PB_RC_OK;
}

// The flags are byte 5, so the item must hold at least 6 bytes; otherwise no flags are reported.
uint8_t pb_mtm_decode_flags(const uint8_t *placement, int32_t length) {
    return placement && length > 5 ? placement[5] : 0;
}

int32_t pb_mtm_get_nbr_of_templates_flag(const pb_multitemplate *multitemplate, int32_t mask) {
    if (!multitemplate) return 0;
    int32_t n = 0;
    for (const pb_multitemplate_instance *i = multitemplate->first; i; i = i->next) {
        const Placement p = placement_of(i);
        // One common bit is enough: a mask of two flags counts instances that carry either.
        // Instances without a usable placement are left out.
        n += p.usable && (p.flags & mask) != 0;
    }
    return n;
}

// Finds the image in an image template or in the image part of a fusion template. The outputs are
// cleared first.
int32_t pb_mtm_get_image_data_from_template(const pb_template *templ, const uint8_t **pixels, uint16_t *rows,
                                            uint16_t *cols) {
    if (pixels) *pixels = nullptr;
    if (rows) *rows = 0;
    if (cols) *cols = 0;
    const int32_t type = pb_template_get_type(templ);
    const uint8_t *data = pb_template_get_data(templ);
    uint32_t size = pb_template_get_data_size(templ);
    if (type == PB_TEMPLATE_TYPE_EHM_FUSION) {
        pb_fusion_part image;
        const int rc = pb_fusion_to_parts(data, size, nullptr, nullptr, &image, nullptr);
        if (rc != PB_FUSION_OK) return rc;
        data = image.data;
        size = image.size;
    } else if (type != PB_TEMPLATE_TYPE_IMAGE) {
        // Here the result is the template's own type number, not an error code; a plain ehm
        // template returns 67.
        return type;
    }
    return pb_fusion_pbimage_to_parts(data, size, pixels, rows, cols, nullptr, nullptr, nullptr);
}

void pb_mtm_enable_debug_info(void) {
    // A second call keeps the existing buffer and its contents. If the allocation fails the
    // pointer stays null.
    if (!g_debug_info) g_debug_info = static_cast<uint8_t *>(lib_calloc(1, PB_MTM_DEBUG_INFO_SIZE));
}

// Pointers obtained from pb_mtm_get_debug_info are invalid after this.
void pb_mtm_disable_debug_info(void) {
    lib_free(g_debug_info);
    g_debug_info = nullptr;
}

uint8_t *pb_mtm_get_debug_info(void) { return g_debug_info; }

namespace {

// The instance's template as type 67: a copy of an ehm template, a fusion template without
// its image. Null with the result in *rc otherwise.
pb_template *as_ehm(const pb_template *templ, pb_rc *rc) {
    const int32_t type = pb_template_get_type(templ);
    if (type == PB_TEMPLATE_TYPE_EHM) {
        pb_template *copy = pb_template_copy(templ);
        *rc = copy ? PB_RC_OK : PB_RC_NO_MEMORY;
        return copy;
    }
    if (type != PB_TEMPLATE_TYPE_EHM_FUSION) {
        *rc = PB_RC_FAILED;
        return nullptr;
    }
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    if (pb_fusion_to_ehm(pb_template_get_data(templ), pb_template_get_data_size(templ), &bytes, &size) != 0) {
        *rc = PB_RC_REFUSED;
        return nullptr;
    }
    // The template takes over the bytes and frees them through free_mem; only when creation fails
    // do they have to be freed here.
    pb_template *ehm = pb_template_create_mre(PB_TEMPLATE_TYPE_EHM, bytes, size, 1, free_mem, bytes);
    if (!ehm) lib_free(bytes);
    *rc = ehm ? PB_RC_OK : PB_RC_NO_MEMORY;
    return ehm;
}

pb_rc copy_item(const pb_multitemplate_instance *from, pb_multitemplate *to, int32_t tag, int32_t item) {
    uint16_t length;
    const uint8_t *data = item_of(from, item, &length);
    // A missing or empty item is no error; the target instance simply goes without it.
    if (!data || !length) return PB_RC_OK;
    return pb_multitemplate_add_metadata(to, tag, item, data, length);
}

// Fills the target with the manager record and the verifiable instances as ehm templates;
// unenrolled and update-marked ones are dropped. The first failure stops the loop and its code is
// returned.
pb_rc convert_instances(const pb_multitemplate *source, pb_multitemplate *target) {
    pb_rc rc = pb_multitemplate_copy_metadata(source, target, PB_MULTITEMPLATE_GLOBAL, PB_MT_ITEM_MANAGER_RECORD);
    for (const pb_multitemplate_instance *i = source->first; i && rc == PB_RC_OK; i = i->next) {
        if (!verifiable(i)) continue;
        pb_template *ehm = as_ehm(i->templ, &rc);
        if (!ehm) break;
        int32_t tag = 0;
        rc = pb_multitemplate_add_instance_no_tag(target, ehm, &tag);
        // Drops the local reference whether or not adding succeeded, so it must come before rc is
        // examined.
        pb_template_delete(ehm);
        // The items of the instance converted, whatever its tag.
        if (rc == PB_RC_OK) rc = copy_item(i, target, tag, PB_MT_ITEM_PLACEMENT);
        if (rc == PB_RC_OK) rc = copy_item(i, target, tag, PB_MT_ITEM_CLASS);
    }
    return rc;
}

}  // namespace

// Goes through a manager so that a refused record rejects the whole conversion. The record itself
// is copied from the source store as it stands, not rebuilt by encode_metadata.
pb_rc pb_multitemplate_manager_convert(pb_template *templ, int32_t target_type, pb_template **out) {
    if (out) *out = nullptr;
    if (!out) return PB_RC_BAD_ARGUMENT;
    if (target_type != PB_TEMPLATE_TYPE_EHM) return PB_RC_FAILED;
    pb_multitemplate_manager *manager = pb_multitemplate_manager_create_with_template(templ);
    if (!manager) return PB_RC_REFUSED;
    pb_multitemplate *target = pb_multitemplate_create();
    pb_rc rc = target ? convert_instances(manager->multitemplate, target) : PB_RC_NO_MEMORY;
    if (rc == PB_RC_OK) rc = pb_multitemplate_encode(target, out);
    pb_multitemplate_delete(target);
    pb_multitemplate_manager_delete(manager);
    return rc;
}
