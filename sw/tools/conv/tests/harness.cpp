// SPDX-License-Identifier: MIT
//
// The program under test, as the environment names it, and its runs:
// started how, waited for, reaped and looked at while they run; and what
// it says.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string slurp(std::FILE *f)
{
    std::string s;
    // The child wrote through a duplicate of this stream's descriptor, which shares its offset,
    // now at the end, so the stream is rewound before reading; it is closed here, so each stream
    // is read once.
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    (void)std::fclose(f);
    return s;
}

// Each CR of a CR LF pair is dropped, so "a\r\nb\r\n" becomes "a\nb\n"; other text is left as it
// is.
std::string normalised(std::string s)
{
    if (on_windows()) // its standard streams end lines with CR LF
        for (std::size_t at; (at = s.find("\r\n")) != std::string::npos;)
            s.erase(at, 1);
    return s;
}

// The build called name in the folder of the program at bin, with its
// suffix, where it is there; "" where not.
std::string beside(const std::string &bin, const std::string &name)
{
    const fs::path at(bin);
    if (!at.has_parent_path()) // looked for on the PATH
        return {};
    // Keeps the program's extension: bin/quadflip.exe with quadflip_two_threads gives
    // bin/quadflip_two_threads.exe.
    const fs::path other = at.parent_path() / (name + at.extension().string());
    std::error_code ec;
    return fs::is_regular_file(other, ec) ? other.string() : std::string();
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

setup read_setup()
{
    setup s;
    const std::string bin = variable("QUADFLIP_BIN");
    // Without QUADFLIP_BIN the three paths come from macros fixed at build time; with it, the
    // other two builds are looked for beside it and left empty where missing.
    if (bin.empty()) {
        s.program = QUADFLIP;
        s.named_temp = QUADFLIP_NAMED;
        s.two_threads = QUADFLIP_TWO;
    } else {
        s.program = bin;
        s.named_temp = beside(bin, "quadflip_named_temp");
        s.two_threads = beside(bin, "quadflip_two_threads");
    }
    std::istringstream runner(variable("QUADFLIP_RUNNER"));
    // The runner is split at whitespace into words that go before the program.
    for (std::string w; runner >> w;)
        s.runner.push_back(w);
    s.target = variable("QUADFLIP_TARGET");
    // Any other target text stops the tests at once rather than passing for a host run.
    if (!s.target.empty() && s.target != "windows" && s.target != "portable")
        throw std::runtime_error("QUADFLIP_TARGET is \"" + s.target +
                                 "\": it is windows, portable or empty");
    s.strerror = variable("QUADFLIP_STRERROR");
    return s;
}

} // namespace

const setup &env()
{
    // Read once, on first use; later changes to the environment are not seen.
    static const setup s = read_setup();
    return s;
}

const std::string &program()
{
    return env().program;
}

const std::string &named_temp_program()
{
    return env().named_temp;
}

const std::string &two_threads_program()
{
    return env().two_threads;
}

bool emulated()
{
    return !env().runner.empty();
}

bool root()
{
    return geteuid() == 0;
}

bool on_windows()
{
    return env().target == "windows";
}

bool portable_build()
{
    return env().target == "portable";
}

bool same_message(const std::string &got, const std::string &want)
{
    // Off Windows only an exact match passes.
    if (got == want || !on_windows())
        return got == want;
    // The system's error texts and the program path as the program sees
    // it differ there; what the program itself says must not.
    if (want.compare(0, program().size(), program()) == 0) {
        // For a wanted message that starts with the program's path, got must end with the rest and
        // have something in front of it: with program /b/qf, want "/b/qf: usage\n" accepts got
        // "Z:\b\qf: usage\n".
        std::string rest = want.substr(program().size());
        return got.size() > rest.size() &&
               got.compare(got.size() - rest.size(), rest.size(), rest) == 0;
    }
    // Otherwise the text up to and including the first ": " must match, and got must go on past it
    // and end with a newline: want "write: " plus some system text accepts got "write: " plus any
    // other text.
    std::size_t colon = want.find(": ");
    return colon != std::string::npos && got.size() > colon + 2 &&
           got.compare(0, colon + 2, want, 0, colon + 2) == 0 &&
           got.back() == '\n';
}

namespace
{

// Keeps the child on its first n processors of those it may run on.
bool keep_processors(int n)
{
#ifdef CPU_SETSIZE
    cpu_set_t allowed;
    cpu_set_t some;
    CPU_ZERO(&some);
    // Pid 0 is the calling process, which is the child after fork.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    int kept = 0;
    // Takes the lowest-numbered allowed processors until n are kept; with fewer than n allowed it
    // keeps them all.
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &some);
            ++kept;
        }
    return sched_setaffinity(0, sizeof some, &some) == 0;
#else
    (void)n;
    return false;
#endif
}

// setgroups(2) takes the count as a size_t on Linux, as an int on macOS
// and the BSDs: the type is taken from the call itself.
template <class count>
int set_groups(int (*call)(count, const gid_t *),
               const std::vector<gid_t> &groups)
{
    return call(static_cast<count>(groups.size()), groups.data());
}

} // namespace

std::vector<std::string> program_words(const std::vector<std::string> &args,
                                       const limits &lim)
{
    // The words go in this order: lim.wrap (such as the strace prefix), then the runner, then the
    // program (lim.program or the default), then args.
    std::vector<std::string> words = lim.wrap;
    words.insert(words.end(), env().runner.begin(), env().runner.end());
    words.push_back(lim.program.empty() ? program() : lim.program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // The pointers point into the buffers of words, so words must outlive the result and stay
    // unchanged.
    for (std::string &w : words)
        argv.push_back(w.data());
    // execvp needs the null terminator.
    argv.push_back(nullptr);
    return argv;
}

child start(const std::vector<std::string> &args, const std::string &cwd,
            const limits &lim)
{
    std::vector<std::string> words = program_words(args, lim);
    const std::vector<char *> argv = argv_of(words);

    // Standard output and error go to two anonymous temporary files, which finish reads back.
    child c{-1, std::tmpfile(), std::tmpfile()};
    if (!c.out || !c.err)
        throw std::runtime_error("tmpfile failed");
    (void)std::fflush(nullptr);
    // Buffered output was flushed just before, so the child's copy of the stdio buffers holds
    // nothing to be written a second time.
    c.pid = fork();
    if (c.pid == 0) {
        // Soft and hard limits are both set to the lim value.
        struct rlimit fsize {
            lim.fsize, lim.fsize
        };
        struct rlimit vmem {
            lim.vmem, lim.vmem
        };
        int out = lim.out_fd >= 0 ? lim.out_fd : fileno(c.out);
        // err_to_out points standard error at descriptor 1, which by then already is out, since
        // the dup2 calls run in order.
        int err = lim.err_to_out    ? 1
                  : lim.err_fd >= 0 ? lim.err_fd
                                    : fileno(c.err);
        // Any failed step ends the child with status 127, the same as a failed exec.
        if ((lim.in_fd >= 0 && dup2(lim.in_fd, 0) < 0) || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 ||
            (lim.cwd_fd >= 0 ? fchdir(lim.cwd_fd) : chdir(cwd.c_str())) != 0 ||
            setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
            setrlimit(RLIMIT_AS, &vmem) != 0)
            _exit(127);
        if (lim.cpus > 0 && !keep_processors(lim.cpus))
            _exit(127);
        // nice may return -1 as the new value, so only a set errno marks a failure.
        errno = 0;
        if (lim.nice != 0 && ::nice(lim.nice) == -1 && errno != 0)
            _exit(127);
        if (!lim.cgroup.empty()) {
            std::ofstream procs(lim.cgroup);
            // The child's own pid is written to the file lim.cgroup names; a failed write ends the
            // child.
            if (!(procs << getpid() << std::flush))
                _exit(127);
        }
        if (lim.as_nobody) {
            // Groups go before the user ID, because after setuid the process may no longer change
            // them.
            const struct passwd *pw = getpwnam("nobody");
            if (!pw || set_groups(setgroups, lim.groups) != 0 ||
                setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(127);
        }
        // Its own process group lets finish_in_time and reaper kill the whole tree through -pid,
        // the strace wrapper and what it runs included.
        if (lim.own_group && setpgid(0, 0) != 0)
            _exit(127);
        (void)std::signal(SIGXFSZ, SIG_DFL);
        (void)std::signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across exec, so SIGXFSZ and SIGPIPE were set back to
        // default just above; the signals in lim.ignored reach the program ignored.
        for (int sig : lim.ignored)
            (void)std::signal(sig, SIG_IGN);
        // Closed last, after every dup2, so a descriptor listed here may be one just duplicated
        // from.
        for (int fd : lim.closed)
            close(fd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (c.pid < 0)
        throw std::runtime_error("fork failed");
    return c;
}

result finish(child c)
{
    int ws = 0;
    // waitpid is called again when a signal interrupts it.
    while (waitpid(c.pid, &ws, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    // A signal becomes 128 plus its number, as shells report it: SIGKILL (9) gives 137.
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return {status, normalised(slurp(c.out)), normalised(slurp(c.err))};
}

result finish_in_time(child c, bool group)
{
    // running does not reap, so finish can still collect the status after a kill.
    const bool ended = wait_until([&] { return !running(c); });
    // With group the kill reaches the whole process group, which a child started with own_group
    // leads.
    if (!ended)
        kill(group ? -c.pid : c.pid, SIGKILL);
    result r = finish(c);
    r.ended = ended;
    return r;
}

result run_in(const std::string &cwd, const std::vector<std::string> &args,
              const limits &lim)
{
    // A failure that said nothing at all is run again too: wine has been
    // seen, once on a loaded machine, to end a run with status 1 and lose
    // its message.  (A run without its two paths fails silently on
    // purpose; run again, it does the same.)
    auto lost = [](const result &r) {
        return r.err.find("wine client error") != std::string::npos ||
               (r.status != 0 && r.out.empty() && r.err.empty());
    };
    result r = finish(start(args, cwd, lim));
    // Only for the Windows target, and up to three runs more: four in all.
    for (int again = 0; again < 3 && on_windows() && lost(r); ++again)
        r = finish(start(args, cwd, lim));
    return r;
}

bool running(const child &c)
{
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped for finish; with WNOHANG si_pid stays 0 while it has not
    // exited. A failed waitid, as for a child already reaped, reads as not running.
    return waitid(P_PID, static_cast<id_t>(c.pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

reaper::~reaper()
{
    // A pid of 0 or less means there is nothing to clean up.
    if (pid <= 0)
        return;
    if (group)
        (void)kill(-pid, SIGKILL);
    int ws = 0;
    // 0 means still running, so the child is killed and waited for; a child already reaped by
    // finish makes waitpid fail, and nothing more happens.
    if (waitpid(pid, &ws, WNOHANG) == 0) {
        (void)kill(pid, SIGKILL);
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
    }
}

bool wait_until(const std::function<bool()> &done)
{
    // Polls done every millisecond for up to 20 seconds; done is checked before the deadline, so a
    // condition already true returns at once.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool holds_open(pid_t pid, const std::string &path, bool for_writing)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code rec;
        // The link text must equal path exactly, so path must be given as the kernel shows it:
        // absolute and resolved.
        if (fs::read_symlink(e.path(), rec).string() != path || rec)
            continue;
        if (!for_writing)
            return true;
        // "flags:\t0100002": the open flags, in octal.
        std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
        std::string token;
        unsigned long flags = 0;
        while (info >> token)
            if (token == "flags:" && info >> std::oct >> flags)
                break;
        // An unreadable fdinfo leaves flags 0, which reads as read-only.
        if ((flags & O_ACCMODE) != O_RDONLY)
            return true;
    }
    return false;
}

std::string drain(int fd)
{
    std::string s;
    char buf[65536];
    // Reads until end of file or an error; whatever came before an error is kept.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

bool command(const std::vector<std::string> &argv, std::string *out,
             const std::string &cwd)
{
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    args.reserve(words.size() + 1);
    for (std::string &w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0)
        return false;
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard error always goes to /dev/null; standard output goes to the pipe only when out
        // asks for it.
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(out ? p[1] : null, 1) < 0 || dup2(null, 2) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0))
            _exit(127);
        close(p[0]);
        close(p[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write end before draining, so the read ends when the child exits
    // instead of waiting on the parent's own copy.
    close(p[1]);
    std::string got = drain(p[0]);
    close(p[0]);
    if (out)
        *out = got;
    int ws = 0;
    // With pid -1, a failed fork, the drain above found the write end closed, and the result is
    // false.
    while (pid > 0 && waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR)
            return false;
    // Success means a normal exit with status 0.
    return pid > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

loop_device::loop_device(const std::string &img)
{
    std::string out;
    // losetup -f --show prints the device it attached; only a first line starting with /dev/ is
    // kept, and name stays empty otherwise.
    if (command({"losetup", "-f", "--show", img}, &out) &&
        out.rfind("/dev/", 0) == 0)
        name = out.substr(0, out.find('\n'));
}

loop_device::~loop_device()
{
    // Only a device that was attached is detached.
    if (!name.empty())
        (void)command({"losetup", "-d", name});
}

namespace
{

// The text of an error as the C library of the build under test words
// it: from the file of that library's texts that QUADFLIP_STRERROR names,
// where they are not the host's (the static musl build); otherwise as the
// host's strerror says it.
std::string error_text(int err)
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> v;
        const std::string &path = env().strerror;
        if (path.empty())
            return v;
        std::ifstream in(path);
        int n = 0;
        std::string text;
        // Each line is a number and the text after it: "7 Some text" fills entry 7, growing v to
        // 8. Reading stops at the first line that does not parse or has a negative number, and a
        // later line with the same number overwrites.
        while (in >> n && std::getline(in >> std::ws, text) && n >= 0) {
            v.resize(std::max(v.size(), static_cast<std::size_t>(n) + 1));
            v[static_cast<std::size_t>(n)] = text;
        }
        // A named file that yields no texts stops the tests.
        if (v.empty())
            throw std::runtime_error("no error texts in " + path);
        return v;
    }();
    const auto at = static_cast<std::size_t>(err);
    // Numbers the file lacks or leaves empty fall back to the host's strerror.
    if (err >= 0 && at < texts.size() && !texts[at].empty())
        return texts[at];
    return std::strerror(err);
}

} // namespace

std::string says(const char *op, int err)
{
    // says("write", EFBIG) gives "write: ", then the error's text and a newline, the form tests
    // compare standard error with.
    return std::string(op) + ": " + error_text(err) + "\n";
}

std::vector<std::string> under_strace(const std::string &trace,
                                      std::vector<std::string> options)
{
    // -f follows every thread and child, -qq drops strace's notices about attaching and exits, -o
    // writes the trace to a file and -E sets the variable in the traced program's environment;
    // options go last.
    std::vector<std::string> wrap = {"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     trace,
                                     "-E",
                                     "ASAN_OPTIONS=detect_leaks=0"};
    wrap.insert(wrap.end(), options.begin(), options.end());
    return wrap;
}

namespace
{

// The nth line of the trace with text, or "" where there is none yet.
std::string trace_line(const std::string &trace, const std::string &text,
                       int nth = 1)
{
    // The file is reread from the start on each call, as the trace may still be growing; nth
    // counts only matching lines.
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos && --nth == 0)
            return line;
    return {};
}

} // namespace

pid_t held_at(const child &c, const std::string &trace, const std::string &text,
              int nth)
{
    pid_t pid = -1;
    // Each trace line starts with the number of the thread making the call, taken here with
    // strtol; the wait also ends if the child exits first, giving -1, or after 20 seconds.
    wait_until([&] {
        const std::string line = trace_line(trace, text, nth);
        if (!line.empty())
            pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
        return pid > 0 || !running(c);
    });
    return pid > 0 ? pid : -1;
}

child start_held(const std::vector<std::string> &args, const std::string &cwd,
                 const std::string &trace, const hold &h, limits lim)
{
    std::vector<std::string> options;
    // -P limits the trace to calls that touch h.path.
    if (!h.path.empty())
        options = {"-P", h.path};
    // Builds inject=CALLS:WHEN=1500000; unless h.every, :when=nth is added, so only the nth
    // matching call is held.
    const std::string inject = "inject=" + h.calls + ":" + h.when + "=1500000";
    for (std::string o :
         {std::string("-e"), "trace=" + h.calls, std::string("-e"),
          h.every ? inject : inject + ":when=" + std::to_string(h.nth)})
        options.push_back(std::move(o));
    // Its own group lets the reaper kill strace and the traced program together.
    lim.own_group = true;
    lim.wrap = under_strace(trace, options);
    return start(args, cwd, lim);
}

bool still_in(const std::string &trace, const std::string &text, int nth)
{
    const std::string line = trace_line(trace, text, nth);
    // A matching line without ") = " has no return value yet, so the call is still in progress.
    return !line.empty() && line.find(") = ") == std::string::npos;
}

int call_number(const std::vector<std::string> &args, const std::string &cwd,
                const std::string &call, const std::string &text, int nth,
                limits lim)
{
    // The trace is written beside cwd, not in it, so it does not show in cwd's listing.
    const std::string trace = cwd + ".count.trace";
    lim.wrap = under_strace(trace, {"-e", "trace=" + call});
    (void)finish(start(args, cwd, lim));
    std::ifstream in(trace);
    std::string first; // the first thread's number, which starts each line
    int number = 0;
    // Counts calls of the first thread only, named by any of the comma-separated names, up to the
    // nth of those whose line contains text; that count is returned, or 0 when there is no nth.
    // For call "openat", where the first thread's second openat names text, nth 1 gives 2.
    for (std::string line; std::getline(in, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (first.empty())
            first = thread;
        // call may list names, such as "?fcntl64,fcntl" for both the 32-
        // and the 64-bit ones.
        bool named = false;
        std::istringstream names(call);
        // A leading ? is skipped: substr starts at 1 when the first character is ?, else at 0.
        for (std::string name; std::getline(names, name, ',');)
            named = named || line.find(" " + name.substr(name[0] == '?') +
                                       "(") != std::string::npos;
        if (thread != first || !named)
            continue;
        ++number;
        if (line.find(text) != std::string::npos && --nth == 0)
            break;
    }
    in.close();
    std::error_code ec;
    fs::remove(trace, ec);
    return nth == 0 ? number : 0;
}

removed_at_end::~removed_at_end()
{
    std::error_code ec;
    // Errors, such as for a file already removed, are ignored.
    fs::remove(path, ec);
}
