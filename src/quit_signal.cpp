#include "quit_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace {

volatile sig_atomic_t quit_signal = 0;
// The pipe the record is mirrored to: its read end is quit_signal_fd.
int pipe_ends[2] = {-1, -1};

// Each of the three kinds is recorded at most once (the handler resets itself), so the pipe never
// holds more than three bytes and the write never blocks.
void mirror_to_pipe() {
    if (pipe_ends[1] < 0) return;
    int saved = errno;
    const char byte = 1;
    ssize_t written = write(pipe_ends[1], &byte, 1);
    (void)written;
    errno = saved;
}

void record_quit_signal(int sig) {
    quit_signal = sig;
    mirror_to_pipe();
}

// Both ends above the standard descriptors, close-on-exec, non-blocking.
void make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (int i = 0; i < 2; i++) {
        if (ends[i] > STDERR_FILENO) continue;
        int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(ends[i]);
        ends[i] = moved;
    }
    if (ends[0] < 0 || ends[1] < 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
        return;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    pipe_ends[0] = ends[0];
    pipe_ends[1] = ends[1];
}

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void install(int sig) {
    struct sigaction action = {};
    action.sa_handler = record_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;  // one-shot, and no restart of interrupted calls
    sigaction(sig, &action, nullptr);
}

}  // namespace

void quit_signal_install(void) {
    if (pipe_ends[0] < 0) make_pipe();
    install(SIGINT);
    install(SIGTERM);
    install(SIGHUP);
}

bool quit_signal_received(void) { return quit_signal != 0; }

int quit_signal_number(void) { return quit_signal; }

int quit_signal_fd(void) { return pipe_ends[0]; }

bool quit_signal_handles(int sig) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == record_quit_signal;
}

void quit_signal_hold(void) {
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void quit_signal_release(void) {
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool quit_signal_take_held(void) {
    if (quit_signal != 0) return true;
    sigset_t set = quit_signals();
    const timespec none = {0, 0};
    int sig = sigtimedwait(&set, nullptr, &none);
    if (sig <= 0) return false;
    quit_signal = sig;
    mirror_to_pipe();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    return true;
}
