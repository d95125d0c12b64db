// SPDX-License-Identifier: MIT
//
// Converting a file in place on POSIX systems, read top to bottom as a run
// goes: open the file, refuse what could never work, make the temporary
// file, convert into it, give it the file's metadata, sync it, put it in
// the file's place, sync the folder.
//
// The path is resolved once (resolve_posix.cpp), to a descriptor of the
// folder that holds the file and the file's name in it.  Every later step
// goes through that descriptor, so that a folder on the path that is
// renamed, or replaced by a symbolic link, during the run changes nothing.
//
// No run waits for another, nor for any lock: the result is put
// in the file's place by exchanging the two names where the system can,
// and what comes out must be the file as the run took it, or the exchange
// is undone and the run fails.  Of two runs at once, the one that comes
// second finds the file changed.
#include "fail.h"
#include "fd.h"
#include "inplace.h"
#include "meta.h"
#include "resolve_posix.h"
#include "stat_posix.h"
#include "tempname.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
#include <linux/capability.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#endif

namespace
{

// The file the run converts, as it took it: the folder and the file's name
// in it; the file, read-only where it can be, with its status, and its
// attributes as they were carried over to the result (meta_snapshot).
// Both descriptors stay open until the process ends.
struct {
    int folder = -1;
    std::string leaf;
    int file = -1;
    struct stat snapshot {
    };
    std::string attrs;
} run;

// The temporary file that takes the file's place, made in the folder: the
// folder, the file, and its name once it has one.  named is that name
// while the file is under it, and otherwise null: what clear_temp removes,
// from a signal handler too.  Whenever it gets or loses a name, every
// signal is held back, so that a signal finds named as it is.
struct {
    int folder = -1;
    int file = -1;
    std::string name;
    const char *volatile named = nullptr;
} temp;

// Removes the temporary file, if it has a name.  Safe in a signal handler.
void clear_temp()
{
    const char *name = temp.named;
    if (name)
        (void)unlinkat(temp.folder, name, 0);
}

// Removes the temporary file when a signal ends the run.
extern "C" void interrupted(int sig)
{
    clear_temp();
    (void)raise(sig); // the handler was reset: this ends the process
}

// Removes the temporary file when a signal would end the run, for every
// signal that ends a process by default and that the caller has not set
// to be ignored (as nohup does SIGHUP).  SIGPIPE and SIGXFSZ are not among
// them: os_start ignores them, so that they come as failed writes.
void catch_signals()
{
    std::vector<int> sigs = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,
                             SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
                             SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
                             SIGPROF, SIGSYS};
#ifdef SIGPOLL
    sigs.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    sigs.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    sigs.push_back(SIGSTKFLT);
#endif
#ifdef SIGEMT
    sigs.push_back(SIGEMT);
#endif
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigs.push_back(sig);
#endif
    struct sigaction sa {
    };
    sa.sa_handler = interrupted;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigfillset(&sa.sa_mask);
    for (int sig : sigs) {
        struct sigaction old {
        };
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
}

// Runs step with every signal held back.
template <class F> bool with_signals_held(F step)
{
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &old);
    bool ok = step();
    int err = errno;
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return ok;
}

// Gives the temporary file a name in the folder, made by make(name), which
// returns whether it did.
template <class F> bool name_temp(F make)
{
    return tempname_try([&](const std::string &name) {
        return with_signals_held([&] {
            if (!make(name.c_str()))
                return false;
            temp.name = name;
            temp.named = temp.name.c_str();
            return true;
        });
    });
}

// Makes the temporary file, empty, in the folder: with no name where the
// system can (Linux's O_TMPFILE, with /proc to name it later), so that a
// run killed even by SIGKILL leaves nothing behind; under a random name
// otherwise.  QUADFLIP_NAMED_TEMP builds without unnamed files, so that
// the tests can try the named one on any system.
fd open_temp(int folder)
{
    temp.folder = folder;
    bool none = true;
    fd file;
#if defined(O_TMPFILE) && !defined(QUADFLIP_NAMED_TEMP) &&                     \
    !defined(QUADFLIP_PORTABLE)
    none = access("/proc/self/fd", X_OK) != 0;
    if (!none) {
        file = fd(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        // Kernels and file systems that lack O_TMPFILE refuse it with these.
        none = file.get() < 0 &&
               (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    }
#endif
    if (none && !name_temp([&](const char *name) {
            file = fd(openat(folder, name,
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            return file.get() >= 0;
        }))
        return fd();
    temp.file = file.get();
    return file;
}

// The clock that stamps files: on Linux the kernel's coarse clock, which
// runs up to a tick of its own behind the precise one.
timespec file_clock()
{
    timespec now{};
#ifdef CLOCK_REALTIME_COARSE
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
        return now;
#endif
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

long long nanoseconds(const struct timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Waits until the file's times could no longer be those of a change made
// now, then takes its snapshot again, so that any later write moves them.
// The file's times step by a tick: whole seconds on some file systems, two
// on FAT (whose times are even), and the kernel's coarse clock, a few
// milliseconds, on the others.  A modification time set into the future
// is not waited for; the change time cannot be set.
void settle()
{
    const struct stat &st = run.snapshot;
    const bool whole = modified(st).tv_nsec == 0 && changed(st).tv_nsec == 0;
    // The tick of the file's times, and one of the clock's for good measure.
    const long long tick = (!whole                        ? 0LL
                            : changed(st).tv_sec % 2 != 0 ? 1000000000LL
                                                          : 2000000000LL) +
                           20000000LL;
    timespec now = file_clock();
    long long last = nanoseconds(changed(st));
    const long long mtime = nanoseconds(modified(st));
    if (mtime > last && mtime <= nanoseconds(now))
        last = mtime;
    // A change time ahead of this clock, as a server's may be, is waited
    // for one tick at most.
    const long long until =
        last < nanoseconds(now) ? last + tick : nanoseconds(now) + tick;
    for (int naps = 0; nanoseconds(now) < until && naps < 100; ++naps) {
        const long long left = until - nanoseconds(now);
        const timespec nap{
            0, static_cast<long>(left < 50000000LL ? left : 50000000LL)};
        (void)nanosleep(&nap, nullptr);
        now = file_clock();
    }
    if (fstat(run.file, &run.snapshot) != 0)
        run.snapshot.st_ino = 0; // told as a change before the rename
}

// Whether the file's status now differs from was in anything a change to
// its data, its mode or its owner moves.
bool differs(const struct stat &now, const struct stat &was)
{
    return !same_file(now, was) || now.st_size != was.st_size ||
           now.st_mode != was.st_mode || now.st_uid != was.st_uid ||
           now.st_gid != was.st_gid || !same_time(modified(now), modified(was));
}

// Whether anything has happened to the file since its snapshot, the change
// time included, which no program can set back; or its name now holds
// another.
bool changed_since()
{
    const struct stat &was = run.snapshot;
    struct stat now {
    };
    struct stat named {
    };
    return fstat(run.file, &now) != 0 || differs(now, was) ||
           !same_time(changed(now), changed(was)) ||
           fstatat(run.folder, run.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) !=
               0 ||
           !same_file(named, was);
}

// Whether what an exchange took out of the file's name, now named out in
// the folder, is the file as the run took it, its attributes (its ACL
// among them) as they were carried over.  Its change time is not
// compared: the exchange itself moves it.
bool took_out(const char *out)
{
    struct stat now {
    };
    struct stat named {
    };
    std::string attrs;
    return fstat(run.file, &now) == 0 && !differs(now, run.snapshot) &&
           meta_snapshot(run.file, &attrs) && attrs == run.attrs &&
           fstatat(run.folder, out, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(named, run.snapshot);
}

// Whether another program holds the file open for writing, as the kernel
// tells on Linux by refusing a read lease (EAGAIN) while any descriptor
// or shared mapping of the file is open for writing.  The lease is let go
// at once: the probe waits for nothing and holds nothing; an open that
// comes in the meantime breaks it at once, and the signal that such a
// break sends to this process is taken here, held back meanwhile.  The
// file must be open read-only here, or the run's own descriptor would
// count.  Where a lease cannot be taken (not the file's owner without
// CAP_LEASE, a network file system, leases turned off) nothing is seen.
bool open_elsewhere(int file)
{
#if defined(F_SETLEASE) && !defined(QUADFLIP_PORTABLE)
    if ((fcntl(file, F_GETFL) & O_ACCMODE) != O_RDONLY)
        return false;
    sigset_t io;
    sigset_t old;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    (void)pthread_sigmask(SIG_BLOCK, &io, &old);
    const bool leased = fcntl(file, F_SETLEASE, F_RDLCK) == 0;
    const bool busy = !leased && errno == EAGAIN;
    if (leased)
        (void)fcntl(file, F_SETLEASE, F_UNLCK);
    const timespec now{0, 0};
    if (!sigismember(&old, SIGIO))
        while (sigtimedwait(&io, nullptr, &now) > 0) {
        }
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return busy;
#else
    (void)file;
    return false;
#endif
}

// The file open at fd, opened again for reading alone, where the system
// can open it so without its name (Linux, through /proc/self/fd); fd
// itself elsewhere.
fd read_only(fd file)
{
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    fd again(open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (again.get() >= 0)
        return again;
#endif
    return file;
}

// Whether this process may remove or rename another user's file in a
// sticky folder (CAP_FOWNER).
bool may_override_sticky()
{
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &head, caps) == 0)
        return (caps[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1;
#endif
    return geteuid() == 0;
}

// Whether the file is the root of a mount: 1 or 0, or -1 where the system
// cannot tell (statx through the system call, which every C library can
// make, whether or not it declares it).
int mount_root(int file)
{
#if defined(SYS_statx) && defined(STATX_ATTR_MOUNT_ROOT) &&                    \
    !defined(QUADFLIP_PORTABLE)
    struct statx sx {
    };
    if (syscall(SYS_statx, file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) !=
            0 ||
        !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return -1;
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
#else
    (void)file;
    return -1;
#endif
}

// Refuses, before anything is written, a run whose rename could not
// succeed or whose result would not fit: the message says why.
void refuse_early()
{
    struct stat folder {
    };
    if (fstat(run.folder, &folder) != 0)
        fail("open");
    const uid_t me = geteuid();
    if ((folder.st_mode & S_ISVTX) && me != run.snapshot.st_uid &&
        me != folder.st_uid && !may_override_sticky()) {
        errno = EPERM;
        fail("rename");
    }
    // An immutable or append-only file was refused by its read-write open.
    if (meta_fixed(run.folder)) {
        errno = EPERM; // names can be neither added nor removed
        fail("rename");
    }
    // Another file mounted on the name; where the system cannot tell, one
    // of another file system.
    int mounted = mount_root(run.file);
    if (mounted < 0)
        mounted = folder.st_dev != run.snapshot.st_dev;
    if (mounted) {
        errno = EBUSY;
        fail("rename");
    }
    // The result takes what the file takes, holes staying holes.  A file
    // system that tells no sizes is taken at its word when it fills.
    struct statvfs vfs {
    };
    if (fstatvfs(run.folder, &vfs) == 0 && vfs.f_blocks != 0) {
        const auto room = static_cast<unsigned long long>(
                              me == 0 ? vfs.f_bfree : vfs.f_bavail) *
                          vfs.f_frsize;
        if (static_cast<unsigned long long>(run.snapshot.st_blocks) * 512 >
            room) {
            errno = ENOSPC;
            fail("write");
        }
    }
}

// Ends the run: what op needed could not be done.  A change made to the
// file meanwhile is told as such, rather than as whatever it made fail.
[[noreturn]] void refuse(const char *op)
{
    const int err = errno;
    if (changed_since())
        fail_changed();
    errno = err;
    fail(op);
}

// A result that the file's owner could not open, or that any other user
// owns, is never put in its place: only a runner who may give files away
// (root) converts another user's file.  On a file system without owners
// (FAT) every file has the mount's, and nothing needs changing.
void keep_owner(int file)
{
    const struct stat &was = run.snapshot;
    struct stat mine {
    };
    if (fstat(file, &mine) != 0)
        refuse("chown");
    if ((mine.st_uid != was.st_uid || mine.st_gid != was.st_gid) &&
        fchown(file, was.st_uid, was.st_gid) != 0)
        refuse("chown");
}

// Gives the new file, while it is empty, the owner and group of the run's
// file and what must be set before its data: a metadata that cannot be
// carried over ends the run before anything is written.  meta_copy
// carries it all over again once the data is written, which takes file
// capabilities away.
void keep_early(int file)
{
    keep_owner(file);
    if (!meta_copy(run.file, file))
        refuse("chmod");
    if (!meta_prepare(run.file, file))
        refuse("chattr");
}

// Gives the new file, once its data is written, everything else of the
// run's file: ACL, extended attributes, mode, inode flags.  It is done
// then since a write clears the setuid and setgid bits and the file
// capabilities, and the owner before the mode, since a change of owner
// clears them too.  A file system that keeps no modes (FAT, exFAT, NTFS
// through FUSE) refuses any change, and gives every file the same mode:
// the result then has the file's mode already.
void keep_metadata(int file)
{
    keep_owner(file);
    if (!meta_snapshot(run.file, &run.attrs) || !meta_copy(run.file, file))
        refuse("chmod");
    const mode_t want = run.snapshot.st_mode & 07777;
    struct stat mine {
    };
    if (fchmod(file, want) != 0) {
        const int err = errno;
        if (fstat(file, &mine) != 0 || (mine.st_mode & 07777) != want) {
            errno = err;
            refuse("chmod");
        }
    } else if (fstat(file, &mine) != 0 ||
               (mine.st_mode & 07000) != (want & 07000)) {
        errno = EPERM; // a setuid or setgid bit was dropped
        refuse("chmod");
    }
    if (!meta_flags(run.file, file))
        refuse("chattr");
}

// fsync(2), but where the system has it (macOS), F_FULLFSYNC, which puts
// the data on the disk itself rather than in the drive's cache; a file
// system that refuses it gets fsync.
int sync_file(int fd)
{
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
#endif
    return fsync(fd);
}

// Exchanges the names a and b in the folder dir, atomically, where the
// system and the file system can (renameat2 with RENAME_EXCHANGE on Linux,
// renameatx_np with RENAME_SWAP on macOS); -1 with errno EINVAL, ENOSYS,
// ENOTSUP or EOPNOTSUPP where they cannot.
int swap_names(int dir, const char *a, const char *b)
{
#if defined(__linux__) && defined(SYS_renameat2) && !defined(QUADFLIP_PORTABLE)
    const unsigned int exchange = 1U << 1; // RENAME_EXCHANGE
    return static_cast<int>(syscall(SYS_renameat2, dir, a, dir, b, exchange));
#elif defined(RENAME_SWAP)
    return renameatx_np(dir, a, dir, b, RENAME_SWAP);
#else
    (void)dir, (void)a, (void)b;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether err says that the system or the file system cannot exchange two
// names (ENOTSUP and EOPNOTSUPP are one number on some systems).
bool no_exchange(int err)
{
    if (err == EOPNOTSUPP)
        return true;
    return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

// Puts the complete, synced result in the file's place.  A temporary file
// without a name gets it only now, through /proc/self/fd, and goes in
// place at once: SIGKILL between those steps is all that can leave it
// behind.  Where names can be exchanged, what comes out of the file's name
// must be the file as the run took it, or it is put back; elsewhere the
// file is looked at once more just before the rename.  Every signal is
// held back meanwhile, so that none removes what came out.
void put_in_place()
{
    if (!temp.named) {
        const std::string proc = "/proc/self/fd/" + std::to_string(temp.file);
        if (!name_temp([&](const char *name) {
                return linkat(AT_FDCWD, proc.c_str(), temp.folder, name,
                              AT_SYMLINK_FOLLOW) == 0;
            }))
            fail("rename");
    }
    const char *tmp = temp.named;
    const char *leaf = run.leaf.c_str();
    // The result as the run completed it: once in the file's place,
    // another program may write to it there.
    struct stat done {
    };
    if (fstat(temp.file, &done) != 0)
        fail("rename");
    // What went wrong, if anything: the name held another file (changed),
    // or else the run's file that came out could not be removed; and
    // whether what came out could not be put back either, so that it stays
    // under the temporary name (stuck), where it must not be removed as the
    // temporary file would be; or whether the result, put back under that
    // name, holds another program's write, so that it stays there too.
    bool changed = false;
    bool stuck = false;
    bool written = false;
    const bool ok = with_signals_held([&] {
        if (swap_names(temp.folder, tmp, leaf) == 0) {
            changed = !took_out(tmp);
            // The run's file, under the temporary name: removed, the result
            // is in place.
            if (!changed && unlinkat(temp.folder, tmp, 0) == 0) {
                temp.named = nullptr;
                return true;
            }
            const int err = errno;
            stuck = swap_names(temp.folder, tmp, leaf) != 0;
            struct stat now {
            };
            written = !stuck && (fstat(temp.file, &now) != 0 ||
                                 now.st_size != done.st_size ||
                                 !same_time(modified(now), modified(done)));
            if (stuck || written)
                temp.named = nullptr;
            errno = err;
            return false;
        }
        if (errno == ENOENT) { // a name went meanwhile
            changed = true;
            return false;
        }
        if (!no_exchange(errno))
            return false;
        if (changed_since()) { // no exchange here: a last look
            changed = true;
            return false;
        }
        if (renameat(temp.folder, tmp, temp.folder, leaf) != 0)
            return false;
        temp.named = nullptr;
        return true;
    });
    if (ok)
        return;
    if (stuck && changed)
        fail_left(left::other, temp.name.c_str());
    if (stuck)
        fail_left(left::old_data, temp.name.c_str());
    if (written)
        fail_left(left::result, temp.name.c_str());
    if (changed)
        fail_changed();
    fail("rename");
}

// Puts on the disk the folder's new name for the result at file: an fsync
// of the folder, or where the run holds the folder only to reach names in
// it (EBADF), a sync of the file system that holds both.  A file system
// that cannot sync a folder says EINVAL.
int sync_folder(int file)
{
    if (sync_file(run.folder) == 0)
        return 0;
#if defined(__linux__) && !defined(QUADFLIP_PORTABLE)
    if (errno == EBADF)
        return syncfs(file);
#else
    (void)file;
#endif
    return errno == EINVAL ? 0 : -1;
}

} // namespace

int inplace_open(const char *path)
{
    place p = resolve(path);
    if (p.dir.get() < 0 && p.detached)
        fail_because("open",
                     "the file can be reached only through an open descriptor");
    if (p.dir.get() < 0)
        fail("open");
    run.folder = p.dir.release(); // the run's until the process ends
    run.leaf = p.name;
    // Opened for writing, which the system refuses for a file that the
    // runner may not write, and for one immutable or append-only, that no
    // rename could replace.  Then held for reading alone, so that the
    // probe for other writers does not count this run's.
    fd file(openat(run.folder, run.leaf.c_str(),
                   O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        fail("open");
    file = read_only(std::move(file));
    run.file = file.get();
    if (fstat(run.file, &run.snapshot) != 0)
        fail("open");
    settle();
    if (!S_ISREG(run.snapshot.st_mode)) // no longer the file that was read
        fail_changed();
    if (open_elsewhere(run.file))
        fail_because("open", "another program has the file open for writing");
    refuse_early();
    return file.release(); // the input's until the process ends
}

int inplace_temp()
{
    catch_signals();
    on_fail(clear_temp);
    fd file = open_temp(run.folder);
    if (file.get() < 0)
        fail("open");
    keep_early(file.get());
    return file.release();
}

// The input stays open until the process ends.
void inplace_commit(int /*in*/, int out)
{
    // A change is told as such, rather than as whatever it made fail.
    if (changed_since())
        fail_changed();
    keep_metadata(out);
    if (sync_file(out) != 0)
        fail("write");
    if (changed_since())
        fail_changed();
    // A program that opened the file for writing since would write to the
    // file that the result replaces.
    if (open_elsewhere(run.file))
        fail_because("rename", "another program has the file open for writing");
    put_in_place();
    // The folder is synced through the result where it is held only to
    // reach names in it (a folder the runner may write but not read).
    if (sync_folder(out) != 0)
        fail("fsync");
    // Every byte is on the disk, so a close that fails now tells nothing
    // about them; telling it would report a converted file as failed, and
    // a second run would convert it back.
    (void)close(out);
}
