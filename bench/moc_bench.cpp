// Match-on-card matcher on real cards, single core: pb_moc_enroll (reference record through
// write_persistent_mem) and pb_moc_verify (against a record enrolled once), each on a genuine
// and an impostor pair of FVC dev prints carded by the full-mode embedded extractor. Besides
// the mean, every benchmark reports the median and the 95th percentile of the single calls.
// Before timing each checks its result: the record's size and count agree with the card,
// verification agrees with the one-call card match, and a card matched with itself is aligned
// at (0, 0, 0).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_prints.h"
#include "embedded_extractor.h"
#include "halvo_test_data.h"
#include "pb_cc_fusion.h"
#include "pb_image.h"
#include "pb_match_on_card.h"
#include "pb_template.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns an empty vector when the print cannot be read, the image cannot be created or the
// extraction fails; pair() turns that into a null pointer.
Bytes fvc_card(const char *db, int finger, int impression) {
    halvo::test::GreyImage print;
    if (!halvo::test::read_pgm(halvo::test::fvc_image_path(db, finger, impression), print)) return {};
    pb_image *image = pb_image_create(uint16_t(print.rows), uint16_t(print.cols), 500, 500, print.pixels.data(), 0);
    pb_template *card = nullptr;
    Bytes out;
    if (image && embedded_extractor.extract_template(nullptr, image, nullptr, PB_TEMPLATE_TYPE_ISO_CC, &card) == 0) {
        const uint8_t *data = pb_template_get_data(card);
        // Copied out before the template is deleted below, so the result does not depend on its
        // lifetime.
        out.assign(data, data + pb_template_get_data_size(card));
    }
    pb_template_delete(card);
    pb_image_delete(image);
    return out;
}

struct Pair {
    Bytes enrolled, query;
};

// Index 0 pairs two different fingers (101 and 102), index 1 two impressions of finger 101. The
// static array is filled on the first call, when all four cards are extracted, and the returned
// pointer stays valid for later runs. Null means that a card of the chosen pair is empty.
const Pair *pair(bool genuine) {
    static const Pair pairs[2] = {
        {fvc_card("FVC2002_DB1_B", 101, 1), fvc_card("FVC2002_DB1_B", 102, 1)},
        {fvc_card("FVC2002_DB1_B", 101, 1), fvc_card("FVC2002_DB1_B", 101, 2)},
    };
    const Pair &p = pairs[genuine ? 1 : 0];
    return p.enrolled.empty() || p.query.empty() ? nullptr : &p;
}

// The returned vector keeps the full PB_MOC_TARGET_SIZE; the record's real length is in *written,
// which callers must pass on to verify(). An empty vector signals failure.
Bytes enroll(const Bytes &card, uint16_t *written) {
    Bytes buffer(PB_MOC_RECORD_BUFFER_SIZE), target(PB_MOC_TARGET_SIZE);
    if (pb_moc_enroll(buffer.data(), uint16_t(buffer.size()), card.data(), uint32_t(card.size()), target.data(),
                      uint16_t(target.size()), written, write_persistent_mem) != PB_MOC_OK)
        return {};
    return target;
}

struct Verified {
    int rc;
    uint16_t score;
    pb_moc_alignment alignment;
};

// work is the caller's buffer, reused between calls so that a timed call does not allocate it.
// Check rc before relying on score or alignment.
Verified verify(Bytes &work, const Bytes &reference, uint16_t size, const Bytes &query) {
    pb_moc_score_record record{};
    record.size = PB_MOC_SCORE_RECORD_SIZE;
    Verified v{};
    v.rc = pb_moc_verify(work.data(), uint16_t(work.size()), reference.data(), query.data(), uint32_t(query.size()),
                         &record, 0, nullptr, &v.alignment, PB_MOC_STATISTICS, size);
    v.score = record.score;
    return v;
}

// Times each call on its own and reports median and 95th percentile in microseconds.
template <typename Call>
void timed(benchmark::State &state, Call call) {
    std::vector<double> us;
    for (auto _ : state) {
        // The clock is read again before push_back stores the sample, so growth of the vector is
        // left out of the percentiles, though it does count in the mean that the library reports.
        const auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    // With 1000 sorted samples these are the entries at index 500 and 950; with a single sample
    // both are index 0. An even count takes the upper of the two middle values, without averaging.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

// On false the state is already marked as skipped and the caller must return without timing. On
// true p points to a usable pair.
bool checked(benchmark::State &state, const Pair *&p) {
    p = pair(state.range(0) != 0);
    if (!p) {
        halvo::bench::skip_without_prints(state);
        return false;
    }
    Bytes work(PB_MOC_WORK_SIZE);
    uint16_t written = 0;
    const Bytes reference = enroll(p->enrolled, &written);
    // The emptiness test must come first, because reference[0] is read right after it. That byte
    // is the count: with 40, written must be 258 + 33 * 40 = 1578.
    if (reference.empty() || written != 258 + 33 * reference[0]) {
        state.SkipWithError("reference record size differs from its count");
        return false;
    }
    const Verified self = verify(work, reference, written, p->enrolled);
    if (self.rc != 0 || self.alignment.rotation != 0 || self.alignment.dx != 0 || self.alignment.dy != 0) {
        state.SkipWithError("self-match is not aligned at (0, 0, 0)");
        return false;
    }
    const Verified v = verify(work, reference, written, p->query);
    pb_moc_score_record record{};
    // The order matters: the one-call match runs only if verification succeeded, and it fills
    // record before the scores are compared.
    if (v.rc != 0 ||
        linked_cluster_match_iso_compact_card(p->enrolled.data(), uint32_t(p->enrolled.size()), p->query.data(),
                                              uint32_t(p->query.size()), &record, 0, nullptr, nullptr, 0) != 0 ||
        record.score != v.score) {
        state.SkipWithError("verification differs from the one-call card match");
        return false;
    }
    state.counters["score"] = v.score;
    return true;
}

void BM_MocEnroll(benchmark::State &state) {
    const Pair *p = nullptr;
    if (!checked(state, p)) return;
    // Allocated once outside the timed call; each enrolment overwrites the same buffers.
    Bytes buffer(PB_MOC_RECORD_BUFFER_SIZE), target(PB_MOC_TARGET_SIZE);
    timed(state, [&] {
        uint16_t written = 0;
        // Only the enrolled card is used, and both pairs enrol the same print, so the two
        // arguments time the same input and differ only in the query that checked() matches.
        benchmark::DoNotOptimize(pb_moc_enroll(buffer.data(), uint16_t(buffer.size()), p->enrolled.data(),
                                               uint32_t(p->enrolled.size()), target.data(), uint16_t(target.size()),
                                               &written, write_persistent_mem));
        benchmark::ClobberMemory();
    });
}

void BM_MocVerify(benchmark::State &state) {
    const Pair *p = nullptr;
    if (!checked(state, p)) return;
    uint16_t written = 0;
    // checked() does not hand out its reference, so the record is made again here, before timing
    // starts.
    const Bytes reference = enroll(p->enrolled, &written);
    Bytes work(PB_MOC_WORK_SIZE);
    // The time includes clearing the score record and returning the result by value, besides
    // pb_moc_verify itself.
    timed(state, [&] { benchmark::DoNotOptimize(verify(work, reference, written, p->query)); });
}

}  // namespace

// Argument 1 selects the genuine pair and 0 the impostor pair, through state.range(0) in
// checked().
BENCHMARK(BM_MocEnroll)->ArgName("genuine")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MocVerify)->ArgName("genuine")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
