// SPDX-License-Identifier: MIT
//
// Another program that changes the file during an in-place run, its data,
// its status or its name, outpaces the run: the run fails and leaves the
// file as that program left it.  So does another run of the program, by
// converting the file first.
#include "inplace_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// What the process pid holds open: for each descriptor, its entry in /proc
// and the path it leads to.
std::vector<std::pair<fs::path, std::string>> open_files(pid_t pid)
{
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code ec;
    for (const auto &e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code rec;
        std::string to = fs::read_symlink(e.path(), rec).string();
        if (!rec)
            files.emplace_back(e.path(), to);
    }
    return files;
}
// Stops the child while it is writing its result, past its first look at
// the file, so that another program can change the file under it.
// Returns false if the run ended first.
bool stop_mid_run(const child &c, const std::string &dir,
                  const std::string &file, std::uintmax_t size)
{
    const auto give_up = clock_type::now() + 30s;
    while (running(c) && clock_type::now() < give_up) {
        kill(c.pid, SIGSTOP);
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(c.pid), &info,
                   WSTOPPED | WEXITED | WNOWAIT) != 0 ||
            info.si_code != CLD_STOPPED)
            return false;
        bool writing = false;
        for (const auto &f : open_files(c.pid)) {
            struct stat st {
            };
            if (f.second.rfind(dir + "/", 0) == 0 && f.second != file &&
                stat(f.first.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                writing = static_cast<std::uintmax_t>(st.st_size) < size;
        }
        if (writing)
            return true;
        kill(c.pid, SIGCONT);
        std::this_thread::sleep_for(200us);
    }
    return false;
}

struct change_case {
    const char *name;
    void (*change)(const std::string &file);
    bool whole_seconds = false; // on a file system with whole-second times
    bool mounts = false;        // mounts on the file's name (needs root)
    bool xattr = false;         // sets an extended attribute
    const char *adds = nullptr; // a name the change adds to the folder
};

// Mounts a file system with whole-second times (ext2 with 128-byte
// inodes) on dir/m, unmounted when m goes; returns why it could not.
std::string mount_coarse(const std::string &dir, mounted &m)
{
    m.at = dir + "/m";
    return mount_image(dir, {"mkfs.ext2", "-q", "-F", "-I", "128"}, 32 << 20,
                       "", m);
}

using changed_meanwhile = table<change_case, inplace>;

// Whatever another program does to the file during a run, with its data,
// its status or its name, the run fails and leaves the file as that
// program left it.
TEST_P(changed_meanwhile, is_kept_and_the_run_fails)
{
    POSIX_ONLY();
    NEEDS(feature::proc);
    const change_case &c = GetParam();
    if (c.mounts)
        NEEDS(feature::mounts);
    if (c.xattr)
        NEEDS(feature::xattrs);
    limits lim;
    // The run yields the processor to this test, which looks at it between
    // its steps: on a busy machine it would otherwise write its whole
    // result between two looks.
    lim.nice = 19;
    std::string folder = dir;
    mounted coarse;
    if (c.whole_seconds) {
        const std::string why = mount_coarse(dir, coarse);
        if (!coarse.ok)
            GTEST_SKIP() << why;
        folder = coarse.at;
    }
    if (c.mounts && geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string f = folder + "/f";
    // Whatever the case mounts on the name goes with the test.
    mounted over{f};
    over.ok = c.mounts;
    // A slow machine may see a whole run go by between two looks: then the
    // file is put back and the run tried again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        write_file(f, original);
        fs::permissions(f, fs::perms(0644));
        const auto names = listing(folder);
        child ch = start({"f", "f"}, folder, lim);
        reaper guard{ch.pid};
        if (!stop_mid_run(ch, folder, f, original.size())) {
            ASSERT_EQ(finish(ch).status, 0);
            continue;
        }
        c.change(f);
        const std::string after = read_file(f);
        struct stat before {
        };
        ASSERT_EQ(stat(f.c_str(), &before), 0);
        kill(ch.pid, SIGCONT);
        result r = finish(ch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rename: the file was changed during the run\n");
        EXPECT_TRUE(same_bytes(read_file(f), after));
        struct stat now {
        };
        ASSERT_EQ(stat(f.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_mode, before.st_mode);
        auto want = names;
        if (c.adds) {
            want.emplace_back(c.adds);
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(listing(folder), want);
        return;
    }
    FAIL() << "no run was caught in the middle in 20 tries";
}

// Writes four other bytes at the start of the file, keeping its length.
void overwrite_start(const std::string &file)
{
    int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "\x5a\x5a\x5a\x5a", 4, 0), 4);
    close(fd);
}

void touch_long_ago(const std::string &file)
{
    const struct timespec when[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
}

void append_more(const std::string &file)
{
    std::ofstream(file, std::ios::app) << "more";
}

// Puts another file of other data in its place.
void replace_longer(const std::string &file)
{
    write_file(file + ".new", read_file(file) + "new!");
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
}

// Puts another file of the same length in its place: the open file keeps
// its size and modification time; losing its name moves its change time.
void replace_same_size(const std::string &file)
{
    write_file(file + ".new", read_file(file));
    overwrite_start(file + ".new");
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
}

// Each change is seen by a check of its own: the
// size (appended), the modification time (touched), the change time
// (written with its time set back), the mode, the name (another file
// mounted on it).  On the whole-second mount a change in the second
// that the run started in leaves the times as they were, unless the run
// waits that second out first.
INSTANTIATE_TEST_SUITE_P(
    table, changed_meanwhile,
    ::testing::Values(
        change_case{"touched", touch_long_ago},
        change_case{"appended", append_more},
        change_case{"replaced", replace_longer},
        // As touch -r, an archiver or a "keep timestamps" option does.
        change_case{
            "written_with_its_time_set_back",
            [](const std::string &file) {
                struct stat st {
                };
                ASSERT_EQ(stat(file.c_str(), &st), 0);
                overwrite_start(file);
                const auto when = times_of(st);
                ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), when.data(), 0), 0);
            }},
        change_case{"mode_changed",
                    [](const std::string &file) {
                        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
                    }},
        // Within the second of the run's start, so that neither the
        // modification time nor the change time moves.
        change_case{"written_with_whole_second_times", overwrite_start, true},
        change_case{"touched_with_whole_second_times", touch_long_ago, true},
        change_case{"appended_with_whole_second_times", append_more, true},
        change_case{"replaced_with_whole_second_times", replace_same_size,
                    true},
        change_case{"attribute_set",
                    [](const std::string &file) {
                        ASSERT_EQ(set_xattr(file, "user.note", "x", 1), 0);
                    },
                    false, false, true},
        // The name made a symbolic link to another file, which is not followed
        // and not touched.
        change_case{"made_a_link",
                    [](const std::string &file) {
                        const fs::path f(file);
                        write_file((f.parent_path() / "g").string(),
                                   "another file");
                        fs::create_symlink("g", file + ".link");
                        fs::rename(file + ".link", file);
                    },
                    false, false, false, "g"},
        // Another file mounted on the name: the file itself is not touched at
        // all, not even its change time, and only the name tells.
        change_case{"name_mounted_over",
                    [](const std::string &file) {
                        ASSERT_TRUE(bind_mount("/dev/null", file));
                    },
                    false, true}),
    named<change_case>);

// Two runs of one file at once: neither waits for the other, nor takes it
// for another program that writes the file.  Each either converts the
// file, or fails as a run whose file was changed meanwhile; the file ends
// converted once for each success (twice: as it was).
struct two_runs_case {
    const char *name;
    const char *call;      // where the first run is held, as trace= takes it
    const char *text;      // in that call's line of the trace
    int nth;               // of the calls with text
    bool counted;          // among the run's calls named call, or as is
    bool returned = false; // held as the call returns, not as it enters
};

// Whether the run is still held where the nth line of the trace with text
// says: in the call, or, where it is held as the call returns, with no
// line after that one.
bool still_held(const std::string &trace, const std::string &text, int nth,
                bool returned)
{
    if (!returned)
        return still_in(trace, text, nth);
    std::ifstream in(trace);
    std::string last;
    bool held = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos && --nth == 0)
            held = line.find("(DELAYED)") != std::string::npos;
        last = line;
    }
    return held && nth <= 0 && last.find(text) != std::string::npos;
}

using two_runs = table<two_runs_case, small_inplace>;

// Tells the outcome of each run, and what the file ends as.
void expect_one_conversion_each(const std::vector<result> &runs,
                                const std::string &now,
                                const std::string &original,
                                const std::string &converted)
{
    int successes = 0;
    for (const result &r : runs) {
        EXPECT_EQ(r.out, "f\nf\n");
        if (r.status == 0 && r.err.empty()) {
            ++successes;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rename: the file was changed during the run\n");
    }
    EXPECT_TRUE(same_bytes(now, successes % 2 == 1 ? converted : original))
        << successes << " runs succeeded";
}

// The first run is held by strace at a moment of its own, while the second
// runs from start to end.
TEST_P(two_runs, at_once_each_converts_or_finds_the_file_changed)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    const two_runs_case &c = GetParam();
    const std::vector<std::string> args = {"f", "f"};
    int when = c.nth;
    if (c.counted) {
        when = call_number(args, dir, c.call, c.text, c.nth);
        ASSERT_GT(when, 0) << "the run made no such call";
        write_file(path("f"), original);
    }
    const removed_at_end trace{dir + ".trace"};
    child first = start_held(
        args, dir, trace.path,
        {c.call, c.returned ? "delay_exit" : "delay_enter", false, {}, when});
    reaper guard{first.pid, true};
    ASSERT_GT(held_at(first, trace.path, c.text, c.nth), 0)
        << "the first run never got there";
    const result second = run(args);
    const bool in_time = still_held(trace.path, c.text, c.nth, c.returned);
    const result r = finish_in_time(first, true);
    ASSERT_TRUE(in_time) << "the first run went on before the second ended";
    ASSERT_TRUE(r.ended) << "the first run was still going after 20 s";
    expect_one_conversion_each({r, second}, read_file(path("f")), original,
                               converted);
    EXPECT_EQ(listing(dir), only_f);
}

INSTANTIATE_TEST_SUITE_P(
    table, two_runs,
    ::testing::Values(
        // Once it has opened the file, and as it holds the lease it looks
        // for other writers with, before anything is written.
        two_runs_case{"second_once_the_first_opened_the_file", "openat",
                      "O_NOFOLLOW", 1, true, true},
        two_runs_case{"second_while_the_first_holds_its_lease",
                      "?fcntl64,fcntl", "F_SETLEASE, F_UNLCK", 1, true},
        two_runs_case{"second_at_the_exchange", "renameat2", "renameat2(", 1,
                      false},
        // Its result in the file's place, as it syncs the folder: the
        // second takes the result for the file.
        two_runs_case{"second_at_the_folder_sync", "fsync", "fsync(", 2,
                      false}),
    named<two_runs_case>);

// A hundred pairs of runs, unheld, each pair on the file as it was, the
// second started at moments spread over the first.
TEST_F(two_runs, hundred_pairs)
{
    POSIX_ONLY();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    const std::string small = noise(std::size_t{64} << 10, 3);
    write_file(path("f"), small);
    const auto t0 = clock_type::now();
    ASSERT_EQ(run({"f", "f"}).status, 0);
    const auto whole = clock_type::now() - t0;
    for (int pair = 0; pair < 100; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        write_file(path("f"), small);
        child a = start({"f", "f"}, dir);
        sleep_share(whole, (pair % 25) / 20.0);
        child b = start({"f", "f"}, dir);
        const result ra = finish(a);
        const result rb = finish(b);
        expect_one_conversion_each({ra, rb}, read_file(path("f")), small,
                                   flipped(small));
        EXPECT_EQ(listing(dir), only_f);
        if (HasFailure())
            break;
    }
}

} // namespace
