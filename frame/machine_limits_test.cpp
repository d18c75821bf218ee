/*
 * Tests the limit decisions and message texts, mostly on made-up figures, so that the machine's
 * own limits hardly matter. The first test covers what plan() decides from a soft and a hard
 * limit, the next two the wording of a limit refused or reached and the cases that must yield no
 * text. The last takes a LimitError apart into type name and message and builds it again from
 * them.
 */
#include "frame/machine_limits.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vgf::machine_limits {
namespace {

// A limit enough for the run is left alone; a soft one below what it wants
// is raised as far as the hard one allows; a hard one below what it needs
// is refused.
TEST(MachineLimitsTest, ASoftLimitIsRaisedTowardWhatTheRunWantsAndAHardOneBelowItsNeedRefused) {
    constexpr rlim_t kNone = RLIM_INFINITY, kLeast = 9, kWanted = 64;
    const struct {
        rlim_t soft, hard;
        std::optional<rlim_t> raise_to;
        bool refused;
    } cases[] = {
        {1024, 4096, std::nullopt, false}, {kNone, kNone, std::nullopt, false},
        {8, 4096, 64, false},              {8, kNone, 64, false},
        {8, 20, 20, false},                {8, 9, 9, false},
        {8, 8, std::nullopt, true},        {3, 8, std::nullopt, true},
    };
    // A soft 8 misses the 9 needed, so it goes up to the lesser of 64 and the hard limit: 64 under
    // 4096, 20 under 20, and 9 under 9, which just suffices. Under a hard 8 no raise could reach
    // 9, so the step is refused and raise_to stays empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
        const Step step = plan(c.soft, c.hard, kLeast, kWanted);
        EXPECT_EQ(step.raise_to, c.raise_to);
        EXPECT_EQ(step.refused, c.refused);
    }
}

TEST(MachineLimitsTest, ALineNamesTheLimitItsValueAndTheReason) {
    EXPECT_EQ(descriptors_refused(8, 8, 9), "Error: The limit of open files (ulimit -n 8) is below the 9 the run needs.");
    // With soft 4 and hard 8 the hard limit is the one named, by -Hn, since a plain ulimit -n
    // would show 4.
    EXPECT_EQ(descriptors_refused(4, 8, 9), "Error: The limit of open files (ulimit -Hn 8) is below the 9 the run needs.");
    EXPECT_EQ(stack_refused(rlim_t{128} << 10, rlim_t{128} << 10, rlim_t{172} << 10),
              "Error: The stack limit (ulimit -s 128) is below the 172 KB the run needs.");
    const std::string reason = ": Resource temporarily unavailable.";
    EXPECT_EQ(nproc_text(3, 3, false), "The process limit was reached (ulimit -u 3)" + reason);
    EXPECT_EQ(nproc_text(3, 40, false), "The process limit was reached (ulimit -u 3)" + reason);
    // Pairs of a pids.max text and a count: "max" sets no bound, so 12 of 12 in the middle is the
    // limit reached.
    EXPECT_EQ(pids_text({{"max", 90}, {"12", 12}, {"max", 200}}),
              "The process limit of the control group was reached (pids.max 12)" + reason);
    EXPECT_EQ(descriptor_limit_text(ENFILE), "The system's limit of open files was reached: Too many open files in system.");
    // The number is the test process's own limit, so only the text around it is compared.
    const std::string files = descriptor_limit_text(EMFILE).value_or("");
    EXPECT_TRUE(files.starts_with("The limit of open files was reached (ulimit -n ")) << files;
    EXPECT_TRUE(files.ends_with("): Too many open files.")) << files;
}

// Memory, or a limit with room left, is no process limit.
TEST(MachineLimitsTest, OnlyALimitReachedIsNamed) {
    EXPECT_EQ(nproc_text(3, 2, false), std::nullopt);
    EXPECT_EQ(nproc_text(3, 40, true), std::nullopt);  // root and the capable pass it
    EXPECT_EQ(nproc_text(RLIM_INFINITY, 40, false), std::nullopt);
    EXPECT_EQ(pids_text({{"12", 11}, {"max", 200}}), std::nullopt);
    EXPECT_EQ(pids_text({}), std::nullopt);
    EXPECT_EQ(process_limit_line(ENOMEM), std::nullopt);
    EXPECT_EQ(descriptor_limit_text(ENOENT), std::nullopt);
}

TEST(MachineLimitsTest, AnErrorsClassNamesItsKind) {
    for (const Kind kind : {Kind::Processes, Kind::Descriptors, Kind::Stack}) {
        const LimitError e(kind, "The limit was reached.");
        EXPECT_EQ(as_int(e.code()), 44);
        EXPECT_EQ(e.line(), "Error: The limit was reached.");
        const auto again = limit_error_of(e.type_name(), e.message());
        ASSERT_TRUE(again.has_value()) << e.type_name();
        EXPECT_EQ(again->kind(), kind);
        EXPECT_EQ(again->message(), e.message());
    }
    // The type name decides: a message about an exhausted resource is not enough under OSError.
    EXPECT_FALSE(limit_error_of("OSError", "[Errno 11] Resource temporarily unavailable").has_value());
}

}  // namespace
}  // namespace vgf::machine_limits
