// SPDX-License-Identifier: MIT
//
// Another program that changes the file while an in-place run is held by
// strace at the exchange of its result with the file, past the run's last
// look at the file before it: what comes out of the file's name is not the
// file as the run took it, so the run puts it back and fails, and the file
// is left as that program left it.  With both builds: the usual one and
// the one that names its temporary file from the start.  On FAT, whose
// times step by two seconds, a write in the tick of the file's last one is
// seen too.
#include "inplace_fixture.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Writes four other bytes at the start of the file, keeping its length.
void write_in_place(const std::string &file)
{
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "\x5a\x5a\x5a\x5a", 4, 0), 4);
    close(fd);
}

struct exchange_case {
    const char *name;
    void (*change)(const std::string &file);
    bool terminated = false; // and the run is sent SIGTERM while held
};

// Saves the file as editors do: other bytes written to a new file beside
// it, renamed over it.
void save_as_an_editor_does(const std::string &file)
{
    write_file(file + ".swp", noise(read_file(file).size() + 8, 9));
    fs::rename(file + ".swp", file);
}

const exchange_case exchange_cases[] = {
    {"written_in_place", write_in_place},
    // As touch -r or rsync -t leave it: the modification time as it was.
    {"appended_with_its_time_set_back",
     [](const std::string &file) {
         struct stat st {
         };
         ASSERT_EQ(stat(file.c_str(), &st), 0);
         std::ofstream(file, std::ios::app) << "more";
         const auto when = times_of(st);
         ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), when.data(), 0), 0);
     }},
    {"saved_by_an_editor", save_as_an_editor_does},
    // SIGTERM comes while the run is in the exchange: it ends the run once
    // the file is back, and what the run made goes with it.
    {"saved_by_an_editor_then_the_run_terminated", save_as_an_editor_does,
     true},
};

// A change tried with a build: named by both.
struct exchange_row {
    std::string name;
    exchange_case change;
    build by;
};

using at_exchange = table<exchange_row, small_inplace>;

// The run fails (or, sent SIGTERM, ends by it), the file holds what the
// other program left there, and nothing else is left in the folder.
TEST_P(at_exchange, change_is_kept)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    const exchange_case &c = GetParam().change;
    NEEDS_BUILD(GetParam().by);
    const removed_at_end trace{dir + ".trace"};
    child ch = start_held({"f", "f"}, dir, trace.path, {"renameat2"},
                          run_by(GetParam().by));
    reaper guard{ch.pid, true};
    const pid_t held = held_at(ch, trace.path, "renameat2(");
    ASSERT_GT(held, 0) << "the run never reached the exchange";
    c.change(path("f"));
    const std::string after = read_file(path("f"));
    struct stat before {
    };
    ASSERT_EQ(stat(path("f").c_str(), &before), 0);
    if (c.terminated)
        kill(held, SIGTERM);
    const bool in_time = still_in(trace.path, "renameat2(");
    const result r = finish_in_time(ch, true);
    ASSERT_TRUE(in_time) << "the run went on before the change was made";
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    EXPECT_EQ(r.out, "f\nf\n");
    if (c.terminated) {
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rename: the file was changed during the run\n");
    }
    EXPECT_TRUE(same_bytes(read_file(path("f")), after));
    struct stat now {
    };
    ASSERT_EQ(stat(path("f").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(table, at_exchange,
                         ::testing::ValuesIn(every_pair<exchange_row>(
                             exchange_cases, both_builds, "_")),
                         named<exchange_row>);

struct fat_case {
    const char *name;
    bool fuse;
    // Whether the file system stamps a write with its time.  fusefat
    // stamps none: a writer that does not set the time itself is seen
    // there by no status, and is not tried.
    bool stamps_writes;
};

using at_exchange_fat_tick = table<fat_case>;

// Waits until the clock is early in a tick of FAT's, which starts on an
// even second; but past the first few milliseconds, where a file may still
// be stamped by a clock that lags (the kernel's coarse one, or time(2)).
void wait_for_the_start_of_a_tick()
{
    for (;;) {
        timespec now{};
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
        if (now.tv_sec % 2 == 0 && now.tv_nsec >= 50000000L &&
            now.tv_nsec < 250000000L)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The file is written early in a tick, and the run is held as it syncs
// its result, past its first look at the file and before its last; then
// another program writes the same number of bytes.  A run that looked at
// the file at once would be held within the tick of that first write,
// where the second leaves the file's times as they were: it would put its
// result in place, and the write would be lost.  The run waits the tick
// out before it looks, so the write moves the times, and the run fails and
// leaves the file as written.
TEST_P(at_exchange_fat_tick, write_in_the_tick_of_the_last_is_kept)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS_STRACE();
    const fat_case &c = GetParam();
    mounted m{path("m")};
    const std::string why = mount_fat(dir, c.fuse, m);
    if (!m.ok)
        GTEST_SKIP() << why;
    const std::string f = m.at + "/f";
    wait_for_the_start_of_a_tick();
    write_file(f, noise(std::size_t{64} << 10, 11));
    const removed_at_end trace{dir + ".trace"};
    child ch = start_held({"f", "f"}, m.at, trace.path, {"fsync"});
    reaper guard{ch.pid, true};
    ASSERT_GT(held_at(ch, trace.path, "fsync("), 0)
        << "the run never synced its result";
    write_in_place(f);
    if (!c.stamps_writes) {
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), nullptr, 0), 0);
    }
    const std::string after = read_file(f);
    const bool in_time = still_in(trace.path, "fsync(");
    const result r = finish_in_time(ch, true);
    ASSERT_TRUE(in_time) << "the run went on before the write was made";
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rename: the file was changed during the run\n");
    EXPECT_TRUE(same_bytes(read_file(f), after));
    EXPECT_EQ(listing(m.at), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(table, at_exchange_fat_tick,
                         ::testing::Values(fat_case{"vfat", false, true},
                                           fat_case{"fusefat", true, false}),
                         named<fat_case>);

} // namespace
