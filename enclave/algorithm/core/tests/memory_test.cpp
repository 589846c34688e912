/*
 * Checks image geometry and allocation, the pointer check that frees everything on failure, and
 * the two-ended stack of items with companions. Tests that need an allocation to fail, or need to
 * count what is still held, put an AllocHook in scope: fail_at picks the failing allocation and
 * live() gives the blocks outstanding. The other tests read header fields, offsets and list ends
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "bal_image.h"
#include "halvo_test_alloc.h"
#include "lib_memory.h"

using halvo::test::AllocHook;

TEST(BalImage, EmptyImagePointsBehindHeader) {
    bal_image *image = bal_image_create(0, 0, 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixels, reinterpret_cast<uint8_t *>(image) + sizeof(bal_image));
    EXPECT_EQ(image->stride, 0);
    bal_image_delete(image);
}

// Offsets are row * stride + column * bytes per pixel: 1 * 4 + 2 * 1 = 6 in the padded image, and
// 2 * 10 + 1 * 2 = 22 in the wide one, whose stride is 5 columns of 2 bytes.
TEST(BalImage, StrideAndOffsets) {
    EXPECT_EQ(bal_image_create_ex(2, 3, 1, 2), nullptr);  // stride below the row length
    bal_image *image = bal_image_create_ex(2, 3, 1, 4);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(bal_image_offset(image, 1, 2), 6);
    EXPECT_EQ(bal_image_ptr(image, 1, 2), image->pixels + 6);
    bal_image_clear(image);
    // Two rows of stride 4 make 8 bytes, so the padding byte of each row must be zeroed too.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(image->pixels[i], 0);
    bal_image_delete(image);

    bal_image *wide = bal_image_create(3, 5, 2);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->stride, 10);
    EXPECT_EQ(bal_image_offset(wide, 2, 1), 22);
    bal_image_delete(wide);
}

TEST(BalImage, RefusesNegativeAndOversizedGeometry) {
    EXPECT_EQ(bal_image_create(-1, 3, 1), nullptr);
    EXPECT_EQ(bal_image_create(3, -1, 1), nullptr);
    EXPECT_EQ(bal_image_create(3, 3, -1), nullptr);
    EXPECT_EQ(bal_image_create_ex(-1, 3, 1, 3), nullptr);
    EXPECT_EQ(bal_image_create(65536, 65536, 1), nullptr);  // 2^32 bytes: not a 32-bit size
    bal_image_delete(nullptr);
    free_mem(nullptr);
}

TEST(BalImage, NoHeaderWrittenIntoFailedAllocation) {
    AllocHook hook;
    hook.fail_at(1);
    EXPECT_EQ(bal_image_create(4, 4, 1), nullptr);
    EXPECT_EQ(hook.live(), 0);
}

TEST(BalImage, RowPointers) {
    uint8_t pixels[12];
    uint8_t *rows[3];
    bal_images_1D_to_2D(pixels, 3, 4, rows);
    EXPECT_EQ(rows[0], pixels);
    EXPECT_EQ(rows[2], pixels + 8);
}

TEST(MemoryCheck, FreesEveryPointerWhenATestedOneIsMissing) {
    AllocHook hook;
    void *a = lib_malloc(4);
    void *e = lib_malloc(4);
    // The last argument says how many leading pointers are tested. With 2 the second is null, so
    // both blocks are freed, even e, which lies outside the tested ones.
    EXPECT_EQ(lib_memory_check(a, nullptr, nullptr, nullptr, e, nullptr, nullptr, 2), BAL_NO_MEMORY);
    EXPECT_EQ(hook.live(), 0);

    a = lib_malloc(4);
    e = lib_malloc(4);
    // With 1 only a is tested and the nulls behind it do not matter; with 0 even an all-null call
    // passes. Success frees nothing, so two blocks stay live.
    EXPECT_EQ(lib_memory_check(a, nullptr, nullptr, nullptr, e, nullptr, nullptr, 1), BAL_OK);
    EXPECT_EQ(lib_memory_check(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), BAL_OK);
    EXPECT_EQ(hook.live(), 2);
    lib_free(a);
    lib_free(e);
}

TEST(TreeStack, HeadIsFifoTailIsLifo) {
    int x1, x2, x3;
    void *companion = &x1;
    lib_tree_stack stack = {nullptr, nullptr, 0};
    for (void *x : {(void *)&x1, (void *)&x2, (void *)&x3}) ASSERT_NE(lib_tree_push_stack(&stack, x, x), nullptr);
    EXPECT_EQ(stack.count, 3);
    EXPECT_EQ(lib_tree_peek_stack_tail(&stack, &companion), &x3);
    EXPECT_EQ(companion, &x3);
    EXPECT_EQ(lib_tree_pop_stack_head(&stack, &companion), &x1);
    EXPECT_EQ(companion, &x1);
    EXPECT_EQ(lib_tree_pop_stack_tail(&stack, nullptr), &x3);
    EXPECT_EQ(lib_tree_pop_stack_tail(&stack, nullptr), &x2);
    EXPECT_EQ(stack.head, nullptr);
    EXPECT_EQ(stack.tail, nullptr);
    EXPECT_EQ(stack.count, 0);
    // A marker value: on an empty stack the calls return null and must leave the companion output
    // untouched.
    companion = &x2;
    EXPECT_EQ(lib_tree_pop_stack_head(&stack, &companion), nullptr);
    EXPECT_EQ(lib_tree_pop_stack_tail(&stack, &companion), nullptr);
    EXPECT_EQ(lib_tree_peek_stack_tail(&stack, &companion), nullptr);
    EXPECT_EQ(companion, &x2);
}

TEST(TreeStack, NullItemsAreCountedAndFailedPushLeavesListUnchanged) {
    lib_tree_stack stack = {nullptr, nullptr, 0};
    ASSERT_NE(lib_tree_push_stack(&stack, nullptr, nullptr), nullptr);
    {
        // The hook's scope starts after the first push, so the failure hits the second one.
        AllocHook hook;
        hook.fail_at(1);
        EXPECT_EQ(lib_tree_push_stack(&stack, &stack, nullptr), nullptr);
    }
    EXPECT_EQ(stack.count, 1);
    EXPECT_EQ(stack.head, stack.tail);
    // Null here is the stored item, not a sign of an empty stack; only the count tells the two
    // apart.
    EXPECT_EQ(lib_tree_pop_stack_head(&stack, nullptr), nullptr);
    EXPECT_EQ(stack.count, 0);
}
