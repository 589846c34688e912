#ifndef HALVO_PB_TEMPLATE_H
#define HALVO_PB_TEMPLATE_H

#include <stdint.h>

#include "pb_generic_template.h"  // PB_TEMPLATE_TYPE_GENERIC (84)
#include "pb_image.h"
#include "pb_rc.h"

// Template: a byte string in one of the library's formats, its type code and optionally the
// image it was extracted from. Reference counted; the bytes never change after creation.

// Type codes, mostly ASCII letters. The legacy codes (4, 5, 6, 73, 74) are stored as given
// and reported as their current code by pb_template_get_type.
constexpr int32_t PB_TEMPLATE_TYPE_ISO = 1;               // ISO/IEC 19794-2 record (2011)
constexpr int32_t PB_TEMPLATE_TYPE_ISO_CC = 2;            // ISO compact card, BER-TLV
constexpr int32_t PB_TEMPLATE_TYPE_ANSI = 3;              // ANSI INCITS 378 ("030")
constexpr int32_t PB_TEMPLATE_TYPE_ISO_2005 = 4;          // reported as 1
constexpr int32_t PB_TEMPLATE_TYPE_ISO_CC_OLD = 5;        // reported as 2
constexpr int32_t PB_TEMPLATE_TYPE_ANSI_2004 = 6;         // reported as 3
constexpr int32_t PB_TEMPLATE_TYPE_SPECTRAL = 66;         // 'B' field object 0xC1
constexpr int32_t PB_TEMPLATE_TYPE_EHM = 67;              // 'C'
constexpr int32_t PB_TEMPLATE_TYPE_IMAGE = 71;            // 'G' "PBIT"
constexpr int32_t PB_TEMPLATE_TYPE_EHM_FUSION = 72;       // 'H' 67 with the image
constexpr int32_t PB_TEMPLATE_TYPE_EHM_CC = 73;           // 'I' reported as 67
constexpr int32_t PB_TEMPLATE_TYPE_EHM_HR = 74;           // 'J' reported as 67
constexpr int32_t PB_TEMPLATE_TYPE_EHM_HR_FUSION = 75;    // 'K' 74 with the image
constexpr int32_t PB_TEMPLATE_TYPE_SPECTRAL_HR = 77;      // 'M' data object 0xC5
constexpr int32_t PB_TEMPLATE_TYPE_NEO = 78;              // 'N'
constexpr int32_t PB_TEMPLATE_TYPE_C6 = 79;               // 'O' data object 0xC6
constexpr int32_t PB_TEMPLATE_TYPE_MULTI = 80;            // 'P' "PBMT"
constexpr int32_t PB_TEMPLATE_TYPE_C7 = 81;               // 'Q' data object 0xC7
constexpr int32_t PB_TEMPLATE_TYPE_RIDGE_CURVATURE = 83;  // 'S' data object 0xC8

typedef void (*pb_template_release_fn)(void *context);

struct pb_template {
    int32_t refcount;
    uint8_t *data;
    uint32_t size;
    int32_t type;             // as the creator passed it
    pb_image *image;          // one reference held, or null
    uint8_t data_referenced;  // 1: data is caller memory, never freed here
    int32_t data_shareable;   // inverse of mr-const
    pb_template_release_fn release;
    void *release_context;
    void (*destroy)(pb_template *templ);
};

// Construction; null on failure. pb_template_create copies size bytes (data may be null
// only when size is 0). The _mr forms reference data without copying.
pb_template *pb_template_create(int32_t type, const uint8_t *data, uint32_t size);
pb_template *pb_template_create_mr(int32_t type, const uint8_t *data, uint32_t size);
pb_template *pb_template_create_mre(int32_t type, const uint8_t *data, uint32_t size, int32_t is_const,
                                    pb_template_release_fn release, void *context);
// Private copy of the bytes, the same stored type and a further reference to the image.
pb_template *pb_template_copy(const pb_template *templ);
pb_template *pb_template_retain(pb_template *templ);
// pb_template_delete releases one reference and is what callers use; delete_template is the destroy
// function it runs when the last reference goes, never called directly.
void pb_template_delete(pb_template *templ);
void delete_template(pb_template *templ);

const uint8_t *pb_template_get_data(const pb_template *templ);
uint32_t pb_template_get_data_size(const pb_template *templ);
pb_image *pb_template_get_image(const pb_template *templ);  // no reference added
void pb_template_set_image(pb_template *templ, pb_image *image);
int32_t pb_template_get_type(const pb_template *templ);  // legacy mapping applied
void pb_template_set_type(pb_template *templ, int32_t type);
int32_t pb_template_get_num_refs(const pb_template *templ);
int32_t pb_template_get_mr_const(const pb_template *templ);
void pb_template_set_mr_const(pb_template *templ, int32_t is_const);
// 1 when size, stored type and bytes are equal.
int32_t pb_template_is_copy(const pb_template *first, const pb_template *second);

// Fusion codes 72 and 75 are the forms of 67 and 74 that also carry the image.
int32_t pb_template_type_to_fusion(int32_t type);
int32_t pb_template_type_from_fusion(int32_t type);
int32_t pb_template_type_is_fusion(int32_t type);

#endif
