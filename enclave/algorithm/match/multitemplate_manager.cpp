#include "pb_multitemplate_manager.h"

#include "lib_memory.h"

pb_multitemplate_manager *pb_multitemplate_manager_retain(pb_multitemplate_manager *manager) {
    if (manager) manager->refcount++;
    return manager;
}

void pb_multitemplate_manager_delete(pb_multitemplate_manager *manager) {
    if (!manager) return;
    if (--manager->refcount == 0) manager->destroy(manager);
}

void delete_multitemplate_manager(pb_multitemplate_manager *manager) {
    if (!manager) return;
    pb_multitemplate_delete(manager->multitemplate);
    lib_free(manager);
}
