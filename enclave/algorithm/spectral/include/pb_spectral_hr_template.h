#ifndef HALVO_PB_SPECTRAL_HR_TEMPLATE_H
#define HALVO_PB_SPECTRAL_HR_TEMPLATE_H

#include <stdint.h>

// High-resolution spectral template (template type 77): the image as a grid of small square
// blocks, each with six feature bytes and a validity flag, and its stored form, a lossy
// bit-packed stream.
//
// Stored form (big-endian, every field most significant bit first):
//   offset  width  field
//   0       1      0x5B
//   1       1      0xDB
//   2       1      version (1)
//   3       1      block size, pixels
//   4       1      R, block rows
//   5       1      W, block columns
//   6       1      row offset (two's complement)
//   7       1      column offset (two's complement)
//   8       1      plane count (6; stored, never read back as a count)
//   9       rest   bit stream, its first bit bit 7 of byte 9:
//     R W validity bits, row-major, 1 = valid;
//     six plane sections, plane 0 first: n (4 bits, the bit count of each value), g (3 bits,
//     the group size, 1..7), lo (8 bits), hi (8 bits), then n bits per group of g x g blocks
//     that holds a valid block, groups row-major (group (i / g, j / g) holds block (i, j),
//     ceil(W / g) groups a row);
//     32 zero bits, then zero bits up to a byte boundary.
// A plane section keeps one value per group: the group's mean over its valid blocks (rounded
// half up), quantised to n bits between the smallest and the largest mean. Only the validity
// bits are exact.

struct pb_spectral_hr_extract_params;  // pb_spectral_hr_extract.h

constexpr uint8_t PB_SPECTRAL_HR_MAGIC_0 = 0x5B;
constexpr uint8_t PB_SPECTRAL_HR_MAGIC_1 = 0xDB;
constexpr uint16_t PB_SPECTRAL_HR_MAGIC = 0x5BDB;
constexpr uint8_t PB_SPECTRAL_HR_VERSION = 1;
constexpr uint32_t PB_SPECTRAL_HR_HEADER_SIZE = 9;  // the bit stream starts here
constexpr uint32_t PB_SPECTRAL_HR_MAX_GRID = 255;   // block rows and columns are bytes
constexpr uint32_t PB_SPECTRAL_HR_MAX_GROUP = 7;    // the group-size field is 3 bits

// Feature planes: one byte each per block.
enum {
    PB_SPECTRAL_HR_ORIENTATION = 0,  // doubled ridge angle, 256 per half turn of the ridge
    PB_SPECTRAL_HR_FREQUENCY = 1,    // about 1024 / ridge wavelength in pixels; 0 = no ridges
    PB_SPECTRAL_HR_DOMINANCE = 2,    // how far the spectral peak stands above the next one
    PB_SPECTRAL_HR_COHERENCE = 3,    // orientation coherence of the block
    PB_SPECTRAL_HR_STRENGTH = 4,     // spectral peak strength
    PB_SPECTRAL_HR_CONTRAST = 5,     // window variance mapped to 0..255
    PB_SPECTRAL_HR_PLANES = 6,
};

// Result codes of the codec (image layer; pb_rc_convert_from_pbi maps them to public ones):
// 0, BAL_NO_MEMORY, BAL_OUT_OF_RANGE (14) for a template the stored form cannot hold, and
// these two.
enum {
    PB_SPECTRAL_HR_FOREIGN = 3,     // bytes 0 and 1 are not 5B DB
    PB_SPECTRAL_HR_MALFORMED = 12,  // truncated or inconsistent stream
};

struct pb_spectral_hr_block {
    uint8_t features[PB_SPECTRAL_HR_PLANES];
    uint8_t valid;  // bit 0 set: the block holds features
};
static_assert(sizeof(pb_spectral_hr_block) == 7, "a block is seven bytes");

// One allocation: this header, then block_rows x block_cols blocks, row-major (block (i, j)
// is blocks[i * block_cols + j]).
struct pb_spectral_hr_template {
    uint16_t magic;       // 0x5BDB
    uint8_t version;      // 1
    uint8_t block_size;   // pixels; 0 until the extractor sets it
    uint8_t block_rows;   // R
    uint8_t block_cols;   // W
    int8_t row_offset;    // first grid row in the extractor's input: > 0 cropped, < 0 padded
    int8_t col_offset;    // the same for columns
    uint8_t plane_count;  // 6
    pb_spectral_hr_block *blocks;
};

// A zeroed template (every block invalid, block size 0). Note the order: column offset before
// row offset. Null when memory runs out, or when a count lies outside 0..255 or an offset
// outside -128..127 (the stored form keeps them in bytes; nothing is truncated).
pb_spectral_hr_template *pb_spectral_hr_create_template(int32_t block_rows, int32_t block_cols, int32_t col_offset,
                                                        int32_t row_offset);
// Frees the template; null is ignored.
void pb_spectral_hr_destroy_template(pb_spectral_hr_template *templ);

// Encodes the template with the per-plane bit limits and group sizes of the parameters. On
// success *bytes is a new buffer (freed with lib_free) of *length bytes. 0; BAL_NO_MEMORY;
// BAL_OUT_OF_RANGE for a missing argument, a group size outside 1..7, a bit limit of 0, or an
// encoding longer than 65535 bytes. On failure *bytes is null and *length 0.
int32_t spectral_hr_template_encode(const pb_spectral_hr_template *templ, uint8_t **bytes, uint16_t *length,
                                    const pb_spectral_hr_extract_params *params);

// Decodes a stored template of length bytes (the bytes available; more may follow). *out is
// set to null first and receives a new template (pb_spectral_hr_destroy_template) on
// success. 0; PB_SPECTRAL_HR_FOREIGN when bytes 0 and 1 are not 5B DB (checked before
// anything else); BAL_NO_MEMORY; PB_SPECTRAL_HR_MALFORMED for a missing argument, a stream
// that ends before its trailer, a group size of 0, or a bit count of 0 with lo != hi. Any
// version, block size and plane count byte is accepted and copied. Never reads past length.
int32_t spectral_hr_template_decode(const uint8_t *bytes, uint16_t length, pb_spectral_hr_template **out);

#endif
