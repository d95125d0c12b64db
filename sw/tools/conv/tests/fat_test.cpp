// SPDX-License-Identifier: MIT
//
// FAT, a file system that keeps no modes, mounted through FUSE or the
// kernel: a file converts in place and to another file there.  This needs
// root (to mount); it is skipped, saying why, where it or a tool is
// missing.
#include "inplace_fixture.h"

#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

struct fat_case {
    const char *name;
    bool fuse;
};

using fat = table<fat_case, small_inplace>;

// A file system that keeps no modes: the result has what every file there
// has, and the run succeeds, in place and to another file.
TEST_P(fat, file_system_without_modes)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    mounted m{path("mnt")};
    const std::string why = mount_fat(dir, GetParam().fuse, m);
    if (!m.ok)
        GTEST_SKIP() << why;
    write_file(path("mnt/f"), original);
    result r = run({"mnt/f", "mnt/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("mnt/f")), converted));
    r = run({"mnt/f", "mnt/g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("mnt/g")), original));
    EXPECT_EQ(listing(path("mnt")), (std::vector<std::string>{"f", "g"}));
}

INSTANTIATE_TEST_SUITE_P(table, fat,
                         ::testing::Values(fat_case{"fusefat", true},
                                           fat_case{"vfat", false}),
                         named<fat_case>);

} // namespace
