// The stage view (--stage): the grid as a performer reads it at a glance. Besides the plain grid's
// cells and lines it shows each column's input and output level with a clip mark, where each loop
// is in its cycle, how long a recording is so far, which launches wait for a boundary, the bar and
// beat with a beat indicator, and the engine's messages in a line of their own. The layout follows
// the terminal's size: cells of three rows where there is room, of two down to 80 x 24, and below
// that only "Window too small".

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tui_geometry.h"
#include "tui_internal.h"

namespace tui {

namespace {

constexpr int GRID_RIGHT = TUI_GRID_LEFT + GRID_COLS * TUI_CELL_WIDTH;
// Labels and the help panel go one column right of the grid.
constexpr int SIDE_COLUMN = GRID_RIGHT + 1;
constexpr int HELP_WIDTH = 46;
constexpr int BAR_BEAT_COLUMN = 25;
constexpr int BEAT_INDICATOR_COLUMN = 44;

// A level meter: the level as a number over five segments that light from these levels on,
// and the clip mark in the cell's last column.
constexpr int METER_SEGMENTS = 5;
constexpr double SEGMENT_DB[METER_SEGMENTS] = {-48.0, -30.0, -18.0, -9.0, -3.0};
constexpr double METER_FLOOR_DB = -60.0;
// A level falls back this fast, so that the peaks between two redraws stay readable: per second
// of audio, so that while the engine gets no period (a server that stalls, an engine starved of
// its periods by a loaded machine) nothing quieter was heard and the level holds.
constexpr double METER_FALL_DB_PER_SECOND = 20.0;
constexpr long CLIP_HOLD_MS = 2000;

// A loop's position in half cell columns.
constexpr int POSITION_STEPS = 2 * TUI_CELL_WIDTH;

// When the next timed redraw comes. Each costs a wake of the main thread and a write to the
// terminal, some 100 us on a virtual machine: so the view is redrawn when something it shows moves.
// While a meter shows a level (held, falling, or with its clip mark) or a recording counts its
// length: 25 times a second.
constexpr long MOVING_REDRAW_MS = 40;
// Loop positions and beats come at frames known ahead: a redraw follows each (a mirror shows it
// once its period has run, hence the margin), the positions of loops that step at different times
// at most ten times a second.
constexpr long STEP_MARGIN_MS = 8;
constexpr long POSITION_REDRAW_GAP_MS = 100;
// Otherwise, when the input loop cannot sleep on the engine's wake, the wait for what a period may
// change (a pad, a message, a sound on an input) is the plain grid's; with the wake the view
// sleeps until one of them comes.
constexpr long IDLE_REDRAW_MS = 100;

struct Meter {
    double level_db;  // -INFINITY for silence
    long clip_until_ms;
    // The level as the meter shows it, formatted again only when the level has moved.
    double text_db;
    char text[8];
};

// What the parts of the view show that change without a key, in the resolution they are shown
// in. A timed redraw draws only the parts whose values differ from those on screen: a view of 64
// loops built whole 25 times a second cost as much CPU as the rest of the program.
struct MeterShown {
    char text[8];
    int lit_segments;
    bool clip_mark;
    bool operator==(const MeterShown&) const = default;
};

struct CellShown {
    int32_t state;
    bool highlighted;  // the cursor or the visual selection
    bool waiting;
    // The cell's last row: a loop's position in half columns (-1: no bar), a recording's length.
    int position_steps;
    char recorded_length[16];
    bool operator==(const CellShown&) const = default;
};

struct StageShown {
    uint32_t bar, beat;
    CellShown cells[NUM_CLIPS];
    StatusShown status;
    MeterShown input_meters[NUM_CHANNELS];
    MeterShown output_meters[NUM_CHANNELS];
    MixerShown mixers[NUM_CHANNELS];
    uint64_t message_serial;
    bool escape_asked;
};

Meter input_meters[NUM_CHANNELS];
Meter output_meters[NUM_CHANNELS];
uint64_t last_meter_frames = 0;
bool meters_read = false;  // since the last reset
char message[ENGINE_MESSAGE_SIZE];
bool message_is_error = false;
uint64_t message_serial = 0;  // counts the lines taken
StageLayout shown;            // the layout of the frame on screen
int shown_lines = 0, shown_columns = 0;
StageShown on_screen;
bool frame_on_screen = false;  // since the last reset
long next_redraw_ms = 0;
// Nothing on screen moves by itself: no level, no loop, no recording, no beat, no question.
bool nothing_moves = false;

// What the next redraw waits for, gathered while the values are read.
struct StageTiming {
    bool moving;
    size_t frames_to_step;  // the nearest next step of a loop's position; SIZE_MAX: none loops
};

double peak_to_db(float peak) {
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -INFINITY;
}

void reset_meter(Meter* meter) { *meter = Meter{-INFINITY, 0, NAN, {}}; }

void update_meter(Meter* meter, float peak, long now, double elapsed_seconds) {
    double fallen = meter->level_db - METER_FALL_DB_PER_SECOND * elapsed_seconds;
    double level = peak_to_db(peak);
    meter->level_db = level > fallen ? level : fallen;
    if (meter->level_db < METER_FLOOR_DB) meter->level_db = -INFINITY;
    if (peak >= 1.0f) meter->clip_until_ms = now + CLIP_HOLD_MS;
}

// Every frame takes the peaks since the last one, whatever is shown.
void update_meters(long now) {
    TuiState& ui = tui_state();
    uint64_t frames = engine_screen_frames(ui.engine);
    double elapsed = meters_read && engine_sample_rate(ui.engine) > 0
                         ? static_cast<double>(frames - last_meter_frames) / engine_sample_rate(ui.engine)
                         : 0.0;
    last_meter_frames = frames;
    meters_read = true;
    for (int column = 0; column < NUM_CHANNELS; column++) {
        update_meter(&input_meters[column], engine_take_input_peak(ui.engine, column), now, elapsed);
        update_meter(&output_meters[column], engine_take_output_peak(ui.engine, column), now, elapsed);
    }
}

// The level as a number over five segments that light from their levels on, and the clip mark.
MeterShown meter_shown(Meter* meter, long now) {
    if (!(meter->level_db == meter->text_db)) {
        if (std::isinf(meter->level_db))
            snprintf(meter->text, sizeof meter->text, "%*s", METER_SEGMENTS, "-");
        else
            snprintf(meter->text, sizeof meter->text, "%*.1f", METER_SEGMENTS, meter->level_db);
        meter->text_db = meter->level_db;
    }
    MeterShown meter_shown = {};
    memcpy(meter_shown.text, meter->text, sizeof meter_shown.text);
    while (meter_shown.lit_segments < METER_SEGMENTS &&
           meter->level_db >= SEGMENT_DB[meter_shown.lit_segments])
        meter_shown.lit_segments++;
    meter_shown.clip_mark = now < meter->clip_until_ms;
    return meter_shown;
}

// The newest line is kept until the next one comes.
void take_messages() {
    char line[ENGINE_MESSAGE_SIZE];
    bool is_error = false;
    while (engine_take_message(line, sizeof line, &is_error)) {
        memcpy(message, line, sizeof message);
        message_is_error = is_error;
        message_serial++;
    }
}

double samples_per_beat() {
    TuiState& ui = tui_state();
    double bpm = static_cast<double>(engine_transport(ui.engine)->bpm_atomic_raw.load()) / 100.0;
    return bpm > 0.0 ? static_cast<double>(engine_sample_rate(ui.engine)) * 60.0 / bpm : 0.0;
}

bool transport_playing() {
    return engine_transport(tui_state().engine)->state_atomic.load() == TRANSPORT_PLAYING;
}

// A recording's length so far: in beats while the transport plays, else in seconds.
void format_recorded_length(char* text, size_t size, size_t frames, double per_beat, bool playing) {
    TuiState& ui = tui_state();
    if (playing && per_beat > 0.0)
        snprintf(text, size, "%5.1fb", static_cast<double>(frames) / per_beat);
    else
        snprintf(text, size, "%5.1fs", static_cast<double>(frames) / engine_sample_rate(ui.engine));
}

// How far a loop is, in half cell columns.
int position_steps(size_t position, size_t size) {
    int steps = static_cast<int>(static_cast<double>(position) * POSITION_STEPS / static_cast<double>(size));
    return steps > POSITION_STEPS ? POSITION_STEPS : steps;
}

// Frames until a loop at `position` reaches its next step (or starts again).
size_t frames_to_next_step(size_t position, size_t size, int steps) {
    if (steps + 1 >= POSITION_STEPS) return size > position ? size - position : 1;
    auto next = static_cast<size_t>(
        std::ceil(static_cast<double>(steps + 1) * static_cast<double>(size) / POSITION_STEPS));
    return next > position ? next - position : 1;
}

CellShown cell_shown(int row, int col, double per_beat, bool playing, StageTiming* timing) {
    TuiState& ui = tui_state();
    int clip_index = grid_to_clip_index(row, col);
    CellShown cell = {};
    cell.state = engine_clip_state(ui.engine, clip_index);
    cell.highlighted = (row == ui.selected_row && col == ui.selected_col) || is_in_visual_selection(row, col);
    cell.waiting = engine_clip_pending(ui.engine, clip_index);
    cell.position_steps = -1;
    if (cell.state == CLIP_RECORDING) {
        format_recorded_length(cell.recorded_length, sizeof cell.recorded_length,
                               engine_clip_recorded_length(ui.engine, clip_index), per_beat, playing);
        timing->moving = true;
    } else if (cell.state == CLIP_LOOPING || cell.state == CLIP_OVERDUBBING) {
        size_t size = engine_clip_length(ui.engine, clip_index);
        if (size > 0) {
            size_t position = engine_clip_play_position(ui.engine, clip_index);
            cell.position_steps = position_steps(position, size);
            timing->frames_to_step =
                std::min(timing->frames_to_step, frames_to_next_step(position, size, cell.position_steps));
        }
    }
    return cell;
}

bool meter_moves(const Meter& meter, const MeterShown& shown) {
    return !std::isinf(meter.level_db) || shown.clip_mark;
}

void read_shown(StageShown* values, long now, StageTiming* timing) {
    TuiState& ui = tui_state();
    *timing = StageTiming{false, SIZE_MAX};
    engine_transport_bar_beat(ui.engine, &values->bar, &values->beat);
    double per_beat = samples_per_beat();
    bool playing = transport_playing();
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++)
            values->cells[grid_to_clip_index(row, col)] = cell_shown(row, col, per_beat, playing, timing);
    }
    values->status = status_shown();
    for (int column = 0; column < NUM_CHANNELS; column++) {
        values->input_meters[column] = meter_shown(&input_meters[column], now);
        values->output_meters[column] = meter_shown(&output_meters[column], now);
        if (meter_moves(input_meters[column], values->input_meters[column]) ||
            meter_moves(output_meters[column], values->output_meters[column]))
            timing->moving = true;
    }
    for (int column = 0; column < NUM_CHANNELS; column++) values->mixers[column] = mixer_shown(column);
    values->message_serial = message_serial;
    values->escape_asked = escape_quit_asked();
}

attr_t level_attributes() { return tui_state().colours_available ? COLOR_PAIR(COLOR_LOOPING) : A_NORMAL; }
attr_t alarm_attributes() {
    return (tui_state().colours_available ? COLOR_PAIR(COLOR_RECORDING) : A_NORMAL) | A_BOLD;
}

// Each part below paints all of its area, so that a part drawn again on the frame on screen
// leaves what a whole new frame would show.

// Over the cell's width: the five segments and the clip mark's column.
void draw_meter(int y, int x, const MeterShown& meter) {
    for (int segment = 0; segment < METER_SEGMENTS; segment++) {
        attr_t attributes = level_attributes();
        if (segment < meter.lit_segments) attributes |= A_REVERSE;
        wattr_on(stdscr, attributes, nullptr);
        mvwaddch(stdscr, y, x + segment, static_cast<chtype>(meter.text[segment]));
        wattr_off(stdscr, attributes, nullptr);
    }
    if (meter.clip_mark) {
        attr_t attributes = alarm_attributes() | A_REVERSE;
        wattr_on(stdscr, attributes, nullptr);
        mvwaddch(stdscr, y, x + METER_SEGMENTS, '!');
        wattr_off(stdscr, attributes, nullptr);
    } else {
        mvwaddch(stdscr, y, x + METER_SEGMENTS, ' ');
    }
}

// A bar that fills as the loop plays: whole columns in reverse video, a half column as '|'.
void draw_position_bar(int y, int x, int steps, attr_t cell_attributes) {
    wattr_on(stdscr, cell_attributes | A_REVERSE, nullptr);
    for (int column = 0; column < steps / 2; column++) mvwaddch(stdscr, y, x + column, ' ');
    wattr_off(stdscr, A_REVERSE, nullptr);
    if (steps % 2) mvwaddch(stdscr, y, x + steps / 2, '|');
    wattr_off(stdscr, cell_attributes, nullptr);
}

int cell_top(int row) { return TUI_GRID_TOP + row * shown.cell_height; }

// The cell's last row alone: a loop's position or a recording's length on the cell's colours.
void draw_cell_last_row(int row, int col, const CellShown& cell) {
    int y = cell_top(row) + shown.cell_height - 1;
    int x = tui_cell_left(col);
    attr_t attributes = cell_attributes(static_cast<ClipState>(cell.state), cell.highlighted);
    wattr_on(stdscr, attributes, nullptr);
    for (int dx = 0; dx < TUI_CELL_WIDTH; dx++) mvwaddch(stdscr, y, x + dx, ' ');
    if (cell.recorded_length[0] != '\0')
        mvwaddnstr(stdscr, y, x, cell.recorded_length, TUI_CELL_WIDTH);
    else if (cell.position_steps >= 0)
        draw_position_bar(y, x, cell.position_steps, attributes);
    wattr_off(stdscr, attributes, nullptr);
}

void draw_stage_cell(int row, int col, const CellShown& cell) {
    TuiState& ui = tui_state();
    int y = cell_top(row);
    attr_t attributes =
        draw_cell(row, col, row == ui.selected_row && col == ui.selected_col, y, shown.cell_height);
    draw_waiting_mark(row, col, y, shown.cell_height, attributes);
    draw_cell_last_row(row, col, cell);
}

// Whether two frames' cell differ in their last row only.
bool only_last_row_differs(const CellShown& a, const CellShown& b) {
    return a.state == b.state && a.highlighted == b.highlighted && a.waiting == b.waiting;
}

void clear_line(int y, int x) {
    wmove(stdscr, y, x);
    wclrtoeol(stdscr);
}

// "Bar 3 Beat 2", counted from 1, and the four beats of the bar with the current one lit.
void draw_bar_beat(uint32_t bar, uint32_t beat) {
    clear_line(0, BAR_BEAT_COLUMN);
    char text[40];
    snprintf(text, sizeof text, "Bar %u Beat %u", bar + 1, beat + 1);
    mvwaddstr(stdscr, 0, BAR_BEAT_COLUMN, text);
    for (uint32_t b = 0; b < TRANSPORT_BEATS_PER_BAR; b++) {
        attr_t attributes = b == beat ? A_REVERSE | A_BOLD : A_NORMAL;
        wattr_on(stdscr, attributes, nullptr);
        mvwprintw(stdscr, 0, BEAT_INDICATOR_COLUMN + 3 * static_cast<int>(b), " %u ", b + 1);
        wattr_off(stdscr, attributes, nullptr);
    }
}

void draw_stage_status(const StatusShown& status) {
    for (int line = 0; line < 3; line++) clear_line(shown.selected_line + line, 0);
    draw_status_lines(status, shown.selected_line, true);
}

void draw_meter_pair(int column, const StageShown& values) {
    draw_meter(shown.input_meter_line, tui_cell_left(column), values.input_meters[column]);
    draw_meter(shown.output_meter_line, tui_cell_left(column), values.output_meters[column]);
}

// The line under the meters, once the mixer is not at its defaults: each column's gain with M
// (muted) and S (soloed) under its meters. Only where the help does not take it and there is room
// above the message line.
int mixer_line() {
    TuiState& ui = tui_state();
    int line = shown.output_meter_line + 1;
    if (line >= shown.message_line || (ui.show_help && shown.help_column == 0 && shown.help_line == line))
        return -1;
    return line;
}

bool mixer_at_defaults(const StageShown& values) {
    for (const MixerShown& m : values.mixers)
        if (m.gain_db != 0.0f || m.muted || m.soloed) return false;
    return true;
}

// Five characters and a blank, right-aligned as the meters are: "-6.0M", "-60MS", "-infS".
void format_mixer(const MixerShown& m, char* text, size_t size) {
    const char* flags = m.muted ? (m.soloed ? "MS" : "M") : (m.soloed ? "S" : "");
    char gain[32];
    mixer_format_gain(m.gain_db, gain, sizeof gain);
    gain[strlen(gain) - 3] = '\0';  // without " dB"
    if (strlen(gain) + strlen(flags) > 5) snprintf(gain, sizeof gain, "%.0f", m.gain_db);
    char both[48];
    snprintf(both, sizeof both, "%s%s", gain, flags);
    snprintf(text, size, "%5.5s ", both);
}

void draw_mixer_line(const StageShown& values) {
    int line = mixer_line();
    if (line < 0) return;
    clear_line(line, 0);
    if (mixer_at_defaults(values)) return;
    char text[16];
    for (int column = 0; column < NUM_CHANNELS; column++) {
        format_mixer(values.mixers[column], text, sizeof text);
        mvwaddstr(stdscr, line, tui_cell_left(column), text);
    }
    mvwaddstr(stdscr, line, SIDE_COLUMN, "dB");
}

// Over the grid when there is no room beside or below it.
bool help_over_grid() { return shown.help_column == 0 && shown.help_line < shown.selected_line; }

void draw_stage_help() {
    TuiState& ui = tui_state();
    attr_t attributes = ui.colours_available ? COLOR_PAIR(COLOR_HELP) : A_NORMAL;
    int row = shown.help_line;
    for (const char* line : HELP_LINES) {
        // Over the grid, the rows are cleared first so that the help stays readable.
        if (help_over_grid() && row < shown.selected_line) mvwhline(stdscr, row, 0, ' ', COLS);
        wattr_on(stdscr, attributes, nullptr);
        mvwaddnstr(stdscr, row++, shown.help_column, line, COLS - shown.help_column);
        wattr_off(stdscr, attributes, nullptr);
    }
}

void draw_message_line() {
    clear_line(shown.message_line, 0);
    // The question of a first Esc comes before any other message while it stands.
    if (escape_quit_asked()) {
        mvwaddnstr(stdscr, shown.message_line, 0, ESCAPE_QUIT_QUESTION, COLS);
        return;
    }
    attr_t attributes = message_is_error ? alarm_attributes() : A_NORMAL;
    wattr_on(stdscr, attributes, nullptr);
    mvwaddnstr(stdscr, shown.message_line, 0, message, COLS);
    wattr_off(stdscr, attributes, nullptr);
}

void draw_whole_frame(const StageShown& values, bool full_repaint) {
    TuiState& ui = tui_state();
    bool repaint = begin_frame(full_repaint);
    if (shown.too_small) {
        mvwaddnstr(stdscr, 0, 0, "Window too small", COLS);
        if (ui.command_line_open) draw_command_line();
        refresh_screen(repaint);
        return;
    }
    draw_title();
    draw_bar_beat(values.bar, values.beat);
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++)
            draw_stage_cell(row, col, values.cells[grid_to_clip_index(row, col)]);
    }
    draw_stage_status(values.status);
    for (int column = 0; column < NUM_CHANNELS; column++) draw_meter_pair(column, values);
    mvwaddstr(stdscr, shown.input_meter_line, SIDE_COLUMN, "In");
    mvwaddstr(stdscr, shown.output_meter_line, SIDE_COLUMN, "Out");
    draw_mixer_line(values);
    if (ui.show_help) draw_stage_help();
    draw_message_line();
    if (ui.command_line_open) draw_command_line();
    refresh_screen(repaint);
}

// The parts of the frame on screen whose values have changed; nothing at all reaches the terminal
// library when none has.
void draw_changes(const StageShown& values) {
    TuiState& ui = tui_state();
    if (shown.too_small) return;
    bool drawn = false;
    if (values.bar != on_screen.bar || values.beat != on_screen.beat) {
        draw_bar_beat(values.bar, values.beat);
        drawn = true;
    }
    bool cells_drawn = false;
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++) {
            int index = grid_to_clip_index(row, col);
            const CellShown& cell = values.cells[index];
            if (cell == on_screen.cells[index]) continue;
            if (only_last_row_differs(cell, on_screen.cells[index]))
                draw_cell_last_row(row, col, cell);
            else
                draw_stage_cell(row, col, cell);
            cells_drawn = true;
        }
    }
    if (!(values.status == on_screen.status)) {
        draw_stage_status(values.status);
        drawn = true;
    }
    for (int column = 0; column < NUM_CHANNELS; column++) {
        if (values.input_meters[column] == on_screen.input_meters[column] &&
            values.output_meters[column] == on_screen.output_meters[column])
            continue;
        draw_meter_pair(column, values);
        drawn = true;
    }
    bool mixers_changed = false;
    for (int column = 0; column < NUM_CHANNELS; column++)
        mixers_changed |= !(values.mixers[column] == on_screen.mixers[column]);
    if (mixers_changed) {
        draw_mixer_line(values);
        drawn = true;
    }
    if (values.message_serial != on_screen.message_serial || values.escape_asked != on_screen.escape_asked) {
        draw_message_line();
        drawn = true;
    }
    if (cells_drawn && ui.show_help && help_over_grid()) draw_stage_help();
    if (!drawn && !cells_drawn) return;
    if (ui.command_line_open) draw_command_line();
    refresh_screen();
}

long frames_to_ms(double frames) {
    TuiState& ui = tui_state();
    return static_cast<long>(std::ceil(frames * 1000.0 / engine_sample_rate(ui.engine)));
}

// Frames until the beat indicator moves on; negative when it cannot be told ahead (an external
// clock sets the pace) or the transport stands.
double frames_to_next_beat() {
    TuiState& ui = tui_state();
    if (!transport_playing()) return -1.0;
    const Transport* transport = engine_transport(ui.engine);
    if (transport->clock_source_atomic.load() != CLOCK_SOURCE_INTERNAL) return -1.0;
    double per_beat = samples_per_beat();
    if (per_beat <= 0.0) return -1.0;
    uint32_t beats = transport->clock_count_atomic.load() / TRANSPORT_TICKS_PER_BEAT;
    double frames = (beats + 1) * per_beat - transport->sample_position_atomic.load();
    return frames > 0.0 ? frames : 0.0;
}

long redraw_wait_ms(const StageTiming& timing, long now) {
    TuiState& ui = tui_state();
    if (engine_sample_rate(ui.engine) == 0) return MOVING_REDRAW_MS;
    long wait = timing.moving ? MOVING_REDRAW_MS : IDLE_REDRAW_MS;
    if (timing.frames_to_step != SIZE_MAX) {
        long step = frames_to_ms(static_cast<double>(timing.frames_to_step)) + STEP_MARGIN_MS;
        wait = std::min(wait, std::max(step, POSITION_REDRAW_GAP_MS));
    }
    if (transport_playing()) {
        double beat = frames_to_next_beat();
        wait = std::min(wait, beat < 0.0 ? MOVING_REDRAW_MS : frames_to_ms(beat) + STEP_MARGIN_MS);
    }
    // The first Esc's question goes when its time is up.
    if (escape_quit_asked()) wait = std::min(wait, ui.escape_quit_until_ms - now + 1);
    return wait;
}

}  // namespace

StageLayout stage_layout(int lines, int columns) {
    StageLayout layout = {};
    if (columns < STAGE_MIN_COLUMNS || lines < STAGE_MIN_LINES) {
        layout.too_small = true;
        return layout;
    }
    // Title, the grid, three status lines, two meter lines, the message line and the command line.
    layout.cell_height = lines >= 8 + 3 * GRID_ROWS ? 3 : 2;
    int below = TUI_GRID_TOP + GRID_ROWS * layout.cell_height;
    layout.selected_line = below;
    layout.transport_line = below + 1;
    layout.mode_line = below + 2;
    layout.input_meter_line = below + 3;
    layout.output_meter_line = below + 4;
    layout.message_line = lines - 2;
    if (below + 5 + HELP_LINE_COUNT <= layout.message_line) {
        layout.help_line = below + 5;
        layout.help_column = 0;
    } else {
        // Right of the grid where it fits, else over it.
        layout.help_line = TUI_GRID_TOP;
        layout.help_column = columns >= SIDE_COLUMN + HELP_WIDTH ? SIDE_COLUMN : 0;
    }
    return layout;
}

void stage_reset() {
    for (int column = 0; column < NUM_CHANNELS; column++) {
        reset_meter(&input_meters[column]);
        reset_meter(&output_meters[column]);
    }
    meters_read = false;
    message[0] = '\0';
    message_is_error = false;
    frame_on_screen = false;
}

// A key, a new layout or the repaint once a second draws the whole frame; a timed redraw only
// what has changed since.
void draw_stage(bool full_repaint) {
    long now = monotonic_ms();
    StageLayout layout = stage_layout(LINES, COLS);
    take_messages();
    update_meters(now);
    StageShown values;
    StageTiming timing;
    read_shown(&values, now, &timing);
    bool whole = full_repaint || full_repaint_due() || !frame_on_screen || LINES != shown_lines ||
                 COLS != shown_columns;
    shown = layout;
    shown_lines = LINES;
    shown_columns = COLS;
    if (whole)
        draw_whole_frame(values, full_repaint);
    else
        draw_changes(values);
    on_screen = values;
    frame_on_screen = true;
    next_redraw_ms = now + redraw_wait_ms(timing, now);
    nothing_moves = !timing.moving && timing.frames_to_step == SIZE_MAX && !transport_playing() &&
                    !values.escape_asked;
}

int stage_redraw_wait_ms(bool sleep_on_wake) {
    TuiState& ui = tui_state();
    if (sleep_on_wake && nothing_moves && ui.engine) {
        // The period wakes the view at the first level its meters would show; one that came
        // since the last frame is drawn now.
        engine_arm_level_wake(ui.engine);
        if (engine_level_waiting(ui.engine)) return 0;
        return static_cast<int>(full_repaint_wait_ms());
    }
    long wait = next_redraw_ms - monotonic_ms();
    if (wait < 0) return 0;
    return static_cast<int>(wait < IDLE_REDRAW_MS ? wait : IDLE_REDRAW_MS);
}

int grid_row_at(int y) {
    TuiState& ui = tui_state();
    if (!ui.stage_view) return tui_row_at(y);
    if (shown.too_small || shown.cell_height == 0 || y < TUI_GRID_TOP) return -1;
    return (y - TUI_GRID_TOP) / shown.cell_height;
}

}  // namespace tui
