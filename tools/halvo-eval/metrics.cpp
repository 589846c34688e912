#include "metrics.h"

#include <algorithm>

namespace halvo::eval {

namespace {

// Share of sorted values below t, and at or above t.
double share_below(const std::vector<double> &sorted, double t) {
    return double(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin()) / double(sorted.size());
}
double share_at_or_above(const std::vector<double> &sorted, double t) { return 1 - share_below(sorted, t); }

}  // namespace

ErrorRates error_rates(std::vector<double> genuine, std::vector<double> impostor) {
    ErrorRates r;
    if (genuine.empty() || impostor.empty()) return r;
    std::sort(genuine.begin(), genuine.end());
    std::sort(impostor.begin(), impostor.end());

    std::vector<double> thresholds = genuine;
    thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    thresholds.push_back(thresholds.back() + 1);

    auto fmr = [&](double t) { return share_at_or_above(impostor, t); };
    auto fnmr = [&](double t) { return share_below(genuine, t); };

    // t1: the largest threshold with FNMR <= FMR; t2: the smallest with FNMR >= FMR.
    double t1 = thresholds.front(), t2 = thresholds.back();
    for (double t : thresholds)
        if (fnmr(t) <= fmr(t)) t1 = t;
    for (auto it = thresholds.rbegin(); it != thresholds.rend(); ++it)
        if (fnmr(*it) >= fmr(*it)) t2 = *it;
    if (fnmr(t1) + fmr(t1) <= fnmr(t2) + fmr(t2)) {
        r.eer_low = fnmr(t1);
        r.eer_high = fmr(t1);
    } else {
        r.eer_low = fmr(t2);
        r.eer_high = fnmr(t2);
    }
    r.eer = (r.eer_low + r.eer_high) / 2;

    // FNMR grows with the threshold, so the lowest FNMR under an FMR bound is at the smallest
    // threshold that meets the bound.
    auto fnmr_at = [&](double bound) {
        for (double t : thresholds)
            if (fmr(t) <= bound) return fnmr(t);
        return 1.0;
    };
    r.fnmr_at_fmr_1 = fnmr_at(0.01);
    r.fnmr_at_fmr_0_1 = fnmr_at(0.001);

    // Mann-Whitney count over the two sorted lists.
    double wins = 0;
    for (double g : genuine) {
        const auto lo = std::lower_bound(impostor.begin(), impostor.end(), g);
        const auto hi = std::upper_bound(lo, impostor.end(), g);
        wins += double(lo - impostor.begin()) + double(hi - lo) / 2;
    }
    r.auc = wins / (double(genuine.size()) * double(impostor.size()));
    return r;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    if (values.size() % 2) return values[mid];
    const double upper = values[mid];
    const double lower = *std::max_element(values.begin(), values.begin() + mid);
    return (lower + upper) / 2;
}

}  // namespace halvo::eval
