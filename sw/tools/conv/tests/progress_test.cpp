// SPDX-License-Identifier: MIT
//
// The line on a terminal that shows how far a run has got: shown a second
// into a run, written over in place, as wide as the terminal, and erased at
// the end, before a failure's message, or when a signal ends the run;
// shown only while the run is its terminal's foreground job; never on
// anything else.
#include "harness.h"
#include "quadflip.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// How long a FIFO at either end holds the run up: past the second after
// which the line is shown.
constexpr auto hold = 1500ms;

// A pseudo-terminal for the child's standard error.  A thread of its own
// collects all that comes out of it, until the last holder of the
// terminal's side closes it.
struct terminal {
    int master = -1;
    int side = -1; // the terminal's side, which the child writes to
    std::thread reader;

    terminal() = default;
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;
    ~terminal()
    {
        (void)all();
        if (master >= 0)
            close(master);
    }

    // Everything written on the terminal, once no process holds its side.
    const std::string &all()
    {
        if (side >= 0)
            close(side);
        side = -1;
        if (reader.joinable())
            reader.join();
        return got;
    }

    // Whether text has been written on the terminal, or is within 20
    // seconds, while the child goes on.
    bool shows(const std::string &text)
    {
        return wait_until([&] {
            const std::lock_guard<std::mutex> lock(m);
            return got.find(text) != std::string::npos;
        });
    }

    // Reads all that comes out of the terminal, as it comes.
    void collect()
    {
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
            const std::lock_guard<std::mutex> lock(m);
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    std::mutex m;
    std::string got;
};

// Opens t, passing bytes through as they are written (no CR added before
// LF), and makes it the standard error of a run with *lim where lim is
// given; why it cannot be done, or "".
std::string open_terminal(terminal &t, limits *lim = nullptr)
{
    t.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (t.master < 0)
        return std::string("posix_openpt: ") + std::strerror(errno);
    (void)fcntl(t.master, F_SETFD, FD_CLOEXEC);
    const char *name = nullptr;
    if (grantpt(t.master) != 0 || unlockpt(t.master) != 0 ||
        (name = ptsname(t.master)) == nullptr)
        return std::string("a pseudo-terminal: ") + std::strerror(errno);
    t.side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode {
    };
    if (t.side < 0 || tcgetattr(t.side, &mode) != 0)
        return std::string(name) + ": " + std::strerror(errno);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(t.side, TCSANOW, &mode) != 0)
        return std::string(name) + ": " + std::strerror(errno);
    t.reader = std::thread([&t] { t.collect(); });
    if (lim)
        lim->err_fd = t.side;
    return "";
}

// The shape of what the terminal gets before a failure's message: one or
// more lines, each a carriage return, the bytes read, "of" the input's
// length where it is known (total), and the rate, then spaces over what a
// longer line before it left; then a carriage return, the spaces that
// blank the last line, and a carriage return.  Sizes have three digits at
// most (1000 MiB and more is shown in GiB), and the bytes read are in the
// unit of the input's length; bytes have no fraction.
std::regex line_shape(const std::string &total)
{
    const std::string number = "([0-9]\\.[0-9]{2}|[0-9]{2}\\.[0-9]|[0-9]{3})";
    const std::string bytes = "[0-9]{1,3} B";
    const std::string size = "(" + bytes + "|" + number + " [KMGT]iB)";
    const std::string unit = total.substr(total.find(' ') + 1);
    const std::string read = total.empty() ? size
                             : unit == "B" ? bytes
                                           : number + " " + unit;
    const std::string line = "\r" + read +
                             (total.empty() ? "" : " of " + total) + ", " +
                             size + "/s *";
    return std::regex("(" + line + ")+\r +\r");
}

// What was written between each carriage return and the next.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = text.find('\r'); at != std::string::npos;) {
        const std::size_t next = text.find('\r', at + 1);
        if (next == std::string::npos)
            break;
        lines.push_back(text.substr(at + 1, next - at - 1));
        at = next;
    }
    return lines;
}

std::string trimmed(std::string s)
{
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Whether a terminal given text shows, at each carriage return, just what
// was written since the one before (a shorter line leaves nothing of a
// longer one), and a blank line at the end, with the cursor at its start.
// On a terminal of width columns (0: as wide as it takes), a line longer
// than that goes on to the next row, where a carriage return cannot
// reach back to it.
::testing::AssertionResult overwrites_cleanly(const std::string &text,
                                              std::size_t width = 0)
{
    std::string line; // as the terminal shows it
    std::size_t col = 0;
    std::size_t from = 0; // where what was written since the last CR starts
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            if (width != 0 && col == width)
                return ::testing::AssertionFailure()
                       << "a line wraps, leaving \"" << line
                       << "\" on the row above";
            if (col < line.size())
                line[col] = text[i];
            else
                line += text[i];
            ++col;
            continue;
        }
        const std::string wrote = trimmed(text.substr(from, i - from));
        if (trimmed(line) != wrote)
            return ::testing::AssertionFailure()
                   << "the terminal shows \"" << trimmed(line) << "\" after \""
                   << wrote << "\" was written";
        col = 0;
        from = i + 1;
    }
    if (from != text.size() || !trimmed(line).empty())
        return ::testing::AssertionFailure()
               << "the terminal is left showing \"" << trimmed(line) << "\"";
    return ::testing::AssertionSuccess();
}

struct progress_case {
    std::string name;
    bool terminal;     // standard error a terminal; else captured as usual
    bool fifo_in;      // the input a FIFO that pauses after a first part
    bool fifo_out;     // the output a FIFO whose reader pauses first
    std::size_t size;  // the input's length
    std::size_t taken; // what the output's reader takes before it goes
    std::string total; // the input's length as the line says it; "": none
    unsigned short cols = 0; // the terminal's width; 0: as it is (80)
};

using progress = table<progress_case>;

// Writes data into the FIFO at path in parts, each followed by a pause:
// 64 KiB and the hold, 16 KiB and 50 ms, 40 KiB and 300 ms, then the rest.
// The line shown after the hold says "64.0 KiB" to "80.0 KiB", one shown
// after the last pause "1xx KiB": shorter, so it has to blank the end of
// the first.
void feed_in_parts(const std::string &path, const std::string &data)
{
    const int fd = open_writer(path);
    EXPECT_GE(fd, 0) << "the run never opened its input";
    if (fd < 0)
        return;
    const std::pair<std::size_t, std::chrono::milliseconds> parts[] = {
        {64 << 10, hold}, {16 << 10, 50ms}, {40 << 10, 300ms}};
    std::size_t at = 0;
    for (const auto &[n, wait] : parts) {
        EXPECT_EQ(write(fd, data.data() + at, n), static_cast<ssize_t>(n));
        at += n;
        std::this_thread::sleep_for(wait);
    }
    while (at < data.size()) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    close(fd);
}

// Reads the FIFO at path after a pause: all of it, or taken bytes and
// then it goes away.
std::string read_with_pause(const std::string &path, std::size_t taken)
{
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << "the run never opened its output";
    if (fd < 0)
        return "";
    std::this_thread::sleep_for(hold);
    std::string got;
    if (taken == 0) {
        got = drain(fd);
    } else {
        got.resize(taken);
        for (std::size_t at = 0; at < taken;) {
            const ssize_t n = read(fd, &got[at], taken - at);
            if (n <= 0) {
                got.resize(at);
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return got;
}

// The line is shown only on a terminal, only in a run held up past a
// second, and is gone when the run ends: at its end, or before the message
// of a failure, which then stands alone on its line.  Standard output and
// the exit status are what they are without it.
TEST_P(progress, shown_on_a_terminal_in_a_long_run_only)
{
    POSIX_ONLY();
    const progress_case &c = GetParam();
    const std::string in = noise(c.size);
    if (c.fifo_in) {
        ASSERT_EQ(mkfifo(path("in").c_str(), 0600), 0);
    } else {
        write_file(path("in"), in);
    }
    if (c.fifo_out) {
        ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
    }

    terminal t;
    limits lim;
    if (c.terminal) {
        const std::string why = open_terminal(t, &lim);
        if (!why.empty())
            GTEST_SKIP() << why;
        struct winsize size {
        };
        size.ws_row = 24;
        size.ws_col = c.cols;
        if (c.cols != 0) {
            ASSERT_EQ(ioctl(t.side, TIOCSWINSZ, &size), 0) << strerror(errno);
        }
    }
    // A failure comes from the writing thread where that can be started.
    if (c.taken != 0 && !two_threads_program().empty())
        lim.program = two_threads_program();
    child ch = start({"in", "out"}, dir, lim);
    reaper guard{ch.pid};
    std::thread feeder;
    if (c.fifo_in)
        feeder = std::thread(feed_in_parts, path("in"), in);
    std::string out;
    if (c.fifo_out)
        out = read_with_pause(path("out"), c.taken);
    if (feeder.joinable())
        feeder.join();
    const result r = finish_in_time(ch);
    guard.pid = 0;
    ASSERT_TRUE(r.ended);

    const std::string message = c.taken ? says("write", EPIPE) : "";
    EXPECT_EQ(r.status, c.taken ? 1 : 0);
    EXPECT_EQ(r.out, "in\nout\n");
    if (!c.fifo_out)
        out = read_file(path("out"));
    const std::string want = flipped(in);
    EXPECT_TRUE(same_bytes(out, c.taken ? want.substr(0, c.taken) : want));

    std::string shown = r.err;
    if (c.terminal) {
        EXPECT_EQ(r.err, "");
        shown = t.all();
    }
    ASSERT_GE(shown.size(), message.size());
    EXPECT_EQ(shown.substr(shown.size() - message.size()), message);
    shown.resize(shown.size() - message.size());
    if (!c.terminal || !(c.fifo_in || c.fifo_out)) {
        EXPECT_EQ(shown, "");
        return;
    }
    if (c.cols == 0) {
        EXPECT_TRUE(std::regex_match(shown, line_shape(c.total)))
            << "the terminal got \"" << shown << "\"";
    } else {
        // Each line is cut, its padding too, one short of the width, so
        // that the cursor never stands past the last column.
        EXPECT_TRUE(
            std::regex_match(shown, std::regex("(\r[0-9][^\r]*)+\r +\r")))
            << "the terminal got \"" << shown << "\"";
        for (const std::string &line : lines_of(shown))
            EXPECT_LT(line.size(), c.cols) << "\"" << line << "\" is too wide";
    }
    EXPECT_TRUE(overwrites_cleanly(shown, c.cols));
}

constexpr std::size_t mib = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    table, progress,
    ::testing::Values(
        // Read from a FIFO, whose length is not known.
        progress_case{"slow_input", true, true, false, 2 * mib, 0, ""},
        // Written to a FIFO, from a file of known length.
        progress_case{"slow_output", true, false, true, 4 * mib, 0, "4.00 MiB"},
        // The reader of the output goes away once the line is up.
        progress_case{"failure", true, false, true, 16 * mib, 2 * mib,
                      "16.0 MiB"},
        // Over well within a second.
        progress_case{"short_run", true, false, false, 3 * bufsize + 6, 0, ""},
        // Standard error a file.
        progress_case{"not_a_terminal", false, true, false, 2 * mib, 0, ""},
        // A terminal narrower than the line.
        progress_case{"narrow_terminal", true, true, false, 2 * mib, 0, "",
                      16}),
    named<progress_case>);

struct signal_case {
    std::string name;
    int sig; // what ends the run while the line shows
};

using progress_ended = table<signal_case>;

// A run that a signal ends while the line shows (Ctrl-C, a kill) erases
// it on its way out, leaving the cursor at the start of a blank line for
// the shell's prompt, and ends by that signal as it would have.
TEST_P(progress_ended, by_a_signal_erases_the_line)
{
    POSIX_ONLY();
    const signal_case &c = GetParam();
    ASSERT_EQ(mkfifo(path("in").c_str(), 0600), 0);
    terminal t;
    limits lim;
    const std::string why = open_terminal(t, &lim);
    if (!why.empty())
        GTEST_SKIP() << why;
    child ch = start({"in", "out"}, dir, lim);
    reaper guard{ch.pid};

    // A first part, and the next once the line is due: the run shows the
    // line, then waits for more, which never comes.
    const int fd = open_writer(path("in"));
    ASSERT_GE(fd, 0) << "the run never opened its input";
    const std::string part = noise(64 << 10);
    EXPECT_EQ(write(fd, part.data(), part.size()),
              static_cast<ssize_t>(part.size()));
    std::this_thread::sleep_for(hold);
    EXPECT_EQ(write(fd, part.data(), part.size()),
              static_cast<ssize_t>(part.size()));
    const bool shown = t.shows("/s");
    EXPECT_TRUE(shown) << "no line came up";
    EXPECT_EQ(kill(ch.pid, c.sig), 0);
    const result r = finish_in_time(ch);
    close(fd);
    guard.pid = 0;
    ASSERT_TRUE(r.ended);
    ASSERT_TRUE(shown);

    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.out, "in\nout\n");
    EXPECT_EQ(r.err, "");
    const std::string &got = t.all();
    EXPECT_TRUE(std::regex_match(got, line_shape("")))
        << "the terminal got \"" << got << "\"";
    EXPECT_TRUE(overwrites_cleanly(got));
}

INSTANTIATE_TEST_SUITE_P(table, progress_ended,
                         ::testing::Values(signal_case{"ctrl_c", SIGINT},
                                           signal_case{"terminated", SIGTERM}),
                         named<signal_case>);

// How a run started by start_job ended: its wait status, as waitpid with
// WUNTRACED gives it, stopped included.
struct job_end {
    bool ended = false; // reported within 20 seconds
    int status = 0;
};

// A run started as a shell starts a job: in a session whose controlling
// terminal is side, in a process group of its own, which is the terminal's
// foreground, or not (as with &).  The session's leader waits for it; a
// run that stops it kills, reporting it stopped.
struct job {
    pid_t leader = -1;
    pid_t run = -1;
    int report = -1; // the run's pid, then its wait status, from the leader

    job() = default;
    job(const job &) = delete;
    job &operator=(const job &) = delete;
    ~job()
    {
        if (run > 0)
            (void)kill(-run, SIGKILL);
        if (leader > 0) {
            (void)kill(leader, SIGKILL);
            int ws = 0;
            while (waitpid(leader, &ws, 0) < 0 && errno == EINTR) {
            }
        }
        if (report >= 0)
            close(report);
    }

    // Reads n bytes of the report into p, within 20 seconds.
    bool take(void *p, std::size_t n)
    {
        auto *at = static_cast<char *>(p);
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (n != 0) {
            struct pollfd pfd = {report, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= give_up ||
                poll(&pfd, 1, 100) < 0)
                return false;
            if (pfd.revents == 0)
                continue;
            const ssize_t got = read(report, at, n);
            if (got <= 0)
                return false;
            at += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    job_end wait()
    {
        job_end e;
        e.ended = take(&e.status, sizeof e.status);
        return e;
    }
};

// Starts args in the folder dir as a job on the terminal side, its
// standard output into the file log, its standard error the terminal.
void start_job(job &j, const std::vector<std::string> &args,
               const std::string &dir, int side, int log, bool foreground)
{
    // All that the children need is made here: after fork, in a process
    // with threads, they only make system calls.
    std::vector<std::string> words = program_words(args, limits{});
    const std::vector<char *> argv = argv_of(words);
    int report[2];
    int go[2];
    ASSERT_EQ(cloexec_pipe(report), 0);
    ASSERT_EQ(cloexec_pipe(go), 0);
    (void)std::fflush(nullptr);
    j.leader = fork();
    ASSERT_GE(j.leader, 0);
    if (j.leader == 0) {
        if (setsid() < 0 || ioctl(side, TIOCSCTTY, 0) != 0)
            _exit(127);
        const pid_t run = fork();
        if (run == 0) {
            // Set going once in its place, in the background or not.
            char c = 0;
            if (setpgid(0, 0) != 0 || read(go[0], &c, 1) != 1 ||
                dup2(log, 1) < 0 || dup2(side, 2) < 0 ||
                chdir(dir.c_str()) != 0)
                _exit(127);
            (void)signal(SIGPIPE, SIG_DFL);
            (void)signal(SIGXFSZ, SIG_DFL);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (run < 0)
            _exit(127);
        (void)setpgid(run, run);
        if (foreground && tcsetpgrp(side, run) != 0)
            _exit(127);
        int ws = 0;
        if (write(report[1], &run, sizeof run) != sizeof run ||
            write(go[1], "", 1) != 1)
            _exit(127);
        while (waitpid(run, &ws, WUNTRACED) < 0)
            if (errno != EINTR)
                _exit(127);
        if (WIFSTOPPED(ws)) {
            (void)kill(run, SIGKILL);
            (void)waitpid(run, nullptr, 0);
        }
        (void)write(report[1], &ws, sizeof ws);
        _exit(0);
    }
    close(report[1]);
    close(go[0]);
    close(go[1]);
    j.report = report[0];
    ASSERT_TRUE(j.take(&j.run, sizeof j.run)) << "the job never started";
}

struct job_case {
    std::string name;
    bool foreground; // the run the terminal's foreground process group
    bool tostop;     // stty tostop: a write from the background stops a job
};

using progress_job = table<job_case>;

// The line is shown only while the run is its terminal's foreground job:
// a job in the background (quadflip big out > log &) writes nothing on
// the terminal, so that it is not stopped (SIGTTOU, with stty tostop) nor
// writes over the shell's line; in the foreground the line is as ever.
TEST_P(progress_job, shown_only_in_the_foreground)
{
    POSIX_ONLY();
    const job_case &c = GetParam();
    terminal t;
    const std::string why = open_terminal(t);
    if (!why.empty())
        GTEST_SKIP() << why;
    struct termios mode {
    };
    ASSERT_EQ(tcgetattr(t.side, &mode), 0);
    if (c.tostop)
        mode.c_lflag |= TOSTOP;
    else
        mode.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
    ASSERT_EQ(tcsetattr(t.side, TCSANOW, &mode), 0);

    // Held up past the second at which the line is due by a slow reader of
    // its output.
    const std::string in = noise(4 * mib);
    write_file(path("in"), in);
    ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
    const int log = open(path("log").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    job j;
    start_job(j, {"in", "out"}, dir, t.side, log, c.foreground);
    close(log);
    if (HasFatalFailure())
        return;
    const std::string out = read_with_pause(path("out"), 0);
    const job_end e = j.wait();
    ASSERT_TRUE(e.ended) << "the run has not ended";
    j.run = 0;

    ASSERT_FALSE(WIFSTOPPED(e.status))
        << "the run was stopped by signal " << WSTOPSIG(e.status);
    ASSERT_TRUE(WIFEXITED(e.status))
        << "the run was killed by signal " << WTERMSIG(e.status);
    EXPECT_EQ(WEXITSTATUS(e.status), 0);
    EXPECT_EQ(read_file(path("log")), "in\nout\n");
    EXPECT_TRUE(same_bytes(out, flipped(in)));
    int ws = 0;
    EXPECT_EQ(waitpid(j.leader, &ws, 0), j.leader);
    j.leader = 0;
    const std::string &got = t.all();
    if (!c.foreground) {
        EXPECT_EQ(got, "");
        return;
    }
    EXPECT_TRUE(std::regex_match(got, line_shape("4.00 MiB")))
        << "the terminal got \"" << got << "\"";
    EXPECT_TRUE(overwrites_cleanly(got));
}

INSTANTIATE_TEST_SUITE_P(
    table, progress_job,
    ::testing::Values(job_case{"foreground", true, true},
                      job_case{"background_tostop", false, true},
                      job_case{"background", false, false}),
    named<job_case>);

struct units_case {
    std::string name;
    std::size_t size;  // the input's length, of sparse data
    std::string total; // as the line says it
};

using progress_units = table<units_case>;

// Both sizes are in the unit of the input's length, and neither has four
// digits: near a GiB, "0.98 GiB of 1.00 GiB", not "1007 MiB of 1.00 GiB"
// nor "of 1024 MiB".  The input is a GiB of holes with a little data every
// 64 MiB, and every few MiB over its last 24, each read of which strace
// holds up, so that a few lines show.
TEST_P(progress_units, of_the_input_length)
{
    POSIX_ONLY();
    NEEDS_STRACE();
    const units_case &c = GetParam();
    std::vector<std::size_t> stretches;
    for (std::size_t at = 60 * mib; at < 1000 * mib; at += 64 * mib)
        stretches.push_back(at);
    for (std::size_t at = 1000 * mib; at < 1024 * mib; at += 6 * mib)
        stretches.push_back(at);
    const std::string data = noise(4096);
    {
        const int fd = open(path("in").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        for (const std::size_t at : stretches)
            ASSERT_EQ(
                pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(data.size()));
        const off_t hole = lseek(fd, 0, SEEK_HOLE);
        close(fd);
        if (hole < 0 || static_cast<std::size_t>(hole) >= c.size)
            GTEST_SKIP() << "the file system here shows no holes";
    }
    terminal t;
    limits lim;
    const std::string why = open_terminal(t, &lim);
    if (!why.empty())
        GTEST_SKIP() << why;
    lim.own_group = true;
    lim.wrap =
        under_strace(path("trace"), {"-P", path("in"), "-e", "trace=read", "-e",
                                     "inject=read:delay_exit=200000"});
    const result r = finish_in_time(start({"in", "out"}, dir, lim), true);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "in\nout\n");
    struct stat st {
    };
    EXPECT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.size);
    const int fd = open(path("out").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got_data(data.size(), '\0');
    for (const std::size_t at : stretches)
        EXPECT_TRUE(pread(fd, got_data.data(), got_data.size(),
                          static_cast<off_t>(at)) ==
                        static_cast<ssize_t>(got_data.size()) &&
                    got_data == flipped(data))
            << "the output at " << at;
    close(fd);

    const std::string &got = t.all();
    EXPECT_TRUE(std::regex_match(got, line_shape(c.total)))
        << "the terminal got \"" << got << "\"";
    EXPECT_GE(lines_of(got).size(), 4U) << "the terminal got \"" << got << "\"";
    EXPECT_TRUE(overwrites_cleanly(got));
}

INSTANTIATE_TEST_SUITE_P(
    table, progress_units,
    ::testing::Values(units_case{"a_gib", 1024 * mib, "1.00 GiB"},
                      // 1023.99 MiB.
                      units_case{"just_short_of_a_gib", 1024 * mib - 10240,
                                 "1.00 GiB"}),
    named<units_case>);

} // namespace
