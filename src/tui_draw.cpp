// The grid's screen: title, the 64 cells, the three status lines and the help panel, all read
// from the atomics that the engine and the transport publish.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "tui_geometry.h"
#include "tui_internal.h"

namespace tui {

namespace {

constexpr int SELECTED_LINE_ROW = 25;
constexpr int HELP_ROW = 28;
constexpr int FAILURE_ROW = SELECTED_LINE_ROW + 3;  // under the status lines

constexpr long FULL_REPAINT_INTERVAL_MS = 1000;

long last_full_repaint_ms = 0;

// Everything the plain grid shows that can change without a key. A timed redraw that would show
// the same values sends nothing, yet building its screen costs about 150 us, 20 times a second: a
// third of an idle Ostinel's CPU time. Such redraws are skipped. Keys and the repaint once a
// second draw in any case, so a value missing here would still show within a second.
struct ShownValues {
    int32_t clip_states[NUM_CLIPS];
    bool clips_pending[NUM_CLIPS];  // the waiting marks
    uint64_t failure_serial;
    StatusShown status;
    bool escape_asked;  // the first Esc's question on the last line, until its time is up
    bool operator==(const ShownValues&) const = default;
};
ShownValues last_shown = {};

// The newest failure the engine reported while the plain grid ran, shown until the next key, and
// every line taken from the engine's sink, printed once the terminal is given back as they would
// have been without the grid (the newest ENGINE_HELD_MESSAGES).
char failure_line[ENGINE_MESSAGE_SIZE];
uint64_t failure_serial = 0;  // changes whenever the failure row does
struct TakenLine {
    bool is_error;
    char text[ENGINE_MESSAGE_SIZE];
};
TakenLine taken[ENGINE_HELD_MESSAGES];
int taken_first = 0;
int taken_count = 0;

void take_engine_messages() {
    char line[ENGINE_MESSAGE_SIZE];
    bool is_error = false;
    while (engine_take_message(line, sizeof line, &is_error)) {
        if (taken_count == ENGINE_HELD_MESSAGES) {
            taken_first = (taken_first + 1) % ENGINE_HELD_MESSAGES;
            taken_count--;
        }
        TakenLine& kept = taken[(taken_first + taken_count++) % ENGINE_HELD_MESSAGES];
        kept.is_error = is_error;
        memcpy(kept.text, line, sizeof kept.text);
        if (!is_error) continue;
        memcpy(failure_line, line, sizeof failure_line);
        failure_serial++;
    }
}

// The plain grid marks waiting launches with a controller (the launches its pads blink for) and
// under --quantize-all (where the grid's own keys wait); otherwise its cells are as they were.
bool waiting_marks_shown() {
    TuiState& ui = tui_state();
    return engine_controller_profile(ui.engine) || engine_quantize_all(ui.engine);
}

ShownValues read_shown_values() {
    TuiState& ui = tui_state();
    ShownValues v;
    for (int i = 0; i < NUM_CLIPS; i++) {
        v.clip_states[i] = engine_clip_state(ui.engine, i);
        v.clips_pending[i] = waiting_marks_shown() && engine_clip_pending(ui.engine, i);
    }
    v.failure_serial = failure_serial;
    v.status = status_shown();
    v.escape_asked = escape_quit_asked();
    return v;
}

// A line written whole, as the plain grid does, or cut at the screen's edge (`cut`), so that it
// never runs on into the next row.
void put_line(int row, const char* text, bool cut) {
    if (cut)
        mvwaddnstr(stdscr, row, 0, text, COLS);
    else
        mvwprintw(stdscr, row, 0, "%s", text);
}

// The cursor column's gain and its mute (M) and solo (S), once any of them is not at its default.
void append_mixer_settings(char* text, size_t size, const MixerShown& mixer) {
    if (mixer.gain_db == 0.0f && !mixer.muted && !mixer.soloed) return;
    char gain[32];
    mixer_format_gain(mixer.gain_db, gain, sizeof gain);
    snprintf(text, size, " | %s%s%s", gain, mixer.muted ? " M" : "", mixer.soloed ? " S" : "");
}

// The record length after the quantize settings, once one is set, in the words of the `length`
// command's answer: `label` "Length: " or, on a narrow screen, "L: ".
void format_record_length(char* text, size_t size, const StatusShown& status, const char* label) {
    text[0] = '\0';
    if (status.record_length == 0) return;
    const char* unit = status.record_length_bars ? (status.record_length == 1 ? "bar" : "bars")
                                                 : (status.record_length == 1 ? "beat" : "beats");
    snprintf(text, size, " | %s%u %s", label, status.record_length, unit);
}

}  // namespace

MixerShown mixer_shown(int column) {
    TuiState& ui = tui_state();
    return MixerShown{engine_column_gain_db(ui.engine, column), engine_column_muted(ui.engine, column),
                      engine_column_soloed(ui.engine, column)};
}

long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

bool full_repaint_due() {
    return stray_output_unseen() && monotonic_ms() - last_full_repaint_ms >= FULL_REPAINT_INTERVAL_MS;
}

long full_repaint_wait_ms() {
    if (!stray_output_unseen()) return -1;
    long wait = FULL_REPAINT_INTERVAL_MS - (monotonic_ms() - last_full_repaint_ms);
    return wait < 0 ? 0 : wait;
}

StatusShown status_shown() {
    TuiState& ui = tui_state();
    StatusShown status = {};
    status.selected_clip = grid_to_clip_index(ui.selected_row, ui.selected_col);
    status.clip_state = engine_clip_state(ui.engine, status.selected_clip);
    // A recording clip's loop length is 0 until its take ends: what it has recorded so far is shown.
    status.buffer_size = status.clip_state == CLIP_RECORDING
                             ? engine_clip_recorded_length(ui.engine, status.selected_clip)
                             : engine_clip_length(ui.engine, status.selected_clip);
    const Transport* transport = engine_transport(ui.engine);
    status.transport_state = transport->state_atomic.load();
    status.clock_source = transport->clock_source_atomic.load();
    status.bpm_raw = transport->bpm_atomic_raw.load();
    status.quantize_mode = engine_quantize_mode(ui.engine);
    status.quantize_threshold = engine_quantize_threshold(ui.engine);
    status.record_length = engine_record_length(ui.engine, &status.record_length_bars);
    status.mode = ui.current_mode;
    status.mixer = mixer_shown(ui.selected_col);
    return status;
}

void draw_status_lines(const StatusShown& status, int first_row, bool fit_width) {
    char line[160];
    int length = snprintf(
        line, sizeof line, "Selected: Clip %d | State: %s | Buffer: %zu samples", status.selected_clip,
        clip_state_to_string(static_cast<ClipState>(status.clip_state)), status.buffer_size);
    append_mixer_settings(line + length, sizeof line - static_cast<size_t>(length), status.mixer);
    put_line(first_row, line, fit_width);

    const char* state = transport_state_to_string(static_cast<TransportState>(status.transport_state));
    const char* clock = clock_source_to_string(static_cast<ClockSource>(status.clock_source));
    double bpm = static_cast<double>(status.bpm_raw) / 100.0;
    const char* quantize = quantize_mode_to_string(static_cast<QuantizeMode>(status.quantize_mode));
    unsigned threshold = status.quantize_threshold;
    char record_length[48];
    format_record_length(record_length, sizeof record_length, status, "Length: ");
    length =
        snprintf(line, sizeof line, "Transport: %s | Clock: %s | BPM: %.1f | Quantize: %s | Threshold: %u%s",
                 state, clock, bpm, quantize, threshold, record_length);
    // On a narrow screen the same facts with shorter labels.
    if (fit_width && length > COLS) {
        format_record_length(record_length, sizeof record_length, status, "L: ");
        snprintf(line, sizeof line, "%s | %s | %.1f BPM | Q: %s | T: %u%s", state, clock, bpm, quantize,
                 threshold, record_length);
    }
    put_line(first_row + 1, line, fit_width);

    snprintf(line, sizeof line, "Mode: %s", mode_to_string(status.mode));
    put_line(first_row + 2, line, fit_width);
}

namespace {

void draw_help() {
    TuiState& ui = tui_state();
    attr_t attributes = ui.colours_available ? COLOR_PAIR(COLOR_HELP) : A_NORMAL;
    wattr_on(stdscr, attributes, nullptr);
    // Below the failure row while it shows one.
    int row = failure_line[0] ? HELP_ROW + 1 : HELP_ROW;
    for (const char* line : HELP_LINES) mvwprintw(stdscr, row++, 0, "%s", line);
    wattr_off(stdscr, attributes, nullptr);
}

}  // namespace

void clear_failure_row() {
    if (!failure_line[0]) return;
    failure_line[0] = '\0';
    failure_serial++;
}

void print_taken_messages() {
    take_engine_messages();
    for (; taken_count > 0; taken_count--) {
        const TakenLine& line = taken[taken_first];
        FILE* stream = line.is_error ? stderr : stdout;
        fprintf(stream, "%s\n", line.text);
        fflush(stream);
        taken_first = (taken_first + 1) % ENGINE_HELD_MESSAGES;
    }
    clear_failure_row();
}

const char* const HELP_LINES[HELP_LINE_COUNT] = {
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
    "-/+      - Cursor column's gain down/up 1 dB",
    "z/Z      - Mute/solo cursor column (toggles)",
};

char state_to_char(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return ' ';
        case CLIP_RECORDING: return 'R';
        case CLIP_LOOPING: return 'L';
        case CLIP_STOPPED: return 'S';
        case CLIP_OVERDUBBING: return 'O';
    }
    return '?';
}

// Without colours the cursor and the selection are shown in reverse video, so they stay visible.
attr_t color_attributes(int color) {
    TuiState& ui = tui_state();
    if (ui.colours_available) return COLOR_PAIR(color);
    return color == COLOR_SELECTED ? A_REVERSE : A_NORMAL;
}

const char* mode_to_string(UIMode mode) {
    switch (mode) {
        case MODE_NORMAL: return "NORMAL";
        case MODE_VISUAL: return "VISUAL";
        case MODE_MOVE: return "MOVE";
    }
    return "?";
}

int state_to_color(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return COLOR_EMPTY;
        case CLIP_RECORDING: return COLOR_RECORDING;
        case CLIP_LOOPING: return COLOR_LOOPING;
        case CLIP_STOPPED: return COLOR_STOPPED;
        case CLIP_OVERDUBBING: return COLOR_RECORDING;  // it records, over its loop
    }
    return COLOR_EMPTY;
}

void init_colours() {
    TuiState& ui = tui_state();
    ui.colours_available = has_colors();
    if (!ui.colours_available) return;
    start_color();
    init_pair(COLOR_EMPTY, COLOR_WHITE, COLOR_BLACK);
    init_pair(COLOR_RECORDING, COLOR_RED, COLOR_BLACK);
    init_pair(COLOR_LOOPING, COLOR_GREEN, COLOR_BLACK);
    init_pair(COLOR_STOPPED, COLOR_BLUE, COLOR_BLACK);
    init_pair(COLOR_SELECTED, COLOR_BLACK, COLOR_CYAN);
    init_pair(COLOR_HELP, COLOR_CYAN, COLOR_BLACK);
}

int grid_to_clip_index(int row, int col) { return row * GRID_COLS + col; }

attr_t cell_attributes(ClipState state, bool highlighted) {
    return color_attributes(highlighted ? COLOR_SELECTED : state_to_color(state));
}

attr_t draw_cell(int row, int col, bool selected, int y, int height) {
    TuiState& ui = tui_state();
    int clip_idx = grid_to_clip_index(row, col);
    int x = tui_cell_left(col);
    attr_t attributes =
        cell_attributes(engine_clip_state(ui.engine, clip_idx), selected || is_in_visual_selection(row, col));
    wattr_on(stdscr, attributes, nullptr);
    for (int dy = 0; dy < height; dy++) {
        for (int dx = 0; dx < TUI_CELL_WIDTH; dx++) {
            if (wmove(stdscr, y + dy, x + dx) != ERR) waddch(stdscr, ' ');
        }
    }
    // The label line: a blank, the two-digit clip number, a blank, the state letter, a blank.
    int label = y + cell_label_offset(height);
    mvwprintw(stdscr, label, x + 1, "%2d", clip_idx);
    char state_char = state_to_char(engine_clip_state(ui.engine, clip_idx));
    if (wmove(stdscr, label, x + 4) != ERR) waddch(stdscr, static_cast<chtype>(state_char));
    wattr_off(stdscr, attributes, nullptr);
    return attributes;
}

void draw_waiting_mark(int row, int col, int y, int height, attr_t cell_attributes) {
    TuiState& ui = tui_state();
    if (!engine_clip_pending(ui.engine, grid_to_clip_index(row, col))) return;
    wattr_on(stdscr, cell_attributes | A_BOLD, nullptr);
    mvwaddch(stdscr, y + cell_label_offset(height), tui_cell_left(col), '>');
    wattr_off(stdscr, cell_attributes | A_BOLD, nullptr);
}

bool begin_frame(bool full_repaint) {
    TuiState& ui = tui_state();
    long now = monotonic_ms();
    if (full_repaint_due()) full_repaint = true;
    if (full_repaint) {
        // The stage view's writer clears the terminal itself.
        if (!(ui.stage_view && terminal_writer_usable())) clearok(stdscr, TRUE);
        last_full_repaint_ms = now;
    }
    werase(stdscr);
    return full_repaint;
}

void refresh_screen(bool full_repaint) {
    TuiState& ui = tui_state();
    if (ui.stage_view && terminal_writer_usable())
        terminal_send(full_repaint);
    else
        wrefresh(stdscr);
}

void draw_title() {
    wattron(stdscr, A_BOLD);
    mvwprintw(stdscr, 0, 0, "Ostinel - 8x8 Clip Grid");
    wattroff(stdscr, A_BOLD);
}

// The engine's own lines wait in its message sink while the grid runs, but what else reaches the
// terminal directly (the JACK library's lines, for one) lands under the screen, and the terminal
// library does not know about it; only a full repaint removes it. The screen is rebuilt from
// scratch in memory every time (werase), and the terminal is repainted in full after every key or
// click and after such lines (see stray_output_start), or once a second where they cannot be
// seen coming. The timed redraws in between send only what changed, which keeps them cheap and
// free of flicker.
void draw_grid(bool full_repaint) {
    TuiState& ui = tui_state();
    if (ui.stage_view) {
        draw_stage(full_repaint);
        return;
    }
    take_engine_messages();
    ShownValues shown = read_shown_values();
    if (!full_repaint && !full_repaint_due() && shown == last_shown) return;
    last_shown = shown;
    begin_frame(full_repaint);
    draw_title();
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++) {
            attr_t attributes = draw_cell(row, col, row == ui.selected_row && col == ui.selected_col,
                                          tui_cell_top(row), TUI_CELL_HEIGHT);
            if (waiting_marks_shown())
                draw_waiting_mark(row, col, tui_cell_top(row), TUI_CELL_HEIGHT, attributes);
        }
    }
    draw_status_lines(shown.status, SELECTED_LINE_ROW, false);
    if (failure_line[0]) {
        attr_t attributes = (ui.colours_available ? COLOR_PAIR(COLOR_RECORDING) : A_NORMAL) | A_BOLD;
        wattr_on(stdscr, attributes, nullptr);
        mvwaddnstr(stdscr, FAILURE_ROW, 0, failure_line, COLS);
        wattr_off(stdscr, attributes, nullptr);
    }
    if (ui.show_help) draw_help();
    // The terminal's last line, where the `:` line opens.
    if (escape_quit_asked()) mvwprintw(stdscr, LINES - 1, 0, "%s", ESCAPE_QUIT_QUESTION);
    wrefresh(stdscr);
}

}  // namespace tui
