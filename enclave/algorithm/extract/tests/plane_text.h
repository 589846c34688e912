#ifndef HALVO_EXTRACT_TESTS_PLANE_TEXT_H
#define HALVO_EXTRACT_TESTS_PLANE_TEXT_H

// Byte planes drawn as text, so that a fixture shows what it tests: '#' is a member pixel (0),
// '.' background (1), a digit that value.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace halvo::test {

struct TextPlane {
    int rows = 0, cols = 0;
    std::vector<uint8_t> px;

    uint8_t &at(int y, int x) { return px[size_t(y) * cols + x]; }
    uint8_t at(int y, int x) const { return px[size_t(y) * cols + x]; }
    bool operator==(const TextPlane &o) const { return rows == o.rows && cols == o.cols && px == o.px; }
};

inline TextPlane plane(std::initializer_list<const char *> lines) {
    TextPlane p;
    for (const char *line : lines) {
        const std::string s(line);
        p.cols = int(s.size());
        for (char c : s) p.px.push_back(c == '#' ? 0 : c == '.' ? 1 : uint8_t(c - '0'));
        ++p.rows;
    }
    return p;
}

inline std::string text(const TextPlane &p) {
    std::string s = "\n";
    for (int y = 0; y < p.rows; ++y) {
        for (int x = 0; x < p.cols; ++x) {
            const uint8_t v = p.at(y, x);
            s += v == 0 ? '#' : v == 1 ? '.' : char('0' + v % 10);
        }
        s += '\n';
    }
    return s;
}

// GoogleTest prints planes as their drawing.
inline void PrintTo(const TextPlane &p, std::ostream *os) { *os << text(p); }

}  // namespace halvo::test

#endif
