// Line command front end: one command per line on standard input, confirmations on standard output.

#include "cli.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "quit_signal.h"

namespace {

// The line front end's replies go to standard output, one line each.
void print_reply(void*, const char* text) { printf("%s\n", text); }

// How often a wait for input looks for a quit signal that came just before the wait began, when
// there is no descriptor that tells of it.
constexpr int SIGNAL_CHECK_MS = 100;

// Waits until standard input has something to read (or has ended); false once a quit signal has
// arrived. Input is unbuffered (see cli_run), so nothing read ahead can be waiting unseen. The
// wait has no timeout: the quit signal's descriptor ends it, also for a signal that came before.
bool wait_for_input() {
    const int quit_fd = quit_signal_fd();
    for (;;) {
        if (quit_signal_received()) return false;
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_fd, POLLIN, 0}};
        int ready = poll(waits, quit_fd >= 0 ? 2 : 1, quit_fd >= 0 ? -1 : SIGNAL_CHECK_MS);
        if (ready > 0 && waits[0].revents == 0) continue;  // the signal's descriptor: checked above
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

}  // namespace

void cli_run(Engine* engine) {
    if (!engine) return;
    printf("Ostinel CLI\n");
    printf("Type 'help' for commands, 'quit' to exit.\n\n");
    // Unbuffered, so that a wait on the descriptor sees every line not yet taken.
    setvbuf(stdin, nullptr, _IONBF, 0);
    char line[COMMAND_LINE_SIZE];
    for (;;) {
        printf("> ");
        fflush(stdout);
        // A signal interrupts the read (the handler does not restart it) and ends the loop too.
        if (!wait_for_input() || !fgets(line, sizeof line, stdin)) return;
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        if (cli_process_line(engine, line) == 0) return;
    }
}

int cli_process_line(Engine* engine, const char* line) {
    if (!engine || !line) return 1;
    CommandContext context = {engine, print_reply, nullptr};
    return command_run_text(&context, COMMAND_LINE, line) == COMMAND_QUIT ? 0 : 1;
}
