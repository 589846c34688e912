#ifndef HALVO_EVAL_COMPARISONS_H
#define HALVO_EVAL_COMPARISONS_H

// The evaluation program's pluggable parts: how a print becomes a template (record sources)
// and how two templates become one score (comparisons). Each is a row of a small named table;
// a new extractor or verifier is one more row.

#include <cstdint>
#include <string>
#include <vector>

#include "pnm.h"

struct pb_session;
struct pb_template;

namespace halvo::eval {

using tools::Grey;

// One extracted print: the template as the extractor made it and its spectral matcher record
// (empty grid when extraction failed, so that it scores 0 against everything).
struct Print {
    Print() = default;
    Print(const Print &) = delete;
    Print &operator=(const Print &) = delete;
    Print(Print &&other) noexcept;
    Print &operator=(Print &&other) noexcept;
    ~Print();

    pb_template *templ = nullptr;  // one reference, or null after a failed extraction
    std::vector<uint8_t> record;
    pb_template *hr = nullptr;  // high-resolution spectral template (record source spectral-hr), or null
    bool failed = false;        // failure to extract
};

struct Context {
    pb_session *session = nullptr;
    std::vector<uint8_t> work;  // reused match work buffer
};

struct RecordSource {
    const char *name;
    const char *description;
    // False (with a message) only for a fault of the program; a print without features is a
    // failure to extract, recorded in the print.
    bool (*extract)(Context &context, const Grey &image, int dpi, Print &print, std::string &error);
};

struct Comparison {
    const char *name;
    const char *description;
    // The first print is the earlier impression (the enrolled one). False with a message when
    // the comparison itself fails.
    bool (*compare)(Context &context, const Print &enrolled, const Print &query, double &score, std::string &error);
    // For verifiers: the pair's feature-score vector (empty when a print failed to extract),
    // or null when the comparison has none.
    bool (*features)(Context &context, const Print &enrolled, const Print &query, std::vector<uint16_t> &scores,
                     std::string &error) = nullptr;
    int feature_count = 0;
};

// Rows of the minutiae road (minutiae_comparisons.cpp), added to the tables below.
void add_minutiae_record_sources(std::vector<RecordSource> &table);
void add_minutiae_comparisons(std::vector<Comparison> &table);
// Rows of the feature-score verifiers (verifier_comparisons.cpp).
void add_verifier_record_sources(std::vector<RecordSource> &table);
void add_verifier_comparisons(std::vector<Comparison> &table);

const std::vector<RecordSource> &record_sources();
const std::vector<Comparison> &comparisons();
const RecordSource *find_record_source(const std::string &name);
const Comparison *find_comparison(const std::string &name);

}  // namespace halvo::eval

#endif
