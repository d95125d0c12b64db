// SPDX-License-Identifier: MIT
//
// The command line, standard output, standard error and exit status.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// Builds the message for a rejected argument: the program's name, "bad arg", then the argument
// exactly as given. An empty argument therefore leaves a space right before the newline.
std::string bad_arg(const std::string &arg)
{
    return program() + ": bad arg " + arg + "\n";
}

// What a case expects of the path "out". It is checked once with no "out" beforehand and once with
// "out" holding "earlier contents".
enum class outcome {
    converted, // the output holds the converted input
    untouched, // an absent output stays absent, a present one unchanged
    // For this outcome the test makes no check of the output at all.
    any,       // the run failed after the output was opened
};

// One row of the table. Standard output and the status must match exactly. Standard error is
// compared through same_message rather than by plain equality.
struct cli_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    outcome output;
    bool posix_only = false;   // a folder or device as a file
    // When set, the run's standard error is a descriptor opened on "in" for appending. The check
    // that "in" keeps its bytes then also shows that no message was written into it.
    bool err_on_input = false; // standard error appends to the input (2>>in)
};

using cli = table<cli_case>;

// Each case runs twice on the same 4099 bytes of noise: first with "out" removed, then with "out"
// present. In every run the input must stay byte for byte as written.
TEST_P(cli, behaves_as_documented)
{
    const cli_case &c = GetParam();
    if (c.posix_only)
        POSIX_ONLY();
    const std::string input = noise(4099);
    write_file(path("in"), input);

    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "output present" : "output absent");
        if (present)
            write_file(path("out"), "earlier contents");
        else
            std::filesystem::remove(path("out"));

        limits lim;
        // The descriptor is opened here and handed to the run through lim.err_fd. -1 marks that
        // none was opened, so the close after the run is skipped.
        const int err =
            c.err_on_input ? open(path("in").c_str(), O_WRONLY | O_APPEND) : -1;
        if (c.err_on_input) {
            ASSERT_GE(err, 0);
            lim.err_fd = err;
        }
        result r = run(c.args, lim);
        if (err >= 0)
            close(err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_PRED2(same_message, r.err, c.err);
        EXPECT_TRUE(same_bytes(read_file(path("in")), input));
        // A converted output must equal flipped(input), whether or not "out" existed before.
        if (c.output == outcome::converted) {
            EXPECT_TRUE(same_bytes(read_file(path("out")), flipped(input)));
        } else if (c.output == outcome::untouched && present) {
            EXPECT_EQ(read_file(path("out")), "earlier contents");
        } else if (c.output == outcome::untouched) {
            EXPECT_EQ(listing(dir), std::vector<std::string>{"in"});
        }
    }
}

// Standard output for a run that reaches both paths: each path on a line of its own, in order. The
// failing rows show the paths printed only as far as the run got. A missing input prints just
// "missing", and a rejected option prints nothing.
const std::string ok = "in\nout\n";

// bad_arg_before_missing_input expects the bad-argument message rather than the open error, so
// options are checked before the input is opened. dash_b_then_more shows that arguments after "-b"
// do not fail the run.
INSTANTIATE_TEST_SUITE_P(
    table, cli,
    ::testing::Values(
        cli_case{"no_argument", {}, 1, "", "", outcome::untouched},
        cli_case{"one_path", {"in"}, 1, "", "", outcome::untouched},
        cli_case{"two_paths", {"in", "out"}, 0, ok, "", outcome::converted},
        cli_case{"dash_b", {"in", "out", "-b"}, 0, ok, "", outcome::converted},
        cli_case{"dash_b_then_more",
                 {"in", "out", "-b", "-x", ""},
                 0,
                 ok,
                 "",
                 outcome::converted},
        cli_case{"capital_b",
                 {"in", "out", "-B"},
                 1,
                 "",
                 bad_arg("-B"),
                 outcome::untouched},
        cli_case{"extra_char",
                 {"in", "out", "-bb"},
                 1,
                 "",
                 bad_arg("-bb"),
                 outcome::untouched},
        cli_case{"no_dash",
                 {"in", "out", "b"},
                 1,
                 "",
                 bad_arg("b"),
                 outcome::untouched},
        cli_case{
            "empty", {"in", "out", ""}, 1, "", bad_arg(""), outcome::untouched},
        cli_case{"leading_space",
                 {"in", "out", " -b"},
                 1,
                 "",
                 bad_arg(" -b"),
                 outcome::untouched},
        cli_case{"bad_arg_before_missing_input",
                 {"missing", "out", "-x"},
                 1,
                 "",
                 bad_arg("-x"),
                 outcome::untouched},
        cli_case{"missing_input",
                 {"missing", "out"},
                 1,
                 "missing\n",
                 says("open", ENOENT),
                 outcome::untouched},
        cli_case{"missing_input_dash_b",
                 {"missing", "out", "-b"},
                 1,
                 "missing\n",
                 says("open", ENOENT),
                 outcome::untouched},
        cli_case{"output_folder_missing",
                 {"in", "nodir/out"},
                 1,
                 "in\nnodir/out\n",
                 says("open", ENOENT),
                 outcome::untouched},
        cli_case{"output_is_folder",
                 {"in", "."},
                 1,
                 "in\n.\n",
                 says("open", EISDIR),
                 outcome::untouched},
        cli_case{"input_is_folder",
                 {".", "out"},
                 1,
                 ".\n",
                 says("read", EISDIR),
                 outcome::untouched},
        cli_case{"output_device_full",
                 {"in", "/dev/full"},
                 1,
                 "in\n/dev/full\n",
                 says("write", ENOSPC),
                 outcome::any,
                 true},
        // Standard error that is the input: no message goes into it, and
        // nothing else is done.
        cli_case{"error_into_the_input",
                 {"in", "out"},
                 1,
                 "",
                 "",
                 outcome::untouched,
                 true,
                 true},
        cli_case{"error_into_the_file_in_place",
                 {"in", "in"},
                 1,
                 "",
                 "",
                 outcome::untouched,
                 true,
                 true}),
    named<cli_case>);

} // namespace
