// SPDX-License-Identifier: MIT
//
// macOS carries a file's ACL and extended attributes over with
// fcopyfile(3): every attribute, the quarantine and provenance ones
// included.  The mode, owner and times are set by the caller, in their
// own order, so COPYFILE_STAT (and COPYFILE_METADATA, which holds it) is
// not asked for.
#include "meta.h"

#include <cerrno>

#include <copyfile.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Drops the entries a new file took from its folder's inheritable ACL, so
// that it ends with the file's own ACL alone rather than the two merged.
// A file system without ACLs has none to drop.
bool drop_acl(int fd)
{
    acl_t got = acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
    if (!got)
        return true;
    acl_free(got);
    acl_t none = acl_init(0);
    if (!none)
        return false;
    const int set = acl_set_fd_np(fd, none, ACL_TYPE_EXTENDED);
    const int saved = errno;
    acl_free(none);
    errno = saved;
    return set == 0;
}

} // namespace

bool meta_copy(int from, int to)
{
    return drop_acl(to) &&
           fcopyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR) == 0;
}

// Not looked at: fcopyfile carries over what it finds when it is called.
bool meta_snapshot(int /*fd*/, std::string *all)
{
    all->clear();
    return true;
}

// File flags (chflags(1)): those the file's owner may set are carried
// over; the system's own (SF_*) need the superuser and are left as the
// system made them.

namespace
{

constexpr unsigned long kept_flags = UF_NODUMP | UF_OPAQUE
#ifdef UF_HIDDEN
                                     | UF_HIDDEN
#endif
    ;

} // namespace

bool meta_prepare(int /*from*/, int /*to*/)
{
    return true;
}

bool meta_flags(int from, int to)
{
    struct stat want {
    };
    struct stat have {
    };
    if (fstat(from, &want) != 0 || fstat(to, &have) != 0)
        return false;
    const unsigned long flags =
        (have.st_flags & ~kept_flags) | (want.st_flags & kept_flags);
    return flags == have.st_flags ||
           fchflags(to, static_cast<unsigned int>(flags)) == 0;
}
