// Grid front end: an 8 x 8 grid of clips with modal keys in the manner of a modal editor, mouse
// clicks, a visual selection, marks, a yank register and a `:` command line. It changes the engine
// only through the control functions and the save/load requests, and reads what it shows from the
// atomics that the engine and the transport publish.
//
// This file sets the screen up, runs the input loop and hands each key to its mode; the other
// rooms are named in tui_internal.h.

#include "tui.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "tui_internal.h"

namespace tui {

namespace {

TuiState grid_state = {};

}  // namespace

TuiState& tui_state() { return grid_state; }

namespace {

constexpr int MOUSE_INTERVAL_MS = 10;
// Long enough for the rest of an arrow key to arrive over a stage network (whose escape byte may
// come tens of milliseconds ahead), short enough for Esc to feel like a key of its own.
constexpr int ESCAPE_DELAY_MS = 100;
// How long the message line asks for the second Esc that quits.
constexpr int ESCAPE_QUIT_WINDOW_MS = 2000;
// Changes made by the period (a recording that ends, a transport started by MIDI, a finished
// load) show on their own: the plain grid sleeps until the engine's screen wake says that
// something it shows changed, or until its repaint once a second. After a redraw for a change the
// next one waits at least this long, so that values that change all the time (a tempo followed
// from MIDI clock) redraw it at most ten times a second; without the engine's wake it looks this
// often. Each wake of an idle grid costs some 40 us on a virtual machine. The stage view says
// when it is due itself.
constexpr int REDRAW_INTERVAL_MS = 100;
long last_change_redraw_ms = 0;

bool screen_started = false;
// Where the stage view's writer sends its bytes: the terminal that initscr took (standard output),
// or nowhere for a screen that the caller made.
int terminal_fd = -1;

void set_up_screen(Engine* engine) {
    TuiState& ui = tui_state();
    ui.engine = engine;
    screen_started = true;
    // Each write to the terminal is a system call that wakes the terminal's side of the pty, and
    // cost the stage view more than building its frames: a redraw goes out in one write. So the
    // screen is taken through endwin and back once, before the modes below are set (endwin
    // resets them): until a screen has been suspended and resumed, ncurses 6.4 takes it for a
    // terminfo program's and writes at every cursor move. And the terminal library does not look
    // for typed-ahead keys during an update: it wrote what it had before each look, and redraws
    // are short.
    endwin();
    wrefresh(stdscr);
    typeahead(-1);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    set_escdelay(ESCAPE_DELAY_MS);
    mousemask(GRID_MOUSE_EVENTS, nullptr);
    mouseinterval(MOUSE_INTERVAL_MS);
    init_colours();
    // The engine's lines would be written over the screen: they wait while the grid runs, for the
    // stage view's message line or the plain grid's failure row, and are printed once the terminal
    // is given back.
    engine_hold_messages();
    stage_reset();
    engine_watch_screen(engine, ui.stage_view);
    // What curses holds back of the modes set above goes out before the writer's first bytes.
    wrefresh(stdscr);
    terminal_writer_start(terminal_fd);
    // The stage view shows the engine's lines as they come, even while it sleeps, and the plain
    // grid its failures.
    engine_set_message_wake(engine_screen_wake_fd(engine));
    stray_output_start(terminal_fd >= 0);
}

void clear_marks() {
    TuiState& ui = tui_state();
    for (int& mark : ui.marks) mark = -1;
}

// The command line and the mark keys take the keys that follow them; meanwhile the plain grid is
// not redrawn, so the command line stays on the last line. The stage view keeps moving and draws
// the open command line itself.
bool awaiting_more_keys() {
    const TuiState& ui = tui_state();
    return ui.command_line_open || ui.mark_key_pending != 0;
}

void redraw(bool full_repaint) {
    TuiState& ui = tui_state();
    if (ui.stage_view || !awaiting_more_keys()) draw_grid(full_repaint);
}

// The next wait for a key: its timeout, and the engine's wake to wait on as well (or -1).
int plain_grid_wait_ms(int* wake_fd) {
    TuiState& ui = tui_state();
    *wake_fd = -1;
    int fd = engine_screen_wake_fd(ui.engine);
    // The command line and mark keys keep the plain grid as it is: it only looks, as before.
    if (fd < 0 || awaiting_more_keys()) return REDRAW_INTERVAL_MS;
    long wait = full_repaint_wait_ms();
    // A recording clip's length grows with every period without waking the screen: while the
    // selected clip records, its length is shown anew a few times a second.
    constexpr long RECORDING_REDRAW_MS = 250;
    if (engine_clip_state(ui.engine, grid_to_clip_index(ui.selected_row, ui.selected_col)) == CLIP_RECORDING)
        wait = wait < 0 ? RECORDING_REDRAW_MS : std::min(wait, RECORDING_REDRAW_MS);
    // The first Esc's question goes when its time is up.
    if (escape_quit_asked()) {
        long left = ui.escape_quit_until_ms - monotonic_ms() + 1;
        wait = wait < 0 ? left : std::min(wait, left);
    }
    long since = monotonic_ms() - last_change_redraw_ms;
    if (since >= 0 && since < REDRAW_INTERVAL_MS) {
        long pause = REDRAW_INTERVAL_MS - since;
        return static_cast<int>(wait < 0 ? pause : std::min(wait, pause));
    }
    *wake_fd = fd;
    return static_cast<int>(wait);
}

// The stage view's next wait: its own timed redraws, and the engine's wake (a pad, a message, a
// level on a silent meter) unless a redraw for a change came less than REDRAW_INTERVAL_MS ago.
int stage_wait_ms(int* wake_fd) {
    TuiState& ui = tui_state();
    *wake_fd = -1;
    int fd = engine_screen_wake_fd(ui.engine);
    long since = monotonic_ms() - last_change_redraw_ms;
    if (fd < 0 || (since >= 0 && since < REDRAW_INTERVAL_MS)) {
        int wait = stage_redraw_wait_ms(false);
        if (fd >= 0) wait = std::min(wait, static_cast<int>(REDRAW_INTERVAL_MS - since));
        return wait;
    }
    *wake_fd = fd;
    return stage_redraw_wait_ms(true);
}

void step_quantize_mode() {
    TuiState& ui = tui_state();
    static const QuantizeMode modes[] = {QUANTIZE_OFF, QUANTIZE_BEAT, QUANTIZE_BAR};
    int32_t current = engine_quantize_mode(ui.engine);
    int position = 0;
    for (int i = 0; i < 3; i++) {
        if (modes[i] == current) position = i;
    }
    engine_set_quantize_mode(ui.engine, modes[(position + 1) % 3]);
}

// L: off, 1, 2, 4, 8 bars, off; any other length (beats, given on the line) steps to 1 bar. A step
// that does not fit in a clip at the tempo is refused with its reason, and the length goes off.
void step_record_length() {
    TuiState& ui = tui_state();
    static const uint32_t steps[] = {0, 1, 2, 4, 8};
    constexpr size_t count = sizeof steps / sizeof steps[0];
    bool bars = false;
    uint32_t current = engine_record_length(ui.engine, &bars);
    size_t at = 0;
    for (size_t k = 0; k < count; k++)
        if (bars && steps[k] == current) at = k;
    if (engine_set_record_length(ui.engine, steps[(at + 1) % count], true) != 0)
        engine_set_record_length(ui.engine, 0, true);
}

void toggle_quantize_threshold() {
    TuiState& ui = tui_state();
    jack_nframes_t threshold = engine_quantize_threshold(ui.engine);
    engine_set_quantize_threshold(ui.engine, threshold == 0 ? 1000 : 0);
}

void toggle_clock_source() {
    TuiState& ui = tui_state();
    ClockSource source = static_cast<ClockSource>(engine_transport(ui.engine)->clock_source_atomic.load());
    engine_set_clock_source(ui.engine,
                            source == CLOCK_SOURCE_INTERNAL ? CLOCK_SOURCE_MIDI : CLOCK_SOURCE_INTERNAL);
}

// The key after ' (go to a mark) or M (set one), narrowed to a character.
void take_mark_letter(int letter) {
    TuiState& ui = tui_state();
    int key = ui.mark_key_pending;
    ui.mark_key_pending = 0;
    if (key == '\'')
        go_to_mark(static_cast<char>(letter));
    else
        set_mark(static_cast<char>(letter));
}

// One Esc only asks; a second within the window quits. Any other key in between forgets it, so a
// stray Esc long before never turns a later one into a quit.
bool escape_quits() {
    TuiState& ui = tui_state();
    long now = monotonic_ms();
    if (now < ui.escape_quit_until_ms) return true;
    ui.escape_quit_until_ms = now + ESCAPE_QUIT_WINDOW_MS;
    return false;
}

// Returns false when the key ends the grid.
bool handle_normal_key(int key) {
    TuiState& ui = tui_state();
    int clip_idx = grid_to_clip_index(ui.selected_row, ui.selected_col);
    if (key == CODE_ESCAPE) return !escape_quits();
    ui.escape_quit_until_ms = 0;
    switch (key) {
        case 'h':
        case 'j':
        case 'k':
        case 'l':
        case KEY_LEFT:
        case KEY_DOWN:
        case KEY_UP:
        case KEY_RIGHT: move_cursor(key); break;
        case 't': engine_trigger_clip(ui.engine, clip_idx); break;
        case 'd': engine_reset_clip(ui.engine, clip_idx); break;
        case 'o': engine_toggle_overdub(ui.engine, clip_idx); break;
        case 'y': yank_clips(&clip_idx, 1); break;
        case 'p': paste_clips(); break;
        case 's': engine_trigger_scene(ui.engine, ui.selected_row); break;
        case 'q': step_quantize_mode(); break;
        case 'T': toggle_quantize_threshold(); break;
        case 'L': step_record_length(); break;
        case ' ': engine_transport_toggle_play(ui.engine); break;
        case 'S':
        case 'x': engine_transport_stop(ui.engine); break;
        case 'C': toggle_clock_source(); break;
        case ':': open_command_line(); break;
        case '?': ui.show_help = !ui.show_help; break;
        case 'v': enter_visual_mode(ui.selected_col, ui.selected_col); break;
        case 'V': enter_visual_mode(0, GRID_COLS - 1); break;
        case 'm': ui.current_mode = MODE_MOVE; break;
        case 'N': play_next_scene(); break;
        case 'P': play_prev_scene(); break;
        case '\'':
        case 'M': ui.mark_key_pending = key; break;
        case 'u': engine_undo_action(ui.engine); break;
        case '-': engine_step_column_gain(ui.engine, ui.selected_col, -1.0f); break;
        case '+': engine_step_column_gain(ui.engine, ui.selected_col, 1.0f); break;
        case 'z': engine_set_column_mute(ui.engine, ui.selected_col, MIXER_SWITCH_TOGGLE); break;
        case 'Z': engine_set_column_solo(ui.engine, ui.selected_col, MIXER_SWITCH_TOGGLE); break;
        case CODE_CTRL_R: engine_redo_action(ui.engine); break;
        case 'Q': return false;
    }
    return true;
}

}  // namespace

}  // namespace tui

using namespace tui;

void tui_init(Engine* engine) {
    initscr();
    terminal_fd = STDOUT_FILENO;
    set_up_screen(engine);
}

void tui_open(Engine* engine) {
    TuiState& ui = tui_state();
    terminal_fd = -1;
    set_up_screen(engine);
    ui.selected_row = ui.selected_col = 0;
    ui.show_help = false;
    ui.current_mode = MODE_NORMAL;
    ui.visual_start_row = ui.visual_start_col = ui.visual_end_row = ui.visual_end_col = 0;
    clear_marks();
    free_yank_buffer();
    ui.command_line_open = false;
    ui.mark_key_pending = 0;
    ui.escape_quit_until_ms = 0;
}

bool tui_handle_key(int key) {
    TuiState& ui = tui_state();
    // What the command line or a mark key waits for comes first, mouse reports included.
    if (ui.command_line_open) return !handle_command_mode(key);
    if (ui.mark_key_pending) {
        take_mark_letter(key);
        return true;
    }
    MEVENT event;
    if (key == KEY_MOUSE && getmouse(&event) == OK) {
        handle_mouse_event(&event);
        return true;
    }
    if (ui.current_mode == MODE_MOVE) {
        handle_move_key(key);
        return true;
    }
    if (ui.current_mode == MODE_VISUAL) {
        handle_visual_key(key);
        return true;
    }
    return handle_normal_key(key);
}

void tui_draw(void) { redraw(true); }

void tui_run(Engine* engine) {
    TuiState& ui = tui_state();
    if (!engine || !screen_started) return;
    ui.engine = engine;
    clear_marks();
    ui.command_line_open = false;
    ui.mark_key_pending = 0;
    ui.escape_quit_until_ms = 0;
    input_start();
    draw_grid(true);
    for (;;) {
        int wake_fd = -1;
        int timeout_ms = ui.stage_view ? stage_wait_ms(&wake_fd) : plain_grid_wait_ms(&wake_fd);
        bool woken = false;
        int key = read_key(timeout_ms, wake_fd, &woken);
        if (key == ERR) return;
        if (key == NO_KEY) {
            // Another's lines landed on the terminal: the screen goes over them.
            if (stray_output_take()) {
                redraw(true);
                continue;
            }
            // Taken before the values are read: a change after the reading wakes the grid again.
            // A redraw for a change is followed by a pause without the wake (see
            // REDRAW_INTERVAL_MS); the repaint once a second is not.
            if (engine_take_screen_wake(engine, woken)) last_change_redraw_ms = monotonic_ms();
            redraw(false);
            continue;
        }
        // A failure stays on the screen until the key after it.
        clear_failure_row();
        if (!tui_handle_key(key)) return;
        tui_draw();
    }
}

void tui_cleanup(void) {
    TuiState& ui = tui_state();
    free_yank_buffer();
    if (screen_started) {
        mousemask(0, nullptr);
        curs_set(1);
        endwin();
        stray_output_stop();
        screen_started = false;
        engine_watch_screen(ui.engine, false);
        engine_set_message_wake(-1);
        print_taken_messages();
        engine_release_messages();
    }
    signal(SIGINT, SIG_DFL);
}

void tui_set_stage_view(bool on) { tui_state().stage_view = on; }
