#ifndef HALVO_MATCH_TESTS_MOC_CARDS_H
#define HALVO_MATCH_TESTS_MOC_CARDS_H

// Hand-built compact cards and reference records for the match-on-card tests.

#include <cmath>
#include <cstdint>
#include <vector>

#include "halvo_test_bytes.h"
#include "pb_cc_fusion.h"
#include "pb_match_on_card.h"

namespace moc_test {

struct Minutia {
    int b0, b1;
    int angle;  // byte angle, a multiple of 4 (the card keeps 6 bits)
};

// One BER-TLV object appended to out.
inline void put_tlv(std::vector<uint8_t> &out, uint16_t tag, const std::vector<uint8_t> &value) {
    const std::vector<uint8_t> o = halvo::test::obj(tag, value);
    out.insert(out.end(), o.begin(), o.end());
}

inline std::vector<uint8_t> minutiae_bytes(const std::vector<Minutia> &m) {
    std::vector<uint8_t> v;
    for (const Minutia &x : m) v.insert(v.end(), {uint8_t(x.b0), uint8_t(x.b1), uint8_t((x.angle & 255) >> 2)});
    return v;
}

// 0x7F2E { 0x81 minutiae [, 0x82 marker + extension bytes] }.
inline std::vector<uint8_t> make_card(const std::vector<Minutia> &m, const std::vector<uint8_t> *extension = nullptr) {
    std::vector<uint8_t> inner;
    put_tlv(inner, PB_CC_TAG_MINUTIAE, minutiae_bytes(m));
    if (extension) {
        std::vector<uint8_t> block(PB_CC_PROPRIETARY_MARKER, PB_CC_PROPRIETARY_MARKER + 4);
        block.insert(block.end(), extension->begin(), extension->end());
        put_tlv(inner, PB_CC_TAG_PROPRIETARY_MINUTIAE, block);
    }
    std::vector<uint8_t> card;
    put_tlv(card, PB_CC_TAG_CARD, inner);
    return card;
}

// The reference record of a card, as long as it was written; empty when enrolling fails.
inline std::vector<uint8_t> enroll(const std::vector<uint8_t> &card) {
    std::vector<uint8_t> buffer(PB_MOC_RECORD_BUFFER_SIZE), target(PB_MOC_TARGET_SIZE);
    uint16_t written = 0;
    if (pb_moc_enroll(buffer.data(), uint16_t(buffer.size()), card.data(), uint32_t(card.size()), target.data(),
                      uint16_t(target.size()), &written, write_persistent_mem) != PB_MOC_OK)
        return {};
    target.resize(written);
    return target;
}

// Deterministic scattered minutiae: n of them at least `spacing` units apart within a disc
// of the given radius around (128, 128).
inline std::vector<Minutia> scattered(int n, uint32_t seed, int radius = 70, int spacing = 9) {
    std::vector<Minutia> out;
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    while (int(out.size()) < n) {
        const int x = 128 - radius + int(next() % uint32_t(2 * radius + 1));
        const int y = 128 - radius + int(next() % uint32_t(2 * radius + 1));
        const int a = int(next() % 64) * 4;
        if ((x - 128) * (x - 128) + (y - 128) * (y - 128) > radius * radius) continue;
        bool free = true;
        for (const Minutia &m : out)
            if ((m.b0 - x) * (m.b0 - x) + (m.b1 - y) * (m.b1 - y) < spacing * spacing) free = false;
        if (free) out.push_back({x, y, a});
    }
    return out;
}

// The minutiae turned by `rotation` byte units about (128, 128) with R = [cos, -sin; sin,
// cos] along (byte 0, byte 1), then moved by (dx, dy), positions rounded; directions turn
// the other way (a direction a is the vector (cos a, -sin a)).
inline std::vector<Minutia> moved(const std::vector<Minutia> &m, int rotation, int dx, int dy) {
    const double t = rotation * M_PI / 128, c = std::cos(t), s = std::sin(t);
    std::vector<Minutia> out;
    for (const Minutia &x : m) {
        const double u = x.b0 - 128, v = x.b1 - 128;
        out.push_back({int(std::lround(c * u - s * v + 128 + dx)), int(std::lround(s * u + c * v + 128 + dy)),
                       (x.angle - rotation) & 255});
    }
    return out;
}

}  // namespace moc_test

#endif
