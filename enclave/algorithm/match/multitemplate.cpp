#include "pb_multitemplate.h"

#include "lib_memory.h"

namespace {

void free_items(pb_multitemplate_item *item) {
    while (item) {
        pb_multitemplate_item *next = item->next;
        lib_free(item->data);
        lib_free(item);
        item = next;
    }
}

}  // namespace

pb_multitemplate *pb_multitemplate_create(void) {
    return static_cast<pb_multitemplate *>(lib_calloc(1, sizeof(pb_multitemplate)));
}

void pb_multitemplate_delete(pb_multitemplate *multitemplate) {
    if (!multitemplate) return;
    pb_multitemplate_instance *instance = multitemplate->first;
    while (instance) {
        pb_multitemplate_instance *next = instance->next;
        pb_template_delete(instance->templ);
        free_items(instance->items);
        lib_free(instance);
        instance = next;
    }
    free_items(multitemplate->global_items);
    lib_free(multitemplate);
}
