// Grid front end: an 8 x 8 grid of clips with modal keys in the manner of a modal editor, mouse
// clicks, a visual selection, marks, a yank register and a `:` command line. It changes the engine
// only through the control functions and the save/load queue, and reads what it shows from the
// atomics that the engine and the transport publish.

#include "tui.h"

#include <curses.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum UIMode { MODE_NORMAL = 0, MODE_VISUAL = 1, MODE_MOVE = 2 };

// Colour pair numbers.
enum {
    COLOR_EMPTY = 1,
    COLOR_RECORDING = 2,
    COLOR_LOOPING = 3,
    COLOR_STOPPED = 4,
    COLOR_SELECTED = 5,
    COLOR_HELP = 6,
};

struct YankBuffer {
    int* clip_indices;
    int count;
};

constexpr int CODE_ESCAPE = 27;
constexpr int CODE_LINE_FEED = 10;
constexpr int CODE_CARRIAGE_RETURN = 13;
constexpr int CODE_DELETE = 127;
constexpr int CODE_CTRL_R = 18;
constexpr int MARK_COUNT = 26;
constexpr int CMD_BUFFER_SIZE = 256;

constexpr int TITLE_ROW = 0;
constexpr int SELECTED_LINE_ROW = 25;
constexpr int TRANSPORT_LINE_ROW = 26;
constexpr int MODE_LINE_ROW = 27;
constexpr int HELP_ROW = 28;

// Mouse events the grid acts on (0x108C with the version 2 mouse interface).
constexpr mmask_t GRID_MOUSE_EVENTS =
    BUTTON1_CLICKED | BUTTON1_DOUBLE_CLICKED | BUTTON2_CLICKED | BUTTON3_CLICKED;
constexpr int MOUSE_INTERVAL_MS = 10;
// Esc is a key of its own here, so it should not wait the library's default second.
constexpr int ESCAPE_DELAY_MS = 25;

// The screen is redrawn at least this often while no key arrives, so that changes made by the
// period (a recording that ends, a transport started by MIDI, a finished load) show on their own.
constexpr int REDRAW_INTERVAL_MS = 50;
constexpr long FULL_REPAINT_INTERVAL_MS = 1000;
// read_key's result when the wait ended without input.
constexpr int NO_KEY = -2;

const char* const HELP_LINES[] = {
    "=== Help ===",
    "h/j/k/l  - Navigate grid (left/down/up/right)",
    "t        - Trigger selected clip",
    "s        - Trigger scene (current row)",
    "Space    - Play/Pause transport",
    "S        - Stop transport",
    "C        - Toggle clock source (Internal/MIDI)",
    "q        - Toggle quantize mode (off/beat/bar)",
    "T        - Set quantize threshold",
    "x        - Reset transport position",
    "?        - Toggle help",
};

Engine* g_engine = nullptr;
int selected_row = 0;
int selected_col = 0;
bool show_help = false;
UIMode current_mode = MODE_NORMAL;

int visual_start_row = 0;
int visual_start_col = 0;
int visual_end_row = 0;
int visual_end_col = 0;
int marks[MARK_COUNT];
YankBuffer yank_buffer = {nullptr, 0};

char cmd_buffer[CMD_BUFFER_SIZE];
int cmd_pos = 0;

bool screen_started = false;
bool colours_available = false;
// Set after a key was read: the terminal library may hold further keys back (the rest of an
// escape sequence that matched nothing), which poll on the terminal would not report.
bool keys_may_be_pending = false;
// Whether the entry's SIGINT and SIGTERM handlers reset themselves when they run (see
// termination_signal_arrived).
bool signal_handlers_reset = false;
long last_full_repaint_ms = 0;

// ---------------------------------------------------------------------------------------------
// Key input

long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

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
    if (!signal_handlers_reset) return false;
    return signal_back_at_default(SIGINT) || signal_back_at_default(SIGTERM);
}

int read_pending_key() {
    nodelay(stdscr, TRUE);
    int key = wgetch(stdscr);
    nodelay(stdscr, FALSE);
    return key;
}

// One key code, NO_KEY when `timeout_ms` passed without input, or ERR when the read failed or a
// SIGINT or SIGTERM arrived.
int read_key(int timeout_ms) {
    if (termination_signal_arrived()) return ERR;
    if (keys_may_be_pending) {
        int key = read_pending_key();
        if (key != ERR) return key;
        keys_may_be_pending = false;
    }
    pollfd terminal = {STDIN_FILENO, POLLIN, 0};
    int ready = poll(&terminal, 1, timeout_ms);
    if (ready < 0) {
        if (errno != EINTR || !signal_handlers_reset || termination_signal_arrived()) return ERR;
        keys_may_be_pending = true;  // a resize is reported as KEY_RESIZE by the next read
        return NO_KEY;
    }
    if (ready == 0) return NO_KEY;
    int key = wgetch(stdscr);
    if (key != ERR) keys_may_be_pending = true;
    return key;
}

// Waits for one key without redrawing; ERR when the read failed.
int read_key_blocking() {
    int key;
    do {
        key = read_key(REDRAW_INTERVAL_MS);
    } while (key == NO_KEY);
    return key;
}

// ---------------------------------------------------------------------------------------------
// Drawing

int grid_to_clip_index(int row, int col) { return row * GRID_COLS + col; }

int state_to_color(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return COLOR_EMPTY;
        case CLIP_RECORDING: return COLOR_RECORDING;
        case CLIP_LOOPING: return COLOR_LOOPING;
        case CLIP_STOPPED: return COLOR_STOPPED;
    }
    return COLOR_EMPTY;
}

char state_to_char(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return ' ';
        case CLIP_RECORDING: return 'R';
        case CLIP_LOOPING: return 'L';
        case CLIP_STOPPED: return 'S';
    }
    return '?';
}

// Without colours the cursor and the selection are shown in reverse video, so they stay visible.
attr_t color_attributes(int color) {
    if (colours_available) return COLOR_PAIR(color);
    return color == COLOR_SELECTED ? A_REVERSE : A_NORMAL;
}

// The selection: the rectangle spanning both corners, inclusive.
struct Selection {
    int min_row, max_row, min_col, max_col;
};

Selection visual_selection() {
    Selection s;
    s.min_row = visual_start_row < visual_end_row ? visual_start_row : visual_end_row;
    s.max_row = visual_start_row < visual_end_row ? visual_end_row : visual_start_row;
    s.min_col = visual_start_col < visual_end_col ? visual_start_col : visual_end_col;
    s.max_col = visual_start_col < visual_end_col ? visual_end_col : visual_start_col;
    return s;
}

bool is_in_visual_selection(int row, int col) {
    if (current_mode != MODE_VISUAL) return false;
    Selection s = visual_selection();
    return row >= s.min_row && row <= s.max_row && col >= s.min_col && col <= s.max_col;
}

void draw_cell(int row, int col, bool selected) {
    int clip_idx = grid_to_clip_index(row, col);
    Clip* clip = &g_engine->clips[clip_idx];
    int y = 3 * row + 1;
    int x = 6 * col + 1;
    int color = state_to_color(static_cast<ClipState>(clip->state.load()));
    if (selected || is_in_visual_selection(row, col)) color = COLOR_SELECTED;
    attr_t attributes = color_attributes(color);
    wattr_on(stdscr, attributes, nullptr);
    for (int dy = 0; dy < 3; dy++) {
        for (int dx = 0; dx < 6; dx++) {
            if (wmove(stdscr, y + dy, x + dx) != ERR) waddch(stdscr, ' ');
        }
    }
    mvwprintw(stdscr, y + 1, x + 1, "%2d", clip_idx);
    char state_char = state_to_char(static_cast<ClipState>(clip->state.load()));
    if (wmove(stdscr, y + 1, x + 4) != ERR) waddch(stdscr, static_cast<chtype>(state_char));
    wattr_off(stdscr, attributes, nullptr);
}

const char* mode_to_string(UIMode mode) {
    switch (mode) {
        case MODE_NORMAL: return "NORMAL";
        case MODE_VISUAL: return "VISUAL";
        case MODE_MOVE: return "MOVE";
    }
    return "?";
}

void draw_status_lines() {
    int clip_idx = grid_to_clip_index(selected_row, selected_col);
    Clip* clip = &g_engine->clips[clip_idx];
    mvwprintw(stdscr, SELECTED_LINE_ROW, 0, "Selected: Clip %d | State: %s | Buffer: %zu samples", clip_idx,
              clip_state_to_string(static_cast<ClipState>(clip->state.load())), clip->buffer_size.load());

    Transport* transport = g_engine->transport;
    auto transport_state = static_cast<TransportState>(transport->state_atomic.load());
    auto clock_source = static_cast<ClockSource>(transport->clock_source_atomic.load());
    double bpm = static_cast<double>(transport->bpm_atomic_raw.load()) / 100.0;
    auto quantize_mode = static_cast<QuantizeMode>(g_engine->quantize_mode_atomic.load());
    mvwprintw(stdscr, TRANSPORT_LINE_ROW, 0,
              "Transport: %s | Clock: %s | BPM: %.1f | Quantize: %s | Threshold: %u",
              transport_state_to_string(transport_state), clock_source_to_string(clock_source), bpm,
              quantize_mode_to_string(quantize_mode), g_engine->quantize_threshold_atomic.load());

    mvwprintw(stdscr, MODE_LINE_ROW, 0, "Mode: %s", mode_to_string(current_mode));
}

void draw_help() {
    attr_t attributes = colours_available ? COLOR_PAIR(COLOR_HELP) : A_NORMAL;
    wattr_on(stdscr, attributes, nullptr);
    int row = HELP_ROW;
    for (const char* line : HELP_LINES) mvwprintw(stdscr, row++, 0, "%s", line);
    wattr_off(stdscr, attributes, nullptr);
}

// Lines that the engine and the worker print go straight to the terminal, under the screen, and
// the terminal library does not know about them; only a full repaint removes them. The screen is
// rebuilt from scratch in memory every time (werase), and the terminal is repainted in full after
// every key or click (the key may have printed, like the quantize confirmation, or queued a save
// or load whose report follows) and otherwise once a second. The timed redraws in between send
// only what changed, which keeps them cheap and free of flicker.
void draw_grid(bool full_repaint) {
    long now = monotonic_ms();
    if (now - last_full_repaint_ms >= FULL_REPAINT_INTERVAL_MS) full_repaint = true;
    if (full_repaint) {
        clearok(stdscr, TRUE);
        last_full_repaint_ms = now;
    }
    werase(stdscr);
    wattron(stdscr, A_BOLD);
    mvwprintw(stdscr, TITLE_ROW, 0, "Ostinel - 8x8 Clip Grid");
    wattroff(stdscr, A_BOLD);
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++) {
            draw_cell(row, col, row == selected_row && col == selected_col);
        }
    }
    draw_status_lines();
    if (show_help) draw_help();
    wrefresh(stdscr);
}

// ---------------------------------------------------------------------------------------------
// Selection, marks, yank and paste, scenes

// A new heap array of the selected clips in row-major order; the caller frees it.
int* get_selected_clips(int* count) {
    Selection s = visual_selection();
    *count = (s.max_row - s.min_row + 1) * (s.max_col - s.min_col + 1);
    int* list = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(*count)));
    if (!list) {
        *count = 0;
        return nullptr;
    }
    int n = 0;
    for (int r = s.min_row; r <= s.max_row; r++) {
        for (int c = s.min_col; c <= s.max_col; c++) list[n++] = grid_to_clip_index(r, c);
    }
    return list;
}

void delete_clips(int* clip_indices, int count) {
    for (int i = 0; i < count; i++) engine_reset_clip(g_engine, clip_indices[i]);
}

void free_yank_buffer() {
    free(yank_buffer.clip_indices);
    yank_buffer.clip_indices = nullptr;
    yank_buffer.count = 0;
}

void yank_clips(int* clip_indices, int count) {
    free_yank_buffer();
    if (count <= 0) return;
    int* copy = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(count)));
    if (!copy) return;
    memcpy(copy, clip_indices, sizeof(int) * static_cast<size_t>(count));
    yank_buffer.clip_indices = copy;
    yank_buffer.count = count;
}

// Paste copies no audio: each target goes through the trigger transition three times.
void paste_clips() {
    if (!yank_buffer.clip_indices || yank_buffer.count == 0) return;
    int first = yank_buffer.clip_indices[0];
    int row_offset = selected_row - first / GRID_COLS;
    int col_offset = selected_col - first % GRID_COLS;
    for (int i = 0; i < yank_buffer.count; i++) {
        int new_row = yank_buffer.clip_indices[i] / GRID_COLS + row_offset;
        int new_col = yank_buffer.clip_indices[i] % GRID_COLS + col_offset;
        if (new_row < 0 || new_row >= GRID_ROWS || new_col < 0 || new_col >= GRID_COLS) continue;
        int target = grid_to_clip_index(new_row, new_col);
        for (int n = 0; n < 3; n++) engine_trigger_clip(g_engine, target);
    }
}

void set_mark(char mark_char) {
    if (mark_char < 'a' || mark_char > 'z') return;
    marks[mark_char - 'a'] = grid_to_clip_index(selected_row, selected_col);
}

void go_to_mark(char mark_char) {
    if (mark_char < 'a' || mark_char > 'z') return;
    int idx = marks[mark_char - 'a'];
    if (idx < 0 || idx >= NUM_CLIPS) return;
    selected_row = idx / GRID_COLS;
    selected_col = idx % GRID_COLS;
}

void play_next_scene() {
    int next_row = (selected_row + 1) % GRID_ROWS;
    engine_trigger_scene(g_engine, next_row);
    selected_row = next_row;
}

void play_prev_scene() {
    int prev_row = (selected_row + GRID_ROWS - 1) % GRID_ROWS;
    engine_trigger_scene(g_engine, prev_row);
    selected_row = prev_row;
}

// ---------------------------------------------------------------------------------------------
// Command line

// Runs an entered command line; true when it asks to quit. Nothing is shown about the outcome.
bool run_command(const char* text) {
    TuiCommand command;
    tui_parse_command_text(text, &command);
    switch (command.type) {
        case TUI_COMMAND_QUIT: return true;
        case TUI_COMMAND_LOAD: engine_request_load(g_engine, command.clip_index, command.filename); break;
        case TUI_COMMAND_SAVE: engine_request_save(g_engine, command.clip_index); break;
        case TUI_COMMAND_NONE: break;
    }
    return false;
}

void clear_command_line() {
    mvwprintw(stdscr, LINES - 1, 0, "                ");
    wrefresh(stdscr);
}

// Takes one key into the command text; returns false once the line is finished.
bool edit_command_text(int key, bool* entered) {
    if (key == CODE_LINE_FEED || key == CODE_CARRIAGE_RETURN) {
        cmd_buffer[cmd_pos] = '\0';
        clear_command_line();
        *entered = true;
        return false;
    }
    if (key == CODE_ESCAPE) {
        clear_command_line();
        return false;
    }
    if (key == KEY_BACKSPACE || key == CODE_DELETE) {
        if (cmd_pos > 0) {
            cmd_pos--;
            cmd_buffer[cmd_pos] = '\0';
            mvwprintw(stdscr, LINES - 1, 0, ":%s ", cmd_buffer);
            wrefresh(stdscr);
        }
        return true;
    }
    // A resize is the terminal library's report, not something typed.
    if (key == KEY_RESIZE) return true;
    if (cmd_pos <= CMD_BUFFER_SIZE - 2) {
        cmd_buffer[cmd_pos++] = static_cast<char>(key);
        cmd_buffer[cmd_pos] = '\0';
        mvwprintw(stdscr, LINES - 1, 0, ":%s", cmd_buffer);
        wrefresh(stdscr);
    }
    return true;
}

// Runs the command line; true means leave the grid: the user asked to quit, or a key read failed
// (a signal), which ends the grid here as it does everywhere else.
bool handle_command_mode() {
    memset(cmd_buffer, 0, sizeof(cmd_buffer));
    cmd_pos = 0;
    mvwprintw(stdscr, LINES - 1, 0, ":");
    wclrtoeol(stdscr);
    wrefresh(stdscr);
    bool entered = false;
    for (;;) {
        int key = read_key_blocking();
        if (key == ERR) return true;
        if (!edit_command_text(key, &entered)) break;
    }
    return entered && run_command(cmd_buffer);
}

// ---------------------------------------------------------------------------------------------
// Keys and mouse

void move_cursor(int key) {
    switch (key) {
        case 'h':
        case KEY_LEFT: selected_col = (selected_col + 7) % 8; break;
        case 'j':
        case KEY_DOWN: selected_row = (selected_row + 1) % 8; break;
        case 'k':
        case KEY_UP: selected_row = (selected_row + 7) % 8; break;
        case 'l':
        case KEY_RIGHT: selected_col = (selected_col + 1) % 8; break;
    }
}

void step_quantize_mode() {
    static const QuantizeMode modes[] = {QUANTIZE_OFF, QUANTIZE_BEAT, QUANTIZE_BAR};
    int32_t current = g_engine->quantize_mode_atomic.load();
    int position = 0;
    for (int i = 0; i < 3; i++) {
        if (modes[i] == current) position = i;
    }
    engine_set_quantize_mode(g_engine, modes[(position + 1) % 3]);
}

void toggle_quantize_threshold() {
    jack_nframes_t threshold = g_engine->quantize_threshold_atomic.load();
    engine_set_quantize_threshold(g_engine, threshold == 0 ? 1000 : 0);
}

void toggle_clock_source() {
    ClockSource source = transport_get_clock_source(g_engine->transport);
    engine_set_clock_source(g_engine,
                            source == CLOCK_SOURCE_INTERNAL ? CLOCK_SOURCE_MIDI : CLOCK_SOURCE_INTERNAL);
}

void handle_visual_key(int key) {
    switch (key) {
        case 'h':
        case KEY_LEFT: visual_end_col = (visual_end_col + 7) % 8; break;
        case 'j':
        case KEY_DOWN: visual_end_row = (visual_end_row + 1) % 8; break;
        case 'k':
        case KEY_UP: visual_end_row = (visual_end_row + 7) % 8; break;
        case 'l':
        case KEY_RIGHT: visual_end_col = (visual_end_col + 1) % 8; break;
        case 'd':
        case 'y': {
            int count = 0;
            int* list = get_selected_clips(&count);
            if (list) {
                if (key == 'd')
                    delete_clips(list, count);
                else
                    yank_clips(list, count);
                free(list);
            }
            current_mode = MODE_NORMAL;
            break;
        }
        case CODE_ESCAPE: current_mode = MODE_NORMAL; break;
    }
}

void handle_move_key(int key) {
    if (key == CODE_ESCAPE || key == CODE_LINE_FEED || key == CODE_CARRIAGE_RETURN) {
        current_mode = MODE_NORMAL;
        return;
    }
    move_cursor(key);
}

void enter_visual_mode(int start_col, int end_col) {
    visual_start_row = visual_end_row = selected_row;
    visual_start_col = start_col;
    visual_end_col = end_col;
    current_mode = MODE_VISUAL;
}

// Keys that read a second key (a mark letter); false when that read failed.
bool handle_mark_key(int key) {
    int letter = read_key_blocking();
    if (letter == ERR) return false;
    if (key == '\'')
        go_to_mark(static_cast<char>(letter));
    else
        set_mark(static_cast<char>(letter));
    return true;
}

// Returns false when the key ends the grid.
bool handle_normal_key(int key) {
    int clip_idx = grid_to_clip_index(selected_row, selected_col);
    switch (key) {
        case 'h':
        case 'j':
        case 'k':
        case 'l':
        case KEY_LEFT:
        case KEY_DOWN:
        case KEY_UP:
        case KEY_RIGHT: move_cursor(key); break;
        case 't': engine_trigger_clip(g_engine, clip_idx); break;
        case 'd': engine_reset_clip(g_engine, clip_idx); break;
        case 'y': yank_clips(&clip_idx, 1); break;
        case 'p': paste_clips(); break;
        case 's': engine_trigger_scene(g_engine, selected_row); break;
        case 'q': step_quantize_mode(); break;
        case 'T': toggle_quantize_threshold(); break;
        case ' ': engine_transport_toggle_play(g_engine); break;
        case 'S':
        case 'x': engine_transport_stop(g_engine); break;
        case 'C': toggle_clock_source(); break;
        case ':': return !handle_command_mode();
        case '?': show_help = !show_help; break;
        case 'v': enter_visual_mode(selected_col, selected_col); break;
        case 'V': enter_visual_mode(0, 7); break;
        case 'm': current_mode = MODE_MOVE; break;
        case 'N': play_next_scene(); break;
        case 'P': play_prev_scene(); break;
        case '\'':
        case 'M': return handle_mark_key(key);
        case 'u': engine_undo_action(g_engine); break;
        case CODE_CTRL_R: engine_redo_action(g_engine); break;
        case CODE_ESCAPE:
        case 'Q': return false;
    }
    return true;
}

void handle_mouse_event(MEVENT* event) {
    // Floor division: the title row and screen column 0 give -1, not 0.
    int grid_row = event->y >= 1 ? (event->y - 1) / 3 : -1;
    int grid_col = event->x >= 1 ? (event->x - 1) / 6 : -1;
    if (grid_row < 0 || grid_row >= GRID_ROWS || grid_col < 0 || grid_col >= GRID_COLS) return;
    mmask_t buttons = event->bstate;
    if (!(buttons & GRID_MOUSE_EVENTS)) return;
    selected_row = grid_row;
    selected_col = grid_col;
    if (buttons & BUTTON1_CLICKED) {
        engine_trigger_clip(g_engine, grid_to_clip_index(grid_row, grid_col));
    } else if (buttons & BUTTON3_CLICKED) {
        engine_reset_clip(g_engine, grid_to_clip_index(grid_row, grid_col));
    } else {
        engine_trigger_scene(g_engine, selected_row);  // middle click or left double click
    }
}

// Returns false when the key ends the grid.
bool handle_key(int key) {
    MEVENT event;
    if (key == KEY_MOUSE && getmouse(&event) == OK) {
        handle_mouse_event(&event);
        return true;
    }
    if (current_mode == MODE_MOVE) {
        handle_move_key(key);
        return true;
    }
    if (current_mode == MODE_VISUAL) {
        handle_visual_key(key);
        return true;
    }
    return handle_normal_key(key);
}

// The number at the start of `text` as atoi reads it; a number beyond the int range becomes the
// nearest int (atoi itself is undefined there), which is no clip either.
int read_clip_number(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public interface

void tui_parse_command_text(const char* text, TuiCommand* out) {
    if (!out) return;
    out->type = TUI_COMMAND_NONE;
    out->clip_index = 0;
    out->filename = nullptr;
    if (!text) return;
    if (strcmp(text, "q") == 0) {
        out->type = TUI_COMMAND_QUIT;
    } else if (strncmp(text, "load ", 5) == 0) {
        const char* rest = text + 5;
        const char* blank = strchr(rest, ' ');
        if (!blank) return;
        const char* name = blank + 1;
        while (*name == ' ') name++;
        if (*name == '\0') return;
        out->type = TUI_COMMAND_LOAD;
        out->clip_index = read_clip_number(rest);
        out->filename = name;
    } else if (strncmp(text, "save ", 5) == 0) {
        out->type = TUI_COMMAND_SAVE;
        out->clip_index = read_clip_number(text + 5);
    }
}

void tui_init(Engine* engine) {
    g_engine = engine;
    initscr();
    screen_started = true;
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    set_escdelay(ESCAPE_DELAY_MS);
    mousemask(GRID_MOUSE_EVENTS, nullptr);
    mouseinterval(MOUSE_INTERVAL_MS);
    colours_available = has_colors();
    if (colours_available) {
        start_color();
        init_pair(COLOR_EMPTY, COLOR_WHITE, COLOR_BLACK);
        init_pair(COLOR_RECORDING, COLOR_RED, COLOR_BLACK);
        init_pair(COLOR_LOOPING, COLOR_GREEN, COLOR_BLACK);
        init_pair(COLOR_STOPPED, COLOR_BLUE, COLOR_BLACK);
        init_pair(COLOR_SELECTED, COLOR_BLACK, COLOR_CYAN);
        init_pair(COLOR_HELP, COLOR_CYAN, COLOR_BLACK);
    }
}

void tui_run(Engine* engine) {
    if (!engine || !screen_started) return;
    g_engine = engine;
    for (int& mark : marks) mark = -1;
    signal_handlers_reset = signal_resets_when_caught(SIGINT) && signal_resets_when_caught(SIGTERM);
    keys_may_be_pending = false;
    draw_grid(true);
    for (;;) {
        int key = read_key(REDRAW_INTERVAL_MS);
        if (key == ERR) return;
        if (key == NO_KEY) {
            draw_grid(false);
            continue;
        }
        if (!handle_key(key)) return;
        draw_grid(true);
    }
}

void tui_cleanup(void) {
    free_yank_buffer();
    if (screen_started) {
        mousemask(0, nullptr);
        curs_set(1);
        endwin();
        screen_started = false;
    }
    signal(SIGINT, SIG_DFL);
}
