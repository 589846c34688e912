#ifndef HALVO_MATCH_TESTS_MULTITEMPLATE_FIXTURES_H
#define HALVO_MATCH_TESTS_MULTITEMPLATE_FIXTURES_H

// Owners and byte helpers shared by the store and manager tests.

#include <memory>

#include "halvo_test_bytes.h"
#include "pb_multitemplate_manager.h"

namespace halvo::test {

struct MultitemplateFree {
    void operator()(pb_multitemplate *s) const { pb_multitemplate_delete(s); }
    void operator()(pb_multitemplate_manager *m) const { pb_multitemplate_manager_delete(m); }
    void operator()(pb_template *t) const { pb_template_delete(t); }
    void operator()(pb_alignment *a) const { pb_alignment_delete(a); }
};
using Store = std::unique_ptr<pb_multitemplate, MultitemplateFree>;
using Manager = std::unique_ptr<pb_multitemplate_manager, MultitemplateFree>;
using Templ = std::unique_ptr<pb_template, MultitemplateFree>;
using Align = std::unique_ptr<pb_alignment, MultitemplateFree>;

// A template holding its own copy of the bytes (constant data).
inline Templ make(int32_t type, const Bytes &b) {
    return Templ(pb_template_create(type, b.data(), uint32_t(b.size())));
}

inline Bytes data_of(const pb_template *t) { return bytes_of(pb_template_get_data(t), pb_template_get_data_size(t)); }

}  // namespace halvo::test

#endif
