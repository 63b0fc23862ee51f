// The grid's input: key reads that wait with poll, so the loop can redraw while no key arrives;
// telling the entry's SIGINT and SIGTERM apart from the terminal library's own signals; and mouse
// clicks on the cells.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quit_signal.h"
#include "tui_geometry.h"
#include "tui_internal.h"

namespace tui {

namespace {

// Set after a key was read: the terminal library may hold further keys back (the rest of an
// escape sequence that matched nothing), which poll on the terminal would not report.
bool keys_may_be_pending = false;
// Whether the entry's SIGINT and SIGTERM handlers reset themselves when they run (see
// termination_signal_arrived), and whether they are the quit module's.
bool signal_handlers_reset = false;
bool quit_handlers_installed = false;

bool signal_resets_when_caught(int sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) return false;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) return false;
    return (action.sa_flags & SA_RESETHAND) != 0;
}

bool signal_back_at_default(int sig) {
    struct sigaction action;
    return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
}

// The terminal library's own signals (a window resize, a suspend and resume) interrupt poll as
// well and must not end the grid. The entry's one-shot handlers tell a SIGINT or SIGTERM apart:
// once one of them has run, that signal's action is back at the default. With handlers that do
// not reset themselves the signals cannot be told apart, and every interruption ends the grid.
bool termination_signal_arrived() {
    if (quit_signal_received()) return true;
    // The quit module's own handlers record their signal: asking the kernel for the handlers (two
    // system calls) at each of the stage view's 25 redraws a second would tell nothing more.
    if (!signal_handlers_reset || quit_handlers_installed) return false;
    return signal_back_at_default(SIGINT) || signal_back_at_default(SIGTERM);
}

// Standard error's pipe while the grid runs (see stray_output_start): its read end, and the
// terminal that standard error was before.
int stray_read_fd = -1;
int stray_terminal_fd = -1;
bool stray_unseen = true;

bool same_terminal(int a, int b) {
    struct stat sa, sb;
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void pass_on_stray_output() {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(stray_read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t done = 0; done < got;) {
            ssize_t written = write(stray_terminal_fd, buffer + done, static_cast<size_t>(got - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += written;
        }
    }
}

int read_pending_key() {
    nodelay(stdscr, TRUE);
    int key = wgetch(stdscr);
    nodelay(stdscr, FALSE);
    return key;
}

}  // namespace

void input_start() {
    signal_handlers_reset = signal_resets_when_caught(SIGINT) && signal_resets_when_caught(SIGTERM);
    quit_handlers_installed = quit_signal_fd() >= 0 && quit_signal_handles(SIGINT) && quit_signal_handles(SIGTERM);
    keys_may_be_pending = false;
}

int read_key(int timeout_ms, int wake_fd, bool* woken) {
    if (woken) *woken = false;
    if (termination_signal_arrived()) return ERR;
    if (keys_may_be_pending) {
        int key = read_pending_key();
        if (key != ERR) return key;
        keys_may_be_pending = false;
    }
    // The quit signal's descriptor too, so that a wait with no timeout still ends at one.
    const int quit_fd = quit_signal_fd();
    pollfd waits[4] = {
        {STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}, {quit_fd, POLLIN, 0}, {stray_read_fd, POLLIN, 0}};
    int ready = poll(waits, 4, timeout_ms);
    if (ready < 0) {
        if (errno != EINTR || termination_signal_arrived()) return ERR;
        if (!signal_handlers_reset) return ERR;
        keys_may_be_pending = true;  // a resize is reported as KEY_RESIZE by the next read
        return NO_KEY;
    }
    if (ready > 0 && waits[2].revents != 0) return ERR;
    if (woken) *woken = ready > 0 && waits[1].revents != 0;
    if (ready == 0 || waits[0].revents == 0) return NO_KEY;
    int key = wgetch(stdscr);
    if (key != ERR) keys_may_be_pending = true;
    return key;
}

void stray_output_start(bool own_terminal) {
    // On a screen the caller made, where standard error goes is not known.
    stray_unseen = !own_terminal;
    if (!own_terminal || stray_read_fd >= 0 || !same_terminal(STDERR_FILENO, STDOUT_FILENO)) return;
    stray_unseen = true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Both ends without blocking: a writer that finds the pipe full loses its line rather than
    // waits (a JACK thread among them), as a line under the screen is lost anyway, and the grid
    // drains the pipe without waiting.
    int terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (terminal < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        if (terminal >= 0) close(terminal);
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);
    stray_read_fd = ends[0];
    stray_terminal_fd = terminal;
    stray_unseen = false;
}

void stray_output_stop() {
    if (stray_read_fd < 0) return;
    fflush(stderr);
    dup2(stray_terminal_fd, STDERR_FILENO);
    pass_on_stray_output();
    close(stray_read_fd);
    close(stray_terminal_fd);
    stray_read_fd = stray_terminal_fd = -1;
}

bool stray_output_take() {
    if (stray_read_fd < 0) return false;
    pollfd wait = {stray_read_fd, POLLIN, 0};
    if (poll(&wait, 1, 0) <= 0) return false;
    pass_on_stray_output();
    return true;
}

bool stray_output_unseen() { return stray_unseen; }

void stray_output_set_unseen(bool unseen) { stray_unseen = unseen; }

void handle_mouse_event(MEVENT* event) {
    TuiState& ui = tui_state();
    int grid_row = grid_row_at(event->y);
    int grid_col = tui_col_at(event->x);
    if (grid_row < 0 || grid_row >= GRID_ROWS || grid_col < 0 || grid_col >= GRID_COLS) return;
    mmask_t buttons = event->bstate;
    if (!(buttons & GRID_MOUSE_EVENTS)) return;
    ui.selected_row = grid_row;
    ui.selected_col = grid_col;
    if (buttons & BUTTON1_CLICKED) {
        engine_trigger_clip(ui.engine, grid_to_clip_index(grid_row, grid_col));
    } else if (buttons & BUTTON3_CLICKED) {
        engine_reset_clip(ui.engine, grid_to_clip_index(grid_row, grid_col));
    } else {
        engine_trigger_scene(ui.engine, ui.selected_row);  // middle click or left double click
    }
}

}  // namespace tui
