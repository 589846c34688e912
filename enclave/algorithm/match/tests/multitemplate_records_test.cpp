/*
 * Hand-builds the plain records of a template store, bypassing the functions that normally fill
 * it, and checks who releases what. Each instance holds one reference to its template and owns a
 * list of items, so deleting the store must lower the templates' reference counts and free the
 * rest. A manager owns such a store in turn and is itself counted. Tests read the counts before
 * and after a delete, then expect the allocation hook to report nothing live.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "halvo_test_alloc.h"
#include "lib_memory.h"
#include "pb_multitemplate_manager.h"

using halvo::test::AllocHook;
using halvo::test::for_each_allocation_failure;

namespace {

const uint8_t bytes[4] = {1, 2, 3, 4};

// Takes over next as the tail of the new list. A length of 0 leaves data null, so the deletion
// under test meets items with and without a buffer.
pb_multitemplate_item *make_item(int32_t tag, uint16_t length, pb_multitemplate_item *next) {
    auto *item = static_cast<pb_multitemplate_item *>(lib_calloc(1, sizeof(pb_multitemplate_item)));
    item->tag = tag;
    item->length = length;
    item->data = length ? static_cast<uint8_t *>(lib_malloc(length)) : nullptr;
    item->next = next;
    return item;
}

// Appends an instance holding one more reference to templ and two items.
void add_instance(pb_multitemplate *store, int32_t tag, pb_template *templ) {
    auto *instance = static_cast<pb_multitemplate_instance *>(lib_calloc(1, sizeof(pb_multitemplate_instance)));
    instance->tag = tag;
    instance->templ = pb_template_retain(templ);
    instance->items = make_item(1, 6, make_item(2, 1, nullptr));
    if (store->last)
        store->last->next = instance;
    else
        store->first = instance;
    store->last = instance;
    store->count++;
}

}  // namespace

TEST(PbMultitemplateRecord, DeleteReleasesTemplatesAndItems) {
    AllocHook hook;
    pb_template *a = pb_template_create(67, bytes, 4);
    pb_template *b = pb_template_create(67, bytes, 4);
    pb_multitemplate *store = pb_multitemplate_create();
    ASSERT_TRUE(a && b && store);
    EXPECT_EQ(store->count, 0);
    EXPECT_EQ(store->first, nullptr);
    add_instance(store, 1, a);
    add_instance(store, -1, b);
    add_instance(store, 3, a);
    store->global_items = make_item(1, 21, make_item(7, 0, nullptr));
    // One reference from pb_template_create and one from each of the two instances holding a: 1 +
    // 2 = 3.
    EXPECT_EQ(pb_template_get_num_refs(a), 3);
    pb_multitemplate_delete(store);
    EXPECT_EQ(pb_template_get_num_refs(a), 1);
    EXPECT_EQ(pb_template_get_num_refs(b), 1);
    pb_template_delete(a);
    pb_template_delete(b);
    EXPECT_EQ(hook.live(), 0);
    pb_multitemplate_delete(nullptr);
}

TEST(PbMultitemplateRecord, ManagerDeleteFreesItsStore) {
    AllocHook hook;
    pb_template *t = pb_template_create(67, bytes, 4);
    auto *manager = static_cast<pb_multitemplate_manager *>(lib_calloc(1, sizeof(pb_multitemplate_manager)));
    ASSERT_TRUE(t && manager);
    manager->refcount = 1;
    manager->multitemplate = pb_multitemplate_create();
    manager->destroy = delete_multitemplate_manager;
    add_instance(manager->multitemplate, 1, t);

    // The retain lifts refcount from 1 to 2, so the first delete below must leave the store alone
    // and t at 2 references; the second one frees the store and t drops to 1.
    EXPECT_EQ(pb_multitemplate_manager_retain(manager), manager);
    pb_multitemplate_manager_delete(manager);
    EXPECT_EQ(pb_template_get_num_refs(t), 2);
    pb_multitemplate_manager_delete(manager);
    EXPECT_EQ(pb_template_get_num_refs(t), 1);
    pb_template_delete(t);
    EXPECT_EQ(hook.live(), 0);

    pb_multitemplate_manager_delete(nullptr);
    delete_multitemplate_manager(nullptr);
    EXPECT_EQ(pb_multitemplate_manager_retain(nullptr), nullptr);
}

TEST(PbMultitemplateRecord, CreateFailsWhole) {
    for_each_allocation_failure([](AllocHook &hook) {
        pb_multitemplate *store = pb_multitemplate_create();
        // Null is expected exactly in the runs where an allocation was made to fail; the delete
        // then also has to accept null.
        EXPECT_EQ(store == nullptr, hook.failures() > 0);
        pb_multitemplate_delete(store);
    });
}
