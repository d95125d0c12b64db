// SPDX-License-Identifier: MIT
//
// Other programs at work on the file of an in-place run, or on a run's
// files, as a run starts or while it commits: a writer that holds the file
// open, a change to its ACL or attributes as its result goes in, a write to
// the result once in place, a lease.  Each run ends converted with status
// 0, or with the file as those programs left it, status 1 and a message
// that says so; none waits, but for a lease's holder to let go, as every
// program's open does.
#include "inplace_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using other_programs = small_inplace;

// The program asks the kernel through leases, which Linux's builds but
// the portable one take, where leases are on.
#define NEEDS_LEASES()                                                         \
    do {                                                                       \
        if (!sees_writers())                                                   \
            GTEST_SKIP() << "no leases in this build, or turned off here";     \
    } while (0)

// Starts the run of f in place in dir under strace, held for seconds
// before (delay_enter) or after (delay_exit) the first of the calls, so
// that the test can act meanwhile; returns once the run has reached it, as
// the trace shows it: the call made, where it is held after it.
child held_in(const std::string &dir, const std::string &trace,
              const std::string &calls, const std::string &when)
{
    child c = start_held({"f", "f"}, dir, trace, {calls, when});
    EXPECT_GT(held_at(c, trace, when == "delay_exit" ? " = " : "("), 0)
        << "the run never reached " << calls;
    return c;
}

// The one name in dir that is a run's temporary file; empty if none.
std::string temp_name(const std::string &dir)
{
    for (const std::string &name : listing(dir))
        if (name.rfind(".quadflip", 0) == 0)
            return name;
    return {};
}

void append(const std::string &path, const std::string &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    close(fd);
}

// A POSIX ACL in the kernel's form of system.posix_acl_access: the owner
// may read and write, the group and the mask read, the user nobody do
// what perm says (4: read; 0: nothing), others nothing.
std::string acl_with_nobody(unsigned perm)
{
    const struct passwd *pw = getpwnam("nobody");
    const std::uint32_t nobody = pw ? pw->pw_uid : 65534;
    std::string acl;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4); // the form's version
    const std::uint32_t none = 0xffffffffU;
    const std::uint32_t entries[][3] = {{0x01, 6, none},
                                        {0x02, perm, nobody},
                                        {0x04, 4, none},
                                        {0x10, 4, none},
                                        {0x20, 0, none}};
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return acl;
}

} // namespace

// A program that holds the file open for writing may still be writing to
// it: a write(2) moves the file's times once, as it starts, and a writer
// may put them back.  The kernel tells whether the file is open for
// writing anywhere, by refusing a read lease; the run asks when it opens
// the file and again just before its commit, and is refused, the file
// left to the writer.  The writer here keeps the file open and puts its
// times back after each write, as a write still under way would look.
TEST_F(other_programs, writer_holding_the_file_open_is_waited_for_by_no_one)
{
    NEEDS_LEASES();
    NEEDS_STRACE();
    const std::string f = path("f");
    const std::string trace = dir + ".trace";
    for (const bool at_commit : {false, true}) {
        SCOPED_TRACE(at_commit ? "opened during the run" : "opened before");
        write_file(f, original);
        struct stat was {
        };
        ASSERT_EQ(stat(f.c_str(), &was), 0);
        int writer = -1;
        result r;
        if (!at_commit) {
            writer = open(f.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(pwrite(writer, "more", 4, 0), 4);
            const auto times = times_of(was);
            ASSERT_EQ(futimens(writer, times.data()), 0);
            r = run({"f", "f"});
        } else {
            fs::remove(trace);
            child c = held_in(dir, trace, "fsync", "delay_exit");
            reaper guard{c.pid, true};
            writer = open(f.c_str(), O_WRONLY);
            r = finish_in_time(c, true);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(pwrite(writer, "more", 4, 0), 4);
        }
        ASSERT_EQ(pwrite(writer, "last", 4, 4), 4);
        close(writer);
        ASSERT_TRUE(r.ended) << "the run waited";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  std::string(at_commit ? "rename" : "open") +
                      ": another program has the file open for writing\n");
        EXPECT_TRUE(same_bytes(read_file(f), "morelast" + original.substr(8)));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
    fs::remove(trace);
}

// An ACL or extended attribute changed after the run's last look at the
// file, as the result goes in its place, is not undone by the result,
// which carries what the file had: the owner who has just taken nobody's
// read access away keeps it away.  The run puts the file back and fails.
TEST_F(other_programs, attribute_changed_at_the_exchange_is_kept)
{
    NEEDS_LEASES();
    NEEDS_STRACE();
    NEEDS(feature::xattrs);
    const std::string f = path("f");
    const std::string trace = dir + ".trace";
    struct change {
        const char *name;
        const char *attr;
        std::string before, after;
    };
    const std::vector<change> changes = {
        {"acl", "system.posix_acl_access", acl_with_nobody(4),
         acl_with_nobody(0)},
        {"user_attribute", "user.origin", "camera", "edited"}};
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        write_file(f, original);
        if (set_xattr(f, c.attr, c.before.data(), c.before.size()) != 0)
            GTEST_SKIP() << c.attr << ": " << std::strerror(errno);
        fs::remove(trace);
        child ch = held_in(dir, trace, "renameat2", "delay_enter");
        reaper guard{ch.pid, true};
        ASSERT_EQ(set_xattr(f, c.attr, c.after.data(), c.after.size()), 0);
        const result r = finish_in_time(ch, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rename: the file was changed during the run\n");
        EXPECT_TRUE(same_bytes(read_file(f), original));
        EXPECT_EQ(xattrs_of(f)[c.attr], c.after);
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
    fs::remove(trace);
}

// A program that appends to the file just as the result takes its place
// appends to the result.  When the run then finds the file changed and
// puts it back, the result, with that append, is left beside it and named,
// not removed.
TEST_F(other_programs, result_written_in_place_is_left_beside)
{
    NEEDS_LEASES();
    NEEDS_STRACE();
    const std::string f = path("f");
    const std::string trace = dir + ".trace";
    write_file(f, original);
    child c = held_in(dir, trace, "renameat2", "delay_exit");
    reaper guard{c.pid, true};
    const std::string out = temp_name(dir);
    ASSERT_FALSE(out.empty());
    append(f, "to the result");      // the result, in the file's place
    append(path(out), "to the old"); // the file, named out
    const result r = finish_in_time(c, true);
    fs::remove(trace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rename: the file was changed during the run, and the "
                     "converted file, which another program wrote to "
                     "meanwhile, is now " +
                         out + "\n");
    EXPECT_TRUE(same_bytes(read_file(f), original + "to the old"));
    EXPECT_TRUE(same_bytes(read_file(path(out)), converted + "to the result"));
}

// Leases are Linux's (fcntl's F_SETLEASE).
#ifdef __linux__

namespace
{

// A child of the test that holds a lease of the kind (F_RDLCK, F_WRLCK) on
// the file at path.  Without last, it ignores the break (SIGIO) and holds
// on until it goes, as a program that hangs does: the kernel takes the
// lease away once its lease-break time is up.  With last, it lets go as a
// program that caches the file does: on the break it writes last over the
// file through the descriptor it holds open for writing, lets go of the
// lease, closes the file, and says so ('w'; 'n' if no break came within
// 30 s, or a step failed).
struct lease_holder {
    pid_t pid = -1;
    int said = -1; // the holder's report, once its lease was taken

    lease_holder(const std::string &path, int kind,
                 const std::string *last = nullptr)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // Gone with the test, even one killed.
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            sigset_t io;
            sigemptyset(&io);
            sigaddset(&io, SIGIO);
            if (last)
                (void)sigprocmask(SIG_BLOCK, &io, nullptr);
            else
                (void)std::signal(SIGIO, SIG_IGN);
            const int fd = open(path.c_str(), last ? O_RDWR : O_RDONLY);
            const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, kind) == 0 ? 1 : 0;
            (void)write(ready[1], &ok, 1);
            if (!last)
                for (;;)
                    pause();
            const timespec limit{30, 0};
            const auto size = static_cast<ssize_t>(last->size());
            const char done =
                sigtimedwait(&io, nullptr, &limit) == SIGIO &&
                        pwrite(fd, last->data(), last->size(), 0) == size &&
                        fcntl(fd, F_SETLEASE, F_UNLCK) == 0 && close(fd) == 0
                    ? 'w'
                    : 'n';
            (void)write(ready[1], &done, 1);
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        if (pid < 0 || read(ready[0], &ok, 1) != 1 || !ok) {
            close(ready[0]);
            stop();
            return;
        }
        said = ready[0];
    }

    // What a holder that lets go said it did: 'w', 'n', or 0 if it said
    // nothing within 20 s.
    char report() const
    {
        char done = 0;
        struct pollfd p {
            said, POLLIN, 0
        };
        if (poll(&p, 1, 20000) == 1 && read(said, &done, 1) != 1)
            done = 0;
        return done;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (said >= 0)
            close(said);
        said = -1;
    }
    ~lease_holder() { stop(); }
};

// The kernel's lease-break time, /proc/sys/fs/lease-break-time, set to
// seconds for as long as this lives and then put back; why says why it
// could not be (empty once it is).  It is the whole system's: every test
// program that sets it holds a record lock on the same file meanwhile, so
// that two at once (a leg runs these tests beside the build's own) cannot
// put back each other's setting; and writes in that file the time to put
// back, which a test killed before it could is found there by the next.
// The lock is the process's own, which no child inherits and its death
// lets go.
struct lease_break_time {
    static constexpr const char *file = "/proc/sys/fs/lease-break-time";
    static constexpr const char *lock_file =
        "/tmp/quadflip-tests-lease-break-time";
    int lock = -1;
    std::string was;
    std::string why;

    explicit lease_break_time(int seconds)
    {
        lock = open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct flock whole {
        };
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (lock < 0 || fcntl(lock, F_SETLKW, &whole) != 0) {
            why =
                std::string("no lock on the setting: ") + std::strerror(errno);
            return;
        }
        // Read through the lock's own descriptor: closing any other that
        // this process has on the file would let go of the lock.
        char left[32];
        const ssize_t n = pread(lock, left, sizeof left, 0);
        was = n > 0 ? std::string(left, static_cast<std::size_t>(n))
                    : read_file(file);
        if (!put(lock, was) || !set(std::to_string(seconds) + "\n")) {
            why = std::string("the kernel's lease-break time cannot be set "
                              "here (it needs root): ") +
                  std::strerror(errno);
            (void)ftruncate(lock, 0);
            was.clear();
        }
    }
    ~lease_break_time()
    {
        if (!was.empty()) {
            EXPECT_TRUE(set(was) && ftruncate(lock, 0) == 0)
                << "could not put back " << file;
        }
        if (lock >= 0)
            close(lock);
    }
    static bool put(int fd, const std::string &value)
    {
        return fd >= 0 && pwrite(fd, value.data(), value.size(), 0) ==
                              static_cast<ssize_t>(value.size());
    }
    static bool set(const std::string &value)
    {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool done = put(fd, value);
        if (fd >= 0)
            close(fd);
        return done;
    }
};

struct let_go_case {
    const char *name;
    std::vector<std::string> args; // f, leased, converted into args[1]
};

using leases_let_go = table<let_go_case, other_programs>;

} // namespace

// An open that breaks another program's lease waits, as every program's
// open does, until the holder lets go: a program that caches the file,
// such as a file server, writes back what it holds and lets go, and the
// run converts the file with that last write in it.  In place, the run
// then asks whether another program has the file open for writing; the
// holder, which has closed it, has not.  (The run is niced, so that the
// holder's close, its very next call after letting go, comes first.)
TEST_P(leases_let_go, run_converts_the_holders_last_write)
{
    NEEDS_LEASES();
    const let_go_case &c = GetParam();
    const std::string last = noise(original.size() + 8, 7);
    lease_holder holder(path("f"), F_WRLCK, &last);
    ASSERT_GT(holder.pid, 0) << "no lease could be taken";
    limits lim;
    lim.nice = 10;
    child ch = start(c.args, dir, lim);
    reaper guard{ch.pid};
    const result r = finish_in_time(ch);
    const char done = holder.report();
    holder.stop();
    EXPECT_EQ(done, 'w') << "the holder did not write and let go";
    ASSERT_TRUE(r.ended) << "the run was still waiting after 20 s";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(path(c.args[1])), flipped(last)));
    if (c.args[1] != "f") {
        EXPECT_TRUE(same_bytes(read_file(path("f")), last));
    }
    std::vector<std::string> left = {"f", c.args[1]};
    left.erase(std::unique(left.begin(), left.end()), left.end());
    EXPECT_EQ(listing(dir), left);
}

INSTANTIATE_TEST_SUITE_P(table, leases_let_go,
                         ::testing::Values(let_go_case{"input", {"f", "g"}},
                                           let_go_case{"in_place", {"f", "f"}}),
                         named<let_go_case>);

// A holder that never lets go is cut off by the kernel once its
// lease-break time is up, and the run goes on from there: it ends, with
// the file converted as it was, on any lease, whichever file it is on.
// In place, the file is only ever opened for reading, which a read lease
// lets through at once.
// The time is set to 2 s for the test, rather than the usual 45 s.  (One
// test, the cases in turn: the time is the whole system's.)
TEST_F(other_programs, lease_never_let_go_is_waited_for_until_the_break_time)
{
    NEEDS_LEASES();
    NEEDS_ROOT();
    lease_break_time break_time(2);
    if (!break_time.why.empty())
        GTEST_SKIP() << break_time.why;
    struct lease_case {
        const char *name;
        const char *leased;
        int kind;
        std::vector<std::string> args;
        bool breaks; // the run's open breaks the lease
    };
    const std::vector<lease_case> cases = {
        {"output", "g", F_RDLCK, {"f", "g"}, true},
        {"input", "f", F_WRLCK, {"f", "g"}, true},
        {"in_place_read_lease", "f", F_RDLCK, {"f", "f"}, false},
        {"in_place_write_lease", "f", F_WRLCK, {"f", "f"}, true}};
    for (const lease_case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("g"));
        write_file(path("f"), original);
        write_file(path(c.leased), original);
        lease_holder holder(path(c.leased), c.kind);
        ASSERT_GT(holder.pid, 0) << "no lease could be taken";
        const auto started = clock_type::now();
        child ch = start(c.args, dir);
        reaper guard{ch.pid};
        const result r = finish_in_time(ch);
        const auto took = clock_type::now() - started;
        holder.stop(); // a look at the file would wait on the lease too
        ASSERT_TRUE(r.ended) << "the run waited past the lease-break time";
        // No sooner than the kernel lets go: the lease was in force.
        if (c.breaks) {
            EXPECT_GE(took, std::chrono::seconds(1))
                << "the lease was not waited for";
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string &into = c.args[1];
        EXPECT_TRUE(same_bytes(read_file(path(into)), converted));
        if (into != "f") {
            EXPECT_TRUE(same_bytes(read_file(path("f")), original));
        }
    }
}

#else

TEST_F(other_programs, leases_are_waited_for)
{
    GTEST_SKIP() << "Linux only: leases";
}

#endif
