// The ways into the user's sink: printf-style lines, the middleware's
// formatted entries, and the embedded service's and discovery's sinks.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "discovery.h"
#include "internal.h"

namespace {

// While allocations succeed, a 300-character line reaches the sink whole. Once allocation fails,
// lines are cut to 255 characters. A 254-character line fits either way, and a null api writes
// nothing.
TEST(Logf, LongLinesWholeThroughTheAllocatorAndCutWithoutIt) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    const std::string text(300, 'x');
    internal_logf(counted.api, LOGGING_LEVEL_WARNING, "%s", text.c_str());
    // From this call count on, the counted allocator's calls fail, so the next two lines take the
    // path without allocation.
    counted.fail_from = counted.calls.load();
    internal_logf(counted.api, LOGGING_LEVEL_DEBUG, "%s", text.c_str());
    internal_logf(counted.api, LOGGING_LEVEL_DEBUG, "%s", std::string(254, 'y').c_str());
    internal_logf(nullptr, LOGGING_LEVEL_ERROR, "nothing");
    const auto lines = counted.snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, text);
    EXPECT_EQ(lines[0].level, QAREL_LOG_LEVEL_WARN);
    // The 300 'x' characters come out as the first 255.
    EXPECT_EQ(lines[1].text, text.substr(0, 255));
    EXPECT_EQ(lines[1].level, QAREL_LOG_LEVEL_DEBUG);
    EXPECT_EQ(lines[2].text.size(), 254u);
    // Allocation is restored before the live count is read.
    counted.fail_from = -1;
    EXPECT_EQ(counted.live, 1);  // only the context itself
}

// Copies the pointers in the order given and sets count to how many there are. Nothing here bounds
// the count against the tags array.
logging_tag_list tags_of(std::initializer_list<const char*> tags) {
    logging_tag_list list{};
    for (const char* t : tags) list.tags[list.count++] = t;
    return list;
}

struct entry_row {
    const char* name;
    logging_level level;
    const char* source;
    const char* message;
    std::vector<std::pair<const char*, const char*>> metadata;
    logging_tag_list tags;
    // When expected is nullptr, sink_level is never compared.
    const char* expected;  // nullptr: nothing reaches the sink
    qarel_log_level_t sink_level;
};

// The rows show the fixed form. The level is padded to five characters, for example "INFO-". The
// source is padded with '-' or cut to ten characters: "OLC" becomes "OLC-------", and
// "abcdefghijk" becomes "abcdefghij". The message is quoted, and the braces hold metadata and
// tags. Without metadata or tags, the whole text ends at "{". A tag count of 6, above five, drops
// all tags. A negative level is written as ERROR, and level 5 writes nothing.
TEST(FormattedEntry, FixedFormAfterTheStamp) {
    const entry_row rows[] = {
        {"OLC with file, function and tag", LOGGING_LEVEL_ERROR, "OLC", "m",
         {{"FileName", "prp_client.cpp"}, {"Function", "prp_client_create"}}, tags_of({"PRP"}),
         "ERROR [OLC-------] \"m\" {FileName:\"prp_client.cpp\",Function:\"prp_client_create\",Tags:[\"PRP\"]}",
         QAREL_LOG_LEVEL_ERROR},
        {"neither metadata nor tags", LOGGING_LEVEL_INFORMATION, "OLC", "plain", {}, tags_of({}),
         "INFO- [OLC-------] \"plain\" {", QAREL_LOG_LEVEL_INFO},
        {"source of eleven characters", LOGGING_LEVEL_WARNING, "abcdefghijk", "m", {}, tags_of({}),
         "WARN- [abcdefghij] \"m\" {", QAREL_LOG_LEVEL_WARN},
        {"no source", LOGGING_LEVEL_DEBUG, nullptr, "m", {}, tags_of({}), "DEBUG [----------] \"m\" {",
         QAREL_LOG_LEVEL_DEBUG},
        {"pair with a null value keeps its comma; two tags", LOGGING_LEVEL_TRACE, "legacy service", "m",
         {{"FileName", nullptr}, {"Line", "7"}}, tags_of({"A", "B"}),
         "TRACE [legacy ser] \"m\" {,Line:\"7\",Tags:[\"A\",\"B\"]}", QAREL_LOG_LEVEL_TRACE},
        {"tag count beyond five means no tags", LOGGING_LEVEL_ERROR, "OLC", "m", {},
         logging_tag_list{6, {"a", "b", "c", "d", "e"}}, "ERROR [OLC-------] \"m\" {", QAREL_LOG_LEVEL_ERROR},
        {"negative level goes as error", static_cast<logging_level>(-3), "OLC", "m", {}, tags_of({}),
         "ERROR [OLC-------] \"m\" {", QAREL_LOG_LEVEL_ERROR},
        {"level 5", static_cast<logging_level>(5), "OLC", "m", {}, tags_of({}), nullptr, QAREL_LOG_LEVEL_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        counting_api counted;
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        logging_metadata metadata{};
        for (auto [k, v] : row.metadata) metadata.pairs[metadata.count++] = {k, v};
        // Metadata is passed only when the row has pairs. Rows without pairs therefore also test a
        // null metadata pointer.
        internal_log(row.level, counted.api, row.source, row.message, row.tags,
                     row.metadata.empty() ? nullptr : &metadata);
        const auto lines = counted.snapshot();
        if (row.expected == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, row.expected);
        EXPECT_EQ(lines[0].level, row.sink_level);
    }
}

// Nothing is written past the entry's 4,096 bytes, however long the parts.
TEST(FormattedEntry, LongPartsStayInsideTheEntry) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    const std::string huge(5000, 'm');
    const std::string value(3900, 'v');
    logging_metadata metadata{};
    metadata.pairs[metadata.count++] = {"K", value.c_str()};
    metadata.pairs[metadata.count++] = {"K2", value.c_str()};
    internal_log(LOGGING_LEVEL_ERROR, counted.api, "OLC", huge.c_str(), tags_of({"T"}), &metadata);
    internal_log(LOGGING_LEVEL_ERROR, counted.api, "OLC", "m", tags_of({value.c_str(), "x"}), &metadata);
    const auto lines = counted.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    // The 5000-character message alone exceeds the entry, so the text reaches the limit exactly.
    // The second entry may stop short of it, because a part that does not fit is not written.
    EXPECT_EQ(lines[0].text.size(), 4095u - 29u);
    EXPECT_LE(lines[1].text.size(), 4095u - 29u);
    // The first pair fits, the second leaves only its comma, the tags do not fit.
    EXPECT_NE(lines[1].text.find("{K:\"" + value + "\",,}"), std::string::npos);
}

// Levels 0 and 4, and any level outside 0 to 4, pass as ERROR. Levels 1 to 3 are dropped. The text
// arrives unformatted, so "%s" is not used as a format.
TEST(ServiceSink, OnlyErrorsAndUnknownLevelsPassAsErrors) {
    struct row {
        int32_t level;
        bool passes;
    } rows[] = {{0, true}, {1, false}, {2, false}, {3, false}, {4, true}, {-1, true}, {9, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        counting_api counted;
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        qarel_custom_log_t sink = counted.log();
        pris_log(&sink, r.level, "service text %s");
        const auto lines = counted.snapshot();
        ASSERT_EQ(lines.size(), r.passes ? 1u : 0u);
        if (r.passes) {
            EXPECT_EQ(lines[0].level, QAREL_LOG_LEVEL_ERROR);
            EXPECT_EQ(lines[0].text, "service text %s");
        }
    }
    // Called with a null sink, the call is only required to return.
    pris_log(nullptr, 0, "nothing");
}

// Levels 0 to 3 go to DEBUG and 4 goes to TRACE. Both 5 and -1 go to ERROR. The "%n" in the text
// reaches the sink verbatim and is never used as a format.
TEST(DiscoverySink, LevelsMovedToDebugAndTrace) {
    struct row {
        int32_t level;
        qarel_log_level_t sink;
    } rows[] = {{0, QAREL_LOG_LEVEL_DEBUG}, {1, QAREL_LOG_LEVEL_DEBUG}, {2, QAREL_LOG_LEVEL_DEBUG},
                {3, QAREL_LOG_LEVEL_DEBUG}, {4, QAREL_LOG_LEVEL_TRACE}, {5, QAREL_LOG_LEVEL_ERROR},
                {-1, QAREL_LOG_LEVEL_ERROR}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        counting_api counted;
        ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
        discovery_log(counted.api, static_cast<discovery_log_level_t>(r.level), "found %n nothing");
        const auto lines = counted.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, r.sink);
        EXPECT_EQ(lines[0].text, "found %n nothing");
    }
}

TEST(DiscoverySink, WriterCutsAt255) {
    counting_api counted;
    ASSERT_EQ(counted.create(), QAREL_ERROR_NO_ERROR);
    // The writer takes the api together with discovery_log as its sink function.
    const discovery_custom_log_t log{counted.api, discovery_log};
    discovery_logf(&log, DISCOVERY_LOG_LEVEL_ERROR, "%s", std::string(400, 'd').c_str());
    const auto lines = counted.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    // The 400 'd' characters are formatted and then cut to the first 255. At DEBUG, the level
    // follows discovery_log's mapping.
    EXPECT_EQ(lines[0].text, std::string(255, 'd'));
    EXPECT_EQ(lines[0].level, QAREL_LOG_LEVEL_DEBUG);
}

}  // namespace
