// SPDX-License-Identifier: MIT
//
// A file's metadata on Linux: its ACL and extended attributes, through
// the kernel's own calls, which every C library has; its inode flags and
// project, through the ioctls that chattr and xfs_io use.  A file's ACL is its
// attribute system.posix_acl_access, in the kernel's binary form, and is
// carried over as any other attribute is: every one that this process can list
// (a user who is not root lists no trusted.*), but those that the kernel
// or the file system writes itself.
#include "meta.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/xattr.h>

namespace
{

// What is not carried over, as the file system or the kernel writes it:
// security.evm, a hash of the other security attributes that only the
// kernel may write; security.ima, a hash or signature of the data, which
// the run changes, so that the file's would not match the result (where
// IMA keeps hashes, it writes the result's own); and afs.*, the cell,
// volume and ID of a file of AFS, and its folder's ACL.
bool skipped(const char *name)
{
    return std::strcmp(name, "security.evm") == 0 ||
           std::strcmp(name, "security.ima") == 0 ||
           std::strncmp(name, "afs.", 4) == 0;
}

bool unsupported(int err)
{
    return err == ENOTSUP || err == ENOSYS;
}

// The names of the attributes of the file at fd, each ended by a NUL, in
// *names: none on a file system without attributes.  False with errno
// set where they cannot be listed.
bool names_of(int fd, std::string *names)
{
    for (;;) {
        ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0) {
            names->clear();
            return unsupported(errno);
        }
        names->resize(static_cast<std::size_t>(n));
        if (n == 0)
            return true;
        n = flistxattr(fd, names->data(), names->size());
        if (n >= 0) {
            names->resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) // ERANGE: one was added meanwhile
            return false;
    }
}

// Whether the list names holds name.
bool listed(const std::string &names, const char *name)
{
    for (std::size_t at = 0; at < names.size();) {
        const char *here = names.c_str() + at;
        if (std::strcmp(here, name) == 0)
            return true;
        at += std::strlen(here) + 1;
    }
    return false;
}

// The value of the attribute name of the file at fd in *value; false
// with errno set where it has none (ENODATA) or it cannot be read.
bool value_of(int fd, const char *name, std::string *value)
{
    for (;;) {
        ssize_t n = fgetxattr(fd, name, nullptr, 0);
        if (n < 0)
            return false;
        value->resize(static_cast<std::size_t>(n));
        if (n == 0)
            return true;
        n = fgetxattr(fd, name, value->data(), value->size());
        if (n >= 0) {
            value->resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) // ERANGE: it grew meanwhile
            return false;
    }
}

// Gives the file at to the value that the file at from has for name.  A
// value that to holds already is left as it is: the SELinux label that
// its folder gave it, say, which the runner may not be allowed to set.
bool give(int from, int to, const char *name)
{
    std::string want;
    std::string have;
    if (!value_of(from, name, &want))
        return false;
    if (value_of(to, name, &have) && have == want)
        return true;
    return fsetxattr(to, name, want.data(), want.size(), 0) == 0;
}

// Takes name away from the file at to, unless it is gone already.
bool drop(int to, const char *name)
{
    return fremovexattr(to, name) == 0 || errno == ENODATA;
}

} // namespace

// The attributes the file has are given first, then those that the new
// file has and the file has not are removed: the ACL it took from its
// folder's default ACL, for one.
bool meta_copy(int from, int to)
{
    std::string want;
    std::string have;
    if (!names_of(from, &want) || !names_of(to, &have))
        return false;
    for (std::size_t at = 0; at < want.size();) {
        const char *name = want.c_str() + at;
        at += std::strlen(name) + 1;
        if (!skipped(name) && !give(from, to, name))
            return false;
    }
    for (std::size_t at = 0; at < have.size();) {
        const char *name = have.c_str() + at;
        at += std::strlen(name) + 1;
        if (!skipped(name) && !listed(want, name) && !drop(to, name))
            return false;
    }
    return true;
}

bool meta_snapshot(int fd, std::string *all)
{
    std::string names;
    std::string value;
    all->clear();
    if (!names_of(fd, &names))
        return false;
    for (std::size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        at += std::strlen(name) + 1;
        if (skipped(name))
            continue;
        if (!value_of(fd, name, &value))
            return false;
        *all += name;
        *all += '\0';
        *all += std::to_string(value.size());
        *all += ':';
        *all += value;
    }
    return true;
}

// Inode flags and projects.  A file system without them says so, and then
// there is nothing to carry over.

namespace
{

// The flags a user may set that belong to the file's data and its
// handling, not to how the file system lays it out.  Immutable and
// append-only files are refused before a run begins; no copy-on-write is
// set while the file is empty.
constexpr int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                           FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
                           FS_NOTAIL_FL | FS_NOCOMP_FL | FS_PROJINHERIT_FL;

// The extended flags (xfs_io chattr) set while the file is empty: all but
// those that FS_IOC_SETFLAGS also carries, set once the data is written
// (kept_flags), and those refused before a run begins.  Among them DAX,
// the extent and copy-on-write extent size hints, which xfs takes only for
// a file without data, no-defrag and filestream.
constexpr unsigned layout_xflags =
    ~(FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_SYNC | FS_XFLAG_NOATIME |
      FS_XFLAG_NODUMP | FS_XFLAG_HASATTR);

// ioctl(2), whose request the C libraries declare as unsigned long (glibc)
// or int (musl).
template <class R>
int control(int (*call)(int, R, ...), int fd, unsigned long request, void *arg)
{
    return call(fd, static_cast<R>(request), arg);
}

int control(int fd, unsigned long request, void *arg)
{
    return control(ioctl, fd, request, arg);
}

bool no_flags(int err)
{
    return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// The flags of the file at fd in *flags; false with errno set where they
// cannot be read for another reason than that the file system has none,
// in which case *flags is 0.
bool get_flags(int fd, int *flags)
{
    *flags = 0;
    return control(fd, FS_IOC_GETFLAGS, flags) == 0 || no_flags(errno);
}

// Sets on the file at to those flags of mask that from has, and clears
// those it has not.
bool copy_flags(int from, int to, int mask)
{
    int want = 0;
    int have = 0;
    if (!get_flags(from, &want) || !get_flags(to, &have))
        return false;
    int flags = (have & ~mask) | (want & mask);
    return flags == have || control(to, FS_IOC_SETFLAGS, &flags) == 0;
}

} // namespace

bool meta_prepare(int from, int to)
{
    // Copy-on-write can be turned off only while the file is empty.
    if (!copy_flags(from, to, FS_NOCOW_FL))
        return false;
    struct fsxattr want {
    };
    struct fsxattr have {
    };
    if (control(from, FS_IOC_FSGETXATTR, &want) != 0)
        return no_flags(errno);
    if (control(to, FS_IOC_FSGETXATTR, &have) != 0)
        return false;
    // Whatever the new file took from its folder (DAX, an extent size
    // hint, a project) gives way to the file's own.
    struct fsxattr set = have;
    set.fsx_xflags =
        (have.fsx_xflags & ~layout_xflags) | (want.fsx_xflags & layout_xflags);
    set.fsx_extsize = want.fsx_extsize;
    set.fsx_cowextsize = want.fsx_cowextsize;
    set.fsx_projid = want.fsx_projid;
    if (set.fsx_xflags == have.fsx_xflags &&
        set.fsx_extsize == have.fsx_extsize &&
        set.fsx_cowextsize == have.fsx_cowextsize &&
        set.fsx_projid == have.fsx_projid)
        return true;
    return control(to, FS_IOC_FSSETXATTR, &set) == 0;
}

bool meta_flags(int from, int to)
{
    return copy_flags(from, to, kept_flags);
}
