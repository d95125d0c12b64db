// SPDX-License-Identifier: MIT
//
// Opening and looking at files on POSIX systems: Linux, macOS and the like.
#include "quadflip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
#include <fstream>

#include <sched.h>
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

namespace
{

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor that a name of the process's own descriptors stands for
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), or
// -1 for any other name.
int own_descriptor(const char *path)
{
    static const char *const names[] = {"/dev/stdin", "/dev/stdout",
                                        "/dev/stderr"};
    for (int fd = 0; fd <= 2; ++fd)
        if (std::strcmp(path, names[fd]) == 0)
            return fd;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) != 0 || path[n] < '0' ||
            path[n] > '9')
            continue;
        char *end = nullptr;
        const long fd = std::strtol(path + n, &end, 10);
        if (*end == '\0' && fd <= 1 << 30)
            return static_cast<int>(fd);
    }
    return -1;
}

// Opens path with open's flags, created with mode 0666 less the umask, the
// ordinary way: an open that breaks another program's lease waits, as cp's
// does, until the holder lets go or the kernel's lease-break time ends.  A
// name of one of the process's own descriptors that is a FIFO or a socket
// gives a copy of that descriptor: a socket cannot be opened by name, and
// a FIFO opened again would wait for a new writer while the descriptor
// already holds what the last one wrote.
int open_file(const char *path, int flags)
{
    const int own = own_descriptor(path);
    struct stat st = {};
    if (own >= 0 && fstat(own, &st) == 0 &&
        (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return fcntl(own, F_DUPFD_CLOEXEC, 3);
    return open(path, flags | O_NOCTTY | O_CLOEXEC, 0666);
}

// Whether the file system that holds the file at fd gives each of its
// files one identity (device and inode) whatever name it is reached by,
// for as long as the file is open, so that two names of the input always
// show as one.  Those chosen are known to: the file systems on disk with
// inode numbers of their own (ext2/3/4, xfs, btrfs, f2fs, bcachefs, zfs),
// whose device number is the file system's; tmpfs, whose inodes live in
// memory alone; and the kernel's vfat and exfat, which have no inode
// numbers on the disk but look up every open file by the place of its
// entry in its folder, so that every spelling of its name finds the one
// inode in memory.  Not chosen: an overlay, whose merged view and upper
// folder show one file under two devices; FUSE, where a daemon may number
// each spelling apart (fusefat does); network file systems, whose numbers
// are the server's word; and anything else.
bool lasting_identity(int fd, const char *path = nullptr)
{
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
    struct statfs sfs {
    };
    if ((path ? statfs(path, &sfs) : fstatfs(fd, &sfs)) != 0)
        return false;
    switch (static_cast<std::uint32_t>(sfs.f_type)) {
    case 0xEF53U:     // ext2, ext3, ext4
    case 0x58465342U: // xfs
    case 0x9123683EU: // btrfs
    case 0xF2F52010U: // f2fs
    case 0xCA451A4EU: // bcachefs
    case 0x2FC12FC1U: // zfs
    case 0x01021994U: // tmpfs
    case 0x4D44U:     // vfat, msdos
    case 0x2011BAB0U: // exfat
        return true;
    default:
        return false;
    }
#elif defined(__APPLE__)
    struct statfs sfs {
    };
    return (path ? statfs(path, &sfs) : fstatfs(fd, &sfs)) == 0 &&
           (std::strcmp(sfs.f_fstypename, "apfs") == 0 ||
            std::strcmp(sfs.f_fstypename, "hfs") == 0);
#else
    (void)fd, (void)path;
    return false;
#endif
}

// What a signal that ends the run does first (os_catch_signals).
void (*volatile cleanup_hook)() = nullptr;

// Erases the progress line and runs the clean-up, when a signal ends the
// run: the signals that POSIX says end a process by default, but SIGPIPE
// and SIGXFSZ, which come as failed writes, and those that the caller
// ignores (as nohup does SIGHUP).  The handler was reset: raised again,
// the signal ends the process as it would have.
extern "C" void interrupted(int sig)
{
    const int err = errno;
    progress_clear_now();
    if (cleanup_hook)
        cleanup_hook();
    errno = err;
    (void)raise(sig);
}

} // namespace

char **os_args(int * /*argc*/, char **argv)
{
    return argv;
}

bool os_put_line(const char *text)
{
    return std::printf("%s\n", text) >= 0 && std::fflush(stdout) == 0;
}

int os_err_width()
{
    if (isatty(2) != 1)
        return -1;
    // A terminal that is not this run's own (tcgetpgrp fails) stops no job.
    const pid_t front = tcgetpgrp(2);
    if (front != -1 && front != getpgrp())
        return 0;
    struct winsize size = {};
    return ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col
                                                               : 80;
}

void os_catch_signals(void (*cleanup)())
{
    static bool caught = false;
    if (cleanup)
        cleanup_hook = cleanup;
    if (caught)
        return;
    caught = true;
    struct sigaction sa = {};
    sa.sa_handler = interrupted;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS,
                    SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,
                    SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS}) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
}

void os_start()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", O_RDONLY); // takes the number fd
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
}

ssize_t os_read(int fd, unsigned char *p, std::size_t n)
{
    ssize_t got = 0;
    do
        got = read(fd, p, n);
    while (got < 0 && errno == EINTR);
    return got;
}

ssize_t os_write(int fd, const unsigned char *p, std::size_t n)
{
    ssize_t put = 0;
    do
        put = write(fd, p, n);
    while (put < 0 && errno == EINTR);
    return put;
}

bool os_seek(int fd, std::int64_t pos)
{
    return lseek(fd, pos, SEEK_SET) >= 0;
}

bool os_truncate(int fd, std::int64_t length)
{
    int r = 0;
    do
        r = ftruncate(fd, length);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

fileinfo os_info(int fd)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return {filekind::other, -1, false, false};
    const filekind kind = S_ISREG(st.st_mode)    ? filekind::regular
                          : S_ISDIR(st.st_mode)  ? filekind::directory
                          : S_ISFIFO(st.st_mode) ? filekind::fifo
                          : S_ISBLK(st.st_mode)  ? filekind::block
                                                 : filekind::other;
    const int flags = fcntl(fd, F_GETFL);
    return {kind, st.st_size,
            kind == filekind::regular && st.st_size > 0 &&
                st.st_blocks < st.st_size / 512,
            flags >= 0 && (flags & O_APPEND) != 0};
}

int os_open(const char *path)
{
    return open_file(path, O_RDONLY);
}

bool os_appends(const char *path)
{
    const int own = own_descriptor(path);
    const int flags = own < 0 ? -1 : fcntl(own, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

// What the regular file open at out holds of the regular file open at in:
// the input itself, by identity; or, where either lies on a file system
// whose identities do not show every name (an overlay, FUSE, a network
// file system), the input's every byte, in a file of its length, not 0,
// read through reopen, a name of out.  False with errno set where they
// cannot be read; *compared tells that they were.
bool holds(int in, int out, const char *reopen, held *found, bool *compared)
{
    *found = held::other;
    *compared = false;
    struct stat a = {};
    struct stat b = {};
    if (fstat(in, &a) != 0 || fstat(out, &b) != 0 || !S_ISREG(a.st_mode) ||
        !S_ISREG(b.st_mode))
        return true;
    if (same_file(a, b)) {
        *found = held::input;
        return true;
    }
    if (a.st_size == 0 || a.st_size != b.st_size ||
        (lasting_identity(in) && lasting_identity(out)))
        return true;
    // Read through a descriptor of its own: fusefat drops what is written
    // through one that has been read.  One that cannot be read is not the
    // input, whose every name reads; one that is no longer out cannot be
    // told from it.
    struct stat c = {};
    const fd ro(open(reopen, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (ro.get() < 0)
        return true;
    *compared = true;
    if (fstat(ro.get(), &c) != 0 || !same_file(b, c)) {
        *found = held::input;
        return true;
    }
    // Both offsets are put back: a copy of a descriptor (macOS's /dev/fd)
    // shares its offset.
    const off_t at_in = lseek(in, 0, SEEK_CUR);
    const off_t at_out = lseek(ro.get(), 0, SEEK_CUR);
    const bool ok = compare(in, ro.get(), a.st_size, found);
    return lseek(in, at_in, SEEK_SET) == at_in &&
           lseek(ro.get(), at_out, SEEK_SET) == at_out && ok;
}

// Opened without being cut, and looked at and written through that one
// descriptor: cut then, but where it was compared with the input, which
// is written over whole, holes and all, and cut to the result's length at
// the end (FAT through FUSE refuses writes after a cut).  One named as a
// descriptor open for appending is opened for appending, never cut.
int os_create(const char *path, int in, held *found)
{
    const bool append = os_appends(path);
    fd out(open_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0)));
    bool compared = false;
    if (out.get() < 0 || !holds(in, out.get(), path, found, &compared) ||
        *found != held::other)
        return -1;
    // An empty file is left uncut: on ext4 a cut to nothing makes the
    // close write the whole file out at once, as a new file's must not.
    const fileinfo info = os_info(out.get());
    if (!append && !compared && info.kind == filekind::regular &&
        info.size != 0 && ftruncate(out.get(), 0) != 0)
        return -1;
    return out.release();
}

// The input is opened here only where its bytes may tell, and without
// waiting, lest a FIFO swapped in for it be opened.
bool os_std_holds(int n, const char *inname, held *found)
{
    struct stat out = {};
    struct stat st = {};
    bool compared = false;
    *found = held::other;
    if (fstat(n, &out) != 0 || !S_ISREG(out.st_mode) ||
        stat(inname, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (same_file(out, st))
        *found = held::input;
    if (same_file(out, st) || st.st_size == 0 || st.st_size != out.st_size ||
        (lasting_identity(n) && lasting_identity(-1, inname)))
        return true;
    const fd in(open(inname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const std::string self = "/dev/fd/" + std::to_string(n);
    return in.get() < 0 || holds(in.get(), n, self.c_str(), found, &compared);
}

bool os_same_fifo(const char *a, const char *b)
{
    struct stat sa = {};
    struct stat sb = {};
    return stat(a, &sa) == 0 && S_ISFIFO(sa.st_mode) && stat(b, &sb) == 0 &&
           same_file(sa, sb);
}

bool os_same_file(int fd, const char *path)
{
    struct stat a = {};
    struct stat b = {};
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0)
        return false;
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return same_file(a, b);
}

#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
namespace
{

// The processors' worth of time that this process's control group may use,
// or 0 where it sets no limit: cgroup v2's cpu.max along the group and its
// ancestors, or cgroup v1's CFS quota.
double cpu_quota()
{
    std::ifstream groups("/proc/self/cgroup");
    double quota = 0;
    for (std::string line; std::getline(groups, line);) {
        const std::size_t a = line.find(':');
        const std::size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        auto tighter = [&](double q) {
            if (q > 0 && (quota == 0 || q < quota))
                quota = q;
        };
        if (controllers.empty()) { // v2: the group and every ancestor
            for (;;) {
                std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
                std::string limit;
                double period = 0;
                if (max >> limit >> period && limit != "max" && period > 0)
                    tighter(std::strtod(limit.c_str(), nullptr) / period);
                if (path.empty() || path == "/")
                    break;
                path.erase(path.rfind('/'));
            }
        } else if (("," + controllers + ",").find(",cpu,") !=
                   std::string::npos) { // v1
            for (const char *mount :
                 {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                std::ifstream q(mount + path + "/cpu.cfs_quota_us");
                std::ifstream p(mount + path + "/cpu.cfs_period_us");
                double us = 0;
                double period = 0;
                if (q >> us && p >> period) {
                    if (us > 0 && period > 0)
                        tighter(us / period);
                    break;
                }
            }
        }
    }
    return quota;
}

} // namespace

#endif

// Two processors or more: the affinity mask, as taskset sets it, and on
// Linux the control group's CPU quota, as a container's --cpus sets it.
// Whether one is idle at this moment is not asked: in a batch run two at a
// time on two, a writing thread each measured within 3% of none.
bool os_spare_cpu()
{
    long cpus = -1;
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cpus = CPU_COUNT(&allowed);
    const double quota = cpu_quota();
    if (quota > 0 && quota < 2)
        return false;
#endif
    // The processors online, only where the affinity was not told.
    if (cpus < 0)
        cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus >= 2;
}
