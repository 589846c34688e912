#ifndef HALVO_MTM_RECORD_H
#define HALVO_MTM_RECORD_H

// Layout of the multi-template manager's record, global item 1 of its store (21 bytes):
//   0 maximum number of templates, 1 0x0C, 2 flags (bit 1 updates allowed, bit 0 carried),
//   3..6 maximum encoded size (big-endian, 0 = no limit), 7 0, 8 0, 9 record version (2),
//   10 number of priority entries, 11..20 five entries {u8 template type, u8 count}.
// Shared by the manager and the store's sub-template tag lookup, which refuse the same
// records. Not a public header.

#include <stdint.h>

struct pb_multitemplate;
struct pb_multitemplate_instance;

namespace halvo::detail {

enum : uint16_t {
    kRecordSize = 21,
    kRecordMarker = 0x0C,
    kRecordVersion = 2,
    kRecordFlagsOffset = 2,
    kRecordSizeOffset = 3,
    kRecordVersionOffset = 9,
    kRecordEntriesOffset = 10,
    kRecordMinimumPolicy = 7,    // bytes needed to read the maximum, flags and size
    kRecordMinimumEntries = 21,  // bytes needed to read the version and the entries
};

enum : uint8_t {
    kRecordFlagCarried = 1,
    kRecordFlagUpdatesAllowed = 2,
};

enum : uint8_t { kRecordMaxEntries = 5 };

// A record long enough to carry a version must carry one above 1, and no more priority
// entries than it has room for.
inline bool record_refused(const uint8_t *record, uint16_t length) {
    return record && length >= kRecordMinimumEntries &&
           (record[kRecordVersionOffset] <= 1 || record[kRecordEntriesOffset] > kRecordMaxEntries);
}

// The index-th instance (0-based) that takes part in verification, as the manager numbers its
// templates (neither unenrolled nor marked by an update; no usable placement counts); null
// when there is none. Sub-template indexes of matches count this way.
const pb_multitemplate_instance *verifiable_at(const pb_multitemplate *store, int32_t index);

}  // namespace halvo::detail

#endif
