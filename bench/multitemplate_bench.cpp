// Opening an enrolled finger, single core: decoding a "PBMT" store of 20 sub-templates and
// creating its manager from the blob, over constant data (the instances are copied) and over
// mutable data (the instances are views of the blob). Sub-templates are 1500 bytes (a full
// ehm template with its spectral part), each with its placement and class items, and the
// store carries the manager's record. Each benchmark checks what it opened before timing.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pb_multitemplate_manager.h"

namespace {

constexpr int kSubtemplates = 20;
constexpr uint32_t kTemplateBytes = 1500;

std::vector<uint8_t> sub_bytes(int i) {
    std::vector<uint8_t> b(kTemplateBytes);
    for (uint32_t k = 0; k < kTemplateBytes; ++k) b[k] = uint8_t(k * 31 + i * 7);
    return b;
}

// The blob of a manager of maximum 20 holding the 20 sub-templates.
const std::vector<uint8_t> &blob() {
    static const std::vector<uint8_t> bytes = [] {
        pb_multitemplate_manager *m = pb_multitemplate_manager_create(kSubtemplates);
        for (int i = 0; i < kSubtemplates; ++i) {
            const std::vector<uint8_t> b = sub_bytes(i);
            pb_template *t = pb_template_create(PB_TEMPLATE_TYPE_EHM, b.data(), kTemplateBytes);
            int32_t tag = 0;
            pb_multitemplate_add_instance_no_tag(m->multitemplate, t, &tag);
            pb_template_delete(t);
            const uint8_t placement[6] = {0, uint8_t(i), 0, 3, uint8_t(i * 9), 0};
            const uint8_t cls = 0;
            pb_multitemplate_add_metadata(m->multitemplate, tag, PB_MT_ITEM_PLACEMENT, placement, 6);
            pb_multitemplate_add_metadata(m->multitemplate, tag, PB_MT_ITEM_CLASS, &cls, 1);
        }
        pb_template *encoded = pb_multitemplate_manager_encode(m, 0);
        std::vector<uint8_t> out(pb_template_get_data(encoded),
                                 pb_template_get_data(encoded) + pb_template_get_data_size(encoded));
        pb_template_delete(encoded);
        pb_multitemplate_manager_delete(m);
        return out;
    }();
    return bytes;
}

// The manager holds the 20 sub-templates in order, with their placements and the policy.
bool opened_right(const pb_multitemplate_manager *m) {
    if (!m || m->max_templates != kSubtemplates || pb_multitemplate_manager_get_nbr_of_templates(m) != kSubtemplates)
        return false;
    for (int i = 0; i < kSubtemplates; ++i) {
        pb_alignment *a = nullptr;
        pb_template *t = pb_multitemplate_manager_get_template(m, i, &a, nullptr);
        const std::vector<uint8_t> b = sub_bytes(i);
        const bool ok = t && pb_template_get_data_size(t) == kTemplateBytes &&
                        memcmp(pb_template_get_data(t), b.data(), kTemplateBytes) == 0 && pb_alignment_get_dx(a) == i &&
                        pb_alignment_get_dy(a) == 3 && pb_alignment_get_rotation(a) == uint8_t(i * 9);
        pb_alignment_delete(a);
        pb_template_delete(t);
        if (!ok) return false;
    }
    return true;
}

void open_manager(benchmark::State &state, bool constant) {
    std::vector<uint8_t> bytes = blob();
    pb_template *source = constant
                              ? pb_template_create(PB_TEMPLATE_TYPE_MULTI, bytes.data(), uint32_t(bytes.size()))
                              : pb_template_create_mr(PB_TEMPLATE_TYPE_MULTI, bytes.data(), uint32_t(bytes.size()));
    pb_multitemplate_manager *check = pb_multitemplate_manager_create_with_template(source);
    const bool ok = opened_right(check);
    pb_multitemplate_manager_delete(check);
    if (!ok) {
        state.SkipWithError("the manager opened from the blob is wrong");
        pb_template_delete(source);
        return;
    }
    for (auto _ : state) {
        pb_multitemplate_manager *m = pb_multitemplate_manager_create_with_template(source);
        benchmark::DoNotOptimize(m);
        pb_multitemplate_manager_delete(m);
    }
    state.counters["blob_bytes"] = double(bytes.size());
    pb_template_delete(source);
}

void BM_MultitemplateOpen_Copying(benchmark::State &state) { open_manager(state, true); }
void BM_MultitemplateOpen_ZeroCopy(benchmark::State &state) { open_manager(state, false); }

}  // namespace

BENCHMARK(BM_MultitemplateOpen_Copying)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultitemplateOpen_ZeroCopy)->Unit(benchmark::kMicrosecond);
