// SPDX-License-Identifier: MIT
//
// No lock keeps a run waiting: none on the file converted, or on the
// output, of any kind, held by the run's caller or by another process of
// any user, wherever the run is; none on the file's folder.  (That a run
// takes no lock of its own is in syscalls_test.cpp.)  Nor does another
// run: of two at once, the one that commits second finds the file changed
// and fails.  A lock for writing is held through a descriptor open for
// writing, and a file so held is refused in place at once, where the
// program sees such descriptors.
#include "inplace_fixture.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// A lock on the whole of a file: a record lock (fcntl F_SETLK), one as
// lockf takes it, an open file description lock, or a flock(2) lock.
enum class lock { record, lockf, ofd, flock };

// Takes the lock of the kind on the file open at fd, without waiting: for
// writing, or where shared (a record lock only) for reading.  Whether it
// could.
bool take(int fd, lock kind, bool shared = false)
{
    struct flock whole {
    };
    whole.l_type = shared ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    switch (kind) {
    case lock::record:
        return fcntl(fd, F_SETLK, &whole) == 0;
    case lock::lockf:
        return lockf(fd, F_TLOCK, 0) == 0;
    case lock::ofd:
#ifdef F_OFD_SETLK
        return fcntl(fd, F_OFD_SETLK, &whole) == 0;
#else
        return false;
#endif
    case lock::flock:
        return flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    return false;
}

// A child of the test, apart from the run, holding a lock of the kind on
// the file at path until this goes; as the user nobody where as_nobody,
// who may only read the file, and so holds a shared lock.  A flock(2)
// lock needs no more than reading.  ok once it holds it.
struct holder {
    pid_t pid = -1;
    int release = -1; // closed, the holder lets go and ends
    bool ok = false;
    holder(const std::string &path, lock kind, bool as_nobody);
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
    ~holder();
};

holder::holder(const std::string &path, lock kind, bool as_nobody)
{
    int ready[2];
    int go[2];
    if (cloexec_pipe(ready) != 0)
        return;
    if (cloexec_pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    (void)std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        const struct passwd *pw = as_nobody ? getpwnam("nobody") : nullptr;
        if (as_nobody &&
            (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
            _exit(1);
        const int fd = open(
            path.c_str(), as_nobody || kind == lock::flock ? O_RDONLY : O_RDWR);
        char c = 0;
        if (fd < 0 || !take(fd, kind, as_nobody) ||
            write(ready[1], "L", 1) != 1)
            _exit(1);
        (void)read(go[0], &c, 1); // until the other end is closed
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    release = go[1];
    char c = 0;
    ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
}

holder::~holder()
{
    if (release >= 0)
        close(release);
    int ws = 0;
    while (pid > 0 && waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

// Who holds the lock while the run goes: the run's caller (this test,
// which starts it, or flock(1), which starts it as its child), or another
// process apart from the run, of root's or of the user nobody's.
enum class held_by { caller, flock_command, another_process, nobody };

// Where the run is, beside the lock's holder: in the test's folder; in a
// file system whose device /proc names otherwise than stat does (btrfs);
// in a process-number namespace of its own; or run as another user, who
// cannot read the holder's /proc.
enum class beside { folder, btrfs, namespace_of_its_own, another_user };

struct lock_case {
    const char *name;
    lock kind;
    held_by by = held_by::caller;
    bool in_place = true; // f f; or in out, an existing file, locked
    beside where = beside::folder;
};

using locks = table<lock_case, small_inplace>;

// A run that waited on a lock held while it goes would wait for ever: a
// script's own guard (flock(1), or a lock its shell holds), another
// program at work on the file, another user who may only read it.  Every
// run ends at once: converting the file, or, where a lock for writing is
// held on the file to convert in place, and so a descriptor that could
// still write to it, refusing it untouched.  It runs in a process group
// of its own (with flock(1) where that starts it), which goes whatever
// the outcome.
TEST_P(locks, are_not_waited_for)
{
    POSIX_ONLY();
    const lock_case &c = GetParam();
#ifndef F_OFD_SETLK
    if (c.kind == lock::ofd)
        GTEST_SKIP() << "no open file description locks here";
#endif
    if (c.by == held_by::nobody || c.where != beside::folder)
        NEEDS_ROOT();
    if (c.by == held_by::flock_command && !installed("flock"))
        GTEST_SKIP()
            << "flock(1) is not installed (apt-get install util-linux)";
    std::string folder = dir;
    mounted m{path("m")};
    limits lim;
    if (c.where == beside::btrfs) {
        const std::string why =
            mount_image(dir, {"mkfs.btrfs", "-q", "-f"}, 128 << 20, "", m);
        if (!m.ok)
            GTEST_SKIP() << why;
        folder = m.at;
    } else if (c.where == beside::namespace_of_its_own) {
        if (!installed("unshare"))
            GTEST_SKIP() << "unshare is not installed (apt-get install "
                            "util-linux)";
        lim.wrap = {"unshare", "-pf"};
    }
    const std::vector<std::string> args =
        c.in_place ? std::vector<std::string>{"f", "f"}
                   : std::vector<std::string>{"in", "out"};
    const std::string in = folder + "/" + args[0];
    const std::string out = folder + "/" + args[1];
    write_file(in, original);
    if (!c.in_place)
        write_file(out, noise(original.size(), 4));
    if (c.where == beside::another_user) {
        const struct passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(chown(out.c_str(), pw->pw_uid, pw->pw_gid), 0);
        fs::permissions(dir, fs::perms(0777));
        lim.as_nobody = true;
    }
    if (c.by == held_by::nobody) // for nobody to read the file
        fs::permissions(dir, fs::perms(0755));

    int fd = -1; // the caller's lock, held until the run is over
    std::optional<holder> another;
    if (c.by == held_by::caller) {
        fd = open(out.c_str(), c.kind == lock::flock ? O_RDONLY : O_RDWR);
        ASSERT_GE(fd, 0);
        if (!take(fd, c.kind)) {
            close(fd);
            GTEST_SKIP() << "no such lock here";
        }
    } else if (c.by == held_by::flock_command) {
        lim.wrap = {"flock", out};
    } else {
        another.emplace(out, c.kind, c.by == held_by::nobody);
        ASSERT_TRUE(another->ok) << "could not lock " << out;
    }
    const auto names = listing(folder);
    lim.own_group = true;
    child ch = start(args, folder, lim);
    reaper guard{ch.pid, true};
    result r = finish_in_time(ch, true);
    if (fd >= 0)
        close(fd);
    ASSERT_TRUE(r.ended) << "the run waited on the lock";
    const bool writer =
        c.in_place && c.kind != lock::flock &&
        (c.by == held_by::caller || c.by == held_by::another_process);
    if (writer && sees_writers()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "open: another program has the file open for "
                         "writing\n");
        EXPECT_TRUE(same_bytes(read_file(out), original));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(out), converted));
    }
    if (!c.in_place) {
        EXPECT_TRUE(same_bytes(read_file(in), original));
    }
    EXPECT_EQ(listing(folder), names);
}

INSTANTIATE_TEST_SUITE_P(
    table, locks,
    ::testing::Values(
        lock_case{"caller_record_lock", lock::record},
        lock_case{"caller_lockf", lock::lockf},
        lock_case{"caller_ofd_lock", lock::ofd},
        lock_case{"caller_flock", lock::flock},
        lock_case{"caller_flock_command", lock::flock, held_by::flock_command},
        lock_case{"caller_ofd_lock_on_btrfs", lock::ofd, held_by::caller, true,
                  beside::btrfs},
        lock_case{"caller_ofd_lock_run_in_a_namespace_of_its_own", lock::ofd,
                  held_by::caller, true, beside::namespace_of_its_own},
        lock_case{"caller_ofd_lock_run_as_another_user", lock::ofd,
                  held_by::caller, true, beside::another_user},
        lock_case{"another_process_record_lock", lock::record,
                  held_by::another_process},
        lock_case{"another_process_ofd_lock", lock::ofd,
                  held_by::another_process},
        lock_case{"another_process_flock", lock::flock,
                  held_by::another_process},
        lock_case{"another_users_read_lock", lock::record, held_by::nobody},
        lock_case{"another_process_record_lock_on_the_output", lock::record,
                  held_by::another_process, false},
        lock_case{"another_process_ofd_lock_on_the_output", lock::ofd,
                  held_by::another_process, false},
        lock_case{"another_process_flock_on_the_output", lock::flock,
                  held_by::another_process, false},
        lock_case{"another_users_read_lock_on_the_output", lock::record,
                  held_by::nobody, false}),
    named<lock_case>);

// A flock(2) lock on the folder, held beside names that look like a run's
// temporary files (of PID 1, which is always alive, and of a number that
// is no process's), delays nothing, and those names are left alone.
TEST_F(locks, lock_on_the_folder_is_not_waited_for)
{
    POSIX_ONLY();
    write_file(path("f"), original);
    const std::vector<std::string> planted = {".quadflip.1.0",
                                              ".quadflip.4294967295.0"};
    for (const std::string &name : planted)
        write_file(path(name), "not a run's");
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    child c = start({"f", "f"}, dir);
    reaper guard{c.pid};
    result r = finish_in_time(c);
    close(folder);
    ASSERT_TRUE(r.ended) << "the run waited on the folder's lock";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("f")), converted));
    for (const std::string &name : planted)
        EXPECT_EQ(read_file(path(name)), "not a run's");
    EXPECT_EQ(listing(dir).size(), 1 + planted.size());
}

// Two runs of one file at once, under the caller's flock(2) lock, wait
// for nothing: the first, held at the exchange of its result with the file
// (past its last look at the file), finds another's result there, puts it
// back and fails; the second, which converted the file meanwhile,
// succeeds.  So the file ends converted once, as the one success says.
// Without an exchange of names (the portable build), the last look and
// the rename are two steps, and a run held between them is not seen.
TEST_F(locks, run_held_at_its_commit_finds_the_file_changed)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    write_file(path("f"), original);
    int fd = open(path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string trace = dir + ".trace";
    limits slow;
    slow.own_group = true;
    slow.wrap = under_strace(
        trace, {"-e", "trace=rename,renameat,renameat2", "-e",
                "inject=rename,renameat,renameat2:delay_enter=2000000:when=1"});
    child a = start({"f", "f"}, dir, slow);
    reaper guard_a{a.pid, true};
    const bool held = wait_until([&] {
        return exists(trace) &&
               read_file(trace).find("rename") != std::string::npos;
    });
    child b = start({"f", "f"}, dir);
    reaper guard_b{b.pid};
    result rb = finish_in_time(b);
    result ra = finish_in_time(a, true);
    close(fd);
    fs::remove(trace);
    ASSERT_TRUE(held) << "the first run never reached its commit";
    ASSERT_TRUE(ra.ended && rb.ended) << "a run waited";
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.status, 1);
    EXPECT_EQ(ra.err, "rename: the file was changed during the run\n");
    EXPECT_TRUE(same_bytes(read_file(path("f")), converted))
        << "a conversion was lost, or made twice";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

} // namespace
