#pragma once
// What the grid's source files share: the module state and the operations each file offers the
// others. Run and dispatch live in tui.cpp, key reading, signals and the mouse in tui_input.cpp,
// drawing in tui_draw.cpp, and the editing layer (visual and move modes, selection, marks, yank
// and paste, scenes, the `:` line) in tui_edit.cpp. Everything here is touched only by the main
// thread.

#include <curses.h>

#include "engine.h"
#include "tui.h"

namespace tui {

enum UIMode { MODE_NORMAL = 0, MODE_VISUAL = 1, MODE_MOVE = 2 };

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
// The `:` line's buffer, terminator included.
constexpr int TUI_COMMAND_LINE_SIZE = 256;

// ---------------------------------------------------------------------------------------------
// Module state (defined in tui.cpp)

extern Engine* g_engine;
extern int selected_row;
extern int selected_col;
extern bool show_help;
extern UIMode current_mode;

extern int visual_start_row;
extern int visual_start_col;
extern int visual_end_row;
extern int visual_end_col;
extern int marks[MARK_COUNT];
extern YankBuffer yank_buffer;

extern char cmd_buffer[TUI_COMMAND_LINE_SIZE];
extern int cmd_pos;
// Whether the `:` line is open. It is not a mode of current_mode: it takes every key until it
// is entered or abandoned, and the grid is not redrawn meanwhile.
extern bool command_line_open;
// The key (' or M) whose mark letter the next key is, or 0 when none is awaited.
extern int mark_key_pending;

// ---------------------------------------------------------------------------------------------
// Input and signals (tui_input.cpp)

// Mouse events the grid asks for and acts on (0x108C with the version 2 mouse interface).
constexpr mmask_t GRID_MOUSE_EVENTS =
    BUTTON1_CLICKED | BUTTON1_DOUBLE_CLICKED | BUTTON2_CLICKED | BUTTON3_CLICKED;
// read_key's result when the wait ended without input.
constexpr int NO_KEY = -2;

// Notes, at the start of the input loop, whether SIGINT and SIGTERM can be told apart from the
// terminal library's own signals, and forgets keys held back by an earlier loop.
void input_start();
// One key code, NO_KEY when `timeout_ms` passed without input, or ERR when the read failed or a
// SIGINT or SIGTERM arrived.
int read_key(int timeout_ms);
void handle_mouse_event(MEVENT* event);

// ---------------------------------------------------------------------------------------------
// Drawing (tui_draw.cpp)

// Defines the colour pairs when the terminal has colours; without them the cursor and the
// selection are drawn in reverse video.
void init_colours();
int grid_to_clip_index(int row, int col);
// Rebuilds the whole screen; `full_repaint` also repaints the terminal in full (see there).
void draw_grid(bool full_repaint);

// ---------------------------------------------------------------------------------------------
// Editing (tui_edit.cpp)

bool is_in_visual_selection(int row, int col);
int* get_selected_clips(int* count);
void delete_clips(int* clip_indices, int count);
void yank_clips(int* clip_indices, int count);
void free_yank_buffer();
void paste_clips();
void set_mark(char mark_char);
void go_to_mark(char mark_char);
void play_next_scene();
void play_prev_scene();

// h, j, k, l and the arrow keys move the cursor, wrapping at the grid's edges; other keys do
// nothing.
void move_cursor(int key);
void handle_visual_key(int key);
void handle_move_key(int key);
// `v` and `V`: the selection on the cursor row from `start_col` to `end_col`.
void enter_visual_mode(int start_col, int end_col);

// Opens the `:` line on the terminal's last line.
void open_command_line();
// Takes one key while the `:` line is open; true when the entered line asks to quit.
bool handle_command_mode(int key);

}  // namespace tui
