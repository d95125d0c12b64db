// SPDX-License-Identifier: MIT
//
// What an in-place run leaves on the disk when the system stops short: the
// file system, on an image of its own, is shut down as a crash would leave
// it, without writing out its log (as xfs_io -x -c 'shutdown' does), then
// mounted again.  After a run that succeeded the file holds the converted
// words; after a cut at any step of the run's commit, where strace holds
// the run, it holds the old words or the new ones, whole.  On ext4 and
// xfs; these need root (to mount) and strace, and Linux, whose calls they
// make to unmount and sync a file system.
#include "inplace_fixture.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

#ifdef __linux__

// What ext4 and xfs take to shut down (FS_IOC_SHUTDOWN, XFS_IOC_GOINGDOWN),
// and its flag that leaves the log as it stands on the disk.
const unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
const std::uint32_t without_log_flush = 2;

struct fs_kind {
    const char *name;
    std::vector<std::string> mkfs; // the image's path is added at its end
    unsigned long long size;       // of its image: xfs takes 300 MiB at least
};

const fs_kind kinds[] = {
    // The tables initialised now, so that no thread of the kernel's
    // writes to the file system during the test.
    {"ext4",
     {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"},
     64ULL << 20},
    {"xfs", {"mkfs.xfs", "-q", "-f"}, 300ULL << 20},
};

// A file system of the kind on an image beside the folder dir, mounted on
// dir/m from a loop device of its own, which stays attached from the first
// mount to the last: mounted again, it is the same device that was shut
// down, never one that mount finds still attached to the image and that
// the system detaches under it.  Unmounted, and the image removed, when
// this goes.
class disk
{
  public:
    disk(const std::string &dir, const fs_kind &kind)
        : img(dir + ".img"), at(dir + "/m")
    {
        if (!installed(kind.mkfs[0])) {
            why = kind.mkfs[0] + " is not installed (apt-get install " +
                  (kind.mkfs[0] == "mkfs.xfs" ? "xfsprogs" : "e2fsprogs") + ")";
            return;
        }
        std::error_code ec;
        fs::create_directory(at, ec);
        std::vector<std::string> mkfs = kind.mkfs;
        mkfs.push_back(img);
        write_file(img, "");
        fs::resize_file(img, kind.size, ec);
        if (ec || !command(mkfs)) {
            why = "cannot make a file system with " + kind.mkfs[0] + " here";
            return;
        }
        dev = std::make_unique<loop_device>(img);
        if (dev->name.empty() || !mount()) {
            why = "cannot mount its image here";
            return;
        }
    }
    disk(const disk &) = delete;
    disk &operator=(const disk &) = delete;
    ~disk()
    {
        if (up)
            (void)umount2(at.c_str(), MNT_DETACH);
        dev.reset();
        std::error_code ec;
        fs::remove(img, ec);
    }

    // Stops the file system at once, its log not written out: whatever it
    // has not put on the disk by now is lost, as in a crash.
    bool crash() const
    {
        const int fd = open(at.c_str(), O_RDONLY | O_DIRECTORY);
        std::uint32_t flags = without_log_flush;
        const bool done = fd >= 0 && ioctl(fd, shutdown_request, &flags) == 0;
        if (fd >= 0)
            close(fd);
        return done;
    }

    // Unmounts it, once whatever held it open has let go, and mounts it
    // again, which replays its log.
    bool remount()
    {
        int err = 0;
        wait_until([&] {
            err = umount2(at.c_str(), 0) == 0 ? 0 : errno;
            return err != EBUSY;
        });
        if (err != 0)
            return false;
        up = false;
        return mount();
    }

    std::string why; // why it could not be made; "" once mounted
    const std::string img;
    const std::string at;

  private:
    bool mount()
    {
        up = command({"mount", dev->name, at});
        return up;
    }
    std::unique_ptr<loop_device> dev;
    bool up = false;
};

// What the file may hold after the crash.
enum class holds { old_data, new_data, either };

// Where a run is cut: right after a step of its commit, the system call
// call (the nth of its name), where strace holds it; nowhere (nullptr)
// for a run that succeeded.
struct cut_case {
    const char *name;
    const char *call;
    int nth;
    holds want;
};

const cut_case cuts[] = {
    {"after_success", nullptr, 0, holds::new_data},
    {"after_the_result_is_synced", "fsync", 1, holds::old_data},
    {"after_the_result_is_named", "linkat", 1, holds::old_data},
    {"after_the_exchange", "renameat2", 1, holds::either},
    {"after_the_old_file_is_removed", "unlinkat", 1, holds::either},
    {"after_the_folder_is_synced", "fsync", 2, holds::new_data},
};

// A cut on a kind of file system: named by both.
struct crash_row {
    std::string name;
    cut_case cut;
    fs_kind kind;
};

using crash = table<crash_row, small_inplace>;

// The file system is shut down after the run, or under it where it is
// held, and mounted again: the file holds what the cut allows, whole.
TEST_P(crash, leaves_the_old_data_or_the_new)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS(feature::mounts);
    const cut_case &c = GetParam().cut;
    if (c.call) {
        NEEDS_STRACE();
        if (portable_build())
            GTEST_SKIP() << "the portable build commits in other steps";
    }
    disk d(dir, GetParam().kind);
    if (!d.why.empty())
        GTEST_SKIP() << d.why;
    // The file as it was is on the disk before the run.
    const std::string f = d.at + "/f";
    write_file(f, original);
    const int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(syncfs(fd), 0);
    close(fd);

    const removed_at_end trace{dir + ".trace"};
    limits lim;
    lim.own_group = true;
    const std::string call = c.call ? c.call : "";
    // Held for a minute, far longer than the test takes to crash the
    // file system under it: the run is killed then.
    if (c.call)
        lim.wrap = under_strace(trace.path, {"-e", "trace=" + call, "-e",
                                             "inject=" + call +
                                                 ":delay_exit=60000000:when=" +
                                                 std::to_string(c.nth)});
    child ch = start({"f", "f"}, d.at, lim);
    bool held = false;
    {
        reaper guard{ch.pid, true};
        if (c.call) {
            held = held_at(ch, trace.path, "(DELAYED)") > 0;
        } else {
            const result r = finish_in_time(ch);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_TRUE(d.crash()) << "cannot shut the file system down";
    } // the run, if held, is killed: the system has stopped under it
    ASSERT_TRUE(d.remount()) << "cannot mount the file system again";

    const std::string now = read_file(f);
    if (c.call) {
        EXPECT_TRUE(held) << "the run never made that step";
    }
    switch (c.want) {
    case holds::old_data:
        EXPECT_TRUE(same_bytes(now, original));
        break;
    case holds::new_data:
        EXPECT_TRUE(same_bytes(now, converted));
        break;
    case holds::either:
        EXPECT_TRUE(now == original || now == converted)
            << "neither the old data nor the new: "
            << same_bytes(now, converted).message();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(table, crash,
                         ::testing::ValuesIn(every_pair<crash_row>(cuts, kinds,
                                                                   "_on_")),
                         named<crash_row>);

// Writes data to the file at path and puts it on the disk.
void write_synced(const std::string &path, const std::string &data)
{
    write_file(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

using power_cut = table<fs_kind, small_inplace>;

// The power fails right after the exchange, while the run is held there by
// strace: the result is on the disk already, whole, so that whatever of
// the exchange reaches the disk, the file holds its old data or its new,
// never a result cut short.  Another program syncs a file of its own
// meanwhile, as the file system's own periodic commit would, which puts
// the exchange on the disk, with whatever of the result's data is there.
TEST_P(power_cut, right_after_the_exchange_leaves_old_or_new_data)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS(feature::mounts);
    NEEDS_STRACE();
    if (portable_build())
        GTEST_SKIP() << "no exchange of names in the portable build";
    disk d(dir, GetParam());
    if (!d.why.empty())
        GTEST_SKIP() << d.why;
    const std::string f = d.at + "/f";
    write_synced(f, original);
    const removed_at_end trace{dir + ".trace"};
    limits lim;
    lim.own_group = true;
    // Held for a minute, far longer than the test takes to cut the power
    // under it: the run is killed then.
    lim.wrap = under_strace(trace.path,
                            {"-e", "trace=renameat2", "-e",
                             "inject=renameat2:delay_exit=60000000:when=1"});
    child ch = start({"f", "f"}, d.at, lim);
    {
        reaper guard{ch.pid, true};
        ASSERT_GT(held_at(ch, trace.path, "(DELAYED)"), 0)
            << "the run never exchanged the names";
        write_synced(d.at + "/other", noise(4096, 5));
        ASSERT_TRUE(d.crash()) << "cannot shut the file system down";
    } // the run is killed: the system has stopped under it
    ASSERT_TRUE(d.remount()) << "cannot mount the file system again";
    const std::string now = read_file(f);
    EXPECT_TRUE(now == original || now == converted)
        << "neither the old data nor the new: "
        << same_bytes(now, converted).message();
}

// In a drop folder (mode 1733), which the run, by the file's owner, holds
// only to reach names in it, the folder's new name for the result is put
// on the disk too before the run succeeds: the power fails right after,
// and the file holds the new data.
TEST_P(power_cut, after_success_in_a_drop_folder_leaves_new_data)
{
    POSIX_ONLY();
    NEEDS_ROOT();
    NEEDS(feature::mounts);
    if (portable_build())
        GTEST_SKIP() << "the portable build needs to read the folder";
    const struct passwd *pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody here";
    disk d(dir, GetParam());
    if (!d.why.empty())
        GTEST_SKIP() << d.why;
    fs::permissions(dir, fs::perms(0755));
    const std::string drop = d.at + "/drop";
    fs::create_directory(drop);
    ASSERT_EQ(chmod(drop.c_str(), 01733), 0);
    const std::string f = drop + "/f";
    write_synced(f, original);
    ASSERT_EQ(chown(f.c_str(), pw->pw_uid, pw->pw_gid), 0);
    limits lim;
    lim.as_nobody = true;
    const result r = run_in(d.at, {"drop/f", "drop/f"}, lim);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(d.crash()) << "cannot shut the file system down";
    ASSERT_TRUE(d.remount()) << "cannot mount the file system again";
    EXPECT_TRUE(same_bytes(read_file(f), converted));
}

INSTANTIATE_TEST_SUITE_P(table, power_cut,
                         ::testing::ValuesIn(std::vector<row<fs_kind>>(
                             std::begin(kinds), std::end(kinds))),
                         named<fs_kind>);

#else

TEST(crash, leaves_the_old_data_or_the_new)
{
    GTEST_SKIP() << "Linux only: loop mounts, umount2 and syncfs";
}

#endif

} // namespace
