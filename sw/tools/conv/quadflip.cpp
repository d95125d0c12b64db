// SPDX-License-Identifier: MIT
//
// quadflip: reverse the byte order of every 32-bit word of a file.
//
//   quadflip infile outfile [-b]
//
// Each path is printed as its file is opened.  Every failure is told once on
// standard error and ends the run with status 1.
#include "quadflip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void (*cleanup_hook)() = nullptr;

[[noreturn]] void leave()
{
    if (cleanup_hook)
        cleanup_hook();
    std::exit(1);
}

// Writes path on a line of standard output before its file is opened, so
// that the line is out even if the open blocks, and comes before anything
// written to the same place.
void announce(const char *path)
{
    if (!os_put_line(path))
        fail("write");
}

// Whether the standard descriptor n may be the input, by the rule any
// output is held to, where a path line or a message would go into it.
bool holds_input(int n, const char *inname)
{
    held found = held::other;
    if (os_std_holds(n, inname, &found))
        return found != held::other;
    if (n == 2)
        return true; // not to be told apart, and no message may go there
    fail("open");
}

// Opens the input.  Refused first: standard error that is the input file
// (2>>f), with no message, which would go into it; standard output that is
// (1<>f, >>f), before a path line goes into it; and one FIFO as both
// files, which would be fed its own output for ever, before the open
// waits for a writer.  A folder is refused before the output is touched.
int open_input(const char *inname, const char *outname)
{
    if (holds_input(2, inname))
        std::exit(1);
    if (holds_input(1, inname))
        fail_because("open", "standard output is the input file");
    announce(inname);
    if (os_same_fifo(inname, outname)) {
        announce(outname);
        fail_because("open", "input and output are the same FIFO");
    }
    const int in = os_open(inname);
    if (in < 0)
        fail("open");
    if (os_info(in).kind == filekind::directory) {
        errno = EISDIR;
        fail("read");
    }
    return in;
}

// Whether the output names the input: a regular file is then converted in
// place, since opening it for writing would destroy it before it is read.
// The same name counts even if another run has just put a new file
// there.  A block device converted over itself would be left part
// converted by any interruption, and a file appended to itself would grow
// as it is read: both are refused.
bool names_input(int in, const char *inname, const char *outname)
{
    const filekind kind = os_info(in).kind;
    const bool same = os_same_file(in, outname);
    if (same && kind == filekind::block)
        fail_because("open", "input and output are the same device");
    if (same && os_appends(outname))
        fail_because("open", "input and output are the same file");
    return kind == filekind::regular &&
           (same || inplace_same_path(inname, outname));
}

// Opens the output.  One that cannot be told from the input (see
// os_create) is refused rather than emptied, unless it holds the result
// already, as a blank image does: then the run is done.
int open_output(int in, const char *outname)
{
    held found = held::other;
    const int out = os_create(outname, in, &found);
    if (found == held::result)
        std::exit(0);
    if (found == held::input)
        fail_because("open", "the output holds the same bytes as the input, "
                             "and may be the input under another name: "
                             "remove it, or choose another name");
    if (out < 0)
        fail("open");
    return out;
}

} // namespace

void on_fail(void (*cleanup)())
{
    cleanup_hook = cleanup;
}

void fail(const char *op)
{
    progress_clear();
    std::perror(op);
    leave();
}

void fail_because(const char *op, const char *why)
{
    progress_clear();
    (void)std::fprintf(stderr, "%s: %s\n", op, why);
    leave();
}

int main(int argc, char *argv[])
{
    argv = os_args(&argc, argv);
    if (argc < 3)
        std::exit(1);
    if (argc > 3 && std::strcmp(argv[3], "-b") != 0) {
        (void)std::fprintf(stderr, "%s: bad arg %s\n", argv[0], argv[3]);
        std::exit(1);
    }
    os_start();

    const char *inname = argv[1];
    const char *outname = argv[2];
    fd in(open_input(inname, outname));
    announce(outname);
    if (names_input(in.get(), inname, outname)) {
        inplace_run(in.release(), outname);
        std::exit(0);
    }
    const int out = open_output(in.get(), outname);
    convert_words(in.get(), out);
    if (close(out) != 0)
        fail("write"); // a write that failed only now, as on NFS
    std::exit(0);
}
