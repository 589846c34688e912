#ifndef HALVO_PB_DEBUG_H
#define HALVO_PB_DEBUG_H

#include <stdint.h>

// Debug hooks. The shipped library records nothing: setters do nothing and the flag set
// always reads as empty.
void pb_debug_set_flags(uint32_t flags);
void pb_debug_clear_flags(uint32_t flags);
uint32_t pb_debug_get_flags(void);
// 1 when flags is 0 (the empty set is always contained), else 0.
int32_t pb_debug_has_flags(uint32_t flags);
int32_t pb_debug_get_mode(void);
void pb_debug_set_base_dir(const char *dir);
void pb_debug_set_extract_index(int32_t index);
void pb_debug_set_match_index(int32_t index);
void pb_debug_log_data(const char *name, const void *data, uint32_t size);
void pb_debug_log_data_ex(const char *name, int32_t index, const void *data, uint32_t size);

#endif
