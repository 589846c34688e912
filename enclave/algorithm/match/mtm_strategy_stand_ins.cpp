// Stand-ins for the default callbacks of a new multi-template manager until the update
// strategies define them: nothing is ever picked (a selection that must drop a template
// fails) and pruning leaves the record as it is. The update strategies replace this file.
#include "pb_multitemplate_manager.h"

pb_mtm_template *find_least_contributing_template(pb_multitemplate_manager *, pb_mtm_class *, int32_t,
                                                  pb_mtm_template **, int32_t) {
    return nullptr;
}

void prune_template_1(pb_multitemplate_manager *, pb_mtm_template *) {}
