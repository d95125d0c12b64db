// SPDX-License-Identifier: MIT
//
// Converting a file in place on Windows.  The result goes to a hidden file
// beside the file (tempfile_windows.cpp), which ReplaceFileW puts over it,
// keeping the file's attributes, security, alternate data streams and
// creation time, and moving the file aside, where the run checks that it
// is the file it converted.  No run waits for another, nor for any lock:
// of two runs at once, the second to finish finds the file changed.
#include "quadflip.h"
#include "tempfile_windows.h"
#include "win_windows.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace
{

// The in-place run: the file's full path, and its descriptor with what the
// file was once the run held it.
struct target {
    std::wstring target;
    int file = -1;
    BY_HANDLE_FILE_INFORMATION snapshot{};
    FILE_BASIC_INFO times{};
};

// The one run of this process, and its temporary file; the console handler
// and the failure exit reach them here.
target run;
tempfile temp;

// Removes the temporary file on Ctrl-C, Ctrl-Break or the console's
// closing, then lets the run end as it would have.
BOOL WINAPI interrupted(DWORD /*event*/)
{
    tempfile_delete(temp);
    return FALSE;
}

// Removes the temporary file when a failure ends the run.
void remove_temp()
{
    tempfile_clear(temp);
}

[[noreturn]] void fail_changed()
{
    fail_because("rename", "the file was changed during the run");
}

bool times_of(HANDLE h, FILE_BASIC_INFO *times)
{
    return GetFileInformationByHandleEx(h, FileBasicInfo, times,
                                        sizeof *times) != 0;
}

// Whether the file was written, touched, or its attributes changed since
// the run took it, or its path now leads to another file.
bool changed()
{
    const BY_HANDLE_FILE_INFORMATION &was = run.snapshot;
    BY_HANDLE_FILE_INFORMATION now{};
    FILE_BASIC_INFO times{};
    HANDLE h = win_handle(run.file);
    return !GetFileInformationByHandle(h, &now) || !times_of(h, &times) ||
           !win_same_id(now, was) || now.nFileSizeHigh != was.nFileSizeHigh ||
           now.nFileSizeLow != was.nFileSizeLow ||
           now.dwFileAttributes != was.dwFileAttributes ||
           times.LastWriteTime.QuadPart != run.times.LastWriteTime.QuadPart ||
           times.ChangeTime.QuadPart != run.times.ChangeTime.QuadPart ||
           !os_same_file(run.file, win_narrow(run.target).c_str());
}

// Whether what the replacement took out of the file's name, now at old,
// is the file the run converted: the same file, of the same size and
// modification time (its change time moved with its name).
bool took_out(const std::wstring &old)
{
    HANDLE h = CreateFileW(
        old.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const BY_HANDLE_FILE_INFORMATION &was = run.snapshot;
    BY_HANDLE_FILE_INFORMATION now{};
    const bool same = GetFileInformationByHandle(h, &now) &&
                      win_same_id(now, was) &&
                      now.nFileSizeHigh == was.nFileSizeHigh &&
                      now.nFileSizeLow == was.nFileSizeLow &&
                      now.ftLastWriteTime.dwLowDateTime ==
                          was.ftLastWriteTime.dwLowDateTime &&
                      now.ftLastWriteTime.dwHighDateTime ==
                          was.ftLastWriteTime.dwHighDateTime;
    CloseHandle(h);
    return same;
}

// Puts the result over the file; the result keeps the file's attributes.
// A file that the replacement left beside is named by its name there.
void replace()
{
    const tempfile_outcome got = tempfile_put(temp, run.target, took_out);
    if (got == tempfile_outcome::done)
        return;
    if (got == tempfile_outcome::changed)
        fail_changed();
    if (got == tempfile_outcome::failed)
        fail("rename");
    const std::string left =
        win_narrow(temp.old.substr(temp.old.find_last_of(L'\\') + 1));
    const char *why =
        got == tempfile_outcome::stuck_old
            ? "the file was converted, but its old data could not be "
              "removed: it is "
        : got == tempfile_outcome::stuck_other
            ? "the file was changed during the run, and what was put in its "
              "place is now "
            : "the file could not be replaced, and its old data is now ";
    fail_because("rename", (why + left).c_str());
}

// Opens the file for reading and writing, as the run's input.
int open_target(const char *path)
{
    run.target = win_file_path(path);
    if (run.target.empty())
        fail("open");
    HANDLE h =
        CreateFileW(run.target.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win_errno(GetLastError());
        fail("open");
    }
    run.file = win_fd(h, _O_RDWR);
    if (run.file < 0)
        fail("open");
    if (!GetFileInformationByHandle(h, &run.snapshot) ||
        !times_of(h, &run.times)) {
        win_errno(GetLastError());
        fail("open");
    }
    // A read-only file could not be replaced: refused now, as the open of
    // a file without write permission is on POSIX systems, rather than
    // after the whole conversion.
    if (run.snapshot.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        errno = EACCES;
        fail("open");
    }
    return run.file;
}

// Makes the temporary file beside it, as the run's output.
int open_temp()
{
    (void)SetConsoleCtrlHandler(interrupted, TRUE);
    on_fail(remove_temp);
    const std::wstring folder =
        run.target.substr(0, run.target.find_last_of(L'\\') + 1);
    const int out = tempfile_open(temp, folder);
    if (out < 0)
        fail("open");
    return out;
}

// Puts the result, complete, in the file's place.  The output is the
// temporary file's own descriptor, which tempfile_close closes.
void commit(int in)
{
    if (!tempfile_close(temp))
        fail("write");
    if (changed())
        fail_changed();

    // Not every implementation carries the attributes over (wine keeps the
    // result's own): the result takes the file's before it replaces it.
    const DWORD attrs =
        run.snapshot.dwFileAttributes &
        (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (!SetFileAttributesW(temp.path.c_str(),
                            attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL)) {
        win_errno(GetLastError());
        fail("chmod");
    }
    (void)_close(in); // an open file cannot be replaced
    replace();
}

} // namespace

bool inplace_same_path(const char *a, const char *b)
{
    const std::wstring pa = win_file_path(a);
    return !pa.empty() && pa == win_file_path(b);
}

void inplace_run(int in, const char *path)
{
    (void)_close(in); // a file open here cannot be replaced
    in = open_target(path);
    if (run.snapshot.nFileSizeLow % 4 != 0)
        fail_because("open", "the file's length is not a multiple of 4");
    convert_words(in, open_temp());
    commit(in);
}
