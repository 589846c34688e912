#ifndef HALVO_EVAL_METRICS_H
#define HALVO_EVAL_METRICS_H

// Verification error rates of a set of genuine and impostor scores, computed as the FVC
// reports compute them (higher score = more similar):
//   FMR(t)  = share of impostor scores >= t,  FNMR(t) = share of genuine scores < t.
// Thresholds range over every score that occurs and one above the largest.

#include <vector>

namespace halvo::eval {

struct ErrorRates {
    double eer_low = 0;  // the EER interval around the crossing of FMR and FNMR
    double eer_high = 0;
    double eer = 0;              // its midpoint
    double fnmr_at_fmr_1 = 0;    // lowest FNMR with FMR <= 1%   (FMR100)
    double fnmr_at_fmr_0_1 = 0;  // lowest FNMR with FMR <= 0.1% (FMR1000)
    double auc = 0;              // P(genuine > impostor) + P(equal) / 2
};

// Both lists must be non-empty.
ErrorRates error_rates(std::vector<double> genuine, std::vector<double> impostor);

// The median of the values (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace halvo::eval

#endif
