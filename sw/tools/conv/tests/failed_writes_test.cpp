// SPDX-License-Identifier: MIT
//
// A write that fails ends the run, saying why, and loses nothing: a write
// past a file-size limit, into another file or in place.
#include "convert.h"
#include "inplace_fixture.h"

#include <cerrno>
#include <string>
#include <vector>

namespace
{

using failed_write = scratch;

// A file-size limit stops the output at any point: in the first write, in
// the middle, or in the flush of the last partial block.  (The limit binds
// the captured standard output and error too, so it stays above their size.)
TEST_F(failed_write, past_the_file_size_limit)
{
    POSIX_ONLY();
    const std::string in = noise(3 * bufsize + 10);
    write_file(path("in"), in);
    for (rlim_t limit : {rlim_t{100}, rlim_t{bufsize}, rlim_t{in.size() - 6}}) {
        result r = run({"in", "out"}, file_size_limit(limit));
        EXPECT_EQ(r.status, 1) << "limit " << limit;
        EXPECT_EQ(r.out, "in\nout\n");
        EXPECT_EQ(r.err, says("write", EFBIG));
    }
}

// A run that fails in place leaves the file as it was and nothing beside
// it, the build that names its temporary file from the start included: it
// removes that file on the way out.
TEST_F(failed_write, in_place_leaves_the_file_as_it_was)
{
    POSIX_ONLY();
    const std::string original = noise(2 * bufsize + 4004);
    write_file(path("f"), original);
    for (const build &b : both_builds) {
        if (!built(b))
            continue;
        SCOPED_TRACE(b.name);
        result r = run({"f", "f"}, run_by(b, file_size_limit(bufsize + 1)));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, says("write", EFBIG));
        EXPECT_TRUE(same_bytes(read_file(path("f")), original));
        EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
    }
}

} // namespace
