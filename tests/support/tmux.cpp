/*
 * Drives programs in a terminal by giving each session a tmux server of its own; each action and
 * each look at the screen is a tmux command that run_tmux runs to its end. tmux_start comes first,
 * as it picks the socket name that the other calls address. Tests then send keys or bytes and poll
 * the screen with tmux_wait_until, because a sent key says nothing about when the program has
 * drawn its answer. Captures are fitted to the width and height kept in the session, so
 * tmux_resize updates both. tmux_kill ends the server and removes its socket.
 */
#include "tmux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Runs tmux with `args` on the session's socket and returns its exit status (-1 when it could not
// run); its standard output goes to `*out` when given.
int run_tmux(const TmuxSession* session, const std::vector<std::string>& args, std::string* out = nullptr) {
    // The socket name keeps the session apart from the user's own tmux server, and the empty
    // configuration file keeps the user's settings out of the tests.
    std::vector<std::string> all = {"tmux", "-L", session->socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not change from here on.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execvp("tmux", argv.data());
        _exit(127);
    }
    // With our own writing end open, the read loop would never reach the end of the output.
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    // Waiting comes after reading: a tmux blocked on a full pipe could not exit.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command name of a process (its /proc comm), empty when it is gone.
std::string process_name(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return "";
    char name[64] = "";
    if (!fgets(name, sizeof(name), file)) name[0] = '\0';
    fclose(file);
    std::string text = name;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A newline ends a line, so "a\n\nb\n" gives "a", "" and "b", with no empty line after the last.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Applies one SGR parameter list ("1;37;40") to `cell`.
void apply_sgr(const std::string& params, TmuxCell* cell) {
    std::vector<int> values;
    size_t start = 0;
    // The `<=` lets an empty list through once, giving the single value 0: a bare "\033[m" is a
    // reset. In the same way "1;" gives 1 and 0.
    while (start <= params.size()) {
        size_t end = params.find(';', start);
        if (end == std::string::npos) end = params.size();
        values.push_back(end > start ? atoi(params.substr(start, end - start).c_str()) : 0);
        start = end + 1;
    }
    for (size_t i = 0; i < values.size(); i++) {
        int v = values[i];
        if (v == 0)
            *cell = TmuxCell();
        else if (v == 1)
            cell->bold = true;
        else if (v == 22)
            cell->bold = false;
        else if (v == 7)
            cell->reverse = true;
        else if (v == 27)
            cell->reverse = false;
        else if (v >= 30 && v <= 37)
            cell->fg = v - 30;
        else if (v == 39)
            cell->fg = -1;
        else if (v >= 40 && v <= 47)
            cell->bg = v - 40;
        else if (v == 49)
            cell->bg = -1;
        else if ((v == 38 || v == 48) && i + 2 < values.size() && values[i + 1] == 5) {
            (v == 38 ? cell->fg : cell->bg) = values[i + 2];
            // Steps over the 5 and the colour number, which would otherwise be taken for codes of
            // their own: in "38;5;1" the 1 would turn on bold. Both forms number colours alike, so
            // "31" and "38;5;1" each set fg to 1.
            i += 2;
        }
    }
}

std::vector<TmuxCell> parse_attributed_line(const std::string& line, int width) {
    std::vector<TmuxCell> cells;
    // Carries the attributes from one escape sequence to the characters after it, until the next
    // sequence changes them.
    TmuxCell current;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
            size_t end = line.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
            // A sequence without its final letter ends the parsing; the cells so far are kept.
            if (end == std::string::npos) break;
            // Only 'm' sequences set attributes; others are dropped without making a cell.
            if (line[end] == 'm') apply_sgr(line.substr(i + 2, end - i - 2), &current);
            // Stops on the final letter, and the loop's own step moves past it.
            i = end;
            continue;
        }
        TmuxCell cell = current;
        cell.ch = line[i];
        cells.push_back(cell);
    }
    // Fills up with default cells or cuts, so that a test can index any column below `width`.
    cells.resize(static_cast<size_t>(width));
    return cells;
}

// The first process named `name` among the descendants of `pid` (depth first), 0 if none.
pid_t find_descendant(pid_t pid, const std::string& name) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE* children = fopen(path.c_str(), "r");
    // A process that has ended in the meantime has no such file and counts as having no children.
    if (!children) return 0;
    pid_t found = 0;
    int child;
    while (found == 0 && fscanf(children, "%d", &child) == 1) {
        // The kernel keeps at most 15 characters of a command name, so a longer `name` never
        // matches.
        if (process_name(child) == name)
            found = child;
        else
            found = find_descendant(child, name);
    }
    fclose(children);
    return found;
}

}  // namespace

bool tmux_start(TmuxSession* session, const std::string& command, int width, int height) {
    static std::atomic<int> counter{0};
    // The pid separates test processes running side by side, the counter the sessions within one:
    // process 4711 makes "ostinel-tmux-4711-0", then "ostinel-tmux-4711-1".
    session->socket = "ostinel-tmux-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    session->width = width;
    session->height = height;
    int status = run_tmux(session, {"new-session", "-d", "-x", std::to_string(width), "-y",
                                    std::to_string(height), "/bin/sh", "-c", command});
    session->running = status == 0;
    if (session->running) {
        std::string path;
        // Asks tmux for the path, since the directory depends on the user and the environment.
        // tmux_kill needs it to remove the file.
        run_tmux(session, {"display-message", "-p", "#{socket_path}"}, &path);
        while (!path.empty() && path.back() == '\n') path.pop_back();
        session->socket_path = path;
    }
    return session->running;
}

bool tmux_send_keys(TmuxSession* session, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // Each key is a tmux run of its own. After a failure the keys before it have already been
        // sent.
        if (run_tmux(session, {"send-keys", key}) != 0) return false;
    }
    return true;
}

bool tmux_send_key_repeated(TmuxSession* session, const std::string& key, int count) {
    // One command sends all the repeats, so no process start comes between them.
    return run_tmux(session, {"send-keys", "-N", std::to_string(count), key}) == 0;
}

bool tmux_send_text(TmuxSession* session, const std::string& text) {
    // With -l the text is typed as it stands: "Enter" gives five letters, not the key.
    return run_tmux(session, {"send-keys", "-l", text}) == 0;
}

namespace {

void add_send_bytes(std::vector<std::string>* args, const std::string& bytes) {
    args->push_back("send-keys");
    args->push_back("-H");
    // Each byte becomes two hex digits, so "\033[A" is sent as 1b 5b 41. The char must be
    // unsigned: a negative one would print as "ffffffe2" and be cut to "ff".
    for (unsigned char c : bytes) {
        char item[3];
        snprintf(item, sizeof(item), "%02x", c);
        args->push_back(item);
    }
}

}  // namespace

bool tmux_send_bytes(TmuxSession* session, const std::string& bytes) {
    std::vector<std::string> args;
    add_send_bytes(&args, bytes);
    return run_tmux(session, args) == 0;
}

bool tmux_send_bytes_apart(TmuxSession* session, const std::string& first, int ms, const std::string& rest) {
    char delay[32];
    // tmux takes the delay in seconds: 50 ms becomes "0.050".
    snprintf(delay, sizeof(delay), "%.3f", ms / 1000.0);
    std::vector<std::string> args;
    add_send_bytes(&args, first);
    // run-shell without a command and without -b holds the queue for the delay.
    for (const char* part : {";", "run-shell", "-d"}) args.push_back(part);
    args.push_back(delay);
    args.push_back(";");
    add_send_bytes(&args, rest);
    // Both halves and the delay go in one command list, so the server times the gap and starting a
    // second tmux adds nothing to it.
    return run_tmux(session, args) == 0;
}

std::vector<std::string> tmux_capture(TmuxSession* session, bool escapes) {
    std::string text;
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) {
        args.push_back("-e");
        args.push_back("-N");  // keep trailing blanks: they carry colours
    }
    // A failed capture gives no lines at all, unlike a blank screen, which gives `height` lines.
    if (run_tmux(session, args, &text) != 0) return {};
    std::vector<std::string> lines = split_lines(text);
    lines.resize(static_cast<size_t>(session->height));
    // Lines with escapes are left alone, as their length also counts the escape bytes;
    // parse_attributed_line fits the cells to the width instead.
    if (!escapes) {
        for (std::string& line : lines) {
            if (line.size() < static_cast<size_t>(session->width))
                line.resize(static_cast<size_t>(session->width), ' ');
        }
    }
    return lines;
}

std::vector<std::vector<TmuxCell>> tmux_capture_cells(TmuxSession* session) {
    std::vector<std::vector<TmuxCell>> rows;
    for (const std::string& line : tmux_capture(session, true)) {
        rows.push_back(parse_attributed_line(line, session->width));
    }
    return rows;
}

std::string tmux_screen_text(TmuxSession* session) { return tmux_join_lines(tmux_capture(session)); }

std::string tmux_join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Looks within single lines, so text that wraps onto the next row is not found.
bool tmux_lines_have(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

bool tmux_wait_until(TmuxSession* session, const std::function<bool(const std::vector<std::string>&)>& ready,
                     int timeout_ms, std::vector<std::string>* last) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::vector<std::string> lines = tmux_capture(session);
        // `ready` gets an empty list when the capture failed, so it must check the size before
        // indexing a row.
        bool done = ready(lines);
        // Stored in every round, so that after a timeout the caller holds the last screen that was
        // judged.
        if (last) *last = lines;
        if (done) return true;
        // Checked after the look, so even a timeout of 0 judges the screen once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool tmux_wait_for_text(TmuxSession* session, const std::string& text, int timeout_ms) {
    return tmux_wait_until(
        session, [&](const std::vector<std::string>& lines) { return tmux_lines_have(lines, text); },
        timeout_ms);
}

pid_t tmux_pane_pid(TmuxSession* session) {
    std::string text;
    if (run_tmux(session, {"display-message", "-p", "#{pane_pid}"}, &text) != 0) return -1;
    return static_cast<pid_t>(atoi(text.c_str()));
}

pid_t tmux_pane_descendant(TmuxSession* session, const std::string& name) {
    pid_t shell = tmux_pane_pid(session);
    // Searches below the pane's process, never that process itself. An unknown pane also gives 0.
    return shell > 0 ? find_descendant(shell, name) : 0;
}

bool tmux_resize(TmuxSession* session, int width, int height) {
    if (run_tmux(session, {"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)}) !=
        0) {
        return false;
    }
    // Recorded only after tmux agreed, so that captures keep matching the real window.
    session->width = width;
    session->height = height;
    return true;
}

void tmux_kill(TmuxSession* session) {
    // Makes a second call, or one after a failed start, do nothing.
    if (!session->running) return;
    run_tmux(session, {"kill-server"});
    // The server leaves its socket file behind.
    if (!session->socket_path.empty()) unlink(session->socket_path.c_str());
    session->running = false;
}
