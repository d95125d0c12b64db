// SPDX-License-Identifier: MIT
//
// Random lengths against a reference model, with and without the writing
// thread, from a file and from a FIFO fed in ragged pieces.
#include "harness.h"
#include "quadflip.h"

#include <filesystem>
#include <random>
#include <string>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

class model : public scratch
{
  protected:
    void random_lengths(const std::string &build, int cpus);
};

// Lengths a few thousand bytes either side of every size the code works
// in: the vector widths, one block, and the ring of blocks and beyond, fed
// as a file and through a FIFO in ragged pieces; by the program under
// test as it chooses, on one processor (one thread, in blocks of the whole
// ring) where a process can be kept to one, and by the build that always
// starts the second thread where it can.
TEST_F(model, random_lengths_match_it)
{
    random_lengths(program(), 0);
    if (has(feature::affinity))
        random_lengths(program(), 1);
    if (!two_threads_program().empty())
        random_lengths(two_threads_program(), 0);
}

void model::random_lengths(const std::string &build, int cpus)
{
    SCOPED_TRACE(build + (cpus ? ", one processor" : ""));
    limits lim;
    lim.program = build;
    lim.cpus = cpus;
    std::mt19937 gen(2026);
    const std::size_t bases[] = {64, bufsize, 2 * bufsize, nblocks * bufsize,
                                 (nblocks + 1) * bufsize};
    for (std::size_t base : bases)
        for (int i = 0; i < 3; ++i) {
            std::size_t n = base + gen() % 6000;
            n = n > 3000 ? n - 3000 : n % 64;
            const std::string in = noise(n, static_cast<unsigned>(gen()));
            SCOPED_TRACE("length " + std::to_string(n));

            write_file(path("in"), in);
            result r = run({"in", "out"}, lim);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(in)));
            if (on_windows())
                continue;

            fs::remove(path("in"));
            ASSERT_EQ(mkfifo(path("in").c_str(), 0600), 0);
            child c = start({"in", "out"}, dir, lim);
            feed_fifo(path("in"), in, static_cast<unsigned>(gen()));
            r = finish(c);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(in)));
            fs::remove(path("in"));
        }
}

} // namespace
