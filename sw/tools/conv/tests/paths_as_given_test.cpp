// SPDX-License-Identifier: MIT
//
// Paths reach their own files, the path lines and the messages exactly as
// given: paths that a shell or a careless program would mangle (spaces, a
// leading dash, bytes beyond ASCII, bytes that are not UTF-8, about 4000
// bytes), and names beyond ASCII, which reach no look-alike: on Windows
// the command line must not pass through a code page that turns "ł" into
// "l" or "Ａ" into "A".
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct path_case {
    const char *name;
    std::string in, out;                 // the paths given
    std::vector<std::string> lookalikes; // files that must stay untouched
    bool posix_only = false;
};

using paths_as_given = table<path_case>;

// A path of about 4000 bytes: folders of 200 bytes each, then a file.
std::string long_path()
{
    std::string p;
    for (int i = 0; i < 19; ++i)
        p += std::string(199, static_cast<char>('a' + i)) + "/";
    return p + std::string(150, 'z');
}

// The path stem and stem + ".out", a file and its output beside it.
path_case beside(const char *name, const std::string &stem,
                 bool posix_only = false)
{
    return {name, stem, stem + ".out", {}, posix_only};
}

TEST_P(paths_as_given, reach_their_files_lines_and_messages)
{
    const path_case &c = GetParam();
    if (c.posix_only)
        POSIX_ONLY();
    const std::string folder = fs::path(path(c.in)).parent_path().string();
    fs::create_directories(folder);
    const std::string data = noise(3000);
    const std::string other = "a look-alike, not to be touched";
    write_file(path(c.in), data);
    for (const std::string &l : c.lookalikes)
        write_file(path(l), other);

    result r = run({c.in, c.out, "-b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.in + "\n" + c.out + "\n"); // the bytes as given
    EXPECT_TRUE(same_bytes(read_file(path(c.out)), flipped(data)));
    EXPECT_TRUE(same_bytes(read_file(path(c.in)), data));

    r = run({c.in, c.in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.in + "\n" + c.in + "\n");
    EXPECT_TRUE(same_bytes(read_file(path(c.in)), flipped(data)));

    r = run({c.in, c.out, c.in}); // the path as a bad third argument
    EXPECT_EQ(r.status, 1);
    EXPECT_PRED2(same_message, r.err, program() + ": bad arg " + c.in + "\n");

    r = run({c.in + ".missing", c.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.in + ".missing\n");
    EXPECT_PRED2(same_message, r.err, says("open", ENOENT));

    for (const std::string &l : c.lookalikes)
        EXPECT_EQ(read_file(path(l)), other) << l;
    std::vector<std::string> all = c.lookalikes;
    all.push_back(fs::path(c.in).filename().string());
    all.push_back(fs::path(c.out).filename().string());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(listing(folder), all);
}

INSTANTIATE_TEST_SUITE_P(
    table, paths_as_given,
    ::testing::Values(beside("spaces", " with  spaces"),
                      beside("leading_dash", "-x"),
                      beside("utf8",
                             "\xc3\xbcnic\xc3\xb8"
                             "de-\xe5\x90\x8d",
                             true),
                      beside("not_utf8", "bytes-\xff\xfe\x80", true),
                      beside("about_4000_bytes", long_path()),
                      path_case{"polish",
                                "k\xc5\x82oda.bin",
                                "k\xc5\x82oda.out",
                                {"kloda.bin", "kloda.out"}},
                      path_case{"full_width",
                                "\xef\xbc\xa1.bin", // U+FF21
                                "\xef\xbc\xa2.bin", // U+FF22
                                {"A.bin", "B.bin"}},
                      path_case{"cyrillic",
                                "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.bin", // файл
                                "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.out",
                                {"????.bin", "????.out"}},
                      path_case{"cjk",
                                "\xe6\x95\xb0\xe6\x8d\xae.bin", // 数据
                                "\xe6\x95\xb0\xe6\x8d\xae.out",
                                {"??.bin", "??.out"}}),
    named<path_case>);

} // namespace
