// The grid's editing layer: the visual mode's rectangular selection, the move mode, letter marks,
// the yank register and paste, stepping from scene to scene, and the `:` line with its parser.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "tui_internal.h"

namespace tui {

namespace {

// The selection: the rectangle spanning both corners, inclusive.
struct Selection {
    int min_row, max_row, min_col, max_col;
};

Selection visual_selection() {
    TuiState& ui = tui_state();
    Selection s;
    s.min_row = ui.visual_start_row < ui.visual_end_row ? ui.visual_start_row : ui.visual_end_row;
    s.max_row = ui.visual_start_row < ui.visual_end_row ? ui.visual_end_row : ui.visual_start_row;
    s.min_col = ui.visual_start_col < ui.visual_end_col ? ui.visual_start_col : ui.visual_end_col;
    s.max_col = ui.visual_start_col < ui.visual_end_col ? ui.visual_end_col : ui.visual_start_col;
    return s;
}

// One step of a cursor or corner in the direction of a movement key, wrapping at the grid's
// edges; false for any other key.
bool step_position(int key, int* row, int* col) {
    switch (key) {
        case 'h':
        case KEY_LEFT: *col = (*col + GRID_COLS - 1) % GRID_COLS; return true;
        case 'j':
        case KEY_DOWN: *row = (*row + 1) % GRID_ROWS; return true;
        case 'k':
        case KEY_UP: *row = (*row + GRID_ROWS - 1) % GRID_ROWS; return true;
        case 'l':
        case KEY_RIGHT: *col = (*col + 1) % GRID_COLS; return true;
    }
    return false;
}

// The `:` line lives on the terminal's last line, whatever the terminal's size.
void show_command_text(const char* after) {
    TuiState& ui = tui_state();
    mvwprintw(stdscr, LINES - 1, 0, ":%s%s", ui.cmd_buffer, after);
    refresh_screen();
}

void close_command_line() {
    TuiState& ui = tui_state();
    ui.command_line_open = false;
    mvwprintw(stdscr, LINES - 1, 0, "                ");
    refresh_screen();
}

// Runs an entered command line; true when it asks to quit.
bool run_command(const char* text) {
    TuiState& ui = tui_state();
    CommandContext context = {ui.engine, nullptr, nullptr};
    // A mistyped command is said so, on the failure row (or the stage view's message line).
    CommandCall call;
    if (!command_parse(COMMAND_COLON, text, &call)) {
        if (call.word) engine_report(true, "Unknown command: %s", command_echo(call.word).text);
        return false;
    }
    return command_run_text(&context, COMMAND_COLON, text) == COMMAND_QUIT;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Selection, yank and paste

bool is_in_visual_selection(int row, int col) {
    TuiState& ui = tui_state();
    if (ui.current_mode != MODE_VISUAL) return false;
    Selection s = visual_selection();
    return row >= s.min_row && row <= s.max_row && col >= s.min_col && col <= s.max_col;
}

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
    TuiState& ui = tui_state();
    for (int i = 0; i < count; i++) engine_reset_clip(ui.engine, clip_indices[i]);
}

void free_yank_buffer() {
    TuiState& ui = tui_state();
    free(ui.yank_buffer.clip_indices);
    ui.yank_buffer.clip_indices = nullptr;
    ui.yank_buffer.count = 0;
}

void yank_clips(int* clip_indices, int count) {
    TuiState& ui = tui_state();
    free_yank_buffer();
    if (count <= 0) return;
    int* copy = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(count)));
    if (!copy) return;
    memcpy(copy, clip_indices, sizeof(int) * static_cast<size_t>(count));
    ui.yank_buffer.clip_indices = copy;
    ui.yank_buffer.count = count;
}

// Paste copies no audio: each target goes through the trigger transition three times.
void paste_clips() {
    TuiState& ui = tui_state();
    if (!ui.yank_buffer.clip_indices || ui.yank_buffer.count == 0) return;
    int first = ui.yank_buffer.clip_indices[0];
    int row_offset = ui.selected_row - first / GRID_COLS;
    int col_offset = ui.selected_col - first % GRID_COLS;
    for (int i = 0; i < ui.yank_buffer.count; i++) {
        int new_row = ui.yank_buffer.clip_indices[i] / GRID_COLS + row_offset;
        int new_col = ui.yank_buffer.clip_indices[i] % GRID_COLS + col_offset;
        if (new_row < 0 || new_row >= GRID_ROWS || new_col < 0 || new_col >= GRID_COLS) continue;
        int target = grid_to_clip_index(new_row, new_col);
        for (int n = 0; n < 3; n++) engine_trigger_clip(ui.engine, target);
    }
}

// ---------------------------------------------------------------------------------------------
// Marks and scenes

void set_mark(char mark_char) {
    TuiState& ui = tui_state();
    if (mark_char < 'a' || mark_char > 'z') return;
    ui.marks[mark_char - 'a'] = grid_to_clip_index(ui.selected_row, ui.selected_col);
}

void go_to_mark(char mark_char) {
    TuiState& ui = tui_state();
    if (mark_char < 'a' || mark_char > 'z') return;
    int idx = ui.marks[mark_char - 'a'];
    if (idx < 0 || idx >= NUM_CLIPS) return;
    ui.selected_row = idx / GRID_COLS;
    ui.selected_col = idx % GRID_COLS;
}

void play_next_scene() {
    TuiState& ui = tui_state();
    int next_row = (ui.selected_row + 1) % GRID_ROWS;
    engine_trigger_scene(ui.engine, next_row);
    ui.selected_row = next_row;
}

void play_prev_scene() {
    TuiState& ui = tui_state();
    int prev_row = (ui.selected_row + GRID_ROWS - 1) % GRID_ROWS;
    engine_trigger_scene(ui.engine, prev_row);
    ui.selected_row = prev_row;
}

// ---------------------------------------------------------------------------------------------
// Cursor, visual and move modes

void move_cursor(int key) {
    TuiState& ui = tui_state();
    step_position(key, &ui.selected_row, &ui.selected_col);
}

void handle_visual_key(int key) {
    TuiState& ui = tui_state();
    if (step_position(key, &ui.visual_end_row, &ui.visual_end_col)) return;
    switch (key) {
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
            ui.current_mode = MODE_NORMAL;
            break;
        }
        case CODE_ESCAPE: ui.current_mode = MODE_NORMAL; break;
    }
}

void handle_move_key(int key) {
    TuiState& ui = tui_state();
    if (key == CODE_ESCAPE || key == CODE_LINE_FEED || key == CODE_CARRIAGE_RETURN) {
        ui.current_mode = MODE_NORMAL;
        return;
    }
    move_cursor(key);
}

void enter_visual_mode(int start_col, int end_col) {
    TuiState& ui = tui_state();
    ui.visual_start_row = ui.visual_end_row = ui.selected_row;
    ui.visual_start_col = start_col;
    ui.visual_end_col = end_col;
    ui.current_mode = MODE_VISUAL;
}

// ---------------------------------------------------------------------------------------------
// The `:` line

void draw_command_line() { mvwprintw(stdscr, LINES - 1, 0, ":%s", tui_state().cmd_buffer); }

void open_command_line() {
    TuiState& ui = tui_state();
    memset(ui.cmd_buffer, 0, sizeof(ui.cmd_buffer));
    ui.cmd_pos = 0;
    ui.command_line_open = true;
    mvwprintw(stdscr, LINES - 1, 0, ":");
    wclrtoeol(stdscr);
    refresh_screen();
}

bool handle_command_mode(int key) {
    TuiState& ui = tui_state();
    if (key == CODE_LINE_FEED || key == CODE_CARRIAGE_RETURN) {
        ui.cmd_buffer[ui.cmd_pos] = '\0';
        close_command_line();
        return run_command(ui.cmd_buffer);
    }
    if (key == CODE_ESCAPE) {
        close_command_line();
        return false;
    }
    if (key == KEY_BACKSPACE || key == CODE_DELETE) {
        if (ui.cmd_pos > 0) {
            ui.cmd_pos--;
            ui.cmd_buffer[ui.cmd_pos] = '\0';
            show_command_text(" ");  // the blank wipes the removed character
        }
        return false;
    }
    // Function and arrow keys (and a resize) are the terminal library's codes, not something
    // typed: narrowed to a byte they would insert garbage.
    if (key < 0 || key > 0xFF) return false;
    if (ui.cmd_pos <= TUI_COMMAND_LINE_SIZE - 2) {
        ui.cmd_buffer[ui.cmd_pos++] = static_cast<char>(key);
        ui.cmd_buffer[ui.cmd_pos] = '\0';
        show_command_text("");
    }
    return false;
}

}  // namespace tui

void tui_parse_command_text(const char* text, TuiCommand* out) {
    if (!out) return;
    out->type = TUI_COMMAND_NONE;
    out->clip_index = 0;
    out->filename = nullptr;
    out->clock_source = CLOCK_SOURCE_INTERNAL;
    CommandCall call;
    if (!command_parse(COMMAND_COLON, text, &call)) return;
    // What the row's handler would do with the call, told as a record.
    const char* word = call.row->colon_word;
    if (strcmp(word, "q") == 0) {
        out->type = TUI_COMMAND_QUIT;
    } else if (strcmp(word, "w") == 0) {
        out->type = TUI_COMMAND_SAVE_SESSION;
    } else if (strcmp(word, "load") == 0) {
        const char* file = command_arg(&call, 1);
        if (!file) return;
        out->type = TUI_COMMAND_LOAD;
        out->clip_index = command_arg_int(&call, 0);
        out->filename = file;
    } else if (strcmp(word, "save") == 0) {
        out->type = TUI_COMMAND_SAVE;
        out->clip_index = command_arg_int(&call, 0);
    } else if (strcmp(word, "clock") == 0) {
        if (command_clock_source(&call, 0, &out->clock_source)) out->type = TUI_COMMAND_CLOCK;
    }
}
