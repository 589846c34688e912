#ifndef HALVO_PB_TEMPLATE_CONVERT_H
#define HALVO_PB_TEMPLATE_CONVERT_H

#include <stdint.h>

struct pb_template;

// A conversion of one template kind into another: (bytes, size, tag, out data, out size) ->
// pb_rc. The output points into the source bytes; nothing is allocated.
typedef int (*pb_template_conversion_fn)(const uint8_t *data, uint32_t size, uint16_t tag, const uint8_t **out_data,
                                         uint32_t *out_size);

// The template's data as the requested type, without copying: the template itself when its
// reported type matches, a container's entry of that type, or the part of a fusion template
// (reported type 67 or 78, or a container's first type-67 entry) that the conversion table
// gives. The output stays valid while the template lives. 0; 2 for a missing argument; 3
// for an unsupported pair of types or a container that does not parse; 6 for a container
// with neither the type nor a type-67 entry; else the conversion's code.
int pb_template_convert(const pb_template *templ, int32_t type, const uint8_t **out_data, uint32_t *out_size);

// 1 when the template has the type or converts to it with non-empty data; a container only
// when it holds an entry of exactly that type (low 16 bits). 0 otherwise, also for null.
int pb_template_is_compatible(const pb_template *templ, int32_t type);

// New generic container (version 1) holding the first side's entries, then the second's of
// types the first lacks. A container side contributes its entries, any other template one
// entry of its reported type. One side null: the other with one more reference; both null:
// null. Null when a container does not parse, more than ten entries would be needed, a
// template's type has low 16 bits 0, or memory runs out. The image is the second's, else the
// first's.
pb_template *pb_template_merge(pb_template *first, pb_template *second);

// For a container (reported type 84) holding the type: a new container without its first
// entry of that type (the last entry takes its slot), with the source's image. Null
// otherwise.
pb_template *pb_template_remove_data_of_type(const pb_template *templ, int32_t type);

#endif
