#ifndef HALVO_SPECTRAL_TEST_HANDLES_H
#define HALVO_SPECTRAL_TEST_HANDLES_H

// Ownership of the library objects the spectral extractor and verifier tests make.

#include <memory>

#include "../../core/tests/template_fixtures.h"  // Template, Image, bytes_of
#include "pb_session.h"

namespace halvo::test {

struct SessionDeleter {
    void operator()(pb_session *s) const { pb_session_delete(s); }
};
using Session = std::unique_ptr<pb_session, SessionDeleter>;

}  // namespace halvo::test

#endif
