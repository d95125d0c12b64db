// SPDX-License-Identifier: MIT
//
// In place, the file's folder is the one the run first opened, however
// its path is written or changed: a folder on the path swapped for a
// symbolic link mid-run, folders deeper than PATH_MAX, and a path far
// over Windows' MAX_PATH.
#include "inplace_fixture.h"
#include "quadflip.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using folders = small_inplace;

// Swapping a folder on the path for a symbolic link to another folder,
// while the run names and renames its result, changes nothing: the file
// in the folder first opened is converted, and the other folder's file of
// the same name is not touched.  The run is held in each of those system
// calls by strace.
TEST_F(folders, swapped_for_a_link_mid_run)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    for (const build &b : both_builds) {
        if (!built(b))
            continue;
        SCOPED_TRACE(b.name);
        fs::remove_all(path("d"));
        fs::remove_all(path("d.old"));
        fs::remove_all(path("elsewhere"));
        fs::create_directory(path("d"));
        fs::create_directory(path("elsewhere"));
        write_file(path("d/f"), original);
        write_file(path("elsewhere/f"), "not to be touched");
        const std::string trace = path("trace");
        limits lim = run_by(b);
        lim.wrap = under_strace(
            trace,
            {"-e", "trace=linkat,renameat,renameat2", "-e",
             "inject=linkat,renameat,renameat2:delay_enter=1500000:when=1"});
        lim.own_group = true;
        child c = start({"d/f", "d/f"}, dir, lim);
        reaper guard{c.pid, true};
        ASSERT_TRUE(wait_until([&] {
            std::ifstream t(trace);
            std::stringstream s;
            s << t.rdbuf();
            return s.str().find("link") != std::string::npos ||
                   s.str().find("rename") != std::string::npos;
        }));
        fs::rename(path("d"), path("d.old"));
        fs::create_directory_symlink("elsewhere", path("d"));
        result r = finish(c);
        fs::remove(trace);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(path("d.old/f")), converted));
        EXPECT_EQ(read_file(path("elsewhere/f")), "not to be touched");
        EXPECT_EQ(listing(path("d.old")), std::vector<std::string>{"f"});
        EXPECT_EQ(listing(path("elsewhere")), std::vector<std::string>{"f"});
    }
}

// In a folder deeper than PATH_MAX, a file converts in place as it does to
// another file.
TEST_F(folders, deeper_than_path_max)
{
    POSIX_ONLY();
    const std::string name(200, 'd');
    std::vector<int> fds = {open(dir.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < 25; ++i) { // 25 × 201 bytes
        ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
        fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
    }
    const int deep = fds.back();
    int fd = openat(deep, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, original.data(), original.size()),
              static_cast<ssize_t>(original.size()));
    close(fd);
    limits lim;
    lim.cwd_fd = deep;
    result two = run({"f", "g"}, lim);
    result same = run({"f", "f"}, lim);
    // Read back through the descriptors, and removed from the bottom up.
    auto read_at = [&](const char *file) {
        std::string got(original.size() + 1, '\0');
        int rfd = openat(deep, file, O_RDONLY);
        ssize_t n = rfd < 0 ? -1 : read(rfd, got.data(), got.size());
        close(rfd);
        got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return got;
    };
    const std::string g = read_at("g");
    const std::string f = read_at("f");
    unlinkat(deep, "f", 0);
    unlinkat(deep, "g", 0);
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
        close(fds[i]);
        unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    close(fds[0]);
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(same_bytes(g, converted));
    EXPECT_TRUE(same_bytes(f, converted));
}

// A path far over Windows' MAX_PATH (260 characters) converts in place as
// it does to another file, relative or absolute, with nothing left beside
// the file.
TEST_F(folders, path_far_over_max_path)
{
    const std::string deep = std::string(120, 'd') + "/" +
                             std::string(120, 'e') + "/" +
                             std::string(120, 'f');
    fs::create_directories(path(deep));
    const std::string f = deep + "/f";
    const std::string data = noise(2 * bufsize + 4004);
    write_file(path(f), data);

    const std::vector<std::vector<std::string>> runs = {
        {f, f}, {path(f), path(f)}, {f, path(f)}};
    std::string want = data;
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[1].size());
        result r = run(args);
        want = flipped(want);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, args[0] + "\n" + args[1] + "\n");
        EXPECT_TRUE(same_bytes(read_file(path(f)), want));
        EXPECT_EQ(listing(path(deep)), std::vector<std::string>{"f"});
    }
    result r = run({f, deep + "/g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path(deep + "/g")), flipped(want)));
}

} // namespace
