// SPDX-License-Identifier: MIT
//
// An in-place run that could never succeed is refused before anything is
// written, leaving the file as it was with nothing beside it: a file whose
// length is not whole words; on Windows a read-only file; a file that
// another program holds open for writing, seen without /proc too; and
// folders where the result could never be put over the file, or would not
// fit, which need root (they are skipped, saying why, where it or a tool
// is missing).
#include "harness.h"
#include "inplace_fixture.h"
#include "quadflip.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

struct refusal_case {
    const char *name;
    // Readies dir/f, where f holds data; false to skip, with *why.
    bool (*setup)(const std::string &dir, mounted &m, std::string *why);
    std::string err;
    bool as_nobody;
};

using refused_early = table<refusal_case>;

// Converting in place drops nothing: a file whose length is not whole
// words is refused before anything is written, where a two-file run would
// drop its last 1 to 3 bytes.
TEST_F(refused_early, ragged_file)
{
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, bufsize + 2}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string original = noise(n);
        write_file(path("f"), original);
        result r = run({"f", "f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "f\nf\n");
        EXPECT_EQ(r.err, "open: the file's length is not a multiple of 4\n");
        EXPECT_TRUE(same_bytes(read_file(path("f")), original));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
}

// On Windows a read-only file (FILE_ATTRIBUTE_READONLY, which wine shows
// for a file with no write permission) could never be replaced: it is
// refused when it is opened, as a file without write permission is on
// POSIX systems (inplace.read_only_file_needs_write_permission), not after
// the whole conversion, and nothing is left beside it.
TEST_F(refused_early, windows_read_only_file)
{
    if (!on_windows())
        GTEST_SKIP() << "Windows only";
    const std::string original = noise(2 * bufsize + 4004);
    write_file(path("f"), original);
    fs::permissions(path("f"), fs::perms(0444));
    for (const std::string &in : {std::string("f"), path("f")}) {
        result r = run({in, "f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, in + "\nf\n");
        EXPECT_EQ(r.err, "open: Permission denied\n");
        EXPECT_TRUE(same_bytes(read_file(path("f")), original));
        EXPECT_EQ(fs::status(path("f")).permissions(), fs::perms(0444));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
}

// Another program that holds the file open for writing is seen, and the
// run refused, without /proc too: the run is in a mount namespace of its
// own, where /proc is unmounted.
TEST_F(refused_early, writer_seen_without_proc)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    if (!sees_writers())
        GTEST_SKIP() << "no look for writers here (leases are off, or the "
                        "portable build)";
    if (!installed("unshare"))
        GTEST_SKIP() << "unshare is not installed (apt-get install "
                        "util-linux)";
    if (!command({"unshare", "-m", "sh", "-c",
                  "umount -l /proc && ! test -e /proc/self"}))
        GTEST_SKIP() << "cannot unmount /proc in a mount namespace here";
    const std::string original = noise(8192);
    write_file(path("f"), original);
    const int writer = open(path("f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    limits lim;
    lim.wrap = {"unshare", "-m", "sh", "-c",
                "umount -l /proc && exec \"$0\" \"$@\""};
    const result r = run({"f", "f"}, lim);
    close(writer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "f\nf\n");
    EXPECT_EQ(r.err, "open: another program has the file open for writing\n");
    EXPECT_TRUE(same_bytes(read_file(path("f")), original));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

// Where the result could never be put over the file, or would not fit,
// the run says so before it writes anything: no temporary file is made
// (strace shows it), the file is as it was and nothing is left beside it.
TEST_P(refused_early, before_anything_is_written)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS_STRACE();
    const refusal_case &c = GetParam();
    fs::create_directory(path("d"));
    mounted m{path("d")};
    std::string why;
    if (!c.setup(path("d"), m, &why))
        GTEST_SKIP() << why;
    const std::string data = read_file(path("d/f"));
    const auto names = listing(path("d"));
    limits lim;
    lim.as_nobody = c.as_nobody;
    const std::string trace = path("trace");
    lim.wrap = under_strace(trace, {"-e", "trace=open,openat"});
    result r = run({"d/f", "d/f"}, lim);
    std::ifstream t(trace);
    std::stringstream calls;
    calls << t.rdbuf();
    (void)command({"chattr", "-a", "-i", path("d")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(calls.str().find("O_TMPFILE"), std::string::npos);
    EXPECT_EQ(calls.str().find(".quadflip."), std::string::npos);
    EXPECT_TRUE(same_bytes(read_file(path("d/f")), data));
    EXPECT_EQ(listing(path("d")), names);
}

// Readies a drop folder (mode 1733: anyone may add a file, only its owner
// list it) at dir, on an ext4 image of its own (tmpfs may take no inode
// flags on a folder), with the file f in it that nobody owns, and gives
// the folder the inode flag that chattr sets with flag ("+a", "+i").
bool fixed_drop_folder(const std::string &dir, mounted &m, std::string *why,
                       const char *flag)
{
    *why = "the portable build, as a system without them, sees no inode "
           "flags";
    if (portable_build())
        return false;
    const struct passwd *pw = getpwnam("nobody");
    *why = "no user nobody here";
    if (!pw)
        return false;
    *why = mount_image(dir, {"mkfs.ext4", "-q", "-F"}, 32 << 20, "", m);
    if (!m.ok)
        return false;
    write_file(dir + "/f", noise(4096));
    *why = std::string("chattr ") + flag + " does not work here";
    return chmod((dir + "/..").c_str(), 0777) == 0 &&
           chmod(dir.c_str(), 01733) == 0 &&
           chown((dir + "/f").c_str(), pw->pw_uid, pw->pw_gid) == 0 &&
           command({"chattr", flag, dir});
}

INSTANTIATE_TEST_SUITE_P(
    table, refused_early,
    ::testing::Values(
        // As /tmp: another user's writable file, which a two-file run may
        // write, cannot be replaced by nobody.
        refusal_case{"sticky_folder",
                     [](const std::string &dir, mounted &, std::string *) {
                         write_file(dir + "/f", noise(4096));
                         return chmod((dir + "/..").c_str(), 0777) == 0 &&
                                chmod(dir.c_str(), 01777) == 0 &&
                                chmod((dir + "/f").c_str(), 0666) == 0;
                     },
                     says("rename", EPERM), true},
        refusal_case{"append_only_folder",
                     [](const std::string &dir, mounted &, std::string *why) {
                         *why = "the portable build, as a system without "
                                "them, sees no inode flags";
                         if (portable_build())
                             return false;
                         write_file(dir + "/f", noise(4096));
                         *why = "chattr +a does not work here";
                         return command({"chattr", "+a", dir});
                     },
                     says("rename", EPERM), false},
        // Its owner may replace the file in a drop folder, but for the
        // flag: the run, by that owner, cannot open the folder for reading.
        refusal_case{"append_only_drop_folder",
                     [](const std::string &dir, mounted &m, std::string *why) {
                         return fixed_drop_folder(dir, m, why, "+a");
                     },
                     says("rename", EPERM), true},
        refusal_case{"immutable_drop_folder",
                     [](const std::string &dir, mounted &m, std::string *why) {
                         return fixed_drop_folder(dir, m, why, "+i");
                     },
                     says("rename", EPERM), true},
        refusal_case{"file_is_a_mount_point",
                     [](const std::string &dir, mounted &m, std::string *why) {
                         *why = "the portable build tells a mount point by "
                                "its device alone";
                         if (portable_build())
                             return false;
                         write_file(dir + "/f", noise(4096));
                         write_file(dir + "/../other", noise(4096, 2));
                         m.at = dir + "/f";
                         m.ok = bind_mount(dir + "/../other", m.at);
                         *why = "cannot bind-mount a file here";
                         return m.ok;
                     },
                     says("rename", EBUSY), false},
        // A file of another file system mounted on the name (the source,
        // in the tmpfs of /dev/shm, is gone once mounted).
        refusal_case{
            "file_of_another_file_system_mounted_on_it",
            [](const std::string &dir, mounted &m, std::string *why) {
                write_file(dir + "/f", noise(4096));
                const std::string other =
                    "/dev/shm/quadflip-test-" + std::to_string(getpid());
                write_file(other, noise(4096, 2));
                struct stat a {
                };
                struct stat b {
                };
                m.at = dir + "/f";
                m.ok = stat(dir.c_str(), &a) == 0 &&
                       stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
                       bind_mount(other, m.at);
                fs::remove(other);
                *why = "cannot bind-mount a file of another file system here";
                return m.ok;
            },
            says("rename", EBUSY), false},
        refusal_case{"no_room_for_a_second_copy",
                     [](const std::string &dir, mounted &m, std::string *why) {
                         m.ok = mount_fs("tmpfs", dir, "size=40m");
                         *why = "cannot mount a tmpfs here";
                         if (m.ok)
                             write_file(dir + "/f", noise(30 << 20));
                         return m.ok;
                     },
                     says("write", ENOSPC), false}),
    named<refusal_case>);

} // namespace
