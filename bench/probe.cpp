// Measures what bench/run.sh cannot with the shell alone, for one run of a
// command:
//
//   probe rss INPUT -- COMMAND...     peak resident memory (KiB) of the
//                                     command, INPUT on its standard input
//   probe prompt WAIT -- COMMAND...   the command on a terminal of its own:
//                                     the milliseconds from its start until
//                                     the prompt shows and the cursor with
//                                     it (the program awaits a key), then the
//                                     processor time it uses in the next
//                                     WAIT seconds; then it is answered 107
//                                     and Enter and let end
//
// INPUT takes \r for a carriage return. Output: "name value" lines.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "probe: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

std::string unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'r') {
            out += '\r';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

int rss(const char* input, char** command) {
    int in[2];
    if (pipe(in) != 0) fail("pipe");
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(command[0], command);
        _exit(127);
    }
    close(in[0]);
    std::string text = unescape(input);
    if (write(in[1], text.data(), text.size()) < 0) fail("write");
    close(in[1]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) fail("wait4");
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    std::printf("exit_status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}

double cpu_seconds(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) fail("clock_getcpuclockid");
    timespec t{};
    if (clock_gettime(clock, &t) != 0) fail("clock_gettime");
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Reads what the terminal shows for up to `seconds`; true once `wanted`
// has appeared in `seen`.
bool read_terminal(int master, std::string& seen, const std::string& wanted, double seconds) {
    Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(seconds));
    for (;;) {
        if (!wanted.empty() && seen.find(wanted) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) return false; // the command has gone
        seen.append(buffer, size_t(got));
    }
}

int prompt(double wait_seconds, char** command) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    Clock::time_point start = Clock::now();
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) fail("forkpty");
    if (child == 0) {
        setenv("TERM", "xterm", 0);
        execvp(command[0], command);
        _exit(127);
    }
    std::string seen;
    // The prompt's row is drawn, then the cursor is shown where the typing
    // will go: from then on the program waits for a key.
    if (!read_terminal(master, seen, "\x1b[?25h", 10)) {
        std::fprintf(stderr, "probe: no prompt within 10 s; the terminal showed:\n%s\n",
                     seen.c_str());
        kill(child, SIGKILL);
        return 1;
    }
    double to_prompt = std::chrono::duration<double>(Clock::now() - start).count();
    double before = cpu_seconds(child);
    read_terminal(master, seen, "", wait_seconds);
    double waiting = cpu_seconds(child) - before;
    const char answer[] = "107\r";
    if (write(master, answer, sizeof answer - 1) < 0) fail("write");
    read_terminal(master, seen, "", 2); // lets it end; the output is drained
    int status = 0;
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(20000);
    if (waitpid(child, &status, WNOHANG) == 0) kill(child, SIGKILL), waitpid(child, &status, 0);
    std::printf("to_prompt_ms %.3f\n", to_prompt * 1e3);
    std::printf("cpu_while_waiting_ms %.3f\n", waiting * 1e3);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "rss") == 0 && std::strcmp(argv[3], "--") == 0)
        return rss(argv[2], argv + 4);
    if (argc >= 5 && std::strcmp(argv[1], "prompt") == 0 && std::strcmp(argv[3], "--") == 0)
        return prompt(std::atof(argv[2]), argv + 4);
    std::fprintf(stderr, "usage: probe rss INPUT -- COMMAND...\n"
                         "       probe prompt WAIT -- COMMAND...\n");
    return 2;
}
