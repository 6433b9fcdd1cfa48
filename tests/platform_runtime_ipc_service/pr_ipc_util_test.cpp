// Server identifiers, the bounded copy, the insertion lock and the platform
// helpers, the process names read from children started here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform.h"
#include "pr_ipc_util.h"
#include "text_shape.h"

namespace {

namespace fs = std::filesystem;
using namespace pr_ipc_util;
using namespace pris_platform;

// The fallback is a random identifier, whole or cut after its last part's
// first eight digits (the process id).
bool fallback_shaped(std::string_view text) {
    // Accepts 32 characters up to the full random shape, where the text must match the same-length
    // prefix of RANDOM_UUID_SHAPE. The 35-character result of a 36-byte buffer passes.
    return text.size() >= 32 && text.size() <= RANDOM_UUID_SHAPE.size() &&
           has_shape(text, RANDOM_UUID_SHAPE.substr(0, text.size()));
}

struct uuid_source_reset {
    // Restores the default uuid source when the test ends, so later tests read the kernel file
    // again.
    ~uuid_source_reset() { set_uuid_source(nullptr); }
};

TEST(get_uuid, a_37_byte_buffer_gets_the_kernel_text) {
    std::ifstream file("/proc/sys/kernel/random/uuid");
    if (!file) {
        GTEST_SKIP() << "no kernel uuid file";
    }
    char buffer[37];
    // Filling with 'z' shows that get_uuid writes the terminator itself. 37 bytes hold the
    // 36-character text plus NUL.
    memset(buffer, 'z', sizeof buffer);
    EXPECT_TRUE(get_uuid(buffer, sizeof buffer));
    EXPECT_EQ(buffer[36], '\0');
    EXPECT_TRUE(has_shape(buffer, UUID_SHAPE)) << buffer;
}

TEST(get_uuid, a_36_byte_buffer_gets_the_fallback_cut_to_35) {
    char buffer[36];
    // A 36-byte buffer cannot hold 36 characters plus NUL, so the fallback is used and cut to 35.
    EXPECT_TRUE(get_uuid(buffer, sizeof buffer));
    EXPECT_EQ(strlen(buffer), 35u);
    // The fallback puts '4' at index 14 and one of 8, 9, a or b at index 19.
    EXPECT_EQ(buffer[14], '4');
    EXPECT_NE(strchr("89ab", buffer[19]), nullptr) << buffer;
    EXPECT_TRUE(fallback_shaped(buffer)) << buffer;
    char pid_text[16];
    snprintf(pid_text, sizeof pid_text, "%08x", static_cast<unsigned>(getpid()));
    // Characters 24 through 31 are the process id as eight lowercase hex digits.
    EXPECT_EQ(std::string(buffer + 24, 8), pid_text);
    char other[36];
    get_uuid(other, sizeof other);
    EXPECT_STRNE(buffer, other);
}

TEST(get_uuid, a_short_or_missing_kernel_file_gives_the_fallback) {
    uuid_source_reset reset;
    const fs::path short_file = fs::path(TEST_WORK_DIR) / "short_uuid";
    // A source shorter than a full identifier, like a missing file, must give the fallback, here
    // whole at 36 characters.
    std::ofstream(short_file) << "0123456789abcdef0123";
    for (const fs::path& source : {short_file, fs::path(TEST_WORK_DIR) / "no_such_file"}) {
        set_uuid_source(source.c_str());
        char buffer[64];
        EXPECT_TRUE(get_uuid(buffer, sizeof buffer));
        EXPECT_EQ(strlen(buffer), 36u) << source;
        EXPECT_TRUE(fallback_shaped(buffer)) << buffer;
    }
}

// get_uuid must not draw from rand(), so the first number after srand(1234) is the same with or
// without a call in between.
TEST(get_uuid, the_host_rand_sequence_is_untouched) {
    srand(1234);
    const int expected = rand();
    srand(1234);
    char buffer[36];
    get_uuid(buffer, sizeof buffer);
    EXPECT_EQ(rand(), expected);
}

TEST(terminated_strncpy, bounds_pads_and_terminates) {
    char out[8];
    memset(out, 'z', sizeof out);
    // At most size minus one characters are copied, then a terminator: "abcdefghijk" into 8 bytes
    // gives "abcdefg".
    EXPECT_EQ(terminated_strncpy(out, "abcdefghijk", sizeof out), out);
    EXPECT_STREQ(out, "abcdefg");
    memset(out, 'z', sizeof out);
    terminated_strncpy(out, "ab", sizeof out);
    EXPECT_STREQ(out, "ab");
    // A short source is padded with NUL up to the buffer's end.
    for (size_t i = 2; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], '\0') << i;
    }
    memset(out, 'z', sizeof out);
    // With size 0 nothing is written, not even a terminator.
    terminated_strncpy(out, "ab", 0);
    EXPECT_EQ(out[0], 'z');
}

TEST(scoped_multilock, holds_both_until_it_ends) {
    sif_ctx* ctx = sif_context_create(2, 0, 0, nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    sif_mutex* first = sif_mutex_create(ctx);
    sif_mutex* second = sif_mutex_create(ctx);
    {
        scoped_multilock_t lock(first, second);
        // While the lock object lives, try_lock on either mutex returns 0. Once it ends both
        // succeed with 1, so both must be unlocked again below.
        EXPECT_EQ(sif_mutex_try_lock(first), 0);
        EXPECT_EQ(sif_mutex_try_lock(second), 0);
    }
    EXPECT_EQ(sif_mutex_try_lock(first), 1);
    EXPECT_EQ(sif_mutex_try_lock(second), 1);
    sif_mutex_unlock(first);
    sif_mutex_unlock(second);
    sif_context_destroy(ctx);
    EXPECT_EQ(get_current_thread_id(), static_cast<unsigned long>(pthread_self()));
}

// A copy of sleep under the given name, run as a child until the test ends.
struct named_child_t {
    // A copy of /bin/sleep under the given name, run for 60 seconds. The destructor kills and
    // reaps the child and then removes the copy.
    fs::path path;
    pid_t pid = -1;

    explicit named_child_t(const std::string& name) {
        const fs::path dir = fs::path(TEST_WORK_DIR) / "children";
        fs::create_directories(dir);
        path = dir / name;
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all);
        pid = fork();
        if (pid == 0) {
            execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
            // _exit leaves the forked child without running the parent's exit handlers if exec
            // fails.
            _exit(127);
        }
    }
    ~named_child_t() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    // Until exec has replaced the forked image, /proc names this test.
    bool wait_for_exec() const {
        // Polls up to 30000 times, 1 ms apart, until the child's process path equals the copy's
        // path.
        for (int i = 0; i < 30000; ++i) {
            char out[4096];
            if (get_process_path(out, sizeof out, pid) && out == path.string()) {
                return true;
            }
            usleep(1000);
        }
        return false;
    }
};

TEST(process_name, a_seven_character_executable_name) {
    named_child_t child("sleeper");
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.wait_for_exec());
    char name[64];
    EXPECT_EQ(platform_get_process_name_utf8(child.pid, name, sizeof name), 7u);
    EXPECT_STREQ(name, "sleeper");
    char small[4];
    // A 4-byte buffer holds "sle" plus NUL, and the truncated length 3 is returned.
    EXPECT_EQ(platform_get_process_name_utf8(child.pid, small, sizeof small), 3u);
    EXPECT_STREQ(small, "sle");
    wchar_t wide[16];
    EXPECT_EQ(platform_get_process_name(child.pid, wide, 16), 7u);
    EXPECT_STREQ(wide, L"sleeper");
    char path[8];
    // An 8-byte buffer cannot hold the child's full path, so the path lookup fails.
    EXPECT_FALSE(get_process_path(path, sizeof path, child.pid));
}

TEST(process_name, wide_names_must_fit_whole) {
    named_child_t five("abcde");
    ASSERT_TRUE(five.wait_for_exec());
    wchar_t wide[256];
    // Wide names need room for the terminator as well: 6 units fit "abcde", while with 5 the call
    // returns 0 instead of truncating.
    EXPECT_EQ(platform_get_process_name(five.pid, wide, 6), 5u);
    EXPECT_STREQ(wide, L"abcde");
    EXPECT_EQ(platform_get_process_name(five.pid, wide, 5), 0u);

    named_child_t long_name(std::string(127, 'n'));
    ASSERT_TRUE(long_name.wait_for_exec());
    // Even with room for 256 units, the test expects a 127-character name to give 0 and a
    // 126-character one to come back whole.
    EXPECT_EQ(platform_get_process_name(long_name.pid, wide, 256), 0u);

    named_child_t fits(std::string(126, 'm'));
    ASSERT_TRUE(fits.wait_for_exec());
    EXPECT_EQ(platform_get_process_name(fits.pid, wide, 256), 126u);
    EXPECT_EQ(std::wstring(wide), std::wstring(126, L'm'));
}

TEST(process_name, an_unknown_pid_gives_0) {
    char name[64];
    wchar_t wide[64];
    // The test expects no process to have this pid. A null buffer or a zero size also gives 0.
    EXPECT_EQ(platform_get_process_name_utf8(0x7ffffffe, name, sizeof name), 0u);
    EXPECT_EQ(platform_get_process_name(0x7ffffffe, wide, 64), 0u);
    EXPECT_EQ(platform_get_process_name_utf8(getpid(), nullptr, 64), 0u);
    EXPECT_EQ(platform_get_process_name_utf8(getpid(), name, 0), 0u);
}

TEST(platform_helpers, wide_conversion_compare_and_exchange) {
    const uint16_t text[] = {'a', 0xD83D, 0xDE00, 'b', 0};  // a surrogate pair stays two units
    wchar_t out[8];
    // Each UTF-16 unit is copied as one wchar_t, so the pair stays two units. With a count of 3
    // only two units fit before the terminator.
    convert_to_wchar(text, out, 8);
    EXPECT_EQ(std::wstring(out), (std::wstring{L'a', 0xD83D, 0xDE00, L'b'}));
    convert_to_wchar(text, out, 3);
    EXPECT_EQ(std::wstring(out), (std::wstring{L'a', 0xD83D}));

    EXPECT_EQ(platform_string_compare(L"Tracker", L"tracker", true), 0);
    EXPECT_NE(platform_string_compare(L"Tracker", L"tracker", false), 0);

    int a = 0;
    int b = 0;
    void* target = &a;
    // The second argument is the new value and the third the expected one. The swap fails while
    // target holds &a but &b is expected, and succeeds when &a is expected.
    EXPECT_FALSE(atomic_compare_and_swap_pointer(&target, &b, &b));
    EXPECT_EQ(target, &a);
    EXPECT_TRUE(atomic_compare_and_swap_pointer(&target, &b, &a));
    EXPECT_EQ(target, &b);
    EXPECT_EQ(msleep(1), 0);
}

}  // namespace
