#include "halvo_synthetic.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace halvo::test {

namespace {

constexpr double kPi = std::numbers::pi;
using cplx = std::complex<double>;

uint8_t to_grey(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// a wrapped into (-pi, pi].
double wrap_pi(double a) {
    a = std::fmod(a + kPi, 2 * kPi);
    if (a <= 0) a += 2 * kPi;
    return a - kPi;
}

// Ridge flow of one print: the phase of the flow without minutiae, and for the loop the
// cuts across which that phase is reflected.
//
// Loop: the phase F is sign-ambiguous. The tangent field of the zero-pole model is turned
// into a unit normal n whose half-angle terms use arguments measured in the flow frame, so
// n flips sign exactly on the rays that leave the core and the delta in the -u direction
// (the cuts). F is the least-squares phase whose gradient is k n on the plane cut along them,
// where crossing cut s reflects the phase: F' = 2 C_s - F. C_core is 0 and C_delta is a
// multiple of pi, so that cos(F + phi0) with phi0 in {0, pi} is the same on both sides.
class FlowField {
public:
    explicit FlowField(const PrintParams &p) : p_(p) {
        k_ = 2 * kPi / p.wavelength;
        cy_ = p.centre_y < 0 ? double(p.rows / 2) : p.centre_y;
        cx_ = p.centre_x < 0 ? double(p.cols / 2) : p.centre_x;
        ux_ = std::cos(p.orientation);
        uy_ = std::sin(p.orientation);
        if (p.flow == Flow::Loop) {
            // The delta sits on a node of the finest grid, so that no grid cell holds a singular
            // point inside it (bilinear cells around one would show extra core-delta pairs).
            const double dx = cx_ + kFine * std::round((p.delta_u * ux_ - p.delta_v * uy_) / kFine);
            const double dy = cy_ + kFine * std::round((p.delta_u * uy_ + p.delta_v * ux_) / kFine);
            dist_ = std::hypot(dx - cx_, dy - cy_);
            // Near the core the zero-pole tangent is radial along 2 orientation - arg(core - delta)
            // (where the loop opens), near the delta along (2 orientation + arg(delta - core)) / 3
            // modulo a third of a turn (its arms). The core's cut runs where the loop opens, the
            // delta's along the arm that points most away from the core.
            open_ = 2 * p.orientation - std::atan2(cy_ - dy, cx_ - dx);
            arm_ = (2 * p.orientation + std::atan2(dy - cy_, dx - cx_)) / 3;
            const double away = std::atan2(dy - cy_, dx - cx_);
            double best = arm_;
            for (int m = 1; m < 3; ++m)
                if (std::cos(arm_ + m * 2 * kPi / 3 - away) > std::cos(best - away)) best = arm_ + m * 2 * kPi / 3;
            cuts_[0] = {cx_, cy_, std::cos(open_), std::sin(open_)};
            cuts_[1] = {dx, dy, std::cos(best), std::sin(best)};
            solve_loop();
        }
    }

    bool sheets() const { return p_.flow == Flow::Loop; }
    double phi0() const { return sheets() && !p_.singular_on_ridge ? kPi : 0.0; }
    double reflect_constant(int cut) const { return cuts_[cut].c; }
    SingularPoint core() const { return {cy_, cx_}; }
    SingularPoint delta() const { return {cuts_[1].y, cuts_[1].x}; }

    // Index of the cut that the segment a-b crosses, or -1.
    int cut_between(double ax, double ay, double bx, double by) const {
        if (!sheets()) return -1;
        for (int s = 0; s < 2; ++s) {
            const Cut &c = cuts_[s];
            const double va = c.across(ax, ay), vb = c.across(bx, by);
            if ((va <= 0) == (vb <= 0)) continue;
            const double t = va / (va - vb);
            const double ua = c.along(ax, ay), ub = c.along(bx, by);
            if (ua + t * (ub - ua) > 0) return s;
        }
        return -1;
    }

    // Flow phase at (x, y), on the sheet of (x, y).
    double phase(double x, double y) const {
        const double u = fu(x, y), v = fv(x, y);
        switch (p_.flow) {
            case Flow::Parallel:
                return k_ * v;
            case Flow::Arch:
                return k_ * (v + p_.arch_height * std::exp(-u * u / (2 * p_.arch_width * p_.arch_width)));
            case Flow::Whorl:
                return k_ * std::hypot(x - cx_, y - cy_);
            case Flow::Loop:
                return grid_phase(x, y);
        }
        return 0;
    }

    // Coordinate on the double cover: sqrt((z - core) / (z - delta)) with the frame's
    // branches, so it changes sign exactly where the flow phase is reflected.
    cplx sheet(double x, double y) const {
        const double a = half_arg(x, y, 0) - half_arg(x, y, 1);
        const double r = std::sqrt(std::hypot(x - cuts_[0].x, y - cuts_[0].y) /
                                   std::max(std::hypot(x - cuts_[1].x, y - cuts_[1].y), 1e-9));
        return std::polar(r, a);
    }

private:
    // A cut: the ray from (x, y) along (ex, ey).
    struct Cut {
        double x, y, ex, ey;
        double c = 0;  // reflection constant
        double along(double px, double py) const { return (px - x) * ex + (py - y) * ey; }
        double across(double px, double py) const { return (py - y) * ex - (px - x) * ey; }
    };

    double fu(double x, double y) const { return (x - cx_) * ux_ + (y - cy_) * uy_; }
    double fv(double x, double y) const { return -(x - cx_) * uy_ + (y - cy_) * ux_; }

    // Half the argument of z - point, modulo pi, with its jump on the point's cut.
    double half_arg(double x, double y, int s) const {
        const Cut &c = cuts_[s];
        // Coordinates in the frame turned by the cut's direction plus a half turn.
        const double a = -c.along(x, y), b = -c.across(x, y);
        const double ang = (b == 0 && a < 0) ? kPi : std::atan2(b, a);
        return (ang + std::atan2(c.ey, c.ex) + kPi) / 2;
    }

    // Wanted unit normal at (x, y), on the sheet of (x, y). Far from the singular points the
    // zero-pole model; near the core the normal of the distance to the ray along which the loop
    // opens (a hairpin of even spacing), near the delta the normal of r sin(3 beta / 2) with
    // beta measured from one of the delta's arms. Line fields are blended as doubled angles;
    // the sign follows the zero-pole normal, which flips on the cuts.
    void target_normal(double x, double y, double &nx, double &ny) const {
        const double a0 = p_.orientation + kPi / 2 + half_arg(x, y, 0) - half_arg(x, y, 1);
        const double zx = std::cos(a0), zy = std::sin(a0);
        double vx = std::cos(2 * a0), vy = std::sin(2 * a0);
        auto blend = [&](double w, double gx, double gy) {
            const double a = 2 * std::atan2(gy, gx);
            vx = (1 - w) * vx + w * std::cos(a);
            vy = (1 - w) * vy + w * std::sin(a);
        };
        const double rc = std::hypot(x - cuts_[0].x, y - cuts_[0].y);
        if (const double w = weight(rc); w > 0 && rc > 1e-9) {
            const double ex = std::cos(open_), ey = std::sin(open_);
            const double t = (x - cuts_[0].x) * ex + (y - cuts_[0].y) * ey;
            if (t > 0)
                blend(w, x - cuts_[0].x - t * ex, y - cuts_[0].y - t * ey);
            else
                blend(w, x - cuts_[0].x, y - cuts_[0].y);
        }
        const double rd = std::hypot(x - cuts_[1].x, y - cuts_[1].y);
        if (const double w = weight(rd); w > 0 && rd > 1e-9) {
            const double phi = std::atan2(y - cuts_[1].y, x - cuts_[1].x);
            const double beta = phi - arm_;
            const double g = std::sin(1.5 * beta), dg = 1.5 * std::cos(1.5 * beta);
            blend(w, g * std::cos(phi) - dg * std::sin(phi), g * std::sin(phi) + dg * std::cos(phi));
        }
        const double a = std::atan2(vy, vx) / 2;
        nx = std::cos(a);
        ny = std::sin(a);
        if (nx * zx + ny * zy < 0) {
            nx = -nx;
            ny = -ny;
        }
    }

    // 1 within 0.2 of the core-delta distance, 0 beyond 0.5, smooth between.
    double weight(double r) const {
        const double s = std::clamp((0.5 * dist_ - r) / (0.15 * dist_), 0.0, 1.0);
        return s * s * (3 - 2 * s);
    }

    struct Grid {
        int h = 0, ny = 0, nx = 0;
        std::vector<double> f;
        double x0 = 0, y0 = 0;  // position of node (0, 0), at most one step left of and above the image
        double x(int j) const { return x0 + double(j) * h; }
        double y(int i) const { return y0 + double(i) * h; }
    };

    double grid_phase_on(const Grid &g, double x, double y) const {
        const double gx = (x - g.x0) / g.h, gy = (y - g.y0) / g.h;
        const int j0 = std::clamp(int(std::floor(gx)), 0, g.nx - 2);
        const int i0 = std::clamp(int(std::floor(gy)), 0, g.ny - 2);
        const double tx = gx - j0, ty = gy - i0;
        double sum = 0;
        for (int di = 0; di < 2; ++di) {
            for (int dj = 0; dj < 2; ++dj) {
                const int i = i0 + di, j = j0 + dj;
                double v = g.f[size_t(i) * g.nx + j];
                const int cut = cut_between(x, y, g.x(j), g.y(i));
                if (cut >= 0) v = 2 * cuts_[cut].c - v;
                sum += v * (di ? ty : 1 - ty) * (dj ? tx : 1 - tx);
            }
        }
        return sum;
    }
    double grid_phase(double x, double y) const { return grid_phase_on(grid_, x, y); }

    // Least squares over the grid's edges: for an edge from node a to node b (offset e),
    // sigma F_b + 2 C_s [cut s] - F_a = k (n_a + sigma n_b) / 2 . e, sigma = -1 across a cut.
    // Unknowns: the node phases and, unless fixed, C_delta. Conjugate gradients on the normal
    // equations (CGLS), warm-started from the coarser level.
    void solve(Grid &g, bool fix_delta, int max_iter) {
        struct Edge {
            int a, b;
            int8_t sigma, cut;
            double target;
        };
        std::vector<double> nx(g.f.size()), ny(g.f.size());
        for (int i = 0; i < g.ny; ++i)
            for (int j = 0; j < g.nx; ++j)
                target_normal(g.x(j), g.y(i), nx[size_t(i) * g.nx + j], ny[size_t(i) * g.nx + j]);
        std::vector<Edge> edges;
        edges.reserve(g.f.size() * 2);
        auto add = [&](int ia, int ja, int ib, int jb) {
            const int a = ia * g.nx + ja, b = ib * g.nx + jb;
            const int cut = cut_between(g.x(ja), g.y(ia), g.x(jb), g.y(ib));
            const int sigma = cut >= 0 ? -1 : 1;
            const double ex = g.x(jb) - g.x(ja), ey = g.y(ib) - g.y(ia);
            const double t = k_ * ((nx[a] + sigma * nx[b]) * ex + (ny[a] + sigma * ny[b]) * ey) / 2;
            edges.push_back({a, b, int8_t(sigma), int8_t(cut), t});
        };
        for (int i = 0; i < g.ny; ++i) {
            for (int j = 0; j < g.nx; ++j) {
                if (j + 1 < g.nx) add(i, j, i, j + 1);
                if (i + 1 < g.ny) add(i, j, i + 1, j);
            }
        }
        const size_t n = g.f.size();
        // x = [F..., C_delta]
        std::vector<double> x(g.f);
        x.push_back(cuts_[1].c);
        auto apply = [&](const std::vector<double> &v, std::vector<double> &out) {
            out.resize(edges.size());
            for (size_t e = 0; e < edges.size(); ++e) {
                const Edge &ed = edges[e];
                double r = ed.sigma * v[ed.b] - v[ed.a];
                if (ed.cut == 1) r += 2 * v[n];
                out[e] = r;
            }
        };
        auto apply_t = [&](const std::vector<double> &r, std::vector<double> &out) {
            out.assign(n + 1, 0.0);
            for (size_t e = 0; e < edges.size(); ++e) {
                const Edge &ed = edges[e];
                out[ed.a] -= r[e];
                out[ed.b] += ed.sigma * r[e];
                if (ed.cut == 1) out[n] += 2 * r[e];
            }
            if (fix_delta) out[n] = 0;
        };
        std::vector<double> r, s, q, pdir;
        apply(x, r);
        for (size_t e = 0; e < edges.size(); ++e) r[e] = edges[e].target - r[e];
        apply_t(r, s);
        pdir = s;
        auto dot = [](const std::vector<double> &a, const std::vector<double> &b) {
            double sum = 0;
            for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
            return sum;
        };
        double gamma = dot(s, s);
        const double stop = gamma * 1e-14;
        for (int it = 0; it < max_iter && gamma > stop && gamma > 1e-20; ++it) {
            apply(pdir, q);
            const double alpha = gamma / dot(q, q);
            for (size_t i = 0; i <= n; ++i) x[i] += alpha * pdir[i];
            for (size_t e = 0; e < r.size(); ++e) r[e] -= alpha * q[e];
            apply_t(r, s);
            const double g2 = dot(s, s);
            const double beta = g2 / gamma;
            gamma = g2;
            for (size_t i = 0; i <= n; ++i) pdir[i] = s[i] + beta * pdir[i];
        }
        cuts_[1].c = x[n];
        x.pop_back();
        g.f = std::move(x);
    }

    Grid make_grid(int h, const Grid *coarser) const {
        Grid g;
        g.h = h;
        // The core is a node of every level.
        g.x0 = cx_ - h * std::ceil(cx_ / h);
        g.y0 = cy_ - h * std::ceil(cy_ / h);
        g.ny = int(std::floor((p_.rows - 1 - g.y0) / h)) + 2;
        g.nx = int(std::floor((p_.cols - 1 - g.x0) / h)) + 2;
        g.f.resize(size_t(g.ny) * g.nx);
        for (int i = 0; i < g.ny; ++i) {
            for (int j = 0; j < g.nx; ++j) {
                double v = 0;
                if (coarser) {
                    v = grid_phase_on(*coarser, g.x(j), g.y(i));
                } else {
                    double nx, ny;
                    target_normal(g.x(j), g.y(i), nx, ny);
                    v = k_ * (nx * (g.x(j) - cx_) + ny * (g.y(i) - cy_));
                }
                g.f[size_t(i) * g.nx + j] = v;
            }
        }
        return g;
    }

    void solve_loop() {
        Grid coarse = make_grid(2 * kFine, nullptr);
        solve(coarse, false, 2000);
        grid_ = make_grid(kFine, &coarse);
        solve(grid_, false, 1000);
        // Both singular points on a ridge or valley centre: C_delta a multiple of pi.
        cuts_[1].c = std::round(cuts_[1].c / kPi) * kPi;
        solve(grid_, true, 1000);
    }

    static constexpr int kFine = 4;  // finest grid step, pixels
    const PrintParams &p_;
    double k_, cy_, cx_, ux_, uy_;
    double dist_ = 1, open_ = 0, arm_ = 0;
    Cut cuts_[2] = {};
    Grid grid_;
};

struct Spiral {
    double x, y;
    int polarity;
    cplx zeta;  // sheet coordinate of the centre (loops)
};

class PhaseModel {
public:
    explicit PhaseModel(const PrintParams &p) : flow_(p) {}

    const FlowField &flow() const { return flow_; }
    std::vector<Spiral> &spirals() { return spirals_; }

    // zeta: the sheet coordinate of (x, y) (loops only).
    double spiral_phase(const Spiral &s, double x, double y, cplx zeta) const {
        if (!flow_.sheets()) return s.polarity * std::atan2(y - s.y, x - s.x);
        return s.polarity * std::arg((zeta - s.zeta) / (zeta + s.zeta));
    }
    double spiral_phase(const Spiral &s, double x, double y) const {
        return spiral_phase(s, x, y, flow_.sheets() ? flow_.sheet(x, y) : cplx{});
    }

    // Total phase at (x, y) on its own sheet, leaving out spiral `skip` (-1: none).
    double phase(double x, double y, int skip = -1) const {
        double v = flow_.phase(x, y) + flow_.phi0();
        const cplx zeta = flow_.sheets() && !spirals_.empty() ? flow_.sheet(x, y) : cplx{};
        for (size_t i = 0; i < spirals_.size(); ++i)
            if (int(i) != skip) v += spiral_phase(spirals_[i], x, y, zeta);
        return v;
    }

    // Value at (bx, by) continued into the sheet of (ax, ay).
    double continued(double ax, double ay, double bx, double by, double value) const {
        const int cut = flow_.cut_between(ax, ay, bx, by);
        return cut < 0 ? value : 2 * (flow_.reflect_constant(cut) + flow_.phi0()) - value;
    }

    // Gradient of the phase (without spiral `skip`) at (x, y) by central differences.
    void gradient(double x, double y, int skip, double &gx, double &gy) const {
        const double e = 0.5;
        const double c = phase(x, y, skip);
        auto at = [&](double px, double py) { return c + wrap_pi(continued(x, y, px, py, phase(px, py, skip)) - c); };
        gx = (at(x + e, y) - at(x - e, y)) / (2 * e);
        gy = (at(x, y + e) - at(x, y - e)) / (2 * e);
    }

private:
    FlowField flow_;
    std::vector<Spiral> spirals_;
};

uint8_t byte_angle(double radians) {
    long a = std::lround(radians * 128 / kPi);
    return uint8_t(((a % 256) + 256) % 256);
}

// Places the spirals: polarity from the wanted side, centre moved along the flow normal until
// the saddle of the ridges lies on a ridge (bifurcation) or valley (ending) centre.
void plant_minutiae(const PrintParams &params, PhaseModel &model, std::vector<MinutiaTruth> &out) {
    auto &spirals = model.spirals();
    const auto &wanted = params.minutiae;
    for (const PlantedMinutia &m : wanted) {
        spirals.push_back({m.x, m.y, 1, {}});
        if (model.flow().sheets()) spirals.back().zeta = model.flow().sheet(m.x, m.y);
    }
    std::vector<double> ux(wanted.size()), uy(wanted.size());
    // Passes 0..3 measure at the wanted position, so that the move stays within half a
    // wavelength while the other spirals settle; later passes refine at the moved centre.
    for (int pass = 0; pass < 8; ++pass) {
        double moved = 0;
        for (size_t i = 0; i < wanted.size(); ++i) {
            Spiral &s = spirals[i];
            const bool settle = pass < 4;
            Spiral probe = s;
            if (settle) {
                probe.x = wanted[i].x;
                probe.y = wanted[i].y;
                if (model.flow().sheets()) probe.zeta = model.flow().sheet(probe.x, probe.y);
            }
            double gx, gy;
            model.gradient(probe.x, probe.y, int(i), gx, gy);
            const double k = std::hypot(gx, gy);
            if (k < 1e-9) continue;
            const double nx = gx / k, ny = gy / k;
            const double wa = wanted[i].angle * kPi / 128;
            const double wx = std::cos(wa), wy = -std::sin(wa);
            s.polarity = probe.polarity = (ny * wx - nx * wy) >= 0 ? 1 : -1;
            ux[i] = s.polarity * ny;
            uy[i] = -s.polarity * nx;
            // The spiral's own phase offset at its centre (non-zero on the double cover).
            const double beta = model.spiral_phase(probe, probe.x + 1e-3, probe.y) * s.polarity;
            const double psi = model.phase(probe.x, probe.y, int(i)) + s.polarity * beta;
            const double saddle = psi + s.polarity * std::atan2(ny, nx) + kPi / 2;
            const double target = wanted[i].type == 2 ? 0.0 : kPi;
            double d = wrap_pi(target - saddle) / k;
            if (!settle) d = std::clamp(d, -0.125 * params.wavelength, 0.125 * params.wavelength);
            const double oldx = s.x, oldy = s.y;
            s.x = probe.x + d * nx;
            s.y = probe.y + d * ny;
            if (model.flow().sheets()) s.zeta = model.flow().sheet(s.x, s.y);
            moved = std::max(moved, std::hypot(s.x - oldx, s.y - oldy));
        }
        if (pass >= 4 && moved < 1e-3) break;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Spiral &s = spirals[i];
        out.push_back({s.y, s.x, wanted[i].type, byte_angle(std::atan2(-uy[i], ux[i])), s.polarity});
    }
}

}  // namespace

std::vector<uint8_t> plane_wave(int rows, int cols, const WaveParams &p) {
    std::vector<uint8_t> out(size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)));
    // Unit normal to the ridges: the ridge direction turned by a quarter turn.
    const double nx = -std::sin(p.theta), ny = std::cos(p.theta);
    const double k = 2 * std::numbers::pi / p.wavelength;
    std::mt19937 rng(p.seed);
    std::normal_distribution<double> noise(0.0, p.noise_sigma > 0 ? p.noise_sigma : 1.0);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const double d = x * nx + y * ny;
            double v = p.mean - p.amplitude * std::cos(k * d + p.phase);
            if (p.noise_sigma > 0) v += noise(rng);
            out[size_t(y) * cols + x] = to_grey(v);
        }
    }
    return out;
}

std::vector<uint8_t> uniform_noise(int rows, int cols, uint32_t seed, int lo, int hi) {
    std::vector<uint8_t> out(size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    for (auto &v : out) v = uint8_t(d(rng));
    return out;
}

SyntheticPrint synthetic_print(const PrintParams &params) {
    SyntheticPrint out;
    const int rows = std::max(params.rows, 0), cols = std::max(params.cols, 0);
    out.rows = rows;
    out.cols = cols;
    const size_t n = size_t(rows) * cols;
    PrintTruth &t = out.truth;

    PhaseModel model(params);
    if (params.flow == Flow::Loop) {
        t.cores.push_back(model.flow().core());
        t.deltas.push_back(model.flow().delta());
    } else if (params.flow == Flow::Whorl) {
        t.cores.push_back(model.flow().core());
    }
    plant_minutiae(params, model, t.minutiae);

    // Phase per pixel, then its gradient with neighbours continued into each pixel's sheet.
    t.phase.resize(n);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) t.phase[size_t(y) * cols + x] = float(wrap_pi(model.phase(x, y)));
    t.orientation.resize(n);
    t.wavelength.resize(n);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const double c = t.phase[size_t(y) * cols + x];
            auto at = [&](int qx, int qy) {
                qx = std::clamp(qx, 0, cols - 1);
                qy = std::clamp(qy, 0, rows - 1);
                return c + wrap_pi(model.continued(x, y, qx, qy, t.phase[size_t(qy) * cols + qx]) - c);
            };
            const int xl = std::max(x - 1, 0), xr = std::min(x + 1, cols - 1);
            const int yt = std::max(y - 1, 0), yb = std::min(y + 1, rows - 1);
            const double gx = xr > xl ? (at(xr, y) - at(xl, y)) / (xr - xl) : 0;
            const double gy = yb > yt ? (at(x, yb) - at(x, yt)) / (yb - yt) : 0;
            double theta = std::atan2(gy, gx) + kPi / 2;
            theta = std::fmod(theta, kPi);
            if (theta < 0) theta += kPi;
            t.orientation[size_t(y) * cols + x] = float(theta);
            const double g = std::hypot(gx, gy);
            t.wavelength[size_t(y) * cols + x] = g > 1e-9 ? float(2 * kPi / g) : 0.0f;
        }
    }

    // Finger mask: ellipse with a soft edge; the depth is a lower bound of the distance to it.
    const double mcy = params.mask_cy < 0 ? (rows - 1) / 2.0 : params.mask_cy;
    const double mcx = params.mask_cx < 0 ? (cols - 1) / 2.0 : params.mask_cx;
    const double ry = params.mask_ry > 0 ? params.mask_ry : 0.45 * rows;
    const double rx = params.mask_rx > 0 ? params.mask_rx : 0.40 * cols;
    t.mask.resize(n);
    t.mask_depth.resize(n);
    std::vector<float> weight(n, 1.0f);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const size_t i = size_t(y) * cols + x;
            double depth;
            if (params.mask) {
                const double rho = std::hypot((x - mcx) / rx, (y - mcy) / ry);
                depth = (1 - rho) * std::min(rx, ry);
                const double s = std::clamp(depth / std::max(params.edge_width, 1e-9) + 0.5, 0.0, 1.0);
                weight[i] = float(s * s * (3 - 2 * s));
            } else {
                depth = std::min({x + 1, y + 1, cols - x, rows - y});
            }
            t.mask[i] = depth >= 0 ? 1 : 0;
            t.mask_depth[i] = float(depth);
        }
    }

    out.pixels.resize(n);
    // A fork whose ridges are a few pixels wide hangs on a bridge of a pixel or two at the
    // saddle, which the binariser's threshold may break; a spot of a quarter wavelength at the
    // saddle, dark for a bifurcation and light for an ending, keeps the planted connectivity.
    std::vector<float> spot(n, 0.0f);
    const double sigma = params.wavelength / 4;
    for (const MinutiaTruth &m : t.minutiae) {
        const double a = m.angle * kPi / 128;
        const double sx = m.x - std::cos(a) * params.wavelength / (2 * kPi);
        const double sy = m.y + std::sin(a) * params.wavelength / (2 * kPi);
        const double sign = m.type == 2 ? 1 : -1;
        const int r = int(std::ceil(3 * sigma));
        for (int y = std::max(int(sy) - r, 0); y <= std::min(int(sy) + r, rows - 1); ++y) {
            for (int x = std::max(int(sx) - r, 0); x <= std::min(int(sx) + r, cols - 1); ++x) {
                const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                spot[size_t(y) * cols + x] +=
                    float(sign * 0.35 * params.contrast * std::exp(-d2 / (2 * sigma * sigma)));
            }
        }
    }
    std::mt19937 rng(params.seed);
    std::normal_distribution<double> noise(0.0, params.noise_sigma > 0 ? params.noise_sigma : 1.0);
    for (size_t i = 0; i < n; ++i) {
        const double ridge = params.mean - params.contrast * std::cos(double(t.phase[i])) - spot[i];
        double v = params.background + weight[i] * (ridge - params.background);
        if (params.noise_sigma > 0) v += noise(rng);
        out.pixels[i] = to_grey(v);
    }
    return out;
}

std::vector<PlantedMinutia> scatter_minutiae(const PrintParams &params, int count, double min_distance, double depth,
                                             uint32_t seed) {
    std::vector<PlantedMinutia> out;
    const int rows = std::max(params.rows, 1), cols = std::max(params.cols, 1);
    const double mcy = params.mask_cy < 0 ? (rows - 1) / 2.0 : params.mask_cy;
    const double mcx = params.mask_cx < 0 ? (cols - 1) / 2.0 : params.mask_cx;
    const double ry = params.mask ? (params.mask_ry > 0 ? params.mask_ry : 0.45 * rows) : rows / 2.0;
    const double rx = params.mask ? (params.mask_rx > 0 ? params.mask_rx : 0.40 * cols) : cols / 2.0;
    // The flow's singular points, kept clear as well (the delta as the loop places it, roughly).
    std::vector<std::pair<double, double>> avoid;
    const double cy = params.centre_y < 0 ? double(rows / 2) : params.centre_y;
    const double cx = params.centre_x < 0 ? double(cols / 2) : params.centre_x;
    if (params.flow == Flow::Loop || params.flow == Flow::Whorl) avoid.push_back({cy, cx});
    if (params.flow == Flow::Loop) {
        const double ux = std::cos(params.orientation), uy = std::sin(params.orientation);
        avoid.push_back(
            {cy + params.delta_u * uy + params.delta_v * ux, cx + params.delta_u * ux - params.delta_v * uy});
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int attempt = 0; attempt < 200 * std::max(count, 1) && int(out.size()) < count; ++attempt) {
        const double y = unit(rng) * (rows - 1), x = unit(rng) * (cols - 1);
        const double rho = std::hypot((x - mcx) / rx, (y - mcy) / ry);
        if ((1 - rho) * std::min(rx, ry) < depth) continue;
        bool clear = true;
        for (const auto &m : out) clear &= std::hypot(m.y - y, m.x - x) >= min_distance;
        for (const auto &a : avoid) clear &= std::hypot(a.first - y, a.second - x) >= min_distance;
        if (!clear) continue;
        out.push_back({y, x, unit(rng) < 0.5 ? 1 : 2, int(unit(rng) * 256) & 255});
    }
    return out;
}

uint8_t orientation_to_byte(double ridge_direction) {
    // The normal is the ridge direction turned by a quarter turn; fold into 64..191.
    int a = int(std::lround((ridge_direction + kPi / 2) * 128 / kPi)) % 128;
    if (a < 0) a += 128;
    return uint8_t(a < 64 ? a + 128 : a);
}

std::vector<uint8_t> orientation_image(const PrintTruth &truth, int rows, int cols, int radius) {
    std::vector<uint8_t> out(truth.orientation.size());
    if (radius <= 0 || size_t(rows) * size_t(cols) != out.size()) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = orientation_to_byte(truth.orientation[i]);
        return out;
    }
    std::vector<double> c(out.size()), s(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        c[i] = std::cos(2.0 * truth.orientation[i]);
        s[i] = std::sin(2.0 * truth.orientation[i]);
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            double sc = 0, ss = 0;
            for (int yy = std::max(y - radius, 0); yy <= std::min(y + radius, rows - 1); ++yy) {
                for (int xx = std::max(x - radius, 0); xx <= std::min(x + radius, cols - 1); ++xx) {
                    sc += c[size_t(yy) * cols + xx];
                    ss += s[size_t(yy) * cols + xx];
                }
            }
            double theta = std::atan2(ss, sc) / 2;
            if (theta < 0) theta += kPi;
            out[size_t(y) * cols + x] = orientation_to_byte(theta);
        }
    }
    return out;
}

}  // namespace halvo::test
