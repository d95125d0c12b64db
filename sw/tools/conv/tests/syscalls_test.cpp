// SPDX-License-Identifier: MIT
//
// What a run asks of the system, as strace -f shows it: no socket, nothing
// in /proc of another process, and no lock, so that no run waits for one,
// nor holds one that another program could wait on (that no lock held
// elsewhere delays a run is in locks_test.cpp).  In place and into another
// file.
#include "harness.h"

#include <cstddef>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A call that no run may make, as strace -f -y writes it: each line starts
// with the number of the thread that made the call.
struct rule {
    const char *what;
    std::regex call;
};

const std::vector<rule> &rules()
{
    static const std::vector<rule> all = {
        {"a socket", std::regex(R"(^\d+ +socket(pair)?\()")},
        {"a connection",
         std::regex(R"(^\d+ +(bind|connect|listen|accept4?)\()")},
        // A run takes no lock at all, which another program could wait
        // on, nor tries for one in a loop.  lockf is fcntl too; F_SETLK64
        // and F_SETLKW64 on 32-bit systems.
        {"a record lock",
         std::regex(R"(^\d+ +fcntl(64)?\([^,]*, F_(OFD_)?SETLKW?(64)?,)")},
        {"a flock lock",
         std::regex(R"(^\d+ +flock\([^,]*, [^)]*LOCK_(SH|EX))")},
        // A write lease would hold every other open of the file.
        {"a write lease",
         std::regex(R"(^\d+ +fcntl(64)?\([^,]*, F_SETLEASE, F_WRLCK)")},
    };
    return all;
}

// The one lease a run takes is a probe: a read lease, which the kernel
// refuses while any program holds the file open for writing, and which
// the run lets go by its very next call, so that it holds nothing another
// program could wait on.  The lines of a read lease taken and not let go
// so, each after what it is.
std::vector<std::string> leases_held(const std::vector<std::string> &lines)
{
    const std::regex taken(
        R"(^(\d+) +fcntl(64)?\([^,]*, F_SETLEASE, F_RDLCK\) += 0)");
    std::vector<std::string> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, taken))
            continue;
        // The same thread's next call.
        std::size_t next = i + 1;
        while (next < lines.size() &&
               lines[next].rfind(m[1].str() + " ", 0) != 0)
            ++next;
        if (next == lines.size() ||
            lines[next].find("F_SETLEASE, F_UNLCK") == std::string::npos)
            found.push_back("a lease held: " + lines[i]);
    }
    return found;
}

// The lines of a trace that show a call no run may make, each after what
// it asks for.  Every number that starts a line is the run's own, of its
// threads (and of what it starts, which strace follows too): /proc/self
// seen through -y is one of those; any other under /proc is another
// process's.
std::vector<std::string> faults(const std::vector<std::string> &lines)
{
    std::set<std::string> own;
    const std::regex id(R"(^(\d+) )");
    std::smatch m;
    for (const std::string &line : lines)
        if (std::regex_search(line, m, id))
            own.insert(m[1]);
    const std::regex proc(R"([<"]/proc/(\d+)(?=[/">]))");
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        for (const rule &r : rules())
            if (std::regex_search(line, r.call))
                found.push_back(std::string(r.what) + ": " + line);
        for (std::sregex_iterator p(line.begin(), line.end(), proc), end;
             p != end; ++p)
            if (own.count((*p)[1]) == 0) {
                found.push_back("another process's /proc: " + line);
                break;
            }
    }
    for (const std::string &held : leases_held(lines))
        found.push_back(held);
    return found;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct call_case {
    const char *name;
    bool in_place; // f f; or in out, into an existing file as long as in
};

using syscalls = table<call_case>;

// The run succeeds, and its trace shows none of the calls above.
TEST_P(syscalls, stay_within_the_run)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    const call_case &c = GetParam();
    const std::string data = noise(std::size_t{64} << 10, 3);
    write_file(path(c.in_place ? "f" : "in"), data);
    if (!c.in_place)
        write_file(path("out"), noise(data.size(), 4));

    const std::string trace = dir + ".trace";
    limits lim;
    lim.wrap = under_strace(trace, {"-y"});
    lim.own_group = true;
    const std::vector<std::string> args =
        c.in_place ? std::vector<std::string>{"f", "f"}
                   : std::vector<std::string>{"in", "out"};
    const result r = finish_in_time(start(args, dir, lim), true);
    const std::vector<std::string> lines =
        exists(trace) ? lines_of(read_file(trace)) : std::vector<std::string>{};
    fs::remove(trace);

    // What a run that hangs was waiting for shows in its trace too, the
    // call unfinished.
    ASSERT_FALSE(lines.empty() || lines[0].find("execve(") == std::string::npos)
        << "strace did not trace the run";
    const std::vector<std::string> found = faults(lines);
    std::string shown;
    for (std::size_t i = 0; i < found.size() && i < 10; ++i)
        shown += "\n  " + found[i];
    EXPECT_TRUE(found.empty())
        << found.size() << " calls that no run may make, as" << shown;
    ASSERT_TRUE(r.ended) << "the run was still going after 20 s";
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.in_place) {
        EXPECT_TRUE(same_bytes(read_file(path("f")), flipped(data)));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    } else {
        EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(data)));
        EXPECT_TRUE(same_bytes(read_file(path("in")), data));
    }
}

INSTANTIATE_TEST_SUITE_P(table, syscalls,
                         ::testing::Values(call_case{"in_place", true},
                                           call_case{"two_files", false}),
                         named<call_case>);

using empty_output = scratch;

// An output that is new, or empty, is never cut to nothing: on ext4 a cut
// to nothing makes the file's close write it all out and wait, which
// doubled the time of a run into a new file.
TEST_F(empty_output, is_never_cut_to_nothing)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    const std::string data = noise(std::size_t{64} << 10, 3);
    write_file(path("in"), data);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an empty output" : "a new output");
        fs::remove(path("out"));
        if (existing)
            write_file(path("out"), "");
        const std::string trace = dir + ".trace";
        limits lim;
        lim.wrap = under_strace(trace, {"-e", "trace=ftruncate,ftruncate64"});
        const result r = run({"in", "out"}, lim);
        const std::string calls = exists(trace) ? read_file(trace) : "";
        fs::remove(trace);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(data)));
        EXPECT_FALSE(
            std::regex_search(calls, std::regex(R"(ftruncate(64)?\(\d+, 0\))")))
            << calls;
    }
}

// The reading of a trace itself, on lines as strace -f -y writes them:
// what each is taken for, or "" for a call that is fine.
struct line_case {
    const char *name;
    const char *trace;
    const char *what;
};

using syscall_lines = table<line_case, ::testing::Test>;

TEST_P(syscall_lines, read_as_meant)
{
    const line_case &c = GetParam();
    const std::vector<std::string> found = faults(lines_of(c.trace));
    if (*c.what == '\0') {
        EXPECT_TRUE(found.empty()) << found.at(0);
    } else {
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].rfind(std::string(c.what) + ": ", 0), 0U)
            << found[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, syscall_lines,
    ::testing::Values(
        line_case{"unix_socket",
                  "7  socket(AF_UNIX, SOCK_STREAM|SOCK_CLOEXEC, 0) = "
                  "3<socket:[41]>",
                  "a socket"},
        line_case{"inet_socket",
                  "7  socket(AF_INET, SOCK_DGRAM, 0) = -1 EACCES (Permission "
                  "denied)",
                  "a socket"},
        line_case{"socketpair",
                  "7  socketpair(AF_UNIX, SOCK_STREAM, 0, [3<socket:[41]>, "
                  "4<socket:[42]>]) = 0",
                  "a socket"},
        line_case{"connect",
                  "7  connect(3<socket:[41]>, {sa_family=AF_UNIX, "
                  "sun_path=@\"q\"}, 5) = -1 ECONNREFUSED (Connection "
                  "refused)",
                  "a connection"},
        line_case{"bind",
                  "7  bind(3<socket:[41]>, {sa_family=AF_UNIX, "
                  "sun_path=@\"q\"}, 5) = 0",
                  "a connection"},
        line_case{"setlkw",
                  "7  fcntl(3</t/f>, F_SETLKW, {l_type=F_WRLCK, "
                  "l_whence=SEEK_SET, l_start=0, l_len=0}) = 0",
                  "a record lock"},
        line_case{"setlkw64",
                  "7  fcntl64(3</t/f>, F_SETLKW64, {l_type=F_WRLCK, "
                  "l_whence=SEEK_SET, l_start=0, l_len=0}) = 0",
                  "a record lock"},
        line_case{"ofd_setlkw",
                  "7  fcntl(3</t/f>, F_OFD_SETLKW, {l_type=F_WRLCK, "
                  "l_whence=SEEK_SET, l_start=0, l_len=0} <unfinished ...>",
                  "a record lock"},
        line_case{"setlk",
                  "7  fcntl(3</t/f>, F_OFD_SETLK, {l_type=F_WRLCK, "
                  "l_whence=SEEK_SET, l_start=0, l_len=0}) = -1 EAGAIN "
                  "(Resource temporarily unavailable)",
                  "a record lock"},
        line_case{"flock_ex", "7  flock(3</t/f>, LOCK_EX) = 0", "a flock lock"},
        line_case{"flock_sh", "7  flock(3</t>, LOCK_SH) = 0", "a flock lock"},
        line_case{"flock_nb",
                  "7  flock(3</t/f>, LOCK_EX|LOCK_NB) = -1 EWOULDBLOCK "
                  "(Resource temporarily unavailable)",
                  "a flock lock"},
        line_case{"flock_un", "7  flock(3</t/f>, LOCK_UN) = 0", ""},
        line_case{"getlk",
                  "7  fcntl(3</t/f>, F_OFD_GETLK, {l_type=F_UNLCK, "
                  "l_whence=SEEK_SET, l_start=0, l_len=0}) = 0",
                  ""},
        line_case{"other_stat",
                  "7  openat(AT_FDCWD</t>, \"/proc/99/stat\", O_RDONLY) = "
                  "3</proc/99/stat>",
                  "another process's /proc"},
        line_case{"other_fdinfo",
                  "7  getdents64(3</proc/99/fdinfo>, 0x5581 /* 4 entries */, "
                  "32768) = 96",
                  "another process's /proc"},
        line_case{"other_exists",
                  "7  statx(AT_FDCWD</t>, \"/proc/99\", AT_STATX_SYNC_AS_STAT, "
                  "STATX_ALL, 0x7ffc) = 0",
                  "another process's /proc"},
        line_case{"other_exe",
                  "7  readlink(\"/proc/99/exe\", 0x7ffc, 4096) = -1 EACCES "
                  "(Permission denied)",
                  "another process's /proc"},
        line_case{"self",
                  "7  openat(AT_FDCWD</t>, \"/proc/self/fd\", "
                  "O_RDONLY|O_DIRECTORY) = 3</proc/7/fd>",
                  ""},
        line_case{"own_thread",
                  "7  clone3({flags=CLONE_VM|CLONE_THREAD}, 88) = 8\n"
                  "8  openat(AT_FDCWD</t>, \"/proc/7/task/8/stat\", "
                  "O_RDONLY) = 3</proc/7/task/8/stat>",
                  ""},
        line_case{"write_lease", "7  fcntl(3</t/f>, F_SETLEASE, F_WRLCK) = 0",
                  "a write lease"},
        line_case{"lease_probe",
                  "7  fcntl(3</t/f>, F_SETLEASE, F_RDLCK) = 0\n"
                  "8  read(4</t/g>, \"\", 4096) = 0\n"
                  "7  fcntl(3</t/f>, F_SETLEASE, F_UNLCK) = 0",
                  ""},
        line_case{"lease_probe_refused",
                  "7  fcntl(3</t/f>, F_SETLEASE, F_RDLCK) = -1 EAGAIN "
                  "(Resource temporarily unavailable)\n"
                  "7  close(3</t/f>) = 0",
                  ""},
        line_case{"lease_held",
                  "7  fcntl(3</t/f>, F_SETLEASE, F_RDLCK) = 0\n"
                  "7  read(3</t/f>, \"\", 4096) = 0",
                  "a lease held"},
        line_case{"loadavg",
                  "7  openat(AT_FDCWD</t>, \"/proc/loadavg\", O_RDONLY) = "
                  "3</proc/loadavg>",
                  ""}),
    named<line_case>);

} // namespace
