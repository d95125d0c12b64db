// SPDX-License-Identifier: MIT
//
// What the tests of in-place runs share: their fixture, a file f with its
// conversion; the folder that holds f alone; the two builds to run, the
// usual one and the one that names its temporary file from the start;
// sleeps for a share of a run; and what makes a file that file beside its
// data.
#ifndef QUADFLIP_TESTS_INPLACE_FIXTURE_H
#define QUADFLIP_TESTS_INPLACE_FIXTURE_H

#include "harness.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

using clock_type = std::chrono::steady_clock;

const std::vector<std::string> only_f = {"f"};

// The fixture of the tests of in-place runs: the file f in the test's
// folder, holding Size bytes of noise (original), which convert to
// converted.  A test that wants the file elsewhere writes original there.
template <std::size_t Size> class file_f : public scratch
{
  protected:
    void SetUp() override
    {
        scratch::SetUp();
        original = noise(Size);
        converted = flipped(original);
        write_file(path("f"), original);
    }
    std::string original, converted;
};

// 4 MiB, so that a run lasts long enough to be caught at a chosen moment.
using inplace = file_f<(std::size_t{4} << 20)>;
// A MiB, which fits twice, with room to spare, on the small file systems
// that the tests mount.
using small_inplace = file_f<(std::size_t{1} << 20)>;

// A build of the program that the tests of in-place runs try: the usual
// one, or the one built with QUADFLIP_NAMED_TEMP, which names its
// temporary file from the start, as it does where the system has no
// unnamed files.
struct build {
    const char *name;
    bool named_temp;
};

const build usual_build{"usual", false};
const build named_temp_build{"named_temp", true};
const build both_builds[] = {usual_build, named_temp_build};

// Whether the build is there to run: the usual one always is; the other
// where it was built beside the program under test.
inline bool built(const build &b)
{
    return !b.named_temp || !named_temp_program().empty();
}

// lim, with the build b to run.
inline limits run_by(const build &b, limits lim = {})
{
    if (b.named_temp)
        lim.program = named_temp_program();
    return lim;
}

// Skips a test of the build b where it is not there.
#define NEEDS_BUILD(b)                                                         \
    do {                                                                       \
        if (!built(b))                                                         \
            GTEST_SKIP() << "no build that names its temporary file from "     \
                            "the start beside the program under test";         \
    } while (0)

// Whether the program under test sees another program that holds the file
// open for writing, and refuses to convert it in place: Linux's builds but
// the portable one ask the kernel, through a read lease, where leases are
// on.
inline bool sees_writers()
{
    return !on_windows() && !portable_build() &&
           read_file("/proc/sys/fs/leases-enable") == "1\n";
}

// Sleeps for the share at of a span whole.
inline void sleep_share(clock_type::duration whole, double at)
{
    std::this_thread::sleep_for(
        std::chrono::duration_cast<clock_type::duration>(whole * at));
}

// What makes the file at path that file, beside its data: owner, group,
// mode and every extended attribute, the ACL's among them.
struct meta {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::map<std::string, std::string> xattrs;
    bool operator==(const meta &o) const
    {
        return uid == o.uid && gid == o.gid && mode == o.mode &&
               xattrs == o.xattrs;
    }
};

inline void PrintTo(const meta &m, std::ostream *os)
{
    *os << "uid " << m.uid << ", gid " << m.gid << ", mode " << std::oct
        << m.mode << std::dec;
    for (const auto &x : m.xattrs)
        *os << ", " << x.first << " (" << x.second.size() << " bytes)";
}

inline meta meta_of(const std::string &path)
{
    struct stat st {
    };
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return {st.st_uid, st.st_gid, st.st_mode, xattrs_of(path)};
}

#endif
