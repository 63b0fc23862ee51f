#pragma once
// A child process with pipes to its standard input, output and error, for driving the ostinel
// binary (OSTINEL_BINARY) or any other program from a test: send lines, wait for output with a
// timeout, signal it, wait for its exit with a timeout.

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string out;  // everything read from its standard output so far
    std::string err;  // everything read from its standard error so far
    bool exited = false;
    int exit_code = -1;   // exit status, when it exited normally
    int term_signal = 0;  // the signal that ended it, if one did
};

struct ProcessOptions {
    std::string working_directory;  // empty: the test's own
    // Changes to the inherited environment: "NAME=value" sets NAME, a bare "NAME" removes it.
    std::vector<std::string> environment;
    // As a desktop or a session manager starts a program: a session of its own (setsid), so no
    // controlling terminal, and standard input on /dev/null. Output is still piped to the test.
    bool detached = false;
};

// Starts `program` (found on PATH when it has no slash) with `args` (not including argv[0],
// which is the program). Returns false if it could not be started.
bool process_start(ChildProcess* child, const std::string& program, const std::vector<std::string>& args,
                   const ProcessOptions& options = {});
// The ostinel binary under test.
bool process_start_ostinel(ChildProcess* child, const std::vector<std::string>& args,
                           const ProcessOptions& options = {});

// Writes `text` to its standard input. Returns false if the pipe is closed.
bool process_send(ChildProcess* child, const std::string& text);
// Writes `line` and a newline.
bool process_send_line(ChildProcess* child, const std::string& line);
// Closes its standard input: the child reads end of input.
void process_close_stdin(ChildProcess* child);

// Reads whatever output arrives within `timeout_ms` (returning as soon as some does). Returns the
// number of bytes read, or -1 once both pipes are closed.
int process_read(ChildProcess* child, int timeout_ms);

// Reads output until `text` has appeared in standard output at or after `from` (a position in
// `out`), or the timeout passes, or both pipes are closed. Returns whether it appeared.
bool process_wait_for_output(ChildProcess* child, const std::string& text, int timeout_ms, size_t from = 0);
// The same for standard error.
bool process_wait_for_error(ChildProcess* child, const std::string& text, int timeout_ms, size_t from = 0);

bool process_signal(ChildProcess* child, int sig);

// Reads the rest of its output and waits for it to exit, at most `timeout_ms`. Returns whether
// it exited; `exit_code` / `term_signal` then tell how.
bool process_wait_exit(ChildProcess* child, int timeout_ms);

// Ends a child still running (SIGTERM, then SIGKILL after `grace_ms`), reaps it and closes the
// pipes. Safe to call more than once.
void process_cleanup(ChildProcess* child, int grace_ms = 2000);

// Runs a program to completion (at most `timeout_ms`, then it is ended) with its standard input
// closed. Returns whether it exited in time; the child holds the output and status.
bool process_run(ChildProcess* child, const std::string& program, const std::vector<std::string>& args,
                 int timeout_ms, const ProcessOptions& options = {});
