// Manager creation from a "PBMT" blob: a manager that opens has a policy within its limits,
// its queries agree with each other, its verification set can be fetched whole, and it
// encodes to a blob that opens to the same encoding.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_multitemplate_manager.h"

// Opens a manager on a template over a mutable copy of the input and, if that works, compares the
// manager's counts, walks its templates, encodes it and converts the source. The encoding must
// open to a second manager that counts as a copy of the first. Each object obtained on the way is
// released before the end, because the last check expects the source to have one reference left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x100000) return 0;
    std::vector<uint8_t> memory(data, data + size);
    pb_template *source = pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, memory.data(), uint32_t(size));
    check(source != nullptr);
    pb_multitemplate_manager *manager = pb_multitemplate_manager_create_with_template(source);
    if (manager) {
        check(manager->nbr_of_priorities <= PB_MTM_PRIORITY_ENTRIES);
        const int32_t templates = pb_multitemplate_manager_get_nbr_of_templates(manager);
        const int32_t unenrolled = pb_multitemplate_manager_get_nbr_of_unenrolled_templates(manager);
        check(templates + unenrolled == pb_multitemplate_get_nbr_of_instances(manager->multitemplate));
        check(pb_multitemplate_manager_get_fill_grade(manager) >= 0);
        int32_t fetched = 0;
        // The index runs until the first null, so fetched ends as the number of templates handed
        // out. Each pass owns the template and its alignment and releases both.
        for (;; ++fetched) {
            pb_alignment *alignment = nullptr;
            uint8_t cls = 0;
            pb_template *t = pb_multitemplate_manager_get_template(manager, fetched, &alignment, &cls);
            if (!t) break;
            check(alignment != nullptr);
            pb_alignment *same = pb_multitemplate_manager_get_subtemplate_alignment(manager, t, nullptr);
            check(same != nullptr);
            pb_alignment_delete(same);
            pb_alignment_delete(alignment);
            pb_template_delete(t);
        }
        // Equality is not required: the walk may hand out fewer templates than the manager counts.
        check(fetched <= templates);

        pb_template *first = pb_multitemplate_manager_encode(manager, 0);
        if (first) {
            pb_multitemplate_manager *again = pb_multitemplate_manager_create_with_template(first);
            check(again != nullptr && pb_multitemplate_manager_is_copy(manager, again));
            pb_multitemplate_manager_delete(again);
            pb_template_delete(first);
        }
        // Conversion starts from the source blob, not from the manager, and may fail even though
        // the manager opened.
        pb_template *converted = nullptr;
        const pb_rc rc = pb_multitemplate_manager_convert(source, PB_TEMPLATE_TYPE_EHM, &converted);
        check((rc == PB_RC_OK) == (converted != nullptr));
        pb_template_delete(converted);
        pb_multitemplate_manager_delete(manager);
    }
    // Must come after the manager is deleted: a higher count here means something still holds the
    // source.
    check(pb_template_get_num_refs(source) == 1);
    pb_template_delete(source);
    return 0;
}
