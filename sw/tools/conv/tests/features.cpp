// SPDX-License-Identifier: MIT
//
// What some tests need that not every system has, whether it is here, and
// the calls for it: mounts and images, pipes and sockets closed on exec,
// the room in a pipe, extended attributes, inode flags and project IDs,
// file times, files with no name, and the tools on the PATH.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sched.h>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h> // before sys/mount.h, whose names it shares
#endif
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#ifdef __linux__ // elsewhere the calls take other arguments, or are missing
#include <sys/xattr.h>
#endif
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// What the system has of what some tests need, as far as the build can
// tell; /proc is looked for when the tests run.
#ifdef CPU_SETSIZE
constexpr bool affinity_here = true;
#else
// Without CPU_SETSIZE the affinity calls count as missing; keep_processors in the harness tests
// the same macro, so the two agree.
constexpr bool affinity_here = false;
#endif
#ifdef MS_BIND
// MS_BIND stands for Linux's mount(2) interface; mount_fs and bind_mount test the same macro, so
// this flag and those calls always agree on whether mounting can work.
constexpr bool mounts_here = true;
#else
constexpr bool mounts_here = false;
#endif
#ifdef F_GETPIPE_SZ
// F_GETPIPE_SZ also guards pipe_room, which answers -1 with errno ENOTSUP where this is false.
constexpr bool pipe_size_here = true;
#else
constexpr bool pipe_size_here = false;
#endif
#ifdef __linux__
// Keyed on __linux__, as the sys/xattr.h include, set_xattr and xattrs_of are.
constexpr bool xattrs_here = true;
#else
constexpr bool xattrs_here = false;
#endif
#if defined(FS_IOC_GETFLAGS) && defined(FS_IOC_FSGETXATTR)
// Both ioctls are required, because set_inode_flags uses the flag calls and the fsxattr calls
// together; project_of and extsize_of need only FS_IOC_FSGETXATTR.
constexpr bool inode_flags_here = true;
#else
constexpr bool inode_flags_here = false;
#endif

// Whether have holds; where not, says lack in *why.
bool there(bool have, const char *lack, std::string *why)
{
    // why may be null when only the answer is wanted; it is written only on a lack, so an earlier
    // text in it survives a feature that is present.
    if (!have && why)
        *why = lack;
    return have;
}

#ifdef FS_IOC_FSGETXATTR
// What FS_IOC_FSGETXATTR tells of the file at path, in *fa; whether it
// could be told.
bool fsxattr_of(const std::string &path, struct fsxattr *fa)
{
    // Read-only access is enough for the query ioctl; the descriptor is closed whether or not the
    // ioctl succeeded.
    const int fd = open(path.c_str(), O_RDONLY);
    const bool ok = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, fa) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}
#endif

} // namespace

// Every case but proc answers from a constant fixed at build time; proc is looked for on each
// call, as the system the tests run on decides it.
bool has(feature f, std::string *why)
{
    switch (f) {
    case feature::affinity:
        return there(affinity_here,
                     "no processor affinity here (sched_setaffinity is "
                     "Linux's)",
                     why);
    case feature::mounts:
        return there(mounts_here,
                     "mounting as the tests do needs Linux's mount(2)", why);
    case feature::proc:
        return there(fs::exists("/proc/self/fdinfo"),
                     "no /proc/PID/fdinfo here: the threads and open files "
                     "of another process cannot be seen",
                     why);
    case feature::pipe_size:
        return there(pipe_size_here,
                     "the room in a pipe cannot be told here (F_GETPIPE_SZ "
                     "is Linux's)",
                     why);
    case feature::xattrs:
        return there(xattrs_here,
                     "no extended attributes through Linux's calls here", why);
    case feature::inode_flags:
        return there(inode_flags_here,
                     "no inode flags or project IDs here (FS_IOC_GETFLAGS is "
                     "Linux's)",
                     why);
    }
    // Reached only for a value outside the enumerators: it answers false and leaves *why
    // unchanged.
    return false;
}

// Walks PATH split at each colon and accepts the first folder holding an executable tool; an unset
// PATH, or one of empty entries only, gives false. For PATH "/usr/sbin::/bin" and tool "losetup"
// it tries /usr/sbin/losetup, skips the empty entry, then tries /bin/losetup.
bool installed(const std::string &tool)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access(d.append("/").append(tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Only a mount that succeeded is undone. A FUSE mount is first unmounted with fusermount -u; when
// that fails, or for a kernel mount, it is detached lazily where MNT_DETACH exists, else forced.
// Results are ignored, as a destructor cannot report them.
mounted::~mounted()
{
    if (!ok)
        return;
    if (!fuse || !command({"fusermount", "-u", at})) {
#ifdef MNT_DETACH
        (void)umount2(at.c_str(), MNT_DETACH);
#else
        (void)unmount(at.c_str(), MNT_FORCE);
#endif
    }
}

// type goes both as the source and as the file system type, and options as the mount data string;
// with no mount(2) it fails with errno ENOSYS, so callers can report it like any failed call.
bool mount_fs(const std::string &type, const std::string &at,
              const std::string &options)
{
#ifdef MS_BIND
    return mount(type.c_str(), at.c_str(), type.c_str(), 0, options.c_str()) ==
           0;
#else
    (void)type;
    (void)at;
    (void)options;
    errno = ENOSYS;
    return false;
#endif
}

// A bind mount takes neither a type nor data; the same ENOSYS failure applies where mount(2) is
// missing.
bool bind_mount(const std::string &from, const std::string &at)
{
#ifdef MS_BIND
    return mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
#else
    (void)from;
    (void)at;
    errno = ENOSYS;
    return false;
#endif
}

// Returns 0, or -1 with errno from pipe, like pipe2; both ends are marked close-on-exec, so a
// started child does not hold them open.
int cloexec_pipe(int fds[2])
{
#ifdef __APPLE__ // no pipe2: nothing else runs a program meanwhile
    if (pipe(fds) != 0)
        return -1;
    for (int i : {0, 1})
        (void)fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#else
    return pipe2(fds, O_CLOEXEC);
#endif
}

// The same contract as cloexec_pipe, for a connected pair of Unix stream sockets; where
// SOCK_CLOEXEC exists the flag is set at creation.
int cloexec_socketpair(int fds[2])
{
#ifdef SOCK_CLOEXEC
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
#else // nothing else runs a program meanwhile
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    for (int i : {0, 1})
        (void)fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// The pipe's capacity in bytes as F_GETPIPE_SZ reports it, or -1 with errno set (ENOTSUP where the
// call is missing).
int pipe_room(int fd)
{
#ifdef F_GETPIPE_SZ
    return fcntl(fd, F_GETPIPE_SZ);
#else
    (void)fd;
    errno = ENOTSUP;
    return -1;
#endif
}

// Flags 0 let setxattr create the attribute or replace an existing value; elsewhere it fails with
// ENOTSUP.
int set_xattr(const std::string &path, const char *name, const void *value,
              std::size_t size)
{
#ifdef __linux__
    return setxattr(path.c_str(), name, value, size, 0);
#else
    (void)path;
    (void)name;
    (void)value;
    (void)size;
    errno = ENOTSUP;
    return -1;
#endif
}

std::map<std::string, std::string> xattrs_of(const std::string &path)
{
    std::map<std::string, std::string> xattrs;
#ifdef __linux__
    // listxattr writes the names one after another, each ended by a NUL, into up to 64 KiB; on
    // error n is -1, the loop does not run and the map stays empty.
    std::vector<char> names(65536);
    ssize_t n = listxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n;) {
        const std::string name(&names[static_cast<std::size_t>(at)]);
        std::vector<char> value(65536);
        ssize_t len =
            getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // A value that cannot be read (len -1) or is empty is stored as an empty string, so its
        // name still appears in the map.
        xattrs[name] = std::string(value.data(),
                                   len > 0 ? static_cast<std::size_t>(len) : 0);
        // Steps past the name and its NUL: for "user.a\0user.b\0" (n = 14), at goes 0, 7, 14 and
        // the loop ends.
        at += static_cast<ssize_t>(name.size()) + 1;
    }
#else
    (void)path;
#endif
    return xattrs;
}

// A letter not in the switch, and every letter where FS_IOC_GETFLAGS is missing, gives 0, which
// adds no flag when OR-ed into a mask.
int inode_flag(char letter)
{
#ifdef FS_IOC_GETFLAGS
    switch (letter) {
    case 'A':
        return FS_NOATIME_FL;
    case 'C':
        return FS_NOCOW_FL;
    case 'd':
        return FS_NODUMP_FL;
    case 'S':
        return FS_SYNC_FL;
#ifdef FS_DAX_FL
    case 'x':
        return FS_DAX_FL;
#endif
    default:
        break;
    }
#endif
    (void)letter;
    return 0;
}

int inode_flags_of(const std::string &path)
{
#ifdef FS_IOC_GETFLAGS
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    const bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    // Flags the file system sets itself to describe its layout (extents, inline data, hashed
    // index, huge file) are cleared, so two files compare only on the rest; -1 when the file could
    // not be opened or queried.
    return ok ? flags & ~(FS_EXTENT_FL | FS_INLINE_DATA_FL | FS_INDEX_FL |
                          FS_HUGE_FILE_FL)
              : -1;
#else
    (void)path;
    return -1;
#endif
}

long project_of(const std::string &path)
{
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fa {
    };
    // -1 when the attributes cannot be read; otherwise fsx_projid as a long.
    return fsxattr_of(path, &fa) ? static_cast<long>(fa.fsx_projid) : -1;
#else
    (void)path;
    return -1;
#endif
}

long extsize_of(const std::string &path)
{
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fa {
    };
    if (!fsxattr_of(path, &fa))
        return -1;
    // The extent size hint counts only when FS_XFLAG_EXTSIZE is set, so an fsx_extsize with the
    // flag clear reads as 0; -1 still means the query failed.
    return (fa.fsx_xflags & FS_XFLAG_EXTSIZE) != 0
               ? static_cast<long>(fa.fsx_extsize)
               : 0;
#else
    (void)path;
    return -1;
#endif
}

bool set_inode_flags(const std::string &path, int flags, unsigned project,
                     unsigned extsize)
{
#if defined(FS_IOC_GETFLAGS) && defined(FS_IOC_FSGETXATTR)
    const int fd = open(path.c_str(), O_RDONLY);
    int now = 0;
    bool ok = fd >= 0;
    // Flags are OR-ed into those already set, which are read first, so this call never clears one;
    // the comma operator runs the |= only after a successful FS_IOC_GETFLAGS.
    if (ok && flags != 0)
        ok = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
             (now |= flags, ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
    // Zero for project or extsize means leave it alone; with both zero the fsxattr calls are
    // skipped, and with every argument zero the function only checks that the file opens.
    if (ok && (project != 0 || extsize != 0)) {
        struct fsxattr fa {
        };
        ok = ioctl(fd, FS_IOC_FSGETXATTR, &fa) == 0;
        if (project != 0)
            fa.fsx_projid = project;
        if (extsize != 0) {
            fa.fsx_xflags |= FS_XFLAG_EXTSIZE;
            fa.fsx_extsize = extsize;
        }
        // A failed FS_IOC_FSGETXATTR keeps ok false, so the set is not tried.
        ok = ok && ioctl(fd, FS_IOC_FSSETXATTR, &fa) == 0;
    }
    if (fd >= 0)
        close(fd);
    return ok;
#else
    (void)path;
    (void)flags;
    (void)project;
    (void)extsize;
    return false;
#endif
}

// Access time first, then modification time: the order in which utimensat and futimens take their
// two timespecs.
std::array<struct timespec, 2> times_of(const struct stat &st)
{
#ifdef __APPLE__ // which names them st_atimespec and st_mtimespec
    return {st.st_atimespec, st.st_mtimespec};
#else
    return {st.st_atim, st.st_mtim};
#endif
}

// Returns "" once mounted, or why not; the tools are checked first, so a missing package is named
// rather than a failed command.
std::string mount_fat(const std::string &dir, bool fuse, mounted &m)
{
    if (!installed("mkfs.vfat"))
        return "mkfs.vfat is not installed (apt-get install dosfstools)";
    if (fuse && (!installed("fusefat") || access("/dev/fuse", R_OK) != 0))
        return "no fusefat or no /dev/fuse (apt-get install fusefat)";
    const std::string img = dir + "/img";
    if (!command({"mkfs.vfat", "-C", img, "8192"}))
        return "mkfs.vfat could not make " + img;
    std::error_code ec;
    // A mount point already there is fine, so the error is ignored; one that cannot be made makes
    // the mount command fail.
    std::filesystem::create_directory(m.at, ec);
    // Set before mounting, so the destructor and remount_fat know how to unmount.
    m.fuse = fuse;
    m.ok = fuse ? command({"fusefat", "-o", "rw+", img, m.at})
                : command({"mount", "-t", "vfat", "-o", "loop", img, m.at});
    return m.ok ? ""
                : std::string("cannot mount ") + (fuse ? "fusefat" : "vfat") +
                      " here";
}

std::string remount_fat(const std::string &dir, mounted &m)
{
    std::error_code ec;
    // Made canonical because holds_open compares it exactly with what /proc shows for each open
    // descriptor; a missing image stops here.
    const std::string img = fs::canonical(dir + "/img", ec).string();
    if (ec)
        return "no image " + dir + "/img";
    if (m.ok) {
        // m.ok becomes false once unmounted; if the unmount command fails it stays true, so the
        // destructor still tries to undo the mount.
        m.ok = !(m.fuse ? command({"fusermount", "-u", m.at})
                        : command({"umount", m.at}));
        if (m.ok)
            return "cannot unmount " + m.at;
    }
    auto held = [&] {
        std::error_code dec;
        const fs::directory_iterator procs("/proc", dec);
        // Only entries whose names are all digits are processes; a /proc that cannot be read gives
        // an empty iteration, so held answers false.
        return std::any_of(begin(procs), end(procs), [&](const auto &e) {
            const std::string pid = e.path().filename().string();
            return pid.find_first_not_of("0123456789") == std::string::npos &&
                   holds_open(static_cast<pid_t>(std::stol(pid)), img);
        });
    };
    // A process may still hold the image after the unmount returns, so the new mount waits up to
    // 20 seconds until none does; without /proc the wait is skipped.
    if (has(feature::proc) && !wait_until([&] { return !held(); }))
        return "the image is still open after it was unmounted";
    m.ok = m.fuse ? command({"fusefat", "-o", "rw+", img, m.at})
                  : command({"mount", "-t", "vfat", "-o", "loop", img, m.at});
    return m.ok ? "" : "cannot mount " + img + " again";
}

std::string mount_image(const std::string &dir,
                        const std::vector<std::string> &mkfs,
                        unsigned long long size, const std::string &options,
                        mounted &m)
{
    std::string why;
    if (!has(feature::mounts, &why))
        return why;
    if (geteuid() != 0)
        return "mounting needs root";
    // The hint names the package for the tools it knows; any other mkfs tool is taken to come from
    // e2fsprogs.
    if (!installed(mkfs.at(0))) {
        const std::string &tool = mkfs[0];
        const char *package = tool == "mkfs.btrfs"  ? "btrfs-progs"
                              : tool == "mkfs.xfs"  ? "xfsprogs"
                              : tool == "mkfs.vfat" ? "dosfstools"
                                                    : "e2fsprogs";
        return tool + " is not installed (apt-get install " + package + ")";
    }
    // The image goes in dir's parent, named from the last parts of dir and of the mount point: dir
    // /tmp/quadflip-test-ab12cd with m.at ending in mnt gives
    // /tmp/quadflip-test-ab12cd/../quadflip-test-ab12cd.mnt.img.
    const std::string img = dir + "/../" + fs::path(dir).filename().string() +
                            "." + fs::path(m.at).filename().string() + ".img";
    std::error_code ec;
    std::vector<std::string> make = mkfs;
    make.push_back(img);
    {
        // Creates or empties the file and closes it at once; resize_file then extends it to size
        // bytes of zeros, before mkfs gets the path as its last argument.
        std::ofstream(img, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(img, size, ec);
    const bool made = !ec && command(make);
    std::vector<std::string> mount = {"mount", "-o", "loop", img, m.at};
    // Extra options join the loop option: for options "ro" the argument becomes "loop,ro".
    if (!options.empty())
        mount[2] += "," + options;
    // create_directory answers false for a folder already there, so is_directory accepts an
    // existing mount point.
    m.ok = made && (fs::create_directory(m.at, ec) || fs::is_directory(m.at)) &&
           command(mount);
    fs::remove(img, ec); // the mount holds it
    // A failed mkfs is reported ahead of the mount, which was then never tried.
    if (!made)
        return "cannot make a file system with " + mkfs[0] + " here";
    return m.ok ? "" : "cannot mount it with -o " + mount[2] + " here";
}

// Opens an unnamed file in dir with O_TMPFILE and closes it at once; success means both the kernel
// and dir's file system allow it. The portable build always answers false.
bool unnamed_files(const std::string &dir)
{
    if (portable_build())
        return false;
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
#else
    (void)dir;
    return false;
#endif
}
