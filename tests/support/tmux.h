#pragma once
// A real terminal for the terminal front ends: a detached tmux session on a private server
// socket, driven by sending keys and read by capturing the pane.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct TmuxSession {
    std::string socket;       // tmux -L name, unique per session
    std::string socket_path;  // the server's socket file, removed by tmux_kill
    int width = 0;
    int height = 0;
    bool running = false;
};

// Starts a private tmux server with one session of `width` x `height` that runs `command` with
// /bin/sh -c. Returns false when tmux could not start it.
bool tmux_start(TmuxSession* session, const std::string& command, int width, int height);

// Sends tmux key names ("j", "Enter", "Escape", "C-r", "BSpace"), one key each.
bool tmux_send_keys(TmuxSession* session, const std::vector<std::string>& keys);
// Sends one key `count` times.
bool tmux_send_key_repeated(TmuxSession* session, const std::string& key, int count);
// Sends text as typed characters.
bool tmux_send_text(TmuxSession* session, const std::string& text);
// Writes raw bytes to the pane's terminal, as a terminal would (mouse reports, for instance).
bool tmux_send_bytes(TmuxSession* session, const std::string& bytes);
// Writes `first`, then `rest` `ms` later, as a terminal whose bytes a network split. The tmux
// server keeps the time in between: two tmux clients would add the time of starting the second,
// long on a loaded machine.
bool tmux_send_bytes_apart(TmuxSession* session, const std::string& first, int ms, const std::string& rest);

// The pane's visible lines, each padded with blanks to the width. With `escapes`, the lines
// carry the escape sequences of their attributes and colours, unpadded.
std::vector<std::string> tmux_capture(TmuxSession* session, bool escapes = false);
// One character cell of the pane with its attributes; colours are the numbers of the terminal's
// palette (0 black, 1 red, 2 green, 4 blue, 6 cyan, 7 white), -1 for the default colour.
struct TmuxCell {
    char ch = ' ';
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool reverse = false;
};

// The visible cells, row by row, each row `width` cells wide.
std::vector<std::vector<TmuxCell>> tmux_capture_cells(TmuxSession* session);

// The visible lines joined with newlines.
std::string tmux_screen_text(TmuxSession* session);
// Captured lines joined with newlines, for comparing whole screens and for failure messages.
std::string tmux_join_lines(const std::vector<std::string>& lines);
// Whether any of the lines holds `text`.
bool tmux_lines_have(const std::vector<std::string>& lines, const std::string& text);

// Polls the screen every 20 ms until `ready` holds or `timeout_ms` passed; returns whether it held.
// The last capture is left in `*last` when given.
bool tmux_wait_until(TmuxSession* session, const std::function<bool(const std::vector<std::string>&)>& ready,
                     int timeout_ms, std::vector<std::string>* last = nullptr);
bool tmux_wait_for_text(TmuxSession* session, const std::string& text, int timeout_ms);

// The process id of the program the pane runs (the shell started by tmux_start).
pid_t tmux_pane_pid(TmuxSession* session);
// The first process named `name` among the descendants of the pane's program, 0 if none: the
// program under test when a script in the pane started it.
pid_t tmux_pane_descendant(TmuxSession* session, const std::string& name);

// Resizes the session's window.
bool tmux_resize(TmuxSession* session, int width, int height);

// Ends the session and its server and removes the socket file; the pane's processes get SIGHUP.
void tmux_kill(TmuxSession* session);
