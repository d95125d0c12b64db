// SPDX-License-Identifier: MIT
//
// What the program's files share.  quadflip.cpp runs the command line;
// convert.cpp moves the data; os_posix.cpp or os_windows.cpp opens and looks
// at files; inplace_posix.cpp or inplace_windows.cpp converts a file in
// place.  The build compiles the files of its system.
#ifndef QUADFLIP_H
#define QUADFLIP_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// The failure exit (quadflip.cpp): the message "op: " and the text of
// errno, or of why, on standard error, then status 1, after the clean-up
// set with on_fail (nullptr: none), which must not fail itself.
[[noreturn]] void fail(const char *op);
[[noreturn]] void fail_because(const char *op, const char *why);
void on_fail(void (*cleanup)());

// A descriptor that closes itself when it goes, unless handed on first
// with release.  The close keeps errno, so that a failure's survives.
struct fd {
    int n = -1;

    fd() = default;
    explicit fd(int d) : n(d) {}
    fd(fd &&other) noexcept : n(other.release()) {}
    fd(const fd &) = delete;
    fd &operator=(fd other) noexcept
    {
        std::swap(n, other.n);
        return *this;
    }
    ~fd()
    {
        const int err = errno;
#ifdef _WIN32
        (void)(n >= 0 && _close(n));
#else
        (void)(n >= 0 && close(n));
#endif
        errno = err;
    }
    int get() const
    {
        return n;
    }
    int release()
    {
        return std::exchange(n, -1);
    }
};

// The data (convert.cpp).  convert_words copies the file at in to the file
// at out with every whole word reversed, holes kept, a final 1 to 3 bytes
// dropped; a failure ends the run.  compare tells what the regular file b
// holds of the regular file a, both size bytes long: held::other from the
// first byte that differs; false with errno set where either cannot be
// read.  Both walk only the stretches where a file holds data (data_at).
// The input is read in blocks of bufsize bytes, at most nblocks of which are
// in flight to a writing thread: 1 MiB in all, whatever the input's size.
constexpr std::size_t bufsize = std::size_t{1} << 18;
constexpr std::size_t nblocks = 4;
enum class held {
    other,  // not the input's bytes
    input,  // the input's bytes: it may be the input under another name
    result, // the input's bytes, every word alike both ways: the result
};
void convert_words(int in, int out);
bool compare(int a, int b, std::int64_t size, held *found);
// The first stretch of data at or after pos in the regular file at fd,
// below end, widened to whole words: [*from, *to), both end where only a
// hole follows, and [pos, end) where the system cannot tell holes.
bool data_at(int fd, std::int64_t pos, std::int64_t end, std::int64_t *from,
             std::int64_t *to);
// Erases the progress line, where one shows; errno is kept.  The _now
// form is for a signal handler.
void progress_clear();
void progress_clear_now();

// The system (os_posix.cpp, os_windows.cpp).
enum class filekind { regular, directory, fifo, block, other };
struct fileinfo {
    filekind kind;
    std::int64_t size; // -1 where it cannot be told
    bool holes;        // takes less room than its length, as cp tests
    bool append;       // opened with O_APPEND
};
// The command line as UTF-8 (Windows hands it over as UTF-16).
char **os_args(int *argc, char **argv);
// Opens closed standard descriptors on the null device, so that no file
// takes their numbers, and turns SIGPIPE and SIGXFSZ into failed writes.
void os_start();
// Writes text and a line end on standard output, flushed.
bool os_put_line(const char *text);
// The width of the terminal that standard error is, where this run is in
// its foreground (a line there stops no background job), else 0; -1
// where standard error is no terminal.
int os_err_width();
// Has a signal that would end the run first erase the progress line and
// run cleanup (nullptr: none), which must be safe in a signal handler.
void os_catch_signals(void (*cleanup)());
// Opens the input; a name of one of the process's own descriptors that is
// a FIFO or a socket gives a copy of that descriptor.
int os_open(const char *path);
// Opens the output, created or emptied, but one that cannot be told from
// the input (see os_posix.cpp): -1 with *found not other for such a one.
int os_create(const char *path, int in, held *found);
// What the standard descriptor n holds of the file at inname, by the rule
// os_create applies; false with errno set where that cannot be told.
bool os_std_holds(int n, const char *inname, held *found);
// Whether path names one of the process's own descriptors open for
// appending, and whether the paths a and b name one FIFO.
bool os_appends(const char *path);
bool os_same_fifo(const char *a, const char *b);
fileinfo os_info(int fd);
// Whether path names the file at fd (for a block device, the device).
bool os_same_file(int fd, const char *path);
// Whether a second thread would have a processor of its own.
bool os_spare_cpu();
ssize_t os_read(int fd, unsigned char *p, std::size_t n);
ssize_t os_write(int fd, const unsigned char *p, std::size_t n);
bool os_seek(int fd, std::int64_t pos);
bool os_truncate(int fd, std::int64_t length);

// The conversion in place (inplace_posix.cpp, inplace_windows.cpp).
// inplace_same_path tells whether a and b lead to one name, links
// followed.  inplace_run converts the file that path names, open at in
// for reading, through a temporary file that takes its place only once
// complete and on the disk; it returns only on success.
bool inplace_same_path(const char *a, const char *b);
void inplace_run(int in, const char *path);

// Makes a file under a name no one can foresee (tempname.cpp),
// .quadflip. and twelve random letters and digits: make(name) tries one
// and returns whether it made the file; with errno EEXIST another name is
// tried.  False, errno set, on any other failure, or after a hundred
// names in a row were taken.
bool tempname_try(const std::function<bool(const std::string &)> &make);

#endif
