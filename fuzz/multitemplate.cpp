// "PBMT" reader: the blob decodes over mutable memory (instances are views that must lie
// inside it) and over constant memory (private copies); a blob that decodes encodes to a
// version 3 blob that decodes to the same encoding, and the sub-template tag lookup agrees
// with the store.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "pb_multitemplate.h"

namespace {

pb_template *encoded(const pb_multitemplate *store) {
    pb_template *out = nullptr;
    const pb_rc rc = pb_multitemplate_encode(store, &out);
    // 1: a list the reader took that the writer refuses (more than 65535 bytes).
    check(rc == PB_RC_OK || rc == PB_RC_FAILED);
    return out;
}

// Takes part in verification, so sub-template indexes count it: no placement item of 6 bytes
// or more, or one whose flags have neither bit 0 (unenrolled) nor bit 2 (update-marked).
bool verifiable(const pb_multitemplate_instance *instance) {
    for (const pb_multitemplate_item *item = instance->items; item; item = item->next)
        if (item->tag == 1) return item->length < 6 || !(item->data[5] & 5);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x100000) return 0;
    std::vector<uint8_t> memory(data, data + size);
    const uint8_t *begin = memory.data(), *end = begin + size;
    pb_template *aliased = pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, begin, uint32_t(size));
    pb_template *constant = pb_template_create(PB_TEMPLATE_TYPE_MULTI, data, uint32_t(size));
    check(aliased && constant);

    pb_multitemplate *view = nullptr, *copy = nullptr;
    const pb_rc rc = pb_multitemplate_decode(aliased, &view);
    check(pb_multitemplate_decode(constant, &copy) == rc);
    check((view != nullptr) == (rc == PB_RC_OK));
    if (view) {
        int32_t index = 0;
        const pb_multitemplate_instance *j = copy->first;
        for (const pb_multitemplate_instance *i = view->first; i; i = i->next, j = j->next) {
            const uint8_t *p = pb_template_get_data(i->templ);
            const uint32_t n = pb_template_get_data_size(i->templ);
            check(p >= begin && p <= end && n <= size_t(end - p));
            check(j && j->tag == i->tag && pb_template_get_data_size(j->templ) == n &&
                  (n == 0 || memcmp(pb_template_get_data(j->templ), p, n) == 0));
            if (!verifiable(i)) continue;
            const int32_t tag = pb_multitemplate_get_subtemplate_tag(constant, index++);
            check(tag == i->tag || tag == PB_MULTITEMPLATE_NO_TAG);
        }
        check(!j && pb_multitemplate_get_subtemplate_tag(constant, index) == PB_MULTITEMPLATE_NO_TAG);
        if (pb_template *first = encoded(copy)) {
            pb_multitemplate *again = nullptr;
            check(pb_multitemplate_decode(first, &again) == PB_RC_OK);
            pb_template *second = encoded(again);
            check(second && pb_template_get_data_size(second) == pb_template_get_data_size(first) &&
                  memcmp(pb_template_get_data(second), pb_template_get_data(first), pb_template_get_data_size(first)) ==
                      0);
            pb_template_delete(second);
            pb_multitemplate_delete(again);
            pb_template_delete(first);
        }
    }
    pb_multitemplate_delete(view);
    pb_multitemplate_delete(copy);
    check(pb_template_get_num_refs(aliased) == 1);
    pb_template_delete(aliased);
    pb_template_delete(constant);
    return 0;
}
