// Generic container reader: every read stays inside the input, and a container that passes
// the header-CRC check with version 1 writes back byte for byte.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "pb_generic_template.h"
#include "pb_template.h"
#include "pb_template_convert.h"

// The template and the entries parsed from it point into data, which is why the checks compare
// addresses with the input. The read-only queries come first, then the rewrite, remove, insert and
// merge, each of which gives a new template to delete.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    pb_template *templ = pb_template_create_mr(PB_TEMPLATE_TYPE_GENERIC, data, static_cast<uint32_t>(size));
    if (templ == nullptr) return 0;

    // Kept for later: only a container that passed level 1 is expected to write back unchanged.
    // The level 2 result does not matter.
    const int level1 = pb_template_generic_verify_integrity(templ, 1);
    pb_template_generic_verify_integrity(templ, 2);
    pb_template_generic_is_empty(templ);
    const uint8_t *entry = nullptr;
    uint32_t entry_size = 0;
    if (pb_template_generic_extract(templ, 67, &entry, &entry_size) == PB_RC_OK)
        check(entry >= data && entry + entry_size <= data + size);
    pb_template_is_compatible(templ, 2);
    pb_template_convert(templ, 2, &entry, &entry_size);

    generic_template *parsed = deserialize_template(templ);
    if (parsed) {
        for (int i = 0; i < parsed->count; ++i) {
            const generic_template_entry &e = parsed->entries[i];
            check(e.type != 0 && e.data >= data && e.data + e.size <= data + size);
        }
        // The version is forced to 1 so that serialising must succeed for whatever was parsed. The
        // original is saved because an input with another version would differ from the rewritten
        // bytes.
        const uint8_t version = parsed->version;
        parsed->version = 1;
        pb_template *written = serialize_template(parsed);
        check(written != nullptr);
        if (level1 && version == 1)
            check(pb_template_get_data_size(written) == size && memcmp(pb_template_get_data(written), data, size) == 0);
        pb_template_delete(written);
        // One free releases the parsed list; the entry bytes belong to data.
        lib_free(parsed);

        pb_template *without = pb_template_generic_remove(templ, 67, nullptr, nullptr);
        pb_template_delete(without);
        static const uint8_t extra[] = {1, 2, 3};
        // Insertion may fail, but a template that comes back must contain the new entry.
        pb_template *with = pb_template_generic_insert(templ, 77, extra, sizeof extra);
        if (with) check(pb_template_generic_has_data(with, 77) == 1);
        pb_template_delete(with);
    }
    // Merging with a one-entry template either fails as a whole or gives a readable container.
    pb_template *other = pb_template_create_mr(77, data, static_cast<uint32_t>(size < 4 ? size : 4));
    // This runs even when parsing failed above. The other template holds at most the first 4 input
    // bytes, so a 2-byte input gives a 2-byte entry.
    pb_template *merged = pb_template_merge(templ, other);
    if (merged) {
        generic_template *back = deserialize_template(merged);
        check(back != nullptr && pb_template_generic_has_data(merged, 77) == 1);
        lib_free(back);
    }
    // templ is the source of the steps above, so it is deleted last.
    pb_template_delete(merged);
    pb_template_delete(other);
    pb_template_delete(templ);
    return 0;
}
