/*
 * Tests the algorithm link and chain API together with the default algorithm configuration. Links
 * are created detached, then appended to a chain that takes ownership of them until they are
 * removed or the chain is deleted. The cases cover a link's stored arguments and flags, list
 * navigation, finalizing the tail, null handling, allocation failures and configuration defaults.
 * Getters are the only view of link and chain state, so each change is checked by reading it back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "halvo_test_alloc.h"
#include "pb_algorithm_chain.h"

namespace {

// Stand-in tables: only their addresses matter here.
const pb_extractorI kExtractorA = {nullptr, nullptr};
// Same contents as kExtractorA but a separate object, so a pointer comparison can tell which of
// the two a chain returned.
const pb_extractorI kExtractorB = {nullptr, nullptr};
const pb_verifierI kScores = {nullptr, nullptr};
const pb_verifierI kCombined = {nullptr, nullptr};
const pb_preprocessor *const kNoPreprocessors[] = {nullptr};

// Gives links a shift of 2 and a reject value of 4, both nonzero so that the finalize test can see
// them being reset. The result is null when allocation fails.
pb_algorithm_link *make_link(const pb_extractorI *extractor, int32_t type = 74) {
    return pb_algorithm_link_create(extractor, type, type, nullptr, &kScores, &kCombined, 2, 4);
}

// Owns a chain for the test's lifetime.
struct Chain {
    pb_algorithm_chain *chain = pb_algorithm_chain_create();
    // Frees the links still in the chain as well, so a test deletes by hand only those it has
    // removed.
    ~Chain() { pb_algorithm_chain_delete(chain); }
    // The returned pointer is borrowed: the chain owns the link unless the test removes it.
    pb_algorithm_link *add(const pb_extractorI *extractor) {
        pb_algorithm_link *link = make_link(extractor);
        pb_algorithm_chain_append_link(chain, link);
        return link;
    }
};

TEST(AlgorithmLink, NewLinkRecordsItsArgumentsAndDefaults) {
    pb_algorithm_link *link =
        pb_algorithm_link_create(&kExtractorA, 77, 78, kNoPreprocessors, &kScores, &kCombined, 2, 5);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(pb_algorithm_link_get_extractor(link), &kExtractorA);
    EXPECT_EQ(pb_algorithm_link_get_extract_template_type(link), 77);
    EXPECT_EQ(pb_algorithm_link_get_preprocessors(link), kNoPreprocessors);
    EXPECT_EQ(pb_algorithm_link_get_feature_score_extractor(link), &kScores);
    EXPECT_EQ(pb_algorithm_link_get_combined_feature_score_verifier(link), &kCombined);
    EXPECT_EQ(pb_algorithm_link_get_accept_far_shift(link), 2);
    EXPECT_EQ(pb_algorithm_link_get_reject_far(link), 5);
    EXPECT_EQ(pb_algorithm_link_get_next(link), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_previous(link), nullptr);

    EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(link), 255);
    EXPECT_EQ(pb_algorithm_link_get_flags(link), 0);
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(link), 1);
    // Both outputs start at values other than the expected 0 and 255, which proves the call writes
    // them even when it returns 0.
    int32_t level = -1;
    uint8_t count = 0;
    EXPECT_EQ(pb_algorithm_get_early_reject(link, &level, &count), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(count, 255);
    pb_algorithm_link_delete(link);
}

TEST(AlgorithmLink, FlagsSubtemplatesAndEarlyReject) {
    pb_algorithm_link *link = make_link(&kExtractorA);
    ASSERT_NE(link, nullptr);
    pb_algorithm_link_set_flag(link, 1);
    pb_algorithm_link_set_flag(link, 2);
    // Flags combine as bits: 1 | 2 = 3. Bit 2 is the one that turns off passing on feature scores,
    // so the next check expects 0, while a new link with flags 0 gives 1.
    EXPECT_EQ(pb_algorithm_link_get_flags(link), 3);
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(link), 0);
    pb_algorithm_link_clear_flag(link, 1);
    // Clearing bit 1 from 3 leaves 2, so clearing affects only the named bit.
    EXPECT_EQ(pb_algorithm_link_get_flags(link), 2);

    pb_algorithm_link_set_nbr_of_subtemplates(link, 19);
    EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(link), 19);

    int32_t level = -1;
    uint8_t count = 0;
    pb_algorithm_set_early_reject(link, 6, 3);
    EXPECT_EQ(pb_algorithm_get_early_reject(link, &level, &count), 1);
    EXPECT_EQ(level, 6);
    EXPECT_EQ(count, 3);
    // A count of 255 means none, whatever the level.
    pb_algorithm_set_early_reject(link, 6, 255);
    EXPECT_EQ(pb_algorithm_get_early_reject(link, &level, &count), 0);
    // The level of 6 just set is not reported; without a count it reads as 0, the same as on a new
    // link.
    EXPECT_EQ(level, 0);
    EXPECT_EQ(count, 255);
    pb_algorithm_link_delete(link);
}

// Builds a, b, d and then removes the middle, the tail and finally the sole remaining link, so
// each unlinking case is exercised.
TEST(AlgorithmChain, AppendRemoveAndNavigate) {
    Chain c;
    ASSERT_NE(c.chain, nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 0);
    pb_algorithm_link *a = c.add(&kExtractorA);
    pb_algorithm_link *b = c.add(nullptr);
    pb_algorithm_link *d = c.add(nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 3);
    EXPECT_EQ(pb_algorithm_chain_get_first_link(c.chain), a);
    EXPECT_EQ(pb_algorithm_chain_get_last_link(c.chain), d);
    EXPECT_EQ(pb_algorithm_link_get_next(a), b);
    EXPECT_EQ(pb_algorithm_link_get_previous(d), b);
    // Appending a linked link again would close a cycle: ignored.
    pb_algorithm_chain_append_link(c.chain, a);
    pb_algorithm_chain_append_link(c.chain, b);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 3);
    EXPECT_EQ(pb_algorithm_link_get_next(d), nullptr);

    // Middle link out: its neighbours close up; the caller owns it again.
    pb_algorithm_chain_remove_link(c.chain, b);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 2);
    EXPECT_EQ(pb_algorithm_link_get_next(a), d);
    EXPECT_EQ(pb_algorithm_link_get_previous(d), a);
    // The removed link's own pointer is cleared too, so it no longer leads back into the chain.
    EXPECT_EQ(pb_algorithm_link_get_next(b), nullptr);

    // A link that is not in the chain changes nothing.
    pb_algorithm_chain_remove_link(c.chain, b);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 2);
    // The chain no longer owns b, so its destructor would not free it.
    pb_algorithm_link_delete(b);

    pb_algorithm_chain_remove_link(c.chain, d);
    pb_algorithm_link_delete(d);
    pb_algorithm_chain_remove_link(c.chain, a);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 0);
    // With the sole link gone, both ends must be reset; a stale end pointer would refer to the
    // link deleted below.
    EXPECT_EQ(pb_algorithm_chain_get_first_link(c.chain), nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_last_link(c.chain), nullptr);
    pb_algorithm_link_delete(a);
}

// The final chain is null, A, B, null, null. Searching back from the tail skips two links without
// an extractor and stops at B, before reaching A.
TEST(AlgorithmChain, LastExtractorIsTheNearestFromTheTail) {
    Chain c;
    EXPECT_EQ(pb_algorithm_chain_get_last_extractor(c.chain), nullptr);
    c.add(nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_last_extractor(c.chain), nullptr) << "no link has an extractor";
    c.add(&kExtractorA);
    c.add(&kExtractorB);
    c.add(nullptr);
    c.add(nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_last_extractor(c.chain), &kExtractorB);
}

TEST(AlgorithmChain, FinalizeTouchesOnlyTheLastLink) {
    Chain c;
    pb_algorithm_link *first = c.add(&kExtractorA);
    pb_algorithm_link *last = c.add(nullptr);
    pb_algorithm_link_set_flag(first, 2);
    // Sets bit 2 along with bit 1, so finalizing has one bit to clear and one to keep: 3 becomes
    // 1.
    pb_algorithm_link_set_flag(last, 3);
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(last), 0);

    pb_algorithm_chain_finalize(c.chain);
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(last), 1);
    EXPECT_EQ(pb_algorithm_link_get_flags(last), 1) << "other flag bits stay";
    // The shift and the reject value drop from 2 and 4 to 0 on the tail, while the first link
    // keeps both, as well as its flag, below.
    EXPECT_EQ(pb_algorithm_link_get_accept_far_shift(last), 0);
    EXPECT_EQ(pb_algorithm_link_get_reject_far(last), 0);
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(first), 0);
    EXPECT_EQ(pb_algorithm_link_get_accept_far_shift(first), 2);
    EXPECT_EQ(pb_algorithm_link_get_reject_far(first), 4);
}

// Null arguments are ignored by the setters and give zero or null from the getters.
TEST(AlgorithmChain, NullAndEmptyAreHarmless) {
    Chain c;
    pb_algorithm_chain_finalize(c.chain);  // empty chain
    pb_algorithm_chain_finalize(nullptr);
    pb_algorithm_chain_append_link(c.chain, nullptr);
    pb_algorithm_chain_remove_link(c.chain, nullptr);
    pb_algorithm_chain_delete(nullptr);
    pb_algorithm_link_delete(nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(c.chain), 0);
    EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(nullptr), 0);
    EXPECT_EQ(pb_algorithm_chain_get_first_link(nullptr), nullptr);
    EXPECT_EQ(pb_algorithm_chain_get_last_extractor(nullptr), nullptr);

    pb_algorithm_link *none = nullptr;
    pb_algorithm_link_set_flag(none, 2);
    pb_algorithm_link_clear_flag(none, 2);
    pb_algorithm_link_set_nbr_of_subtemplates(none, 3);
    pb_algorithm_set_early_reject(none, 3, 3);
    EXPECT_EQ(pb_algorithm_link_get_flags(none), 0);
    // Null does not read like a new link: this gives 0 where a new link gives 1, and the
    // subtemplate count gives 0 instead of 255.
    EXPECT_EQ(pb_algorithm_link_pass_on_feature_scores(none), 0);
    EXPECT_EQ(pb_algorithm_link_get_nbr_of_subtemplates(none), 0);
    EXPECT_EQ(pb_algorithm_link_get_next(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_previous(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_extractor(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_extract_template_type(none), 0);
    EXPECT_EQ(pb_algorithm_link_get_preprocessors(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_feature_score_extractor(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_combined_feature_score_verifier(none), nullptr);
    EXPECT_EQ(pb_algorithm_link_get_accept_far_shift(none), 0);
    EXPECT_EQ(pb_algorithm_link_get_reject_far(none), 0);
    int32_t level = -1;
    uint8_t count = 0;
    // Even with no link the outputs are written, with the same "none" pair of 0 and 255 that a new
    // link reports.
    EXPECT_EQ(pb_algorithm_get_early_reject(none, &level, &count), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(count, 255);
}

// The lambda runs with allocation failures injected, so expectations are derived from
// hook.failures() instead of being fixed. Whatever was built before a failure must remain
// consistent and be released.
TEST(AlgorithmChain, DeleteFreesEveryLinkAndCreationFailsCleanly) {
    halvo::test::for_each_allocation_failure([](halvo::test::AllocHook &hook) {
        pb_algorithm_chain *chain = pb_algorithm_chain_create();
        EXPECT_EQ(chain == nullptr, hook.failures() > 0);
        if (!chain) return;
        int32_t appended = 0;
        for (int i = 0; i < 3; i++) {
            // Taking the count before each creation ties a null result to a failure during that
            // very call.
            const long before = hook.failures();
            pb_algorithm_link *link = make_link(i == 0 ? &kExtractorA : nullptr);
            EXPECT_EQ(link == nullptr, hook.failures() > before);
            if (!link) break;
            pb_algorithm_chain_append_link(chain, link);
            ++appended;
        }
        EXPECT_EQ(appended == 3, hook.failures() == 0);
        // If the second link fails, for example, the loop stops with appended at 1 and the chain
        // must also report 1.
        EXPECT_EQ(pb_algorithm_chain_get_nbr_of_links(chain), appended);
        // Deletes the chain with its links still attached; the test frees none of them itself.
        pb_algorithm_chain_delete(chain);
    });
}

TEST(AlgorithmConfig, Defaults) {
    pb_algorithm_config config;
    // Fills the struct with a nonzero pattern first, so a field expected to be 0 passes only if
    // the call really wrote it.
    std::memset(&config, 0x5A, sizeof(config));
    // The call returns its own argument, which is also why null gives null at the end.
    EXPECT_EQ(pb_algorithm_default_config(&config), &config);
    EXPECT_EQ(config.max_templates, 96);
    EXPECT_EQ(config.priority_count, 0);
    EXPECT_EQ(config.priority_type, 0);
    EXPECT_EQ(config.final_flag, 0);
    EXPECT_EQ(config.enroll_flags, 0);
    EXPECT_EQ(config.max_template_size, 0);
    EXPECT_EQ(config.enroll_captures, 32);
    EXPECT_EQ(config.keep_same_place_captures, 0);
    EXPECT_EQ(config.second_enroll_flag, 1);
    EXPECT_EQ(config.preset_value1, 0);
    EXPECT_EQ(config.preset_value2, 0);
    EXPECT_EQ(config.preset_value3, 0);
    EXPECT_EQ(config.abort_check, nullptr);
    EXPECT_EQ(pb_algorithm_default_config(nullptr), nullptr);
}

}  // namespace
