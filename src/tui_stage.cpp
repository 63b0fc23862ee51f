// The stage view (--stage): the grid as a performer reads it at a glance. Besides the plain grid's
// cells and lines it shows each column's input and output level with a clip mark, where each loop
// is in its cycle, how long a recording is so far, which launches wait for a boundary, the bar and
// beat with a beat indicator, and the engine's messages in a line of their own. The layout follows
// the terminal's size: cells of three rows where there is room, of two down to 80 x 24, and below
// that only "Window too small".

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tui_geometry.h"
#include "tui_internal.h"

namespace tui {

bool stage_view = false;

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

struct Meter {
    double level_db;  // -INFINITY for silence
    long clip_until_ms;
};

Meter input_meters[NUM_CHANNELS];
Meter output_meters[NUM_CHANNELS];
uint64_t last_meter_frames = 0;
bool meters_read = false;  // since the last reset
char message[ENGINE_MESSAGE_SIZE];
bool message_is_error = false;
StageLayout shown;  // the layout of the frame on screen

double peak_to_db(float peak) {
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -INFINITY;
}

void update_meter(Meter* meter, float peak, long now, double elapsed_seconds) {
    double fallen = meter->level_db - METER_FALL_DB_PER_SECOND * elapsed_seconds;
    double level = peak_to_db(peak);
    meter->level_db = level > fallen ? level : fallen;
    if (meter->level_db < METER_FLOOR_DB) meter->level_db = -INFINITY;
    if (peak >= 1.0f) meter->clip_until_ms = now + CLIP_HOLD_MS;
}

// Every frame takes the peaks since the last one, whatever is shown.
void update_meters(long now) {
    uint64_t frames = engine_screen_frames(g_engine);
    double elapsed = meters_read && g_engine->sample_rate > 0
                         ? static_cast<double>(frames - last_meter_frames) / g_engine->sample_rate
                         : 0.0;
    last_meter_frames = frames;
    meters_read = true;
    for (int column = 0; column < NUM_CHANNELS; column++) {
        update_meter(&input_meters[column], engine_take_input_peak(g_engine, column), now, elapsed);
        update_meter(&output_meters[column], engine_take_output_peak(g_engine, column), now, elapsed);
    }
}

// The newest line is kept until the next one comes.
void take_messages() {
    char line[ENGINE_MESSAGE_SIZE];
    bool is_error = false;
    while (engine_take_message(line, sizeof line, &is_error)) {
        memcpy(message, line, sizeof message);
        message_is_error = is_error;
    }
}

attr_t level_attributes() { return colours_available ? COLOR_PAIR(COLOR_LOOPING) : A_NORMAL; }
attr_t alarm_attributes() { return (colours_available ? COLOR_PAIR(COLOR_RECORDING) : A_NORMAL) | A_BOLD; }

void draw_meter(int y, int x, const Meter& meter, long now) {
    char text[8];
    if (std::isinf(meter.level_db))
        snprintf(text, sizeof text, "%*s", METER_SEGMENTS, "-");
    else
        snprintf(text, sizeof text, "%*.1f", METER_SEGMENTS, meter.level_db);
    for (int segment = 0; segment < METER_SEGMENTS; segment++) {
        attr_t attributes = level_attributes();
        if (meter.level_db >= SEGMENT_DB[segment]) attributes |= A_REVERSE;
        wattr_on(stdscr, attributes, nullptr);
        mvwaddch(stdscr, y, x + segment, static_cast<chtype>(text[segment]));
        wattr_off(stdscr, attributes, nullptr);
    }
    if (now < meter.clip_until_ms) {
        attr_t attributes = alarm_attributes() | A_REVERSE;
        wattr_on(stdscr, attributes, nullptr);
        mvwaddch(stdscr, y, x + METER_SEGMENTS, '!');
        wattr_off(stdscr, attributes, nullptr);
    }
}

void draw_meters(long now) {
    for (int column = 0; column < NUM_CHANNELS; column++) {
        draw_meter(shown.input_meter_line, tui_cell_left(column), input_meters[column], now);
        draw_meter(shown.output_meter_line, tui_cell_left(column), output_meters[column], now);
    }
    mvwaddstr(stdscr, shown.input_meter_line, SIDE_COLUMN, "In");
    mvwaddstr(stdscr, shown.output_meter_line, SIDE_COLUMN, "Out");
}

double samples_per_beat() {
    double bpm = static_cast<double>(g_engine->transport->bpm_atomic_raw.load()) / 100.0;
    return bpm > 0.0 ? static_cast<double>(g_engine->sample_rate) * 60.0 / bpm : 0.0;
}

bool transport_playing() { return g_engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }

// A recording's length so far: in beats while the transport plays, else in seconds.
void draw_recorded_length(int y, int x, size_t frames) {
    char text[16];
    double per_beat = samples_per_beat();
    if (transport_playing() && per_beat > 0.0)
        snprintf(text, sizeof text, "%5.1fb", static_cast<double>(frames) / per_beat);
    else
        snprintf(text, sizeof text, "%5.1fs", static_cast<double>(frames) / g_engine->sample_rate);
    mvwaddnstr(stdscr, y, x, text, TUI_CELL_WIDTH);
}

// A bar that fills as the loop plays: whole columns in reverse video, a half column as '|'.
void draw_position_bar(int y, int x, size_t position, size_t size, attr_t cell_attributes) {
    int steps = static_cast<int>(static_cast<double>(position) * POSITION_STEPS / static_cast<double>(size));
    if (steps > POSITION_STEPS) steps = POSITION_STEPS;
    wattr_on(stdscr, cell_attributes | A_REVERSE, nullptr);
    for (int column = 0; column < steps / 2; column++) mvwaddch(stdscr, y, x + column, ' ');
    wattr_off(stdscr, A_REVERSE, nullptr);
    if (steps % 2) mvwaddch(stdscr, y, x + steps / 2, '|');
    wattr_off(stdscr, cell_attributes, nullptr);
}

void draw_stage_cell(int row, int col) {
    int clip_index = grid_to_clip_index(row, col);
    int height = shown.cell_height;
    int y = TUI_GRID_TOP + row * height;
    int x = tui_cell_left(col);
    attr_t attributes = draw_cell(row, col, row == selected_row && col == selected_col, y, height);
    draw_waiting_mark(row, col, y, height, attributes);
    Clip& clip = g_engine->clips[clip_index];
    int bar_line = y + height - 1;
    wattr_on(stdscr, attributes, nullptr);
    switch (clip.state.load()) {
        case CLIP_RECORDING:
            draw_recorded_length(bar_line, x, engine_clip_recorded_length(g_engine, clip_index));
            break;
        case CLIP_LOOPING: {
            size_t size = clip.buffer_size.load();
            if (size > 0)
                draw_position_bar(bar_line, x, engine_clip_play_position(g_engine, clip_index), size,
                                  attributes);
            break;
        }
        default: break;
    }
    wattr_off(stdscr, attributes, nullptr);
}

// "Bar 3 Beat 2", counted from 1, and the four beats of the bar with the current one lit.
void draw_bar_beat() {
    uint32_t bar = 0, beat = 0;
    engine_transport_bar_beat(g_engine, &bar, &beat);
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

void draw_stage_help() {
    attr_t attributes = colours_available ? COLOR_PAIR(COLOR_HELP) : A_NORMAL;
    int row = shown.help_line;
    for (const char* line : HELP_LINES) {
        // Over the grid, the rows are cleared first so that the help stays readable.
        if (shown.help_column == 0 && row < shown.selected_line) mvwhline(stdscr, row, 0, ' ', COLS);
        wattr_on(stdscr, attributes, nullptr);
        mvwaddnstr(stdscr, row++, shown.help_column, line, COLS - shown.help_column);
        wattr_off(stdscr, attributes, nullptr);
    }
}

void draw_message_line() {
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
        input_meters[column] = Meter{-INFINITY, 0};
        output_meters[column] = Meter{-INFINITY, 0};
    }
    meters_read = false;
    message[0] = '\0';
    message_is_error = false;
}

void draw_stage(bool full_repaint) {
    long now = monotonic_ms();
    shown = stage_layout(LINES, COLS);
    take_messages();
    update_meters(now);
    begin_frame(full_repaint);
    if (shown.too_small) {
        mvwaddnstr(stdscr, 0, 0, "Window too small", COLS);
        if (command_line_open) draw_command_line();
        wrefresh(stdscr);
        return;
    }
    draw_title();
    draw_bar_beat();
    for (int row = 0; row < GRID_ROWS; row++) {
        for (int col = 0; col < GRID_COLS; col++) draw_stage_cell(row, col);
    }
    draw_status_lines(shown.selected_line, true);
    draw_meters(now);
    if (show_help) draw_stage_help();
    draw_message_line();
    if (command_line_open) draw_command_line();
    wrefresh(stdscr);
}

int grid_row_at(int y) {
    if (!stage_view) return tui_row_at(y);
    if (shown.too_small || shown.cell_height == 0 || y < TUI_GRID_TOP) return -1;
    return (y - TUI_GRID_TOP) / shown.cell_height;
}

}  // namespace tui
