#include "detail/ehm_features.h"

// Until the linked-cluster matcher is in the library the minutiae side answers "not supported".
int32_t halvo::detail::ehm_linked_cluster_match(const uint8_t *, uint32_t, const uint8_t *, uint32_t, uint32_t,
                                                ehm_minutiae_match *) {
    return 17;
}
