/*
 * Runs a program as a child process and collects what it prints. process_start makes three pipes,
 * forks and fills in a ChildProcess, the state that the other functions share. One helper reads
 * both output pipes into `out` and `err`; the waits for a text or for the exit repeat it until
 * they succeed or their deadline passes. A second helper collects the exit status once and forgets
 * the pid. After a successful start, call process_cleanup at the end: it ends a child still
 * running and closes the pipes.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "wait.h"

namespace {

// With WAIT_SCALE 4 in a sanitizer build this is 20000 ms, otherwise 5000.
constexpr int KILL_DEADLINE_MS = 5000 * WAIT_SCALE;

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, so 0.9 ms left already counts as passed. A passed deadline
// gives 0 and not a negative number, which poll would take as waiting without limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The -1 marks the pipe as closed for every later check and makes a second call harmless, even if
// the number has been reused for another file by then.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The child's environment: ours with the changes applied. Built before fork, because the child of
// a threaded process may only make async-signal-safe calls.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; entry++) result.emplace_back(*entry);
    for (const std::string& change : changes) {
        // A bare "NAME" has no '=': find gives npos and substr takes the whole string.
        std::string name = change.substr(0, change.find('='));
        // Comparing with the '=' included keeps longer names: a change to "PATH" removes
        // "PATH=/bin" but not "PATHS=x". Since the old entry goes first, the last of several
        // changes to one name wins.
        std::erase_if(result,
                      [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) result.push_back(change);
    }
    return result;
}

// The pointers lead into `strings`, which must outlive the result unchanged. exec needs the null
// at the end.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

// Reads whatever either pipe offers within `timeout_ms`. Returns the bytes read, or -1 once both
// pipes are closed.
int pump(ChildProcess* child, int timeout_ms) {
    pollfd fds[2];
    int* owners[2];
    std::string* sinks[2];
    // Only open pipes go into the arrays, packed from index 0, so with standard output closed,
    // standard error takes slot 0. `owners` and `sinks` lead back to the child's fields.
    int count = 0;
    if (child->stdout_fd >= 0) {
        fds[count] = {child->stdout_fd, POLLIN, 0};
        owners[count] = &child->stdout_fd;
        sinks[count++] = &child->out;
    }
    if (child->stderr_fd >= 0) {
        fds[count] = {child->stderr_fd, POLLIN, 0};
        owners[count] = &child->stderr_fd;
        sinks[count++] = &child->err;
    }
    if (count == 0) return -1;
    int ready = poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR) return -1;
    int total = 0;
    for (int i = 0; i < count && ready > 0; i++) {
        // When the last writer closes, poll may report POLLHUP without POLLIN; the read then
        // returns 0 and the pipe is closed here. Skipping it would make each later poll return at
        // once.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
            total += static_cast<int>(n);
        } else if (n == 0 || errno != EINTR) {
            close_fd(owners[i]);
        }
    }
    return child->stdout_fd >= 0 || child->stderr_fd >= 0 ? total : -1;
}

bool wait_for(ChildProcess* child, const std::string* stream, const std::string& text, int timeout_ms,
              size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches the collected text again from `from`, not just the newest bytes, so a text
        // split between two reads is found. It also comes before any reading, so text that arrived
        // earlier succeeds even with a timeout of 0.
        if (stream->size() >= from && stream->find(text, from) != std::string::npos) return true;
        int left = remaining_ms(deadline);
        if (left == 0 || pump(child, left) < 0) {
            return stream->size() >= from && stream->find(text, from) != std::string::npos;
        }
    }
}

// Dropping the pid matters: once reaped, its number may go to another process, which a later
// signal would hit.
void record_status(ChildProcess* child, int status) {
    child->exited = true;
    child->pid = -1;
    if (WIFEXITED(status)) child->exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) child->term_signal = WTERMSIG(status);
}

// Does not block. A child that was never started has pid -1 and gives false; one reaped before
// gives true again.
bool reap(ChildProcess* child) {
    if (child->pid <= 0) return child->exited;
    int status;
    if (waitpid(child->pid, &status, WNOHANG) != child->pid) return false;
    record_status(child, status);
    return true;
}

}  // namespace

bool process_start(ChildProcess* child, const std::string& program, const std::vector<std::string>& args,
                   const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of the started program, and out of others started
    // later. A program holding a copy of its own stdin_fd would not see the end of its input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        return false;
    }
    std::vector<std::string> arg_strings = {program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(arg_strings);
    std::vector<std::string> env_strings = child_environment(options.environment);
    std::vector<char*> envp = pointers(env_strings);

    // Opened before fork: the child of a threaded process may only make async-signal-safe calls.
    int null_fd = options.detached ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (options.detached && null_fd < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return false;
    }
    // Taken before the fork, so that the child can tell below whether its parent has died in the
    // meantime.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (options.detached && setsid() < 0) _exit(124);
        // The copies made by dup2 do not carry close-on-exec, so exactly these three survive the
        // exec.
        dup2(null_fd >= 0 ? null_fd : in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The test may have changed these; the child starts with the defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec, and process_send leaves SIGPIPE ignored in
        // the test.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // A test that dies (a sanitizer's abort) takes its programs with it: none is left waiting
        // on a pipe or a session manager that is gone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(125);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
            _exit(126);
        }
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails. process_start has returned true by then, so a program that
        // is not found shows as exit code 127.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end of the output pipes,
    // reading them would not reach their end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) close(fd);
        return false;
    }
    *child = ChildProcess();
    // The caller's object is changed only after a successful fork; a false return leaves it as it
    // was.
    child->pid = pid;
    child->stdin_fd = in_pipe[1];
    child->stdout_fd = out_pipe[0];
    child->stderr_fd = err_pipe[0];
    return true;
}

bool process_start_ostinel(ChildProcess* child, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
    return process_start(child, OSTINEL_BINARY, args, options);
}

bool process_send(ChildProcess* child, const std::string& text) {
    if (child->stdin_fd < 0) return false;
    // A child that has gone away must fail the write, not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // One write may take only part of the text, so the loop goes on from `done`. On failure, some
    // of the text may already have reached the child.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(child->stdin_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool process_send_line(ChildProcess* child, const std::string& line) {
    return process_send(child, line + "\n");
}

void process_close_stdin(ChildProcess* child) { close_fd(&child->stdin_fd); }

int process_read(ChildProcess* child, int timeout_ms) { return pump(child, timeout_ms); }

bool process_wait_for_output(ChildProcess* child, const std::string& text, int timeout_ms, size_t from) {
    return wait_for(child, &child->out, text, timeout_ms, from);
}

bool process_wait_for_error(ChildProcess* child, const std::string& text, int timeout_ms, size_t from) {
    return wait_for(child, &child->err, text, timeout_ms, from);
}

// The check on pid is essential: kill with -1 would signal every process the test may signal.
bool process_signal(ChildProcess* child, int sig) { return child->pid > 0 && kill(child->pid, sig) == 0; }

bool process_wait_exit(ChildProcess* child, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Keep reading while waiting, so that a child blocked on a full pipe can finish. A process it
    // started may hold the pipes open after it exits, so the exit, not the pipes' end, decides.
    while (!reap(child)) {
        int left = remaining_ms(deadline);
        if (left == 0) return false;
        // Waits at most 10 ms at a time, because an exit need not wake poll while another process
        // holds the pipes. With both pipes closed pump returns at once, and the sleep prevents a
        // busy loop.
        if (pump(child, std::min(left, 10)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The child may have written more just before it exited; this takes what is still in the pipes
    // without waiting.
    while (pump(child, 0) > 0) {
    }
    return true;
}

void process_cleanup(ChildProcess* child, int grace_ms) {
    // Reaping first spares a child that has already ended the signals and the grace period.
    if (child->pid > 0 && !reap(child)) {
        kill(child->pid, SIGTERM);
        if (!process_wait_exit(child, grace_ms)) {
            kill(child->pid, SIGKILL);
            // Even SIGKILL waits for a process stuck in the kernel: the test fails, it does not hang.
            if (!process_wait_exit(child, KILL_DEADLINE_MS))
                ADD_FAILURE() << "process " << child->pid << " still there " << KILL_DEADLINE_MS
                              << " ms after SIGKILL";
        }
    }
    close_fd(&child->stdin_fd);
    close_fd(&child->stdout_fd);
    close_fd(&child->stderr_fd);
}

bool process_run(ChildProcess* child, const std::string& program, const std::vector<std::string>& args,
                 int timeout_ms, const ProcessOptions& options) {
    if (!process_start(child, program, args, options)) return false;
    process_close_stdin(child);
    bool done = process_wait_exit(child, timeout_ms);
    // After a timeout this ends the program, so the result is false although `exited` is normally
    // true, with a `term_signal` such as SIGTERM.
    process_cleanup(child);
    return done;
}
