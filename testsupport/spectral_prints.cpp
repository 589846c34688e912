#include "halvo_spectral_prints.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pb_image.h"
#include "pb_rc.h"
#include "pb_template.h"
#include "spectral_extractor.h"

namespace halvo::test {

std::vector<uint8_t> print_view(const GreyImage &print, const PrintView &v) {
    std::vector<uint8_t> out(size_t(v.size) * v.size);
    const double m = (v.size - 1) / 2.0;
    const double c = std::cos(v.rotation), s = std::sin(v.rotation);
    auto pixel = [&](int x, int y) -> double {
        if (x < 0 || y < 0 || x >= print.cols || y >= print.rows) return 255;
        return print.pixels[size_t(y) * print.cols + x];
    };
    for (int y = 0; y < v.size; ++y)
        for (int x = 0; x < v.size; ++x) {
            // R(-rotation) of the position around the middle, less the shift, back in the print.
            const double px = x - m, py = y - m;
            const double qx = c * px + s * py - v.shift_x + v.centre_x;
            const double qy = -s * px + c * py - v.shift_y + v.centre_y;
            const int x0 = int(std::floor(qx)), y0 = int(std::floor(qy));
            const double fx = qx - x0, fy = qy - y0;
            const double value = (1 - fy) * ((1 - fx) * pixel(x0, y0) + fx * pixel(x0 + 1, y0)) +
                                 fy * ((1 - fx) * pixel(x0, y0 + 1) + fx * pixel(x0 + 1, y0 + 1));
            out[size_t(y) * v.size + x] = uint8_t(std::clamp(std::lround(value), 0L, 255L));
        }
    return out;
}

std::vector<uint8_t> print_record(const GreyImage &print, uint16_t dpi, const PrintView &view) {
    const std::vector<uint8_t> pixels = print_view(print, view);
    pb_image *image = pb_image_create(uint16_t(view.size), uint16_t(view.size), dpi, dpi, pixels.data(), 0);
    if (!image) return {};
    pb_template *t = nullptr;
    const pb_rc rc = spectral_extract_template(nullptr, image, nullptr, PB_TEMPLATE_TYPE_SPECTRAL, &t);
    pb_image_delete(image);
    std::vector<uint8_t> record;
    if (rc == PB_RC_OK && t) {
        const uint8_t *data = pb_template_get_data(t);
        record.assign(data, data + pb_template_get_data_size(t));
    }
    pb_template_delete(t);
    return record;
}

// A record pixel q (250 dpi, grid origin) lies at view pixel 2 q + g at 500 dpi, g = 2 x 1 + 1/2:
// the grid starts one pixel in, and a 250 dpi pixel is the mean of two at 500. So the view's
// map p -> R p + m - R m + R shift (view pixels) becomes, on the records, a translation
// k (m - R m + R shift) + (R - I) g with k = 500 / dpi.
ViewAlignment view_alignment(const PrintView &v, uint16_t dpi) {
    const double c = std::cos(v.rotation), s = std::sin(v.rotation), m = (v.size - 1) / 2.0, g = 2.5;
    const double k = 500.0 / dpi;
    return {v.rotation, k * (m - (c * m - s * m) + c * v.shift_x - s * v.shift_y) + (c * g - s * g - g),
            k * (m - (s * m + c * m) + s * v.shift_x + c * v.shift_y) + (s * g + c * g - g)};
}

bool alignment_recovered(uint8_t rotation, int32_t dx, int32_t dy, const ViewAlignment &t) {
    const double pi = std::numbers::pi;
    const double r = int8_t(rotation) * pi / 128;
    if (std::abs(std::remainder(r - t.rotation, 2 * pi)) > 2 * pi / 128 + 1e-9) return false;
    const double m = 77;  // middle of a 13 x 13 grid of 6-pixel cells, at 500 dpi
    const double ex =
        std::cos(r) * m - std::sin(r) * m + dx - (std::cos(t.rotation) * m - std::sin(t.rotation) * m + t.dx);
    const double ey =
        std::sin(r) * m + std::cos(r) * m + dy - (std::sin(t.rotation) * m + std::cos(t.rotation) * m + t.dy);
    return std::abs(ex) <= 6 + 1e-9 && std::abs(ey) <= 6 + 1e-9;
}

void print_centre(const GreyImage &print, double *x, double *y) {
    const int b = 16;
    double mean = 0;
    for (uint8_t p : print.pixels) mean += p;
    mean /= std::max<size_t>(print.pixels.size(), 1);
    int x0 = print.cols, y0 = print.rows, x1 = -1, y1 = -1;
    for (int by = 0; by + b <= print.rows; by += b)
        for (int bx = 0; bx + b <= print.cols; bx += b) {
            double sum = 0;
            for (int yy = by; yy < by + b; ++yy)
                for (int xx = bx; xx < bx + b; ++xx) sum += print.pixels[size_t(yy) * print.cols + xx];
            if (sum / (b * b) >= mean) continue;
            x0 = std::min(x0, bx), y0 = std::min(y0, by), x1 = std::max(x1, bx + b), y1 = std::max(y1, by + b);
        }
    if (x1 < 0) {
        *x = (print.cols - 1) / 2.0, *y = (print.rows - 1) / 2.0;
    } else {
        *x = (x0 + x1 - 1) / 2.0, *y = (y0 + y1 - 1) / 2.0;
    }
}

}  // namespace halvo::test
