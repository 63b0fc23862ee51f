#include "quit_signal.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace {

volatile sig_atomic_t quit_signal = 0;

void record_quit_signal(int sig) { quit_signal = sig; }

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
    install(SIGINT);
    install(SIGTERM);
    install(SIGHUP);
}

bool quit_signal_received(void) { return quit_signal != 0; }

int quit_signal_number(void) { return quit_signal; }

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
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    return true;
}
