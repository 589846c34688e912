/*
 * Builds reference-counted templates, a type code plus a block of bytes, in two storage modes: an
 * owned copy, or a reference to the caller's bytes with an optional release callback. Both modes
 * start in alloc_template with one reference and share one teardown, delete_template, which tells
 * them apart by data_referenced. The type is stored as given, and legacy codes are folded only
 * when it is read through pb_template_get_type.
 */
#include "pb_template.h"

#include <string.h>

#include "detail/pb_refcount.h"
#include "lib_memory.h"

namespace {

struct type_pair {
    int32_t stored;
    int32_t reported;
};

// Legacy codes and the code they are reported as; every other code reports as itself.
constexpr type_pair legacy_types[] = {
    {PB_TEMPLATE_TYPE_ISO_2005, PB_TEMPLATE_TYPE_ISO},   {PB_TEMPLATE_TYPE_ISO_CC_OLD, PB_TEMPLATE_TYPE_ISO_CC},
    {PB_TEMPLATE_TYPE_ANSI_2004, PB_TEMPLATE_TYPE_ANSI}, {PB_TEMPLATE_TYPE_EHM_CC, PB_TEMPLATE_TYPE_EHM},
    {PB_TEMPLATE_TYPE_EHM_HR, PB_TEMPLATE_TYPE_EHM},
};

// The zeroing allocation is what makes a new template an owned one with no image and no release
// callback; callers set only the fields that differ. data is still null on return.
pb_template *alloc_template(int32_t type, uint32_t size) {
    auto *templ = static_cast<pb_template *>(lib_calloc(1, sizeof(pb_template)));
    if (!templ) return nullptr;
    templ->refcount = 1;
    templ->type = type;
    templ->size = size;
    templ->destroy = delete_template;
    return templ;
}

// Owned copy of size bytes; never a zero-byte request, so null always means no memory.
pb_template *create_copy(int32_t type, const uint8_t *data, uint32_t size) {
    if (!data && size) return nullptr;
    pb_template *templ = alloc_template(type, size);
    if (!templ) return nullptr;
    templ->data = static_cast<uint8_t *>(lib_malloc(size ? size : 1));
    if (!templ->data) {
        // Only the struct exists at this point, so it is freed directly instead of going through
        // delete_template.
        lib_free(templ);
        return nullptr;
    }
    if (size) memcpy(templ->data, data, size);
    return templ;
}

}  // namespace

pb_template *pb_template_create(int32_t type, const uint8_t *data, uint32_t size) {
    return create_copy(type, data, size);
}

pb_template *pb_template_create_mr(int32_t type, const uint8_t *data, uint32_t size) {
    return pb_template_create_mre(type, data, size, 0, nullptr, nullptr);
}

// The caller's bytes must outlive the template. If creation fails, release is not called, so the
// caller still has to dispose of the bytes.
pb_template *pb_template_create_mre(int32_t type, const uint8_t *data, uint32_t size, int32_t is_const,
                                    pb_template_release_fn release, void *context) {
    if (!data && size) return nullptr;
    pb_template *templ = alloc_template(type, size);
    if (!templ) return nullptr;
    // Referenced bytes are only read; the const_cast keeps one data field for both modes.
    templ->data = const_cast<uint8_t *>(data);
    templ->data_referenced = 1;
    templ->data_shareable = is_const == 0 ? 1 : 0;
    templ->release = release;
    templ->release_context = context;
    return templ;
}

// The result owns its bytes even when the source only references them, and the release callback is
// not carried over. The image is shared by retaining it, and the stored type is copied unfolded.
pb_template *pb_template_copy(const pb_template *templ) {
    if (!templ) return nullptr;
    pb_template *copy = create_copy(templ->type, templ->data, templ->size);
    if (copy) copy->image = pb_image_retain(templ->image);
    return copy;
}

pb_template *pb_template_retain(pb_template *templ) { return halvo::detail::retain(templ); }

void pb_template_delete(pb_template *templ) { halvo::detail::release(templ); }

void delete_template(pb_template *templ) {
    // Runs whenever a callback was given and receives only the context, not the data pointer.
    if (templ->release) templ->release(templ->release_context);
    if (!templ->data_referenced) lib_free(templ->data);
    pb_image_delete(templ->image);
    lib_free(templ);
}

const uint8_t *pb_template_get_data(const pb_template *templ) { return templ ? templ->data : nullptr; }
uint32_t pb_template_get_data_size(const pb_template *templ) { return templ ? templ->size : 0; }
pb_image *pb_template_get_image(const pb_template *templ) { return templ ? templ->image : nullptr; }

void pb_template_set_image(pb_template *templ, pb_image *image) {
    // Setting the same image again must stop here: the old image is let go before the new one is
    // retained, so the object could be gone by then.
    if (!templ || templ->image == image) return;
    pb_image_delete(templ->image);
    templ->image = pb_image_retain(image);
}

int32_t pb_template_get_type(const pb_template *templ) {
    if (!templ) return 0;
    for (const type_pair &pair : legacy_types)
        if (pair.stored == templ->type) return pair.reported;
    return templ->type;
}

void pb_template_set_type(pb_template *templ, int32_t type) {
    if (templ) templ->type = type;
}

int32_t pb_template_get_num_refs(const pb_template *templ) { return templ ? templ->refcount : 0; }

// Owned templates also report 1, because their data_shareable stays 0 from allocation; a null
// template reports 0.
int32_t pb_template_get_mr_const(const pb_template *templ) { return templ && templ->data_shareable == 0 ? 1 : 0; }

void pb_template_set_mr_const(pb_template *templ, int32_t is_const) {
    if (templ) templ->data_shareable = is_const == 0 ? 1 : 0;
}

// Compares stored types, so PB_TEMPLATE_TYPE_ISO_2005 and PB_TEMPLATE_TYPE_ISO differ here even
// with equal bytes, although both report the same type. Images are ignored.
int32_t pb_template_is_copy(const pb_template *first, const pb_template *second) {
    if (!first || !second) return 0;
    if (first->size != second->size || first->type != second->type) return 0;
    if (first->size && memcmp(first->data, second->data, first->size) != 0) return 0;
    return 1;
}

// Pass the stored code to keep the HR variant: pb_template_get_type has already folded
// PB_TEMPLATE_TYPE_EHM_HR into PB_TEMPLATE_TYPE_EHM, which maps to the plain fusion code.
int32_t pb_template_type_to_fusion(int32_t type) {
    if (type == PB_TEMPLATE_TYPE_EHM) return PB_TEMPLATE_TYPE_EHM_FUSION;
    if (type == PB_TEMPLATE_TYPE_EHM_HR) return PB_TEMPLATE_TYPE_EHM_HR_FUSION;
    return type;
}

int32_t pb_template_type_from_fusion(int32_t type) {
    if (type == PB_TEMPLATE_TYPE_EHM_FUSION) return PB_TEMPLATE_TYPE_EHM;
    if (type == PB_TEMPLATE_TYPE_EHM_HR_FUSION) return PB_TEMPLATE_TYPE_EHM_HR;
    return type;
}

int32_t pb_template_type_is_fusion(int32_t type) {
    return type == PB_TEMPLATE_TYPE_EHM_FUSION || type == PB_TEMPLATE_TYPE_EHM_HR_FUSION ? 1 : 0;
}
