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
// The grid's state: one record, held in tui.cpp and reached through tui_state().

struct TuiState {
    Engine* engine;
    int selected_row;
    int selected_col;
    bool show_help;
    UIMode current_mode;

    // The visual selection: the corner it started at and the one the keys move.
    int visual_start_row;
    int visual_start_col;
    int visual_end_row;
    int visual_end_col;
    int marks[MARK_COUNT];  // the clip of each mark letter, -1 where none is set
    YankBuffer yank_buffer;

    char cmd_buffer[TUI_COMMAND_LINE_SIZE];
    int cmd_pos;
    // Whether the `:` line is open. It is not a mode of current_mode: it takes every key until it
    // is entered or abandoned, and the grid is not redrawn meanwhile.
    bool command_line_open;
    // The key (' or M) whose mark letter the next key is, or 0 when none is awaited.
    int mark_key_pending;
    // Until when (monotonic ms) a second Esc quits; the message line asks for it meanwhile. 0: none.
    long escape_quit_until_ms;

    // Whether the colour pairs are defined (the terminal has colours).
    bool colours_available;
    // The stage view rather than the plain grid (tui_set_stage_view).
    bool stage_view;
};

TuiState& tui_state();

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
// One key code, NO_KEY when `timeout_ms` passed without input or `wake_fd` (when not -1) became
// readable, or ERR when the read failed or a SIGINT or SIGTERM arrived. `woken` (when given): the
// wake was readable.
int read_key(int timeout_ms, int wake_fd = -1, bool* woken = nullptr);
void handle_mouse_event(MEVENT* event);

// Lines that others write to standard error while the grid runs (the JACK library's, for one)
// land on the terminal under the screen. Where standard error is the grid's terminal, they are
// taken through a pipe instead: passed on to the terminal as before, and the screen repainted
// over them at once, so that the grid need not repaint itself once a second to be sure.
// `own_terminal`: the screen is the terminal that initscr took.
void stray_output_start(bool own_terminal);
// Passes on what is left and gives standard error back.
void stray_output_stop();
// Passes on to the terminal what came through the pipe; true when something came (the screen is
// to be repainted).
bool stray_output_take();
// Whether stray output could land on the screen without the grid knowing: standard error is the
// terminal and its pipe could not be made, or the screen is one the caller made.
bool stray_output_unseen();
// For a screen the caller made: whether stray output could land on it unseen (at the start, yes).
void stray_output_set_unseen(bool unseen);

// ---------------------------------------------------------------------------------------------
// Drawing (tui_draw.cpp)

// Colour pair numbers.
enum {
    COLOR_EMPTY = 1,
    COLOR_RECORDING = 2,
    COLOR_LOOPING = 3,
    COLOR_STOPPED = 4,
    COLOR_SELECTED = 5,
    COLOR_HELP = 6,
};

constexpr int HELP_LINE_COUNT = 13;
extern const char* const HELP_LINES[HELP_LINE_COUNT];

char state_to_char(ClipState state);
int state_to_color(ClipState state);
// The attributes of a colour pair, or their stand-in without colours.
attr_t color_attributes(int color);
const char* mode_to_string(UIMode mode);

// Defines the colour pairs when the terminal has colours; without them the cursor and the
// selection are drawn in reverse video.
void init_colours();
int grid_to_clip_index(int row, int col);
// Rebuilds the whole screen; `full_repaint` also repaints the terminal in full (see there).
void draw_grid(bool full_repaint);
// The plain grid's failure row: the newest error line the engine reported, until the next key
// clears it. The lines the plain grid took from the engine are printed when it gives the terminal
// back.
void clear_failure_row();
void print_taken_messages();
long monotonic_ms();
constexpr const char* ESCAPE_QUIT_QUESTION = "Press Esc again to quit";
inline bool escape_quit_asked() { return monotonic_ms() < tui_state().escape_quit_until_ms; }
// The parts both views draw. A frame starts by clearing the window (and, now and then or when
// asked, marking the terminal for a full repaint); returns whether the terminal is repainted in
// full.
bool begin_frame(bool full_repaint);
// Whether the next frame repaints the terminal in full even if not asked to (once a second, while
// stray output could land on the screen unseen), and in how many milliseconds it will (-1: never).
bool full_repaint_due();
long full_repaint_wait_ms();
void draw_title();
// The attributes of a cell of a clip in `state`; `highlighted`: under the cursor or selected.
attr_t cell_attributes(ClipState state, bool highlighted);
// The cell of grid row `row`, column `col` as a solid block of `height` rows from screen row `y`;
// returns the attributes it was drawn with.
attr_t draw_cell(int row, int col, bool selected, int y, int height);
// '>' before the clip number of a clip whose launch waits for a boundary, in the cell's colours.
void draw_waiting_mark(int row, int col, int y, int height, attr_t cell_attributes);
// The cell's label line (clip number and state letter): the middle row of three, the first of two.
constexpr int cell_label_offset(int height) { return (height - 1) / 2; }
// The mixer's settings of a column as the selected-clip line shows them: a change of any of them
// redraws it.
struct MixerShown {
    float gain_db;
    bool muted, soloed;
    bool operator==(const MixerShown&) const = default;
};
MixerShown mixer_shown(int column);
// What the selected-clip, transport and mode lines show, as both views read it: the lines are
// drawn from it, and a change of any value redraws them.
struct StatusShown {
    int selected_clip;
    int32_t clip_state;
    size_t buffer_size;  // a recording clip's samples so far, else its loop length
    int32_t transport_state;
    int32_t clock_source;
    uint32_t bpm_raw;
    int32_t quantize_mode;
    uint32_t quantize_threshold;
    uint32_t record_length;  // of fixed-length takes; 0: off
    bool record_length_bars;
    UIMode mode;
    MixerShown mixer;  // the cursor column's
    bool operator==(const StatusShown&) const = default;
};
StatusShown status_shown();
// The selected-clip, transport and mode lines from `first_row` on; `fit_width` cuts them at the
// screen's edge, and shortens the transport line's labels when it is too long.
void draw_status_lines(const StatusShown& status, int first_row, bool fit_width);

// ---------------------------------------------------------------------------------------------
// The stage view (tui_stage.cpp): the grid with level meters, loop positions, waiting launches,
// bar and beat and a message line, laid out to the terminal's size.

// Where the stage view puts its parts for a terminal of `lines` x `columns`.
struct StageLayout {
    bool too_small;   // below 80 x 24 only "Window too small" is shown
    int cell_height;  // 3, or 2 when the terminal is too low for 3
    int selected_line, transport_line, mode_line;
    int input_meter_line, output_meter_line;
    int help_line;  // the help's first row; -1 when it goes right of the grid or over it
    int help_column;
    int message_line;
};

constexpr int STAGE_MIN_COLUMNS = 80;
constexpr int STAGE_MIN_LINES = 24;

StageLayout stage_layout(int lines, int columns);
// Rebuilds the stage view's screen (draw_grid's counterpart).
void draw_stage(bool full_repaint);
// How long the input loop may wait for a key before the stage view's next timed redraw is due.
// With `sleep_on_wake` (the loop waits on the engine's screen wake as well) a view on which nothing
// moves waits for the wake, or for the repaint of the second.
int stage_redraw_wait_ms(bool sleep_on_wake = false);
// The grid row at a screen row in the layout now shown (negative above the grid, GRID_ROWS or
// more below it); the grid's columns are those of the plain grid.
int grid_row_at(int y);
// Forgets the meters' held levels, clip marks and the message shown (a new grid run).
void stage_reset();

// ---------------------------------------------------------------------------------------------
// The stage view's output (tui_terminal.cpp): the cells of stdscr that differ from what was sent
// last, in one write, the cursor addresses and looks formatted once each.

// Reads the terminal's capabilities for the current screen and forgets what was sent; `fd` is
// where the bytes go (-1: built, not written: a screen over /dev/null, as the tests and the
// benchmarks make).
void terminal_writer_start(int fd);
// Whether the terminal can be addressed that way (cursor address, reset and clear); else curses
// refreshes the view itself.
bool terminal_writer_usable();
// Sends what changed in the window's touched lines, or with `full_repaint` clears the terminal
// and sends everything; leaves the window untouched for curses.
void terminal_send(bool full_repaint);
// The bytes sent (or, with no descriptor, built) since the program started.
size_t terminal_bytes_sent();
// Where the grid's screens refresh: the writer in the stage view, else curses.
void refresh_screen(bool full_repaint = false);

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
// Draws the open `:` line's text again, without refreshing (for a view redrawn under it).
void draw_command_line();
// Takes one key while the `:` line is open; true when the entered line asks to quit.
bool handle_command_mode(int key);

}  // namespace tui
