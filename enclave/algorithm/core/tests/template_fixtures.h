#ifndef HALVO_CORE_TESTS_TEMPLATE_FIXTURES_H
#define HALVO_CORE_TESTS_TEMPLATE_FIXTURES_H

// Ownership of templates and images in the container and conversion tests.

#include <memory>

#include "halvo_test_bytes.h"
#include "pb_image.h"
#include "pb_template.h"

namespace halvo::test {

struct TemplateDeleter {
    void operator()(pb_template *t) const { pb_template_delete(t); }
};
using Template = std::unique_ptr<pb_template, TemplateDeleter>;

struct ImageDeleter {
    void operator()(pb_image *i) const { pb_image_delete(i); }
};
using Image = std::unique_ptr<pb_image, ImageDeleter>;

// A copy of the template's bytes.
inline Bytes bytes_of(const pb_template *t) {
    const uint8_t *d = pb_template_get_data(t);
    return Bytes(d, d + pb_template_get_data_size(t));
}

}  // namespace halvo::test

#endif
