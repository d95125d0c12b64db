// SPDX-License-Identifier: MIT
//
// A write that fails ends the run at once, saying why, and loses nothing:
// a write into a FIFO whose reader goes away, into a full device, or past
// a file-size limit, into another file or in place.
#include "inplace_fixture.h"
#include "quadflip.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// How the write fails: into a FIFO whose reader takes 16 bytes and goes
// away, or into a full device (/dev/full); and the inputs to try it with,
// one run each: a file of a few blocks, or /dev/zero, which never ends.
struct failure_case {
    const char *name;
    bool reader_goes; // else /dev/full
    std::vector<std::string> ins;
    int err; // as the run tells it
};

using failed_writes = table<failure_case>;

// The path lines of a run from in to out.
std::string said(const std::string &in, const std::string &out)
{
    return in + "\n" + out + "\n";
}

// A failed write ends the run at once, in one thread and with the writing
// thread started: the reader stops too, even on an input that never ends.
TEST_P(failed_writes, end_the_run_at_once)
{
    POSIX_ONLY();
    const failure_case &c = GetParam();
    const std::string out = c.reader_goes ? "out" : "/dev/full";
    if (c.reader_goes)
        ASSERT_EQ(mkfifo(path(out).c_str(), 0600), 0);
    else if (access(out.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    write_file(path("in"), noise(4 * bufsize));
    for (const std::string &prog : {program(), two_threads_program()})
        for (const std::string &in : c.ins) {
            if (prog.empty())
                continue;
            SCOPED_TRACE(prog);
            SCOPED_TRACE(in);
            limits lim;
            lim.program = prog;
            child ch = start({in, out}, dir, lim);
            reaper guard{ch.pid};
            if (c.reader_goes) {
                int fd = open(path(out).c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                char some[16];
                const ssize_t got = read(fd, some, sizeof some);
                close(fd);
                ASSERT_EQ(got, static_cast<ssize_t>(sizeof some));
            }
            result r = finish_in_time(ch);
            EXPECT_TRUE(r.ended) << "still reading 20 s after the write failed";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, said(in, out));
            EXPECT_EQ(r.err, says("write", c.err));
        }
}

INSTANTIATE_TEST_SUITE_P(
    table, failed_writes,
    ::testing::Values(
        failure_case{"reader_goes_away", true, {"in", "/dev/zero"}, EPIPE},
        failure_case{"device_full", false, {"/dev/zero"}, ENOSPC}),
    named<failure_case>);

// A file-size limit stops the output at any point: in the first write, in
// the middle, or in the flush of the last partial block.  (The limit binds
// the captured standard output and error too, so it stays above their size.)
TEST_F(failed_writes, past_the_file_size_limit)
{
    POSIX_ONLY();
    const std::string in = noise(3 * bufsize + 10);
    write_file(path("in"), in);
    for (rlim_t limit : {rlim_t{100}, rlim_t{bufsize}, rlim_t{in.size() - 6}}) {
        result r = run({"in", "out"}, file_size_limit(limit));
        EXPECT_EQ(r.status, 1) << "limit " << limit;
        EXPECT_EQ(r.out, "in\nout\n");
        EXPECT_EQ(r.err, says("write", EFBIG));
    }
}

// A run that fails in place leaves the file as it was and nothing beside
// it, the build that names its temporary file from the start included: it
// removes that file on the way out.
TEST_F(failed_writes, in_place_leaves_the_file_as_it_was)
{
    POSIX_ONLY();
    const std::string original = noise(2 * bufsize + 4004);
    write_file(path("f"), original);
    for (const build &b : both_builds) {
        if (!built(b))
            continue;
        SCOPED_TRACE(b.name);
        result r = run({"f", "f"}, run_by(b, file_size_limit(bufsize + 1)));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, says("write", EFBIG));
        EXPECT_TRUE(same_bytes(read_file(path("f")), original));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
}

} // namespace
