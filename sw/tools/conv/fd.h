// SPDX-License-Identifier: MIT
//
// A descriptor that closes itself: the fd that holds it owns it, and
// closes it when it goes, unless it was handed on first with release, to
// an owner that keeps it open (the in-place run keeps its folder until
// the process ends).  The close leaves errno as it was, so that what a
// failure set survives its clean-up.
#ifndef QUADFLIP_FD_H
#define QUADFLIP_FD_H

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// Closes the descriptor d: 0, or -1 with errno set.
inline int fd_close(int d)
{
#ifdef _WIN32
    return _close(d);
#else
    return close(d);
#endif
}

struct fd {
    int n = -1; // -1: none

    fd() = default;
    explicit fd(int d) : n(d) {}
    fd(fd &&other) noexcept : n(other.release()) {}
    fd(const fd &) = delete;
    // The descriptor held before goes with other, at the end of the call.
    fd &operator=(fd other) noexcept
    {
        std::swap(n, other.n);
        return *this;
    }
    ~fd()
    {
        if (n < 0)
            return;
        const int err = errno;
        (void)fd_close(n);
        errno = err;
    }

    int get() const { return n; }
    // Hands the descriptor on: it is no longer closed here.
    int release() { return std::exchange(n, -1); }
};

#endif
