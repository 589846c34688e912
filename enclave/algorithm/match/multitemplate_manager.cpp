#include "pb_multitemplate_manager.h"

#include "../core/detail/pb_refcount.h"
#include "lib_memory.h"

pb_multitemplate_manager *pb_multitemplate_manager_retain(pb_multitemplate_manager *manager) {
    return halvo::detail::retain(manager);
}

void pb_multitemplate_manager_delete(pb_multitemplate_manager *manager) { halvo::detail::release(manager); }

void delete_multitemplate_manager(pb_multitemplate_manager *manager) {
    if (!manager) return;
    pb_multitemplate_delete(manager->multitemplate);
    lib_free(manager);
}
