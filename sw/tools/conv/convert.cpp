// SPDX-License-Identifier: MIT
//
// The data: the read, swap and write pipeline, and the comparison of an
// output with the input, both over the stretches where a file holds data.
// This thread reads each block and reverses its words; where a second
// processor is free, a writing thread writes each block while the next is
// read, with up to nblocks in flight.  Where standard error is a terminal,
// this thread also shows there how far the run has got.
#include "quadflip.h"
#include "swap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>

namespace
{

using u64 = std::uint64_t;
using steady = std::chrono::steady_clock;

// The input.  In a regular file that may have holes, and whose holes the
// system can find, only the data is read: a hole is skipped and counted.
struct source {
    int fd;
    bool sparse;
    u64 at;  // offset of the next byte to read
    u64 end; // end of the stretch of data being read
};

// Reads up to n bytes: 0 at the end, -1 on failure.  Adds to *skip the
// length of any hole passed over first, always whole words of zeros.
ssize_t read_some(source &s, unsigned char *p, std::size_t n, u64 *skip)
{
    if (s.sparse && s.at == s.end) {
        std::int64_t from = 0;
        std::int64_t to = 0;
        if (!data_at(s.fd, static_cast<std::int64_t>(s.at), INT64_MAX, &from,
                     &to) ||
            !os_seek(s.fd, from))
            return -1;
        *skip += static_cast<u64>(from) - s.at;
        s.at = static_cast<u64>(from);
        // No data after the hole: what remains is the end, or a tail.
        s.end = to > from ? static_cast<u64>(to) : s.at + 4;
    }
    if (s.sparse)
        n = static_cast<std::size_t>(std::min<u64>(n, s.end - s.at));
    const ssize_t got = os_read(s.fd, p, n);
    if (got > 0)
        s.at += static_cast<u64>(got);
    return got;
}

// The output.  An empty regular file gets holes where the input had them,
// by seeking past them; anything else gets the zeros written, and a
// regular file is cut to the result's length at the end.
struct sink {
    int fd;
    bool seekable;
    bool regular;
    u64 at; // offset of the next byte to write
};

bool write_all(int fd, const unsigned char *p, std::size_t n)
{
    while (n != 0) {
        ssize_t done = os_write(fd, p, n);
        if (done == 0)
            errno = EIO; // no progress and no reason given
        if (done <= 0)
            return false;
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

// Writes skip zero bytes, then the n bytes at p.
bool put(sink &s, u64 skip, const unsigned char *p, std::size_t n)
{
    static const unsigned char zeros[1 << 16] = {};
    if (skip != 0 && s.seekable &&
        !os_seek(s.fd, static_cast<std::int64_t>(s.at + skip)))
        return false;
    for (u64 left = s.seekable ? 0 : skip; left != 0;) {
        auto k = static_cast<std::size_t>(std::min<u64>(left, sizeof zeros));
        if (!write_all(s.fd, zeros, k))
            return false;
        left -= k;
    }
    s.at += skip + n;
    return write_all(s.fd, p, n);
}

// The blocks in flight between the reading thread and the writing one.
// Block k sits at ring + (k % nblocks) * bufsize, after skip[k] zero bytes
// of hole.
struct queue {
    std::mutex m;
    std::condition_variable cv;
    std::size_t len[nblocks] = {};
    u64 skip[nblocks] = {};
    std::size_t filled = 0;  // blocks handed to the writer so far
    std::size_t written = 0; // blocks the writer has finished
    bool done = false;       // no block will follow
    int err = 0;             // errno of the writer's failed write
};

alignas(64) unsigned char ring[nblocks * bufsize];

// What the line of how far the run has got needs.  It is due a second
// into the run, so that a short run shows nothing, then every quarter of
// a second; the clock is read once a block, and only when on.
struct meter {
    bool on = false;     // standard error is a terminal
    bool caught = false; // signals that would end the run erase the line
    u64 total = 0;       // the input's length; 0 where unknown
    steady::time_point start;
    steady::time_point due;
};

// A run of the pipeline.  Without a writing thread, q is unused and the
// whole ring is one block.
struct pipeline {
    source in;
    sink out;
    meter m;
    queue q;
    std::thread writer;
    bool threaded = false;
    unsigned char carry[4] = {}; // the start of a word split between reads
    std::size_t ncarry = 0;
    u64 tail = 0;     // hole at the end of the input
    int readerr = 0;  // errno of a failed read
    int writeerr = 0; // errno of a failed write
};

void write_blocks(queue &q, sink &out)
{
    std::unique_lock<std::mutex> lock(q.m);
    for (;;) {
        q.cv.wait(lock, [&] { return q.written < q.filled || q.done; });
        if (q.written == q.filled)
            return;
        std::size_t k = q.written % nblocks;
        lock.unlock();
        bool ok = put(out, q.skip[k], ring + k * bufsize, q.len[k]);
        int err = errno;
        lock.lock();
        if (!ok) {
            q.err = err;
            q.cv.notify_all();
            return;
        }
        ++q.written;
        q.cv.notify_all();
    }
}

// Whether a run of more than one block gets the writing thread.
// QUADFLIP_TWO_THREADS builds a program that starts it wherever it can, so
// that the tests can try the pipeline on a busy machine too.
bool want_writer()
{
#ifdef QUADFLIP_TWO_THREADS
    return true;
#else
    return os_spare_cpu();
#endif
}

// Starts the writing thread where it has a processor of its own.  Where it
// would not (one processor, by affinity or quota), or cannot be started,
// or a file of one block leaves it nothing to overlap, this thread does
// both, in blocks as large as the whole ring: hand-offs between two
// threads on one processor cost more than they save.
void start_writer(pipeline &p, const fileinfo &from)
{
    const bool one_block = from.kind == filekind::regular && from.size >= 0 &&
                           static_cast<u64>(from.size) <= bufsize;
    if (one_block || !want_writer())
        return;
    try {
        p.writer = std::thread(write_blocks, std::ref(p.q), std::ref(p.out));
    } catch (const std::exception &) {
    }
    p.threaded = p.writer.joinable();
}

// Waits until the writer has room for one more block; false if it failed.
bool room_for_block(pipeline &p)
{
    std::unique_lock<std::mutex> lock(p.q.m);
    p.q.cv.wait(lock,
                [&] { return p.q.filled - p.q.written < nblocks || p.q.err; });
    return p.q.err == 0;
}

// Hands block k, of n bytes after skip bytes of hole, to the writer.
void hand_over(pipeline &p, std::size_t k, std::size_t n, u64 skip)
{
    std::lock_guard<std::mutex> lock(p.q.m);
    p.q.len[k] = n;
    p.q.skip[k] = skip;
    ++p.q.filled;
    p.q.cv.notify_all();
}

// Reads the block at block, of room bytes, and reverses its words; the
// number of bytes of whole words, or -1 at the end or on a failed read.
ssize_t read_block(pipeline &p, unsigned char *block, std::size_t room,
                   u64 *skip)
{
    std::memcpy(block, p.carry, p.ncarry);
    ssize_t got = read_some(p.in, block + p.ncarry, room - p.ncarry, skip);
    if (got <= 0) {
        p.readerr = got < 0 ? errno : 0;
        p.tail = *skip;
        return -1; // at the end, a partial word is dropped
    }
    std::size_t have = p.ncarry + static_cast<std::size_t>(got);
    std::size_t whole = have - have % 4;
    p.ncarry = have - whole;
    std::memcpy(p.carry, block + whole, p.ncarry);
    swap_words(block, whole / 4);
    return static_cast<ssize_t>(whole);
}

// The progress line's eraser: a carriage return, as many spaces as the
// line shows, another carriage return, which any terminal and a plain
// Windows console take; erase_len 0 where no line shows.
char eraser[80];
std::atomic<std::size_t> erase_len{0};

// Shows text on the progress line, cut to the terminal's width, from its
// start, over what it showed before.  The eraser is made first, as wide as
// the widest line yet, so that a signal that comes while this one is
// written erases it whole.
void show(const char *text, int width)
{
    const auto most = std::min<std::size_t>(
        sizeof eraser - 3, static_cast<std::size_t>(width - 1));
    const std::size_t n = std::min(std::strlen(text), most);
    const std::size_t shown = erase_len == 0 ? 0 : erase_len - 2;
    const std::size_t wide = std::min(std::max(n, shown), most);
    erase_len = 0;
    (void)std::snprintf(eraser, sizeof eraser, "\r%*s\r",
                        static_cast<int>(wide), "");
    erase_len = wide + 2;
    char line[sizeof eraser];
    const int len =
        std::snprintf(line, sizeof line, "\r%-*.*s", static_cast<int>(wide),
                      static_cast<int>(n), text);
    if (len > 0)
        (void)std::fwrite(line, 1, static_cast<std::size_t>(len), stderr);
}

// Writes bytes in the binary unit u (1024 to the u), to three digits or so,
// as "1.50 GiB" or "812 MiB".
void size_text(char (&text)[16], double bytes, int u)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    for (int i = 0; i < u; ++i)
        bytes /= 1024;
    // Chosen by what the number rounds to, so that 9.999 is "10.0".
    const int decimals = u == 0 || bytes >= 99.95 ? 0 : bytes >= 9.995 ? 1 : 2;
    (void)std::snprintf(text, sizeof text, "%.*f %s", decimals, bytes,
                        units[u]);
}

// The unit that shows bytes in fewer than four digits once rounded: 1000
// MiB and more shows as GiB, so that 1023.99 MiB is "1.00 GiB".
int unit_of(double bytes)
{
    int u = 0;
    for (; bytes >= 999.5 && u < 4; ++u)
        bytes /= 1024;
    return u;
}

// Shows how far the run has got, where it is due: the bytes of the input
// read so far, holes skipped included, in the unit of the input's length
// where it is known (a file that has grown past it, or one of /proc, has
// none); and the rate since the start.  Shown only where the run is in the
// terminal's foreground, as wide as it.
void report(meter &m, u64 done)
{
    const steady::time_point now = steady::now();
    if (now < m.due)
        return;
    m.due = now + std::chrono::milliseconds(250);
    const int width = os_err_width();
    if (width <= 1)
        return;
    if (!m.caught)
        os_catch_signals(nullptr);
    m.caught = true;
    const double seconds = std::chrono::duration<double>(now - m.start).count();
    const bool whole = m.total != 0 && done <= m.total;
    const int u = unit_of(static_cast<double>(whole ? m.total : done));
    const double rate = static_cast<double>(done) / seconds;
    char got[16];
    char all[16];
    char per[16];
    char line[64];
    size_text(got, static_cast<double>(done), u);
    size_text(all, static_cast<double>(m.total), u);
    size_text(per, rate, unit_of(rate));
    (void)std::snprintf(line, sizeof line, "%s%s%s, %s/s", got,
                        whole ? " of " : "", whole ? all : "", per);
    show(line, width);
}

// Reads the whole input and has it written, until the end or a failure.
void pump(pipeline &p)
{
    for (std::size_t k = 0;; k = (k + 1) % nblocks) {
        if (p.threaded && !room_for_block(p))
            return;
        unsigned char *block = ring + (p.threaded ? k * bufsize : 0);
        const std::size_t room = p.threaded ? bufsize : sizeof ring;
        u64 skip = 0;
        const ssize_t whole = read_block(p, block, room, &skip);
        if (whole < 0)
            return;
        if (p.m.on)
            report(p.m, p.in.at);
        const auto n = static_cast<std::size_t>(whole);
        if (p.threaded) {
            hand_over(p, k, n, skip);
        } else if (!put(p.out, skip, block, n)) {
            p.writeerr = errno;
            return;
        }
    }
}

// Stops the writer, then completes the output: a hole at the end, and the
// output's length.  A failure on either side ends the run.
void finish(pipeline &p)
{
    if (p.threaded) {
        {
            std::lock_guard<std::mutex> lock(p.q.m);
            p.q.done = true;
            p.q.cv.notify_all();
        }
        p.writer.join();
        p.writeerr = p.q.err;
    }
    if (p.readerr) {
        errno = p.readerr;
        fail("read");
    }
    int err = p.writeerr;
    if (!err && p.tail != 0 && !put(p.out, p.tail, nullptr, 0))
        err = errno;
    // A regular output ends where the input's last word does, holes and
    // all; it is cut only where its length differs, since some file
    // systems (FAT through FUSE) refuse any change of length.
    if (!err && p.out.regular &&
        os_info(p.out.fd).size != static_cast<std::int64_t>(p.out.at) &&
        !os_truncate(p.out.fd, static_cast<std::int64_t>(p.out.at)))
        err = errno;
    if (err) {
        errno = err;
        fail("write");
    }
}

} // namespace

void convert_words(int in, int out)
{
    // Finding the holes of a file that has none would cost a walk over its
    // pages on some file systems (tmpfs); a file of /proc is read to its
    // end, as a pipe is.
    const fileinfo from = os_info(in);
    pipeline p;
    p.in = {in, from.holes, 0, 0};
    // An output open for appending writes at its end whatever the offset:
    // it gets the zeros of holes written, and is never cut.  One that is
    // not empty is written over, the zeros of holes too.
    const fileinfo to = os_info(out);
    const bool regular = to.kind == filekind::regular && !to.append;
    p.out = {out, regular && to.size == 0, regular, 0};
    p.m.on = os_err_width() >= 0;
    if (p.m.on) {
        if (from.kind == filekind::regular && from.size > 0)
            p.m.total = static_cast<u64>(from.size);
        p.m.start = steady::now();
        p.m.due = p.m.start + std::chrono::seconds(1);
    }
    start_writer(p, from);
    pump(p);
    finish(p);
    progress_clear();
}

void progress_clear_now()
{
    const std::size_t n = erase_len.exchange(0);
    if (n != 0 && os_err_width() > 0)
        (void)os_write(2, reinterpret_cast<unsigned char *>(eraser), n);
}

void progress_clear()
{
    const int err = errno;
    progress_clear_now();
    errno = err;
}

bool data_at(int fd, std::int64_t pos, std::int64_t end, std::int64_t *from,
             std::int64_t *to)
{
    *from = pos;
    *to = end;
#if defined(SEEK_DATA) && defined(SEEK_HOLE) && !defined(_WIN32)
    off_t data = lseek(fd, pos, SEEK_DATA);
    off_t hole = 0;
    if (data >= 0)
        hole = lseek(fd, data, SEEK_HOLE);
    else if (errno == ENXIO) // a hole to the end
        data = hole = lseek(fd, 0, SEEK_END);
    else
        return errno == EINVAL; // holes not told here: all is data
    if (data < 0 || hole < 0)
        return false;
    *from = std::max<std::int64_t>(pos, std::min<std::int64_t>(data, end) & ~3);
    *to = std::max(*from, std::min<std::int64_t>((hole + 3) & ~3, end));
#else
    (void)fd;
#endif
    return true;
}

bool compare(int a, int b, std::int64_t size, held *found)
{
    static unsigned char block[2][1 << 16];
    bool alike = size % 4 == 0; // every word reads the same both ways
    *found = held::other;
    for (std::int64_t at = 0, end = 0; at < size; at = end) {
        std::int64_t fa = 0;
        std::int64_t ta = 0;
        std::int64_t fb = 0;
        std::int64_t tb = 0;
        // Where either file holds data; both holes elsewhere, read as zeros.
        if (!data_at(a, at, size, &fa, &ta) || !data_at(b, at, size, &fb, &tb))
            return false;
        at = std::min(fa, fb);
        end = fa == fb ? std::max(ta, tb) : fa < fb ? ta : tb;
        if (at < size && end <= at)
            end = size;
        if (!os_seek(a, at) || !os_seek(b, at))
            return false;
        for (; at < end;) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(end - at, sizeof block[0]));
            const ssize_t n = os_read(a, block[0], want);
            const ssize_t m = n <= 0 ? n : os_read(b, block[1], want);
            if (n < 0 || m < 0)
                return false;
            const auto k = static_cast<std::size_t>(n);
            if (n == 0 || m != n || // cut short meanwhile
                std::memcmp(block[0], block[1], k) != 0)
                return true;
            for (std::size_t i = 0; alike && i < k; i += 4)
                alike = k % 4 == 0 && block[0][i] == block[0][i + 3] &&
                        block[0][i + 1] == block[0][i + 2];
            at += n;
        }
    }
    *found = alike ? held::result : held::input;
    return true;
}
