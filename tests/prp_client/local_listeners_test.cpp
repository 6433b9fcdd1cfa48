// Readings of the local listeners over a scripted kernel: dumps that come in
// more than one datagram and lose a socket at an edge, and dumps that fail.
// What the real kernel lists is tested through the enumerations that use
// the readings (platform_specific_test, client_discovery_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "local_listeners.h"
#include "sock_diag_script.h"

namespace {

constexpr uint32_t NOBODY = 65534;

void* plain_alloc(void*, size_t size) { return std::malloc(size); }
void plain_free(void*, void* block) { std::free(block); }

struct reading_result {
    bool whole;
    std::vector<std::string> names;
    size_t requests;
};

reading_result read_with(const std::vector<sock_diag_script::answer_t>& answers) {
    sock_diag_script script(answers);
    local_listeners_t list{{nullptr, plain_alloc, plain_free}, nullptr, 0, 0};
    const char* const prefixes[] = {"QAREL-", "QARELPRP-"};
    reading_result result{local_listeners_read(&list, prefixes, 2), {}, script.requests()};
    for (size_t i = 0; i < list.count; ++i) result.names.emplace_back(list.names[i]);
    local_listeners_release(&list);
    return result;
}

// The kernel resumes a local-socket dump by position in the hash slot, with
// no flag that says the table changed: a socket that another user binds and
// closes meanwhile shifts the rest, and the one at the next datagram's start
// is never sent. A reading in more than one datagram is repeated until two
// agree, at most four in all, and every name any of them found is listed.
TEST(LocalListeners, ADumpInSeveralDatagramsIsReadUntilTwoReadingsAgree) {
    const uid_t self = geteuid();
    const std::string first = unix_listener("QAREL-first", self);
    const std::string dev1 = unix_listener("QAREL-dev1", self);
    const std::string service = unix_listener("QARELPRP-svc", 0);
    const std::string other = unix_listener("QAREL-other", NOBODY);
    const std::string end = diag_done(0);
    const sock_diag_script::answer_t whole = {first, dev1 + service + end};
    const sock_diag_script::answer_t skipped = {first, service + end};
    const std::vector<std::string> all = {"QAREL-dev1", "QAREL-first", "QARELPRP-svc"};
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;
        std::vector<std::string> names;
        size_t requests;
    } cases[] = {
        {"one datagram is read once", {{first + dev1 + service + end}}, all, 1},
        {"two datagrams alike are read twice", {whole}, all, 2},
        {"skipped at the edge in the first reading", {skipped, whole, whole}, all, 3},
        {"skipped in the last readings", {whole, skipped, skipped}, all, 3},
        {"skipped in every other reading", {skipped, whole, skipped, whole, whole}, all, 4},
        // Only the names that are listed are compared: another user's
        // sockets coming and going make no reading differ.
        {"another user's socket comes and goes", {{first, other + dev1 + service + end}, whole}, all, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const reading_result got = read_with(c.answers);
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.requests, c.requests);
    }
}

// The kernel ends a dump that failed part way with the same closing message
// as a whole one, its result code negative: the reading is then not whole,
// and what it found before is kept.
TEST(LocalListeners, ADumpThatFailsIsNotWhole) {
    const uid_t self = geteuid();
    const std::string first = unix_listener("QAREL-first", self);
    const std::string dev1 = unix_listener("QAREL-dev1", self);
    const struct {
        const char* name;
        std::vector<sock_diag_script::answer_t> answers;
        std::vector<std::string> names;
    } cases[] = {
        {"failed in its one datagram", {{first + diag_done(-ENOBUFS)}}, {"QAREL-first"}},
        {"failed in a later datagram", {{first, dev1 + diag_done(-EINTR)}}, {"QAREL-dev1", "QAREL-first"}},
        {"failed in the second reading", {{first, dev1 + diag_done(0)}, {first, diag_done(-EINTR)}},
         {"QAREL-dev1", "QAREL-first"}},
        {"refused", {{diag_error(-EPERM)}}, {}},
        {"broken off", {{first}}, {"QAREL-first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const reading_result got = read_with(c.answers);
        EXPECT_FALSE(got.whole);
        EXPECT_EQ(got.names, c.names);
    }
}

}  // namespace
