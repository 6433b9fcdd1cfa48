// The recording sink keeps every field of a log line.
#include <gtest/gtest.h>

#include "recording_log.h"

TEST(RecordingLog, KeepsLevelTagMessageTagsAndMetadata) {
    recording_log log;
    logging_setup s = log.setup("tracker");
    // Only the first two entries are counted, so the null entries past them are never read.
    logging_tag_list tags{2, {"a", "b", nullptr, nullptr, nullptr}};
    logging_metadata meta{};
    meta.count = 1;
    meta.pairs[0] = {"FileName", "x.cpp(3)"};
    // Calls the sink's log function directly, as logging code would, handing back the user_data
    // and source tag that setup stored.
    s.log(LOGGING_LEVEL_WARNING, s.user_data, s.source_tag, "hello", tags, &meta);
    // A null metadata pointer must give an empty metadata list.
    s.log(LOGGING_LEVEL_ERROR, s.user_data, s.source_tag, "no meta", logging_tag_list{}, nullptr);

    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LOGGING_LEVEL_WARNING);
    EXPECT_EQ(lines[0].source_tag, "tracker");
    EXPECT_EQ(lines[0].message, "hello");
    EXPECT_EQ(lines[0].tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lines[0].meta("FileName"), "x.cpp(3)");
    EXPECT_TRUE(lines[1].metadata.empty());
}
