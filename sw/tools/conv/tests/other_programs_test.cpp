// SPDX-License-Identifier: MIT
//
// Other programs at work on the file of an in-place run, or on a run's
// files, as a run starts or while it commits: a writer that holds the file
// open, a change to its ACL or attributes as its result goes in, a write to
// the result once in place, a lease.  Each run ends converted with status
// 0, or with the file as those programs left it, status 1 and a message
// that says so; none waits.
#include "inplace_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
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

namespace
{

// A child of the test that holds a lease of the kind (F_RDLCK, F_WRLCK) on
// the file at path and ignores every request to let it go, until it goes.
struct lease_holder {
    pid_t pid = -1;
    lease_holder(const std::string &path, int kind)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            (void)std::signal(SIGIO, SIG_IGN);
            const int fd = open(path.c_str(), O_RDONLY);
            const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, kind) == 0 ? 1 : 0;
            (void)write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = 0;
        if (pid < 0 || read(ready[0], &ok, 1) != 1 || !ok)
            stop();
        close(ready[0]);
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~lease_holder() { stop(); }
};

} // namespace

// Opening a file that another program holds a lease on breaks the lease,
// and would wait for its holder to let go, up to the lease-break time
// (45 s) if it never does.  No open waits: the run fails at once, saying
// why, and leaves every file as it was.
TEST_F(other_programs, lease_is_not_waited_for)
{
    NEEDS_LEASES();
    struct lease_case {
        const char *name;
        const char *leased;
        int kind;
        std::vector<std::string> args;
    };
    const std::vector<lease_case> cases = {
        {"output", "g", F_RDLCK, {"f", "g"}},
        {"input", "f", F_WRLCK, {"f", "g"}},
        {"in_place", "f", F_RDLCK, {"f", "f"}}};
    for (const lease_case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("g"));
        write_file(path("f"), original);
        write_file(path(c.leased), original);
        lease_holder holder(path(c.leased), c.kind);
        ASSERT_GT(holder.pid, 0) << "no lease could be taken";
        child ch = start(c.args, dir);
        reaper guard{ch.pid};
        const result r = finish_in_time(ch);
        holder.stop(); // a look at the file would wait on the lease too
        ASSERT_TRUE(r.ended) << "the run waited on the lease";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "open: another program holds a lease on the file\n");
        EXPECT_TRUE(same_bytes(read_file(path(c.leased)), original));
        EXPECT_TRUE(same_bytes(read_file(path("f")), original));
    }
}
