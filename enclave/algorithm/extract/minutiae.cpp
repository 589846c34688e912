/*
 * Creates and destroys the minutiae record on the lib_memory heap, so buffers stored in its owned
 * fields must come from that heap too.
 */
#include "minutiae.h"

#include "lib_memory.h"

minutiastruct *pb_template_container_alloc(void) {
    return static_cast<minutiastruct *>(lib_calloc(1, sizeof(minutiastruct)));
}

void pb_template_container_free(minutiastruct *record) {
    if (!record) return;
    lib_free(record->zonal_quality.data);
    lib_free(record->orientation_field.data);
    lib_free(record->orientation_field.fine_data);
    lib_free(record->frequency_field.data);
    lib_free(record->frequency_field.fine_data);
    lib_free(record->output_image);
    // Goes last, since the buffer pointers above are read out of the record.
    lib_free(record);
}
