// SPDX-License-Identifier: MIT
//
// Runs the built quadflip as a child process and looks at what it did.
#ifndef QUADFLIP_TESTS_HARNESS_H
#define QUADFLIP_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// What a finished run left: its exit status (128 + the signal if one killed
// it) and everything it wrote on standard output and standard error.
struct result {
    int status;
    std::string out;
    std::string err;
    bool ended = true; // by itself, rather than killed by finish_in_time
};

// How the child is started, beyond its arguments.
struct limits {
    rlim_t fsize = RLIM_INFINITY;  // largest file the child may write
    rlim_t vmem = RLIM_INFINITY;   // its address space
    int in_fd = -1;                // standard input, when not inherited
    int out_fd = -1;               // standard output, when not captured
    int err_fd = -1;               // standard error, when not captured
    int cwd_fd = -1;               // the folder to start in, when not cwd
    bool err_to_out = false;       // standard error goes where output does
    std::vector<int> closed;       // standard descriptors closed at its start
    std::vector<int> ignored;      // signals it starts with set to be ignored
    bool as_nobody = false;        // run as the user nobody (needs root)
    std::vector<gid_t> groups;     // nobody's supplementary groups
    int cpus = 0;                  // processors it may run on; 0: as this one
    std::string cgroup;            // a control group's cgroup.procs to join
    std::string program;           // another build than program()
    std::vector<std::string> wrap; // a command to run it under, as strace
    bool own_group = false;        // in a process group of its own
    int nice = 0; // added to its niceness, so that the test outpaces it
};

inline limits file_size_limit(rlim_t n)
{
    limits lim;
    lim.fsize = n;
    return lim;
}

// A child started but not yet waited for.
struct child {
    pid_t pid;
    std::FILE *out;
    std::FILE *err;
};

// The program under test and how it is run, as the environment says; read
// once, here alone:
//   QUADFLIP_BIN       the program under test, rather than the one built
//                      beside the tests
//   QUADFLIP_RUNNER    a command to run it with: an emulator for another
//                      processor, or wine
//   QUADFLIP_TARGET    the system it is built for: "windows"; "portable",
//                      a build for this host that uses no Linux-only
//                      interface; or empty, a native build of this host
//   QUADFLIP_STRERROR  a file of the error texts of its C library, one
//                      "NUMBER TEXT" a line, where they are not the host's
struct setup {
    std::string program; // QUADFLIP_BIN, or the one built beside the tests
    // Its builds that name each in-place result's temporary file from the
    // start, as on systems without unnamed files, and that start their
    // writing thread wherever they can, busy machine or not.  Those built
    // beside the tests; or, where QUADFLIP_BIN names the program,
    // quadflip_named_temp and quadflip_two_threads in its folder, with its
    // suffix (such as .exe), if they are there.  Empty where there is none.
    std::string named_temp;
    std::string two_threads;
    std::vector<std::string> runner; // QUADFLIP_RUNNER's words; none: as is
    std::string target;              // QUADFLIP_TARGET
    std::string strerror;            // QUADFLIP_STRERROR; empty: the host's
};

const setup &env();

// The program under test, and its two other builds (empty where there are
// none), as env() has them.
const std::string &program();
const std::string &named_temp_program();
const std::string &two_threads_program();

// Whether the program under test is the portable build (QUADFLIP_TARGET is
// "portable"), which uses no Linux-only interface: no unnamed files, no
// exchange of names.
bool portable_build();

// Whether the program under test runs under an emulator or wine
// (QUADFLIP_RUNNER names one).
bool emulated();

// Whether the program under test is a Windows build (QUADFLIP_TARGET is
// "windows"), run through wine.
bool on_windows();

// Whether a message on standard error is the one wanted.  On Windows the
// system's error texts and the program path as the program sees it may
// differ; the rest may not.
bool same_message(const std::string &got, const std::string &want);

// For tests of what only POSIX systems have: FIFOs, signals, resource
// limits, devices.
#define POSIX_ONLY()                                                           \
    do {                                                                       \
        if (on_windows())                                                      \
            GTEST_SKIP() << "POSIX only";                                      \
    } while (0)

// What some tests need that not every system has; without it they are
// skipped, saying why.
enum class feature {
    affinity,    // running a process on some processors only (limits::cpus)
    mounts,      // mount(2) as Linux has it (mount_fs, bind_mount, mount_image)
    proc,        // another process's status and open files in /proc (Linux's)
    pipe_size,   // the room in a pipe (pipe_room)
    xattrs,      // extended attributes, through Linux's calls (set_xattr)
    inode_flags, // inode flags and project IDs, as chattr sets them
};

// Whether the system has the feature; where not, says why in *why.
bool has(feature f, std::string *why = nullptr);

// Skips the test, saying why, on a system without the feature f.
#define NEEDS(f)                                                               \
    do {                                                                       \
        std::string why_not;                                                   \
        if (!has(f, &why_not))                                                 \
            GTEST_SKIP() << why_not;                                           \
    } while (0)

// Whether the tests run as root, as some must to mount, to act as another
// user, or to set what only root may.
bool root();

#define NEEDS_ROOT()                                                           \
    do {                                                                       \
        if (!root())                                                           \
            GTEST_SKIP() << "needs root";                                      \
    } while (0)

// Skips a test that runs the program under strace where strace cannot.
#define NEEDS_STRACE()                                                         \
    do {                                                                       \
        if (emulated())                                                        \
            GTEST_SKIP() << "strace would trace the emulator";                 \
        if (!installed("strace"))                                              \
            GTEST_SKIP()                                                       \
                << "strace is not installed (apt-get install strace)";         \
    } while (0)

// The words that run the program under test (or lim.program) with args:
// lim.wrap, the runner (an emulator, or wine) if any, the program; and
// their form for execv, which points into words.
std::vector<std::string> program_words(const std::vector<std::string> &args,
                                       const limits &lim);
std::vector<char *> argv_of(std::vector<std::string> &words);

// Starts the program under test (or lim.program) with args in the folder
// cwd, under lim.wrap and the runner, if any.
child start(const std::vector<std::string> &args, const std::string &cwd,
            const limits &lim = {});
result finish(child c);
// Waits for the child to end, for 20 seconds at most, then kills it (with
// group, its process group) if it has not, and returns its result.
result finish_in_time(child c, bool group = false);
// Whether the child has yet to end; it is not waited for.
bool running(const child &c);

// Kills the child pid with SIGKILL and waits for it when this goes, unless
// it has been waited for already; with group, its whole process group too
// (started with own_group), so that what it started under a wrapper (strace,
// flock) goes as well.  A test that stops early leaves nothing running.
struct reaper {
    pid_t pid;
    bool group = false;
    ~reaper();
};

// Looks at done every millisecond until it holds, for 20 seconds at most;
// returns whether it did.  done is not looked at again once it holds.
bool wait_until(const std::function<bool()> &done);

// Whether the process pid holds the file at path open (as /proc shows it),
// or open for writing.
bool holds_open(pid_t pid, const std::string &path, bool for_writing = false);

// Everything that can be read from fd until its writers close it.
std::string drain(int fd);

// Opens the FIFO at path for writing once a reader has opened it; -1 if
// none does within seconds, as when the program under test failed to start.
int open_writer(const std::string &path);

// Runs quadflip with args in the folder cwd to its end.  Under wine, a run
// that lost wine's own server ("wine client error"), or failed without a
// word, is run again: that is the emulator failing, not the program.
result run_in(const std::string &cwd, const std::vector<std::string> &args,
              const limits &lim = {});

// Writes data to the FIFO at path in pieces of random sizes (mostly a few
// bytes, now and then over a block), pausing now and then so that the
// reader sees pieces on their own.
void feed_fifo(const std::string &path, const std::string &data, unsigned seed);

// A file system mounted on the folder at for as long as this lives, once
// ok says that it is; fuse says how to unmount it.
struct mounted {
    std::string at;
    bool ok = false;
    bool fuse = false;
    ~mounted();
};

// Makes a file system on a new sparse image of size bytes, with mkfs (the
// command; the image's path is added at its end), and mounts it through a
// loop device on m.at with the mount options (empty: none).  The image lies
// beside dir, outside it, and goes once mounted.  Returns why it could not
// be done, or "" with m.ok set.
std::string mount_image(const std::string &dir,
                        const std::vector<std::string> &mkfs,
                        unsigned long long size, const std::string &options,
                        mounted &m);

// Makes a FAT file system on a new 8 MiB image, img in dir, and mounts it
// on m.at through the kernel (vfat, with a loop device) or, with fuse,
// through fusefat.  Returns why it could not be done, or "" with m.ok set.
std::string mount_fat(const std::string &dir, bool fuse, mounted &m);
// Unmounts the FAT file system that mount_fat mounted from its image in
// dir, waits until no process (fusefat's daemon) holds the image open, and
// mounts it again on m.at as before: what is read there then is what
// reached the image.  Returns why it could not be done, or "" with m.ok
// set.
std::string remount_fat(const std::string &dir, mounted &m);

// Mounts a file system of the type (tmpfs, overlay) on the folder at, with
// the options; or the file or folder from on at.  False, with errno set,
// where it cannot: always without feature::mounts.
bool mount_fs(const std::string &type, const std::string &at,
              const std::string &options);
bool bind_mount(const std::string &from, const std::string &at);

// A pipe, or a pair of connected sockets, whose ends are closed on exec;
// 0, or -1 with errno set, as pipe(2) and socketpair(2).
int cloexec_pipe(int fds[2]);
int cloexec_socketpair(int fds[2]);

// The room in the pipe whose writing end is fd: what it takes before a
// write blocks; -1 where it cannot be told (without feature::pipe_size).
int pipe_room(int fd);

// Sets the extended attribute name of the file at path, as setxattr(2)
// does: 0, or -1 with errno set (ENOTSUP without feature::xattrs).
int set_xattr(const std::string &path, const char *name, const void *value,
              std::size_t size);
// Every extended attribute of the file at path, by name: none without
// feature::xattrs.
std::map<std::string, std::string> xattrs_of(const std::string &path);

// The inode flag that chattr sets with letter: A (no access times), C (no
// copy-on-write), d (no dump), S (synchronous writes) or x (DAX); 0
// without feature::inode_flags.
int inode_flag(char letter);
// The file's inode flags, as lsattr shows them, leaving out those that the
// file system sets itself; -1 where they cannot be read.
int inode_flags_of(const std::string &path);
// The file's project ID, as lsattr -p shows it, and its extent size hint
// in bytes, as xfs_io extsize shows it; -1 where they cannot be read.
long project_of(const std::string &path);
long extsize_of(const std::string &path);
// Adds the inode flags to the file's, and gives it the project ID (unless
// 0), as chattr does, and the extent size hint in bytes (unless 0), as
// xfs_io extsize does, which xfs takes only for a file without data;
// whether it could.
bool set_inode_flags(const std::string &path, int flags, unsigned project,
                     unsigned extsize = 0);

// The access and modification times of st, as utimensat(2) takes them.
std::array<struct timespec, 2> times_of(const struct stat &st);

// The command that runs the program under strace, its threads followed and
// what it does written to the file trace, with LeakSanitizer off (it cannot
// work under ptrace); options are strace's own, such as "-e", "trace=...".
std::vector<std::string> under_strace(const std::string &trace,
                                      std::vector<std::string> options);

// Whether tool is a program on the PATH.
bool installed(const std::string &tool);

// Runs a program in the folder cwd (empty: this one), its standard output
// into *out where out is given, thrown away otherwise, as is its standard
// error; whether it exited with 0.
bool command(const std::vector<std::string> &argv, std::string *out = nullptr,
             const std::string &cwd = "");

// A loop device attached to an image for as long as this lives, and
// detached then (or, where a mount still holds it, once that lets go);
// name is empty where none could be.
struct loop_device {
    std::string name;
    explicit loop_device(const std::string &img);
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
    ~loop_device();
};

// Whether files with no name (O_TMPFILE) can be made in dir.  Without them,
// the usual build names its temporary file from the start, and a run killed
// by SIGKILL leaves it behind.
bool unnamed_files(const std::string &dir);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);
std::vector<std::string> listing(const std::string &dir);

// The expected conversion: every whole word reversed, a tail dropped.
std::string flipped(const std::string &in);
// n bytes of a fixed pseudo-random sequence.
std::string noise(std::size_t n, unsigned seed = 1);

// Whether got holds exactly the bytes of want; when not, tells the sizes
// and the first offset where they differ rather than every byte.
::testing::AssertionResult same_bytes(const std::string &got,
                                      const std::string &want);

// The message that perror(op) writes for the error err.
std::string says(const char *op, int err);

// Each test gets a folder of its own, removed afterwards.
class scratch : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    result run(const std::vector<std::string> &args,
               const limits &lim = {}) const
    {
        return run_in(dir, args, lim);
    }
    std::string dir;
};

// Where a run is held by start_held: the calls that strace traces and
// holds for a second and a half (as its trace= takes them: "renameat2",
// "open,openat"), as the call enters (delay_enter) or returns
// (delay_exit), the nth of them (as each thread counts them) or every
// one; with path, only the calls that name that file.
struct hold {
    // Not explicit: a braced list of these is a hold.
    hold(std::string c, std::string w = "delay_enter", bool e = false,
         std::string p = {}, int n = 1)
        : calls(std::move(c)), when(std::move(w)), every(e), path(std::move(p)),
          nth(n)
    {
    }
    std::string calls;
    std::string when;
    bool every;
    std::string path;
    int nth;
};

// Starts a run of args in the folder cwd under strace, in a process group
// of its own (reap it with group), held where h says, its trace written
// to trace; held_at then waits until it is there.
child start_held(const std::vector<std::string> &args, const std::string &cwd,
                 const std::string &trace, const hold &h, limits lim = {});

// A run held by strace in a system call (start_held, or under_strace with "-e",
// "inject=CALL:delay_enter=..." or delay_exit): waits until the trace
// has nth lines with text, the last of them the call the run is held at,
// and returns the number of the process that made it (the run's own, not
// strace's); -1 if the child c ended first, or 20 seconds went by.
pid_t held_at(const child &c, const std::string &trace, const std::string &text,
              int nth = 1);

// Whether the call on the nth line of the trace with text has yet to
// return: strace ends that line only once the call has returned.
bool still_in(const std::string &trace, const std::string &text, int nth = 1);

// The number that strace's inject=CALL:...:when= gives the nth call named
// call (as trace= takes it) that the run of args in the folder cwd makes
// in its first thread and whose line in the trace has text: the run is
// made once under strace, to count.  0 where it made no such call.
int call_number(const std::vector<std::string> &args, const std::string &cwd,
                const std::string &call, const std::string &text, int nth,
                limits lim = {});

// Removes the file at path when this goes, if it is there.
struct removed_at_end {
    std::string path;
    ~removed_at_end();
};

// A case of a table, as its test gets it (GetParam()): the case itself,
// shown by its name member.
template <class Case> struct row : Case {
    // Not explicit: ::testing::Values takes the cases as they are written.
    row(const Case &c) : Case(c) {}
};

template <class Case> void PrintTo(const row<Case> &r, std::ostream *os)
{
    *os << r.name;
}

// The fixture of a table of cases, each of which has a name, over the
// fixture Fixture:
//   using things = table<thing_case>;
//   TEST_P(things, do_this) { const thing_case &c = GetParam(); ... }
//   INSTANTIATE_TEST_SUITE_P(table, things, ::testing::Values(...),
//                            named<thing_case>);
template <class Case, class Fixture = scratch>
class table : public Fixture, public ::testing::WithParamInterface<row<Case>>
{
};

// The rows of a table of every pair of a case of as and one of bs, in
// that order: Row{"A<join>B", a, b}, for cases with a name.
template <class Row, class As, class Bs>
std::vector<row<Row>> every_pair(const As &as, const Bs &bs, const char *join)
{
    std::vector<row<Row>> rows;
    for (const auto &a : as)
        for (const auto &b : bs)
            rows.emplace_back(
                Row{std::string(a.name) + join + std::string(b.name), a, b});
    return rows;
}

// Names each test of a table by its case's name.
template <class Case>
std::string named(const ::testing::TestParamInfo<row<Case>> &p)
{
    return p.param.name;
}

#endif
