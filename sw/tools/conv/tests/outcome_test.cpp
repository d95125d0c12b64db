// SPDX-License-Identifier: MIT
//
// How a run ends where the world gets in its way: the file swapped for a
// symbolic link to a FIFO just before the run opens it, an output swapped
// for a FIFO just before the run opens it, an input FIFO whose writer is
// gone before the run reads, an output whose file system fills as its
// last block is written, and a removed file named through standard input.
// Some of these need root (to mount) or strace; they are skipped, saying
// why, where it is missing.
#include "inplace_fixture.h"

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__ // the numbers of /proc/PID/syscall
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using outcome = small_inplace;

// A child that opens the FIFO at path for reading, which blocks until a
// writer opens it too, and ends as soon as its open returns.
pid_t start_reader(const std::string &path)
{
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(openat(AT_FDCWD, path.c_str(), O_RDONLY) < 0 ? 1 : 0);
    return pid;
}

// Whether the process pid is in openat(2), as /proc shows its call.
bool in_openat(pid_t pid)
{
#ifdef SYS_openat
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_openat;
#else
    (void)pid;
    return false;
#endif
}

// The lines of text that strace itself did not write.
std::string without_strace(const std::string &text)
{
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 8, "strace: ") != 0)
            kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

// The file swapped for a symbolic link to a FIFO after the run has found
// it, by its name in its folder, and before the run opens it: the link is
// not followed, so the FIFO is never opened (a reader blocked on it stays
// blocked, where any open for writing would let it go), the run fails, and
// the file, still there under another name, is not touched.
TEST_F(outcome, file_swapped_for_a_link_to_a_fifo_before_its_open)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    NEEDS(feature::proc);
    ASSERT_EQ(link(path("f").c_str(), path("g").c_str()), 0);
    ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0);
    const pid_t reader = start_reader(path("p"));
    ASSERT_GT(reader, 0);
    reaper reader_guard{reader};
    ASSERT_TRUE(wait_until([&] { return in_openat(reader); }))
        << "the reader never opened the FIFO";

    // Each open of f (open(2) or openat(2): C libraries differ) is held:
    // the one that reads it as any input, then the one after its path has
    // been followed to its folder and its name there.
    const removed_at_end trace{dir + ".trace"};
    child c = start_held({"f", "f"}, dir, trace.path,
                         {"open,openat", "delay_enter", true, "f"});
    reaper guard{c.pid, true};
    ASSERT_GT(held_at(c, trace.path, "\"f\", O_RDONLY|O_NONBLOCK"), 0)
        << "the run never opened f in its folder";
    fs::create_symlink("p", path("f.link"));
    fs::rename(path("f.link"), path("f"));
    const bool in_time = still_in(trace.path, "\"f\", O_RDONLY|O_NONBLOCK");
    const result r = finish_in_time(c, true);
    ASSERT_TRUE(in_time) << "the run opened f before it was swapped";
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";

    // The trace tells that the open failed; the reader, still blocked,
    // that nothing else opened the FIFO either.  (A reader let go just
    // now may not have ended yet: that can hide a fault, never make one.)
    std::string opened;
    std::istringstream lines(read_file(trace.path));
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"f\", O_RDONLY|O_NONBLOCK") != std::string::npos)
            opened = line;
    EXPECT_NE(opened.find(") = -1 ELOOP"), std::string::npos) << opened;
    int ws = 0;
    const bool blocked = waitpid(reader, &ws, WNOHANG) == 0;
    EXPECT_TRUE(blocked) << "the FIFO was opened for writing";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f\nf\n");
    EXPECT_EQ(without_strace(r.err), says("open", ELOOP));
    EXPECT_TRUE(same_bytes(read_file(path("g")), original));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"f", "g", "p"}));
    if (blocked)
        close(open_writer(path("p"))); // lets the reader go
}

// A child that opens the FIFO at path for reading and writes all it reads
// from it, until its writers close it, to the file at got.
pid_t start_draining_reader(const std::string &path, const std::string &got)
{
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(path.c_str(), O_RDONLY);
        const int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char block[4096];
        ssize_t n = 0;
        while (in >= 0 && out >= 0 && (n = read(in, block, sizeof block)) > 0)
            if (write(out, block, static_cast<std::size_t>(n)) != n)
                _exit(1);
        _exit(in >= 0 && out >= 0 && n == 0 ? 0 : 1);
    }
    return pid;
}

// The output's name swapped for a FIFO, with a reader waiting on it, after
// the run has looked at the name and before it opens it.  The run's open,
// which does not wait, finds the reader there and is kept: the reader
// never sees a moment without a writer, which it would take for the end
// of the data, and gets every converted byte.  Every open of the name is
// held, to widen such a moment where there is one.
TEST_F(outcome, output_swapped_for_a_fifo_before_its_open)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    const removed_at_end trace{dir + ".trace"};
    child c = start_held({"f", "g"}, dir, trace.path,
                         {"open,openat", "delay_enter", true, "g"});
    reaper guard{c.pid, true};
    ASSERT_GT(held_at(c, trace.path, "\"g\", O_WRONLY"), 0)
        << "the run never opened g";
    ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0);
    fs::rename(path("p"), path("g"));
    const pid_t reader = start_draining_reader(path("g"), path("got"));
    ASSERT_GT(reader, 0);
    reaper reader_guard{reader};
    ASSERT_TRUE(wait_until([&] { return in_openat(reader); }))
        << "the reader never opened the FIFO";
    const bool in_time = still_in(trace.path, "\"g\", O_WRONLY");
    const result r = finish_in_time(c, true);
    ASSERT_TRUE(in_time) << "the run opened g before it was swapped";
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    int ws = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(reader, &ws, WNOHANG) != 0; }))
        << "the reader was still reading after the run ended";
    reader_guard.pid = -1;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "f\ng\n");
    EXPECT_TRUE(same_bytes(read_file(path("got")), converted));
    EXPECT_TRUE(same_bytes(read_file(path("f")), original));
}

// A child that opens the FIFO at path for writing, which blocks until a
// reader opens it too, writes data and ends, closing it.
pid_t start_writer(const std::string &path, const std::string &data)
{
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int w = open(path.c_str(), O_WRONLY);
        _exit(w >= 0 && write(w, data.data(), data.size()) ==
                            static_cast<ssize_t>(data.size())
                  ? 0
                  : 1);
    }
    return pid;
}

struct fifo_case {
    const char *name;
    bool swapped; // the input's name a file, swapped for the FIFO as the
                  // run opens it; else a FIFO from the start
};

using fifo_writer_gone = table<fifo_case>;

// A writer waiting on the input FIFO, let go by the run's open, that writes
// a little and closes the FIFO before the run reads it, as `producer >
// fifo & quadflip fifo out` may: the run reads what was written and ends;
// it never waits for a second writer.  The run is held just after its
// open, so that the writer is gone by then.  The FIFO is there from the
// start, or it is swapped in for a file after the run has looked at the
// name, and held as it opens it.
TEST_P(fifo_writer_gone, before_the_first_read)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    NEEDS(feature::proc);
    const bool swapped = GetParam().swapped;
    const std::string fifo = path(swapped ? "q" : "p");
    if (swapped)
        write_file(path("p"), "a file, not the input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = noise(100, 7);
    const pid_t writer = start_writer(fifo, data);
    ASSERT_GT(writer, 0);
    reaper writer_guard{writer};
    ASSERT_TRUE(wait_until([&] { return in_openat(writer); }))
        << "the writer never opened the FIFO";

    const removed_at_end trace{dir + ".trace"};
    const std::string held = swapped ? "delay_enter=1500000:" : "";
    limits lim;
    lim.own_group = true;
    lim.wrap =
        under_strace(trace.path, {"-P", "p", "-e", "trace=open,openat", "-e",
                                  "inject=open,openat:" + held +
                                      "delay_exit=1500000:when=1"});
    child c = start({"p", "out"}, dir, lim);
    reaper guard{c.pid, true};
    if (swapped) {
        ASSERT_GT(held_at(c, trace.path, "\"p\", O_RDONLY"), 0)
            << "the run never opened p";
        fs::rename(fifo, path("p"));
    }
    int ws = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(writer, &ws, WNOHANG) != 0; }))
        << "the writer never got through";
    writer_guard.pid = -1;
    const result r = finish_in_time(c, true);
    ASSERT_TRUE(r.ended) << "the run was still waiting after 20 s";
    EXPECT_EQ(ws, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(data)));
}

INSTANTIATE_TEST_SUITE_P(
    table, fifo_writer_gone,
    ::testing::Values(fifo_case{"fifo_from_the_start", false},
                      fifo_case{"swapped_in_at_the_open", true}),
    named<fifo_case>);

struct full_case {
    const char *name;
    std::size_t size;         // of the input
    const char *room;         // the size of the output's tmpfs
    std::size_t existing;     // bytes the output holds first; 0: none
    bool two_threads = false; // the build that starts its writing thread
};

using outcome_of_a_full_output = table<full_case>;

// An output whose file system fills while its last block is written: the
// run fails, saying so, and never ends in success with the output short,
// or its end a hole.
TEST_P(outcome_of_a_full_output, is_a_failed_run)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS(feature::mounts);
    const full_case &c = GetParam();
    limits lim;
    if (c.two_threads) {
        if (two_threads_program().empty())
            GTEST_SKIP() << "no build that starts its writing thread "
                            "beside the program under test";
        lim.program = two_threads_program();
    }
    fs::create_directory(path("m"));
    mounted m{path("m")};
    m.ok = mount_fs("tmpfs", m.at, std::string("size=") + c.room);
    if (!m.ok)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string in = noise(c.size, 13);
    write_file(path("in"), in);
    if (c.existing != 0)
        write_file(path("m/out"), noise(c.existing, 14));
    const result r = run({"in", "m/out"}, lim);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "in\nm/out\n");
    EXPECT_EQ(r.err, says("write", ENOSPC));
    EXPECT_TRUE(same_bytes(read_file(path("in")), in));
}

// A tmpfs of 64 KiB takes 64 KiB of a block of 100; one of 1000 KiB
// takes the first three blocks of a MiB (of 256 KiB each) and part of
// the fourth.  In place, a file system without room for a second copy
// is refused before anything is written, as the tests of refusals show.
INSTANTIATE_TEST_SUITE_P(
    table, outcome_of_a_full_output,
    ::testing::Values(full_case{"one_block", std::size_t{100} << 10, "64k", 0},
                      full_case{"one_block_over_an_existing_output",
                                std::size_t{100} << 10, "64k",
                                std::size_t{4} << 10},
                      full_case{"last_of_four_blocks_from_the_writing_thread",
                                std::size_t{1} << 20, "1000k", 0, true}),
    named<full_case>);

// A file removed while the shell still holds it open for the run's
// standard input (quadflip /dev/stdin /dev/stdin < f, then rm f, as a
// script may do), with nothing at the text of its link in /proc: it can
// be reached only through that descriptor, where no result can be put in
// its place.  The run is refused, and writes nothing: the file's data is
// as it was, and nothing is added to its folder.
TEST_F(outcome, removed_file_named_through_standard_input_is_refused)
{
    POSIX_ONLY();
    NEEDS(feature::proc);
    const int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fs::remove(path("f"));
    struct stat before {
    };
    ASSERT_EQ(fstat(fd, &before), 0);
    for (const std::string name : {"/dev/stdin", "/dev/fd/0"}) {
        SCOPED_TRACE(name);
        limits lim;
        lim.in_fd = fd;
        const result r = run({name, name}, lim);
        EXPECT_EQ(r.status, 1);
        const std::string line = name + "\n";
        EXPECT_EQ(r.out, line + line);
        EXPECT_EQ(r.err, "open: the file can be reached only through an "
                         "open descriptor\n");
    }
    std::string kept(original.size() + 1, '\0');
    const ssize_t n = pread(fd, kept.data(), kept.size(), 0);
    struct stat after {
    };
    ASSERT_EQ(fstat(fd, &after), 0);
    close(fd);
    kept.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_TRUE(same_bytes(kept, original));
    EXPECT_EQ(times_of(after)[1].tv_sec, times_of(before)[1].tv_sec);
    EXPECT_EQ(times_of(after)[1].tv_nsec, times_of(before)[1].tv_nsec);
    EXPECT_TRUE(listing(dir).empty());
}

} // namespace
