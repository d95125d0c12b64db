// SPDX-License-Identifier: MIT
//
// Second names of the file that no identity check sees, through an overlay
// or as another spelling on FAT: such an output is refused before anything
// is written, unless it holds the result already.  These need root (to mount);
// they are skipped, saying why, where it or a tool is missing.
#include "inplace_fixture.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Two names of one file, as a run is given them, and the folder that
// holds the second.
struct alias_names {
    std::string in;
    std::string out;
    std::string folder;
};

struct alias_case {
    const char *name;
    // Mounts what it needs under dir and puts data in a file; sets the two
    // names of that file that the run is given, and the folder the output
    // name is in; false to skip, saying why in *why.
    bool (*setup)(const std::string &dir, const std::string &data, mounted &m,
                  alias_names *names, std::string *why);
};

// A test of the row's two names: mounts what the row needs, puts data in
// the file and lists the output's folder as it is then, or says why it
// cannot; unmounts it before the test's folder is removed.
class second_name : public table<alias_case, small_inplace>
{
  protected:
    std::string set_up(const std::string &data)
    {
        std::string why;
        if (!GetParam().setup(dir, data, *m, &names, &why))
            return why;
        before = listing(path(names.folder));
        return "";
    }
    void TearDown() override
    {
        m.reset();
        table::TearDown();
    }
    std::unique_ptr<mounted> m = std::make_unique<mounted>();
    alias_names names;
    std::vector<std::string> before;
};

// A second name of the file that no identity check can see (another
// device number for the same inode, another inode number for each
// spelling) cannot be told from a copy of the input: it is refused before
// anything is written, saying what to do, and the file is left as it was.
TEST_P(second_name, is_refused)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    const std::string why = set_up(original);
    if (!why.empty())
        GTEST_SKIP() << why;
    result r = run({names.in, names.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, names.in + "\n" + names.out + "\n");
    EXPECT_EQ(r.err,
              "open: the output holds the same bytes as the input, and may be "
              "the input under another name: remove it, or choose another "
              "name\n");
    EXPECT_TRUE(same_bytes(read_file(path(names.in)), original));
    EXPECT_EQ(listing(path(names.folder)), before);
}

// A blank file (every word reads the same both ways) under its second
// name already holds its own conversion: the run writes nothing and ends
// with success, as a re-run of a build script must, and the file is left
// as it was.
TEST_P(second_name, holding_a_blank_image_is_left_as_it_was)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    const std::string blank(std::size_t{1} << 20, '\0');
    const std::string why = set_up(blank);
    if (!why.empty())
        GTEST_SKIP() << why;
    result r = run({names.in, names.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, names.in + "\n" + names.out + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(path(names.in)), blank));
    EXPECT_EQ(listing(path(names.folder)), before);
}

// How a run is given a second name of its input as a descriptor: as its
// standard output, open for reading and writing (1<>) or for appending
// (>>); as its standard error, open for appending (2>>); or as another
// descriptor open for appending, named as the output (3>> and /dev/fd/3).
struct descriptor_way {
    const char *name;
    int fd; // which standard descriptor; -1: another, named as the output
    int flags;
};

// A second name of the file given as a descriptor is held to the rule any
// output is: refused before anything goes into it, neither a path line nor
// a message nor a word, and the file is left as it was, on the image too.
// Standard error gets no message, which would go into the file.  The size
// limit bounds a run that would append the file to itself for ever.
TEST_P(second_name, given_as_a_descriptor_is_refused)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    const std::string why = set_up(original);
    if (!why.empty())
        GTEST_SKIP() << why;
    const descriptor_way ways[] = {{"1<>", 1, O_RDWR},
                                   {">>", 1, O_WRONLY | O_APPEND},
                                   {"2>>", 2, O_WRONLY | O_APPEND},
                                   {"3>>", -1, O_WRONLY | O_APPEND}};
    for (const descriptor_way &way : ways) {
        SCOPED_TRACE(way.name);
        // Made anew where an earlier way changed it: fusefat keeps no
        // write to a file that has been cut.
        if (read_file(path(names.in)) != original) {
            fs::remove(path(names.in));
            write_file(path(names.in), original);
        }
        const int fd = open(path(names.out).c_str(), way.flags);
        ASSERT_GE(fd, 0);
        limits lim = file_size_limit(4 * original.size());
        std::string out = "/dev/stdout";
        if (way.fd == 1)
            lim.out_fd = fd;
        else if (way.fd == 2)
            lim.err_fd = fd;
        else
            out = "/dev/fd/" + std::to_string(fd);
        const result r = finish_in_time(start({names.in, out}, dir, lim));
        close(fd);
        EXPECT_TRUE(r.ended) << "the run did not end";
        EXPECT_EQ(r.status, 1);
        if (way.fd == 1) {
            EXPECT_EQ(r.err, "open: standard output is the input file\n");
        } else if (way.fd == 2) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.out, names.in + "\n" + out + "\n");
            EXPECT_EQ(r.err, "open: the output holds the same bytes as the "
                             "input, and may be the input under another "
                             "name: remove it, or choose another name\n");
        }
        if (m->fuse) {
            ASSERT_EQ(remount_fat(dir, *m), "");
        }
        EXPECT_TRUE(same_bytes(read_file(path(names.in)), original));
        EXPECT_EQ(listing(path(names.folder)), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, second_name,
    ::testing::Values(
        // The file in the overlay's upper folder, named through the
        // overlay and directly: one inode number, two device numbers.
        alias_case{"overlay_and_its_upper_folder",
                   [](const std::string &dir, const std::string &data,
                      mounted &m, alias_names *names, std::string *why) {
                       for (const char *sub : {"lower", "upper", "work", "m"})
                           fs::create_directory(dir + "/" + sub);
                       write_file(dir + "/upper/f", data);
                       m.at = dir + "/m";
                       const std::string opts =
                           "lowerdir=" + dir + "/lower,upperdir=" + dir +
                           "/upper,workdir=" + dir + "/work";
                       m.ok = mount_fs("overlay", m.at, opts);
                       *why = "cannot mount an overlay here";
                       *names = {"m/f", "upper/f", "upper"};
                       return m.ok;
                   }},
        // Case-insensitive FAT through FUSE: each spelling has an inode
        // number of its own.
        alias_case{"fusefat_spellings",
                   [](const std::string &dir, const std::string &data,
                      mounted &m, alias_names *names, std::string *why) {
                       *why = "no mkfs.vfat, fusefat or /dev/fuse (apt-get "
                              "install dosfstools fusefat)";
                       if (!installed("mkfs.vfat") || !installed("fusefat") ||
                           access("/dev/fuse", R_OK) != 0)
                           return false;
                       m.at = dir + "/m";
                       m.fuse = true;
                       fs::create_directory(m.at);
                       m.ok =
                           command({"mkfs.vfat", "-C", dir + "/img", "8192"}) &&
                           command(
                               {"fusefat", "-o", "rw+", dir + "/img", m.at});
                       *why = "cannot mount FAT through fusefat here";
                       if (m.ok)
                           write_file(m.at + "/alias.bin", data);
                       *names = {"m/alias.bin", "m/ALIAS.BIN", "m"};
                       return m.ok;
                   }}),
    named<alias_case>);

} // namespace
