// Recording log sink for tests.
#include "recording_log.h"

namespace {

// Log function that setup installs. Every string is copied, with a null one becoming "". Tags and
// metadata are capped at the logging limits even where the counts claim more.
void record(logging_level level, void* user_data, const char* source_tag, const char* message,
            logging_tag_list tags, logging_metadata* metadata) {
    auto* log = static_cast<recording_log*>(user_data);
    recorded_log_line line{level, source_tag ? source_tag : "", message ? message : "", {}, {}};
    for (int i = 0; i < tags.count && i < LOGGING_MAX_TAGS; ++i)
        line.tags.emplace_back(tags.tags[i] ? tags.tags[i] : "");
    if (metadata) {
        for (int i = 0; i < metadata->count && i < LOGGING_MAX_METADATA; ++i) {
            const logging_metadata_pair& p = metadata->pairs[i];
            line.metadata.emplace_back(p.key ? p.key : "", p.value ? p.value : "");
        }
    }
    // The line is built before the lock is taken, so only the append holds it and lines from
    // several threads land whole.
    std::lock_guard<std::mutex> guard(log->lock);
    log->lines.push_back(std::move(line));
}

}  // namespace

std::string recorded_log_line::meta(const std::string& key) const {
    // The first pair with the key wins, and a key whose value is empty looks the same as an absent
    // one.
    for (const auto& [k, v] : metadata)
        if (k == key) return v;
    return "";
}

logging_setup recording_log::setup(const char* source_tag) {
    return logging_setup{record, nullptr, source_tag, this};
}

std::vector<recorded_log_line> recording_log::snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

void recording_log::clear() {
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
}
