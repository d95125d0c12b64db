// SPDX-License-Identifier: MIT
//
// Converting a file in place on POSIX systems, read top to bottom as a run
// goes: open the file, refuse what could never work, make the temporary
// file, convert into it, give it the file's metadata, sync it, exchange it
// with the file and check what came out, sync the folder.
//
// The path is resolved once, to a descriptor of the folder that holds the
// file and the file's name in it; every later step goes through that
// descriptor, so that a folder on the path renamed or replaced by a link
// during the run changes nothing.  No run waits for another, nor for any
// lock: what comes out of the file's name at the exchange must be the file
// as the run took it, or the exchange is undone and the run fails.  Of two
// runs at once, the one that comes second finds the file changed.
#include "meta.h"
#include "quadflip.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __APPLE__ // the times of a file's status, as other systems name them
#define st_mtim st_mtimespec
#define st_ctim st_ctimespec
#endif
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
#include <linux/capability.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#define QUADFLIP_LINUX 1
#endif

namespace
{

// The file the run converts, as the run took it.
struct target {
    fd folder;         // the folder that holds it
    std::string where; // the folder's path, as a message names it
    std::string name;  // its name there
    fd file;           // the file, read-only
    struct stat was;   // its status, once its times have settled
    std::string attrs; // its attributes, as carried over to the result
};

// The temporary file that takes the file's place, in the same folder: its
// name is empty while it has none.
struct temp_file {
    int folder;
    fd file;
    std::string name;
};

// What a signal handler must reach: the temporary file's folder, and its
// name while it has one.  Every signal is held back while it gets or loses
// its name, so that a handler finds this as it is.
int drop_folder = -1;
const char *volatile drop_name = nullptr;

target open_target(int in, const char *path);
void refuse_early(const target &t);
temp_file open_temp(target &t);
void keep_metadata(target &t, int out, bool early);
void put_in_place(temp_file &tmp, const target &t);
void sync_folder(const target &t, int out);
int sync_file(int fd);

} // namespace

void inplace_run(int in, const char *path)
{
    target t = open_target(in, path);
    refuse_early(t);
    temp_file tmp = open_temp(t);
    convert_words(t.file.get(), tmp.file.get());
    keep_metadata(t, tmp.file.get(), false);
    if (sync_file(tmp.file.get()) != 0)
        fail("write");
    put_in_place(tmp, t);
    sync_folder(t, tmp.file.get());
    // Every byte is on the disk: a close that fails now tells nothing of
    // them, and a second run, told of it, would convert the file back.
    (void)close(tmp.file.release());
}

namespace
{

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

long long nanoseconds(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// 1. Open.

// A folder, and the name in it that a path leads to.
struct place {
    fd dir;
    std::string name;
    bool detached = false; // a link's text leads elsewhere than the link
    std::string where;     // dir's path, from the path and links' texts
};

#if defined(O_PATH) && !defined(QUADFLIP_PORTABLE)
constexpr int search_only = O_PATH; // needs no read permission on a folder
#else
constexpr int search_only = O_RDONLY;
#endif

// Resolves path as realpath does, links followed, but one name at a time,
// each through the folder before it, so that the path need not fit in
// PATH_MAX: the folder that holds the last name, open for reading (or,
// where the runner may not read it, held to reach names in it: O_PATH),
// or no dir with errno set.  A link whose text leads elsewhere than the
// system follows it (a descriptor's link in /proc, whose file may have no
// name at all) gives detached: no name is built from what it reads as.
place resolve(const char *path)
{
    std::string rest = path;
    std::string where;
    fd dir;
    bool followed = false; // through a link, to the file in target
    struct stat target = {};
    for (int hops = 0; hops <= 40; ++hops) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at <= rest.size();) {
            std::size_t end = rest.find('/', at);
            if (end == std::string::npos)
                end = rest.size();
            if (end > at || end == rest.size())
                names.push_back(rest.substr(at, end - at));
            at = end + 1;
        }
        const std::string last = names.back();
        names.pop_back();
        // An absolute path starts at its first folder, opened by its whole
        // name, which an emulator's own root (qemu -L) maps as any other.
        if (dir.get() < 0 || rest[0] == '/') {
            std::string first = ".";
            if (rest[0] == '/') {
                first = names.empty() ? "/" : "/" + names.front();
                if (!names.empty())
                    names.erase(names.begin());
            }
            dir = fd();
            dir =
                fd(open(first.c_str(), search_only | O_DIRECTORY | O_CLOEXEC));
            where = first == "." ? "" : first == "/" ? first : first + "/";
        }
        for (const std::string &name : names) {
            where += name + "/";
            if (dir.get() >= 0)
                dir = fd(openat(dir.get(), name.c_str(),
                                search_only | O_DIRECTORY | O_CLOEXEC));
        }
        if (dir.get() < 0)
            return {};
        if (last.empty() || last == "." || last == "..") {
            errno = EISDIR;
            return {};
        }
        struct stat st = {};
        if (fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {fd(), {}, followed && errno == ENOENT, {}};
        if (!S_ISLNK(st.st_mode)) {
            if (followed && !same_file(st, target))
                return {fd(), {}, true, {}};
            fd real(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (real.get() < 0 && errno == EACCES && search_only != O_RDONLY)
                real = std::move(dir);
            if (real.get() < 0)
                return {};
            return {std::move(real), last, false, where};
        }
        if (!followed && fstatat(dir.get(), last.c_str(), &target, 0) == 0)
            followed = true;
        std::vector<char> to(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n =
            readlinkat(dir.get(), last.c_str(), to.data(), to.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) == to.size()) // grew meanwhile
            break;
        rest.assign(to.data(), static_cast<std::size_t>(n));
    }
    errno = ELOOP;
    return {};
}

// Whether the file's status now is its status was: the same file, length,
// mode, owner and modification time, and with ctime its change time,
// which no program can set back.
bool same_state(const struct stat &now, const struct stat &was, bool ctime)
{
    return same_file(now, was) && now.st_size == was.st_size &&
           now.st_mode == was.st_mode && now.st_uid == was.st_uid &&
           now.st_gid == was.st_gid &&
           nanoseconds(now.st_mtim) == nanoseconds(was.st_mtim) &&
           (!ctime || nanoseconds(now.st_ctim) == nanoseconds(was.st_ctim));
}

// Whether the file is as the run took it, under name in its folder: its
// own name, or after the exchange the temporary one, when its attributes
// are compared too, as the exchange moves its change time.
bool as_taken(const target &t, const char *name, bool exchanged)
{
    struct stat now = {};
    struct stat named = {};
    std::string attrs;
    return fstat(t.file.get(), &now) == 0 &&
           same_state(now, t.was, !exchanged) &&
           (!exchanged ||
            (meta_snapshot(t.file.get(), &attrs) && attrs == t.attrs)) &&
           fstatat(t.folder.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(named, t.was);
}

[[noreturn]] void fail_changed()
{
    fail_because("rename", "the file was changed during the run");
}

[[noreturn]] void fail_writer(const char *op)
{
    fail_because(op, "another program has the file open for writing");
}

// Ends the run: what op needed could not be done.  A change made to the
// file meanwhile is told as such, rather than as whatever it made fail.
[[noreturn]] void refuse(const target &t, const char *op)
{
    const int err = errno;
    if (!as_taken(t, t.name.c_str(), false))
        fail_changed();
    errno = err;
    fail(op);
}

// The clock that stamps files: on Linux the kernel's coarse clock, which
// runs up to a tick of its own behind the precise one.
long long file_clock()
{
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
        return nanoseconds(now);
#endif
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// Waits until the file's times could no longer be those of a change made
// now, then takes its status again, so that any later write moves them.
// Times step by a tick: whole seconds on some file systems, two on FAT
// (whose times are even), the kernel's coarse clock elsewhere; one tick
// of that clock is added.  A change time ahead of this clock, as a
// server's may be, is waited for one tick at most; a modification time
// set into the future is not waited for.
void settle(target &t)
{
    const struct stat &st = t.was;
    const bool whole = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const long long tick = (!whole                       ? 0LL
                            : st.st_ctim.tv_sec % 2 != 0 ? 1000000000LL
                                                         : 2000000000LL) +
                           20000000LL;
    long long now = file_clock();
    long long last = nanoseconds(st.st_ctim);
    if (nanoseconds(st.st_mtim) > last && nanoseconds(st.st_mtim) <= now)
        last = nanoseconds(st.st_mtim);
    const long long until = (last < now ? last : now) + tick;
    for (int naps = 0; now < until && naps < 100; ++naps) {
        const long long left = until - now;
        const timespec nap{
            0, static_cast<long>(left < 50000000LL ? left : 50000000LL)};
        (void)nanosleep(&nap, nullptr);
        now = file_clock();
    }
    if (fstat(t.file.get(), &t.was) != 0)
        fail("open");
}

// Whether the file or folder at fd is immutable or append-only: a file can
// then not be replaced, and a folder's names neither added nor removed.
// statx tells on Linux, on an O_PATH descriptor too; the file flags on
// macOS; false where that is not told.
bool fixed(int fd)
{
#if defined(QUADFLIP_LINUX) && defined(SYS_statx) && defined(STATX_ATTR_APPEND)
    struct statx sx = {};
    return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
           (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) !=
               0;
#elif defined(UF_IMMUTABLE)
    struct stat st = {};
    return fstat(fd, &st) == 0 && (st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE |
                                                  UF_APPEND | SF_APPEND)) != 0;
#else
    (void)fd;
    return false;
#endif
}

// Opens the file that path names for reading alone, through its folder,
// so that the probe for other writers, here or in another run, never
// counts a descriptor of this run's; the name counts, whatever file it
// holds now.  The input stays open at in meanwhile, so that no program
// takes a lease on it: without waiting, the open meets no lease, nor a
// FIFO swapped in.  Then refuses a file that could not be written (its
// permission, a read-only file system, an immutable or append-only file):
// no rename may replace such a file.
target open_target(int in, const char *path)
{
    const fd input(in);
    place p = resolve(path);
    if (p.dir.get() < 0 && p.detached)
        fail_because("open",
                     "the file can be reached only through an open descriptor");
    if (p.dir.get() < 0)
        fail("open");
    target t{std::move(p.dir), p.where, p.name, fd(), {}, {}};
    const char *name = t.name.c_str();
    t.file = fd(openat(t.folder.get(), name,
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (t.file.get() < 0 || fstat(t.file.get(), &t.was) != 0 ||
        faccessat(t.folder.get(), name, W_OK, 0) != 0)
        fail("open");
    if (fixed(t.file.get())) {
        errno = EPERM;
        fail("open");
    }
    if (!S_ISREG(t.was.st_mode) || !as_taken(t, name, false))
        fail_changed(); // no longer the file that was read
    settle(t);
    // An open that breaks a lease of the run's sends it SIGIO, whose default
    // would end it: held back for the whole run, and taken by broken().
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    (void)pthread_sigmask(SIG_BLOCK, &io, nullptr);
    return t;
}

// 2. What could never work.

// Takes (F_RDLCK) or lets go (F_UNLCK) a read lease on the file.  Linux
// refuses one (EAGAIN), to the file's owner or root, while any descriptor
// or shared mapping of the file is open for writing, and breaks one,
// sending SIGIO, when another program opens the file for writing or cuts
// it; that program's open waits until the lease is let go.  Where none can
// be taken (another's file without CAP_LEASE, a network file system,
// leases turned off), nothing is seen.
int lease(int file, int type)
{
#if defined(F_SETLEASE) && !defined(QUADFLIP_PORTABLE)
    return fcntl(file, F_SETLEASE, type);
#else
    (void)file, (void)type;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether a lease of the run's was broken since the last look (SIGIO);
// never where no lease is taken.
bool broken()
{
#if defined(F_SETLEASE) && !defined(QUADFLIP_PORTABLE)
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    const timespec now{0, 0};
    bool any = false;
    while (sigtimedwait(&io, nullptr, &now) > 0)
        any = true;
    return any;
#else
    return false;
#endif
}

// Whether another program holds the file open for writing, or opens it
// while the run looks.
bool open_elsewhere(int file)
{
    (void)broken();
    if (lease(file, F_RDLCK) != 0)
        return errno == EAGAIN;
    (void)lease(file, F_UNLCK);
    return broken();
}

// Whether the file at fd, in the folder whose status is folder, is the
// root of a mount: statx tells on Linux; elsewhere, or where it does not,
// a file of another file system than its folder's is taken for one.
bool mount_root(int fd, const struct stat &folder, const struct stat &file)
{
#if defined(QUADFLIP_LINUX) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx = {};
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)fd;
#endif
    return folder.st_dev != file.st_dev;
}

// Whether this process may rename another user's file in a sticky folder.
bool may_override_sticky()
{
#ifdef QUADFLIP_LINUX
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &head, caps) == 0)
        return (caps[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1;
#endif
    return geteuid() == 0;
}

// Refuses, before anything is written, a run that could not end well: the
// file's last 1 to 3 bytes would be lost; another program writes it; the
// rename could not succeed; the result would not fit.
void refuse_early(const target &t)
{
    if (t.was.st_size % 4 != 0)
        fail_because("open", "the file's length is not a multiple of 4");
    if (open_elsewhere(t.file.get()))
        fail_writer("open");
    struct stat folder = {};
    if (fstat(t.folder.get(), &folder) != 0)
        fail("open");
    const uid_t me = geteuid();
    const bool sticky = (folder.st_mode & S_ISVTX) && me != t.was.st_uid &&
                        me != folder.st_uid && !may_override_sticky();
    if (sticky || fixed(t.folder.get())) {
        errno = EPERM;
        fail("rename");
    }
    if (mount_root(t.file.get(), folder, t.was)) {
        errno = EBUSY;
        fail("rename");
    }
    // The result takes what the file takes, holes staying holes.  A file
    // system that tells no sizes is taken at its word when it fills.
    struct statvfs vfs = {};
    if (fstatvfs(t.folder.get(), &vfs) == 0 && vfs.f_blocks != 0 &&
        static_cast<unsigned long long>(t.was.st_blocks) * 512 >
            static_cast<unsigned long long>(me == 0 ? vfs.f_bfree
                                                    : vfs.f_bavail) *
                vfs.f_frsize) {
        errno = ENOSPC;
        fail("write");
    }
}

// 3. The temporary file.

// Removes the temporary file, if it has a name.  Safe in a signal handler.
void clear_temp()
{
    const char *name = drop_name;
    if (name)
        (void)unlinkat(drop_folder, name, 0);
}

// Gives the temporary file a name in its folder, made by make(name), which
// returns whether it did, every signal held back meanwhile.
template <class F> bool name_temp(temp_file &tmp, F make)
{
    return tempname_try([&](const std::string &name) {
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &old);
        const bool made = make(name.c_str());
        const int err = errno;
        if (made) {
            tmp.name = name;
            drop_name = tmp.name.c_str();
        }
        (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = err;
        return made;
    });
}

// Makes the temporary file in the folder, empty, and gives it what must be
// set before its data.  It has no name where the system can (Linux's
// O_TMPFILE, with /proc to name it later), so that even SIGKILL leaves
// nothing behind, and a random one otherwise.  QUADFLIP_NAMED_TEMP builds
// without unnamed files, so that the tests can try the named one anywhere.
temp_file open_temp(target &t)
{
    temp_file tmp{t.folder.get(), fd(), {}};
    drop_folder = tmp.folder;
    os_catch_signals(clear_temp);
    on_fail(clear_temp);
#if defined(O_TMPFILE) && !defined(QUADFLIP_NAMED_TEMP) &&                     \
    !defined(QUADFLIP_PORTABLE)
    if (access("/proc/self/fd", X_OK) == 0) {
        tmp.file =
            fd(openat(tmp.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        // Kernels and file systems that lack O_TMPFILE refuse it with these.
        if (tmp.file.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR &&
            errno != EINVAL)
            fail("open");
    }
#endif
    if (tmp.file.get() < 0 && !name_temp(tmp, [&](const char *name) {
            tmp.file =
                fd(openat(tmp.folder, name,
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return tmp.file.get() >= 0;
        }))
        fail("open");
    keep_metadata(t, tmp.file.get(), true);
    return tmp;
}

// 4. Convert: convert_words, called by inplace_run.

// 5. Metadata.

// Gives the new file the owner and group of the run's file: a result that
// the file's owner could not open, or that another user owns, is never put
// in its place, so only root converts another user's file.  On a file
// system without owners (FAT) every file has the mount's already.
void keep_owner(const target &t, int out)
{
    struct stat mine = {};
    if (fstat(out, &mine) != 0 ||
        ((mine.st_uid != t.was.st_uid || mine.st_gid != t.was.st_gid) &&
         fchown(out, t.was.st_uid, t.was.st_gid) != 0))
        refuse(t, "chown");
}

// Gives the new file the metadata of the run's file.  Early, while it is
// empty: its owner, ACL and attributes, so that one that cannot be carried
// over ends the run before anything is written, and what must be set
// before any data (no copy-on-write, DAX, extent size, project).  Once the
// data is written, all of it again, since a write clears the setuid and
// setgid bits and file capabilities: the owner before the mode, since a
// change of owner clears them too, then the inode flags.  A file system
// that keeps no modes (FAT through FUSE) refuses any change and gives
// every file the same mode: the result then has the file's mode already.
void keep_metadata(target &t, int out, bool early)
{
    if (!early && !as_taken(t, t.name.c_str(), false))
        fail_changed();
    keep_owner(t, out);
    if ((!early && !meta_snapshot(t.file.get(), &t.attrs)) ||
        !meta_copy(t.file.get(), out))
        refuse(t, "chmod");
    if (early) {
        if (!meta_prepare(t.file.get(), out))
            refuse(t, "chattr");
        return;
    }
    // Where the mode was set, a setuid or setgid bit that did not stay
    // (EPERM) fails the run; where it could not be, a mode that differs.
    const mode_t want = t.was.st_mode & 07777;
    const bool set = fchmod(out, want) == 0;
    const int err = set ? EPERM : errno;
    const mode_t look = set ? 07000 : 07777;
    struct stat mine = {};
    if (fstat(out, &mine) != 0 || (mine.st_mode & look) != (want & look)) {
        errno = err;
        refuse(t, "chmod");
    }
    if (!meta_flags(t.file.get(), out))
        refuse(t, "chattr");
}

// 6. Sync.

// fsync(2), but where the system has it (macOS) F_FULLFSYNC, which puts
// the data on the disk itself rather than in the drive's cache.
int sync_file(int fd)
{
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
#endif
    return fsync(fd);
}

// 7. The exchange and its check.

// Exchanges the names a and b in the folder dir atomically, where the
// system and the file system can (renameat2 RENAME_EXCHANGE on Linux,
// renameatx_np RENAME_SWAP on macOS); elsewhere -1 with errno EINVAL,
// ENOSYS, ENOTSUP or EOPNOTSUPP.
int exchange(int dir, const char *a, const char *b)
{
#if defined(QUADFLIP_LINUX) && defined(SYS_renameat2)
    const unsigned int swap = 1U << 1; // RENAME_EXCHANGE
    return static_cast<int>(syscall(SYS_renameat2, dir, a, dir, b, swap));
#elif defined(RENAME_SWAP)
    return renameatx_np(dir, a, dir, b, RENAME_SWAP);
#else
    (void)dir, (void)a, (void)b;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether err says that names cannot be exchanged here (ENOTSUP and
// EOPNOTSUPP are one number on some systems).
bool no_exchange(int err)
{
    if (err == EOPNOTSUPP)
        return true;
    return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

// Puts the complete, synced result in the file's place.  An unnamed
// temporary file gets its name only now, through /proc, and goes in place
// at once: SIGKILL between those steps is all that can leave it behind.
// Where names can be exchanged, what comes out of the file's name must be
// the file as the run took it, which no other program holds open for
// writing, or it is put back: a program that opens the file from then on
// opens the result.  Elsewhere the file is looked at once more just before
// the rename.  Every signal is held back meanwhile, so that none removes
// what came out.
void put_in_place(temp_file &tmp, const target &t)
{
    // The change time, compared once more: the exchange moves it.
    if (!as_taken(t, t.name.c_str(), false))
        fail_changed();
    const std::string self = "/proc/self/fd/" + std::to_string(tmp.file.get());
    if (tmp.name.empty() && !name_temp(tmp, [&](const char *name) {
            return linkat(AT_FDCWD, self.c_str(), tmp.folder, name,
                          AT_SYMLINK_FOLLOW) == 0;
        }))
        fail("rename");
    const char *name = tmp.name.c_str();
    const char *leaf = t.name.c_str();
    // The result as the run completed it, held from now on for reading
    // alone: once in the file's place, a descriptor of this run's open for
    // writing would look to another run like another program's.
    struct stat done = {};
    struct stat named = {};
    fd result(openat(tmp.folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (result.get() < 0 || fstat(result.get(), &named) != 0 ||
        fstat(tmp.file.get(), &done) != 0 || !same_file(named, done))
        fail("rename");
    tmp.file = std::move(result);
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &old);
    const bool swapped = exchange(tmp.folder, name, leaf) == 0;
    int err = errno;
    const bool plain = !swapped && no_exchange(err);
    // The run's file, under the temporary name after an exchange.
    const bool changed =
        (!swapped && err == ENOENT) ||
        ((swapped || plain) && !as_taken(t, swapped ? name : leaf, swapped));
    const bool writer = (swapped || plain) && open_elsewhere(t.file.get());
    bool ok =
        !changed && !writer &&
        (swapped ? unlinkat(tmp.folder, name, 0) == 0
                 : plain && renameat(tmp.folder, name, tmp.folder, leaf) == 0);
    err = swapped || plain ? errno : err;
    // Put back; what cannot be put back stays under the temporary name, and
    // so does the result if another program wrote to it in place.
    const bool stuck = swapped && !ok && exchange(tmp.folder, name, leaf) != 0;
    struct stat now = {};
    const bool written =
        swapped && !ok && !stuck &&
        (fstat(tmp.file.get(), &now) != 0 || !same_state(now, done, false));
    if (ok || stuck || written)
        drop_name = nullptr;
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    const std::string left = t.where + tmp.name; // as a message names it
    if (ok)
        return;
    if (stuck)
        fail_because("rename",
                     ((changed || writer
                           ? "the file was changed during the run and could "
                             "not be put back: the converted file is in its "
                             "place, and the file as changed is now "
                           : "the file was converted, but its old data could "
                             "not be removed: it is ") +
                      left)
                         .c_str());
    if (written)
        fail_because("rename", ("the file was changed during the run, and "
                                "the converted file, which another program "
                                "wrote to meanwhile, is now " +
                                left)
                                   .c_str());
    if (changed)
        fail_changed();
    if (writer)
        fail_writer("rename");
    fail("rename");
}

// 8. The folder's sync.

// Puts the folder's new name for the result on the disk: an fsync of the
// folder, or where the run holds it only to reach names in it (O_PATH:
// EBADF), a sync of the file system that holds both.  A file system that
// cannot sync a folder says EINVAL.
void sync_folder(const target &t, int out)
{
    int r = sync_file(t.folder.get());
#ifdef QUADFLIP_LINUX
    if (r != 0 && errno == EBADF)
        r = syncfs(out);
#else
    (void)out;
#endif
    // The file is converted: told so, lest a second run convert it back.
    if (r != 0 && errno != EINVAL)
        fail_because("fsync", (std::string(std::strerror(errno)) +
                               ": the file was converted, but its new name "
                               "may not be on the disk yet; do not convert "
                               "it again")
                                  .c_str());
}

} // namespace

bool inplace_same_path(const char *a, const char *b)
{
    place pb; // declared first, so that a's folder is closed first
    const place pa = resolve(a);
    if (pa.dir.get() < 0)
        return false;
    pb = resolve(b);
    struct stat da = {};
    struct stat db = {};
    struct stat fa = {};
    return pb.dir.get() >= 0 && pa.name == pb.name &&
           fstat(pa.dir.get(), &da) == 0 && fstat(pb.dir.get(), &db) == 0 &&
           same_file(da, db) &&
           fstatat(pa.dir.get(), pa.name.c_str(), &fa, AT_SYMLINK_NOFOLLOW) ==
               0;
}
