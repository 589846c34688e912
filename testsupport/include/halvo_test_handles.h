#ifndef HALVO_TEST_HANDLES_H
#define HALVO_TEST_HANDLES_H

// Owning handles for the library's objects in tests: each releases its object the way the
// library says (pb_*_delete, or pb_template_container_free for a minutiae record).

#include <memory>

#include "minutiae.h"
#include "pb_image.h"
#include "pb_session.h"
#include "pb_template.h"

namespace halvo::test {

struct SessionRelease {
    void operator()(pb_session *s) const { pb_session_delete(s); }
};
struct ImageRelease {
    void operator()(pb_image *i) const { pb_image_delete(i); }
};
struct TemplateRelease {
    void operator()(pb_template *t) const { pb_template_delete(t); }
};
struct RecordRelease {
    void operator()(minutiastruct *r) const { pb_template_container_free(r); }
};
using SessionHandle = std::unique_ptr<pb_session, SessionRelease>;
using ImageHandle = std::unique_ptr<pb_image, ImageRelease>;
using TemplateHandle = std::unique_ptr<pb_template, TemplateRelease>;
using RecordHandle = std::unique_ptr<minutiastruct, RecordRelease>;

}  // namespace halvo::test

#endif
