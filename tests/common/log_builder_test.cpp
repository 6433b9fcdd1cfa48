/*
 * Checks log_builder, create_tags and log_file_base_name against a recording sink. Each
 * log_builder call should reach the sink as one line, with its level, the source tag, the
 * printf-formatted message, the tags and metadata pairs built from the file, line and function. A
 * sink with no log function must survive the call. Long text is cut to fixed lengths. create_tags
 * keeps at most five tags and stops at the first nullptr, and log_file_base_name strips
 * directories.
 */
#include "log_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "recording_log.h"

TEST(LogBuilder, EntryCarriesMessageOneTagAndTwoMetadataPairs) {
    recording_log log;
    log_builder(log.setup("tracker"), LOGGING_LEVEL_ERROR, create_tags(0, "tracker", nullptr),
                nullptr, "tracker.cpp", "connect", 42, "%s (%08x)", "site", 4);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOGGING_LEVEL_ERROR);
    EXPECT_EQ(lines[0].source_tag, "tracker");
    EXPECT_EQ(lines[0].message, "site (00000004)");
    ASSERT_EQ(lines[0].tags.size(), 1u);
    EXPECT_EQ(lines[0].tags[0], "tracker");
    ASSERT_EQ(lines[0].metadata.size(), 2u);
    EXPECT_EQ(lines[0].metadata[0].first, "FileName");
    // The line number is appended to the file name in parentheses rather than given a pair of its
    // own.
    EXPECT_EQ(lines[0].metadata[0].second, "tracker.cpp(42)");
    EXPECT_EQ(lines[0].metadata[1].first, "Function");
    EXPECT_EQ(lines[0].metadata[1].second, "connect");
}

TEST(LogBuilder, NullFunctionLeavesOnlyFileName) {
    recording_log log;
    log_builder(log.setup(), LOGGING_LEVEL_WARNING, create_tags(0, nullptr), nullptr, "f.cpp",
                nullptr, 1, "x");
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOGGING_LEVEL_WARNING);
    // With a nullptr function the Function pair is left out entirely rather than sent empty.
    ASSERT_EQ(lines[0].metadata.size(), 1u);
    EXPECT_EQ(lines[0].metadata[0].first, "FileName");
}

TEST(LogBuilder, SinkWithoutLogFunctionGetsNothing) {
    // Nothing to observe but the absence of a crash: the call must not touch
    // the NULL function.
    log_builder(silent_log(), LOGGING_LEVEL_ERROR, create_tags(0, "t", nullptr), nullptr, "f", "g",
                1, "%s", "x");
}

TEST(LogBuilder, LongMessageIsCutAt1024Characters) {
    recording_log log;
    std::string text(3000, 'a');
    log_builder(log.setup(), LOGGING_LEVEL_ERROR, create_tags(0, nullptr), nullptr,
                text.c_str(), "g", 7, "%s", text.c_str());
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.size(), 1024u);
    // The FileName value, built from the 3000-character file name plus "(7)", comes back at 1023
    // characters, one fewer than the message.
    EXPECT_EQ(lines[0].metadata[0].second.size(), 1023u);
}

TEST(CreateTags, KeepsFiveAndStopsAtFirstNull) {
    struct row {
        const char* name;
        logging_tag_list list;
        int count;
    } rows[] = {
        {"none", create_tags(0, nullptr), 0},
        {"one", create_tags(0, "a", nullptr), 1},
        {"null second", create_tags(0, "a", nullptr, "c", nullptr), 1},
        {"six", create_tags(0, "a", "b", "c", "d", "e", "f", nullptr), 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.list.count, r.count);
        // Slots after the kept tags must be nullptr, including in the six-tag row, whose sixth tag
        // is dropped.
        for (int i = r.count; i < LOGGING_MAX_TAGS; ++i) EXPECT_EQ(r.list.tags[i], nullptr);
    }
    logging_tag_list six = create_tags(0, "a", "b", "c", "d", "e", "f", nullptr);
    // The fifth kept tag is "e", so the tag dropped from six is the last one, "f".
    EXPECT_STREQ(six.tags[4], "e");
}

TEST(LogFileBaseName, DropsDirectories) {
    // static_assert shows that log_file_base_name can be evaluated at compile time.
    static_assert(std::string_view(log_file_base_name("/a/b/tracker.cpp")) == "tracker.cpp");
    EXPECT_STREQ(log_file_base_name("tracker.cpp"), "tracker.cpp");
}
