// SPDX-License-Identifier: MIT
//
// Another program that changes the file while an in-place run is held by
// strace at the exchange of its result with the file, past the run's last
// look at the file before it: what comes out of the file's name is not the
// file as the run took it, so the run puts it back and fails, and the file
// is left as that program left it.  With both builds: the usual one and
// the one that names its temporary file from the start.  On FAT, whose
// times step by two seconds, a write in the tick of the file's last one is
// seen too.  Another program that opens the file for writing at the run's
// looks for writers, or just before the exchange, never loses its write.
// Where the exchange cannot be undone, the message names what is left
// beside the file with its folder.
#include "inplace_fixture.h"

#include <atomic>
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
    // Its owner takes away the others' read permission: the result, with
    // the mode the run took, would give it back.
    {"mode_changed",
     [](const std::string &file) { ASSERT_EQ(chmod(file.c_str(), 0600), 0); }},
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
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(table, at_exchange,
                         ::testing::ValuesIn(every_pair<exchange_row>(
                             exchange_cases, both_builds, "_")),
                         named<exchange_row>);

// Where another program opens the file for writing while a run is held
// by strace: at one of the run's looks for writers (as it lets go of the
// read lease it takes, while it holds it), or just before the exchange.
struct writer_case {
    const char *name;
    const char *call;    // the call the run is held at, as trace= takes it
    const char *text;    // in that call's line of the trace
    int nth;             // of the calls with text; counted in a first run
    bool counted;        // among the run's calls named call, or as is
    std::string refusal; // the run's message where it refuses
    bool may_convert;    // the writer then opens the converted file
};

using writer_at_exchange = table<writer_case, small_inplace>;

// The writer opens the file while the run is held, then writes to it once
// the run is over.  The write is never lost: either the run refuses, and
// the write lands on the file as it was, or the writer opened the result
// already in the file's place, and the write lands on that.  A lease
// broken while the run holds it sends the run SIGIO, which would end it:
// the run ends with its message instead.
TEST_P(writer_at_exchange, write_is_never_lost)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (!sees_writers())
        GTEST_SKIP() << "no look for writers here (leases are off, or the "
                        "portable build)";
    const writer_case &c = GetParam();
    const std::string f = path("f");
    const std::vector<std::string> args = {"f", "f"};
    int when = c.nth;
    if (c.counted) {
        when = call_number(args, dir, c.call, c.text, c.nth);
        ASSERT_GT(when, 0) << "the run made no such call";
        write_file(f, original);
    }
    const removed_at_end trace{dir + ".trace"};
    child ch = start_held(args, dir, trace.path,
                          {c.call, "delay_enter", false, {}, when});
    reaper guard{ch.pid, true};
    ASSERT_GT(held_at(ch, trace.path, c.text, c.nth), 0)
        << "the run never got there";
    // The open waits, where it breaks the run's lease, until the run lets
    // go of it.
    std::atomic<int> writer{-2};
    std::thread opener([&] { writer = open(f.c_str(), O_WRONLY | O_CLOEXEC); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool in_time = still_in(trace.path, c.text, c.nth);
    const result r = finish_in_time(ch, true);
    opener.join();
    ASSERT_GE(writer, 0) << "the writer could not open the file";
    ASSERT_EQ(pwrite(writer, "ZZZZ", 4, 0), 4);
    close(writer);
    ASSERT_TRUE(in_time) << "the run went on before the file was opened";
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    EXPECT_EQ(r.out, "f\nf\n");
    const std::string now = read_file(f);
    if (c.may_convert && r.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(now, "ZZZZ" + converted.substr(4)));
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, c.refusal);
        EXPECT_TRUE(same_bytes(now, "ZZZZ" + original.substr(4)));
    }
    EXPECT_EQ(listing(dir), only_f);
}

const std::string writer_open_refused =
    "open: another program has the file open for writing\n";
const std::string writer_at_rename_refused =
    "rename: another program has the file open for writing\n";

INSTANTIATE_TEST_SUITE_P(
    table, writer_at_exchange,
    ::testing::Values(
        writer_case{"at_the_first_look", "?fcntl64,fcntl",
                    "F_SETLEASE, F_UNLCK", 1, true, writer_open_refused, false},
        // Past every look of the run's before the exchange.
        writer_case{"just_before_the_exchange", "renameat2", "renameat2(", 1,
                    false, writer_at_rename_refused, false},
        // The last look, at what came out of the file's name; the writer
        // opens what went in.
        writer_case{"at_the_last_look", "?fcntl64,fcntl", "F_SETLEASE, F_UNLCK",
                    2, true, writer_at_rename_refused, true}),
    named<writer_case>);

// Where the exchange cannot be undone, or what came out of the file's name
// cannot be removed, the file that stays beside it is named in the
// message with its folder, as the path was given, and holds what the
// message says.  In one case strace makes the removal and the second
// exchange fail; in the other it holds the run once the names are
// exchanged, while another program writes to the file, under the name it
// has now, and the folder is made immutable.
struct stuck_case {
    const char *name;
    std::vector<std::string> strace; // its options
    bool written;     // the file written and the folder made immutable
    std::string said; // the message, but for the name
};

struct stuck_row {
    std::string name;
    stuck_case stuck;
    build by;
};

using left_beside = table<stuck_row, small_inplace>;

// Makes the folder dir mutable again when this goes.
struct made_mutable_at_end {
    std::string dir;
    ~made_mutable_at_end() { (void)command({"chattr", "-i", dir}); }
};

TEST_P(left_beside, is_named_with_its_folder)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    const stuck_case &c = GetParam().stuck;
    NEEDS_BUILD(GetParam().by);
    if (c.written)
        NEEDS_ROOT();
    const std::string ex = path("ex");
    fs::create_directory(ex);
    fs::rename(path("f"), ex + "/f");
    const made_mutable_at_end mutable_again{ex};
    struct stat first {
    };
    ASSERT_EQ(stat((ex + "/f").c_str(), &first), 0);
    const removed_at_end trace{dir + ".trace"};
    limits lim = run_by(GetParam().by);
    lim.wrap = under_strace(trace.path, c.strace);
    lim.own_group = true;
    child ch = start({"ex/f", "ex/f"}, dir, lim);
    reaper guard{ch.pid, true};
    std::string was = original; // what comes out of the file's name
    if (c.written) {
        ASSERT_GT(held_at(ch, trace.path, "renameat2("), 0)
            << "the run never exchanged the names";
        // strace may show the call before the kernel has made it: the
        // file is looked for under the temporary name until it is there.
        std::string out;
        ASSERT_TRUE(wait_until([&] {
            struct stat st {
            };
            for (const std::string &name : listing(ex)) {
                const std::string at = path("ex/" + name);
                if (name != "f" && stat(at.c_str(), &st) == 0 &&
                    st.st_ino == first.st_ino)
                    out = at;
            }
            return !out.empty();
        })) << "the file never came out of its name";
        write_in_place(out);
        was = read_file(out);
        if (!command({"chattr", "+i", ex}))
            GTEST_SKIP() << "chattr +i does not work here";
        const std::string calls = read_file(trace.path);
        ASSERT_EQ(calls.find("renameat2(", calls.find("renameat2(") + 1),
                  std::string::npos)
            << "the run went on before the file was written";
    }
    const result r = finish_in_time(ch, true);
    (void)command({"chattr", "-i", ex});
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "rename: " + c.said + "ex/.quadflip.";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0U) << r.err;
    ASSERT_EQ(r.err.back(), '\n');
    const std::string left =
        r.err.substr(8 + c.said.size(), r.err.size() - 9 - c.said.size());
    EXPECT_TRUE(same_bytes(read_file(ex + "/f"), converted));
    EXPECT_TRUE(same_bytes(read_file(path(left)), was));
    EXPECT_EQ(listing(ex), (std::vector<std::string>{
                               fs::path(left).filename().string(), "f"}));
}

const stuck_case stuck_cases[] = {
    {"old_data_not_removed",
     {"-e", "trace=renameat2,unlinkat", "-e",
      "inject=unlinkat:error=EIO:when=1", "-e",
      "inject=renameat2:error=EIO:when=2"},
     false,
     "the file was converted, but its old data could not be removed: it is "},
    {"changed_and_not_put_back",
     {"-e", "trace=renameat2", "-e",
      "inject=renameat2:delay_exit=1500000:when=1"},
     true,
     "the file was changed during the run and could not be put back: the "
     "converted file is in its place, and the file as changed is now "},
};

INSTANTIATE_TEST_SUITE_P(
    table, left_beside,
    ::testing::ValuesIn(every_pair<stuck_row>(stuck_cases, both_builds, "_")),
    named<stuck_row>);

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
