// BER-TLV reader and writer: validation, searches, parse and write must stay inside the
// input, and a parsed tree must write back to bytes that parse to the same encoding.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_check.h"
#include "lib_memory.h"
#include "tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFu) return 0;
    const uint32_t n = static_cast<uint32_t>(size);

    const int valid = tlv_validate(data, n);
    tlv_object object;
    tlv_find_tag(data, n, 0xC5, &object);
    static const uint16_t path[] = {0x7F2E, 0xA2, 0xC5};
    if (tlv_find_nested_tag(data, n, path, 3, &object))
        check(object.value >= data && object.value + object.length <= data + size);
    const uint32_t shortest = tlv_get_buffer_length(data, n);
    check(shortest <= n);

    tlv_node *root = nullptr;
    const int rc = tlv_parse_buffer(data, &root, n);
    check((rc == TLV_OK) == (root != nullptr));
    if (valid == TLV_VALID) check(rc == TLV_OK);
    if (rc != TLV_OK) return 0;

    tlv_find_tag_in_tree(root, 0xC5);
    uint8_t *written = nullptr;
    uint32_t written_size = 0;
    if (tlv_write_tree(root, &written, &written_size) == TLV_OK) {
        check(written_size <= n);
        // What was written parses and writes back byte for byte.
        tlv_node *again = nullptr;
        check(tlv_parse_buffer(written, &again, written_size) == TLV_OK);
        uint8_t *rewritten = nullptr;
        uint32_t rewritten_size = 0;
        check(tlv_write_tree(again, &rewritten, &rewritten_size) == TLV_OK);
        check(rewritten_size == written_size && memcmp(rewritten, written, written_size) == 0);
        lib_free(rewritten);
        tlv_delete(again);
        lib_free(written);
    }
    tlv_delete(root);
    return 0;
}
