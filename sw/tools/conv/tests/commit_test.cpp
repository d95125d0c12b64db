// SPDX-License-Identifier: MIT
//
// The end of an in-place run, once the result is complete: put in the
// file's place and on the disk wherever the runner may replace the file,
// and told as it happened.
#include "inplace_fixture.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using commit = small_inplace;

// A close that fails once the result and its name are on the disk tells
// nothing about the data: the run ends with status 0, the file converted,
// rather than with a failure that a second run would answer by converting
// it back.
TEST_F(commit, close_failing_after_the_sync_is_not_a_failure)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    const removed_at_end trace{dir + ".trace"};
    write_file(path("f"), original);
    // The result's close is the last that the run's main thread makes.  A
    // first run counts that thread's closes, which is what strace numbers
    // them by; the runs that make one fail start a little past that count
    // and step back, so that the close made to fail is the last one even
    // where two runs do not close alike: the highest number that fails one
    // is the last.
    limits counted;
    counted.wrap = under_strace(trace.path, {"-e", "trace=close"});
    ASSERT_EQ(run({"f", "f"}, counted).status, 0);
    std::istringstream lines(read_file(trace.path));
    std::string main_thread;
    int closes = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty())
            main_thread = thread;
        if (thread == main_thread && line.find(" close(") != std::string::npos)
            ++closes;
    }
    ASSERT_GT(closes, 0) << "the run closed nothing";
    result r{};
    bool failed = false;
    for (int nth = closes + 3; nth > 0 && !failed; --nth) {
        write_file(path("f"), original);
        limits failing;
        failing.wrap = under_strace(
            trace.path, {"-e", "trace=close", "-e",
                         "inject=close:error=EIO:when=" + std::to_string(nth)});
        r = run({"f", "f"}, failing);
        failed = read_file(trace.path).find("(INJECTED)") != std::string::npos;
    }
    if (!failed)
        GTEST_SKIP() << "strace made none of the run's closes fail";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("f")), converted));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

// A sync of the folder that fails once the result is in the file's place
// fails the run, but says that the file is converted, lest a second run
// convert it back: only the new name's place on the disk is in doubt.
TEST_F(commit, folder_sync_failing_after_the_exchange_says_converted)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    const removed_at_end trace{dir + ".trace"};
    write_file(path("f"), original);
    // The result's sync, then the folder's.
    limits lim;
    lim.wrap = under_strace(trace.path, {"-e", "trace=fsync,renameat2", "-e",
                                         "inject=fsync:error=EIO:when=2"});
    const result r = run({"f", "f"}, lim);
    const std::string calls = read_file(trace.path);
    const std::size_t failed = calls.find("(INJECTED)");
    ASSERT_NE(failed, std::string::npos) << "strace made no sync fail";
    ASSERT_LT(calls.find("renameat2("), failed)
        << "the sync made to fail came before the exchange";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f\nf\n");
    // The program's C library's text for EIO (musl's differs from glibc's).
    std::string said = says("fsync", EIO);
    said.pop_back();
    EXPECT_EQ(r.err, said +
                         ": the file was converted, but its new name may "
                         "not be on the disk yet; do not convert it again\n");
    EXPECT_TRUE(same_bytes(read_file(path("f")), converted));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

// A drop folder (mode 1733: anyone may add a file, only its owner list
// it) holds files that their owners may replace but not list: the owner
// converts one in place, though the folder cannot be opened for reading.
TEST_F(commit, file_in_a_folder_its_owner_may_not_read)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    if (portable_build())
        GTEST_SKIP() << "the portable build needs to read the folder";
    const struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    fs::permissions(dir, fs::perms(0755));
    const std::string drop = path("drop");
    fs::create_directory(drop);
    ASSERT_EQ(chmod(drop.c_str(), 01733), 0);
    write_file(drop + "/f", original);
    ASSERT_EQ(chown((drop + "/f").c_str(), pw->pw_uid, pw->pw_gid), 0);
    limits lim;
    lim.as_nobody = true;
    const result r = run({"drop/f", "drop/f"}, lim);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(drop + "/f"), converted));
    EXPECT_EQ(listing(drop), std::vector<std::string>{"f"});
}

} // namespace
