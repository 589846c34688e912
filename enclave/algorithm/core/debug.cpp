#include "pb_debug.h"

// The shipped library keeps no debug state: every hook is a no-op and the flag set is empty.

void pb_debug_set_flags(uint32_t) {}
void pb_debug_clear_flags(uint32_t) {}
uint32_t pb_debug_get_flags(void) { return 0; }
int32_t pb_debug_has_flags(uint32_t flags) { return flags == 0 ? 1 : 0; }
int32_t pb_debug_get_mode(void) { return 0; }
void pb_debug_set_base_dir(const char *) {}
void pb_debug_set_extract_index(int32_t) {}
void pb_debug_set_match_index(int32_t) {}
void pb_debug_log_data(const char *, const void *, uint32_t) {}
void pb_debug_log_data_ex(const char *, int32_t, const void *, uint32_t) {}
