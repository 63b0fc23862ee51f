// Panel front end: a microui window rebuilt every frame and rendered as plain text with curses.
// The kit lays out in pixels; the panel declares a character 8 pixels wide and a text line 18
// pixels high, and maps kit coordinates to cells by integer division by those two numbers.

#include "gui.h"

#include <curses.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "microui.h"
#include "quit_signal.h"

namespace {

constexpr int CELL_WIDTH = 8;
constexpr int CELL_HEIGHT = 18;
constexpr float BPM_MIN = 20.0f;
constexpr float BPM_MAX = 300.0f;
constexpr float BPM_STEP = 5.0f;
constexpr int LENGTH_MIN = 1;
constexpr int LENGTH_MAX = 64;
constexpr long FRAME_NANOSECONDS = 16666000;

// Module state, main thread only.
mu_Context* ctx = nullptr;
int running = 1;
Engine* g_engine = nullptr;
int active = 0;
float bpm = 120.0f;
int loop_length = 8;
int current_beat = 0;
bool stage_view = false;

int text_width(mu_Font font, const char* str, int len) {
    (void)font;
    if (len == -1) len = (int)strlen(str);
    return len * CELL_WIDTH;
}

int text_height(mu_Font font) {
    (void)font;
    return CELL_HEIGHT;
}

void draw_frame(mu_Context* context, mu_Rect rect, int colorid) {
    (void)context;
    (void)rect;
    (void)colorid;
}

// The engine's threads (the library's among them) are created with the quit signals held back,
// so that only the main thread takes them.
void start_engine() {
    quit_signal_hold();
    engine_start(g_engine);
    quit_signal_release();
}

void toggle_engine() {
    active = !active;
    if (active) {
        start_engine();
    } else {
        engine_stop(g_engine);
    }
}

// The tempo goes to the engine too, so that the transport runs at the tempo the panel shows.
void set_bpm(float value) {
    if (value == bpm) return;
    bpm = value;
    engine_set_bpm(g_engine, bpm);
}

void draw_text(const mu_TextCommand* text) {
    mvwprintw(stdscr, text->pos.y / CELL_HEIGHT, text->pos.x / CELL_WIDTH, "%.*s", (int)strlen(text->str),
              text->str);
}

void draw_rect(const mu_Rect* rect) {
    int x = rect->x / CELL_WIDTH;
    int y = rect->y / CELL_HEIGHT;
    int w = rect->w / CELL_WIDTH;
    int h = rect->h / CELL_HEIGHT;
    for (int i = 0; i < h && y + i < LINES; i++) {
        if (wmove(stdscr, y + i, x) != ERR) whline(stdscr, ' ', w);
    }
}

// Erasing first keeps no stale characters of a text that got shorter (a tempo below 100, a beat
// count below 10); wrefresh sends only the cells that differ from the screen, so nothing flickers.
void render() {
    werase(stdscr);
    mu_Command* cmd = nullptr;
    while (mu_next_command(ctx, &cmd)) {
        switch (cmd->type) {
            case MU_COMMAND_TEXT: draw_text(&cmd->text); break;
            case MU_COMMAND_RECT: draw_rect(&cmd->rect.rect); break;
            default: break;
        }
    }
}

void sleep_frame() {
    struct timespec frame = {0, FRAME_NANOSECONDS};
    nanosleep(&frame, nullptr);  // a signal cuts it short; the loop then sees it recorded
}

void build_window() {
    const int buttons[] = {80, 80, 80};
    mu_layout_row(ctx, 3, buttons, 0);
    if (mu_button_ex(ctx, active ? "Stop" : "Play", 0, MU_OPT_ALIGNCENTER)) toggle_engine();
    if (mu_button_ex(ctx, "Reset", 0, MU_OPT_ALIGNCENTER)) current_beat = 0;
    if (mu_button_ex(ctx, "Quit", 0, MU_OPT_ALIGNCENTER)) running = 0;

    const int value_row[] = {60, -1};
    mu_layout_row(ctx, 2, value_row, 0);
    mu_label(ctx, "BPM:");
    mu_slider_ex(ctx, &bpm, BPM_MIN, BPM_MAX, 0, "%.0f", 0);

    mu_layout_row(ctx, 2, value_row, 0);
    mu_label(ctx, "Length:");
    float length = (float)loop_length;
    mu_slider_ex(ctx, &length, LENGTH_MIN, LENGTH_MAX, 0, "%.0f", 0);
    loop_length = (int)length;

    const int full_row[] = {-1};
    mu_layout_row(ctx, 1, full_row, 0);
    char beat_text[64];
    snprintf(beat_text, sizeof beat_text, "Beat: %d / %d", current_beat + 1, loop_length);
    mu_label(ctx, beat_text);

    mu_layout_row(ctx, 1, full_row, 0);
    float progress = loop_length > 0 ? (float)current_beat / (float)loop_length : 0.0f;
    mu_Rect r = mu_layout_next(ctx);
    mu_draw_control_frame(ctx, mu_get_id(ctx, &progress, sizeof progress), r, MU_COLOR_BASE, 0);
    if (progress > 0) {
        mu_Rect fill = r;
        fill.w = (int)((float)r.w * progress);
        mu_draw_rect(ctx, fill, mu_color(100, 200, 100, 255));
    }
}

}  // namespace

int gui_init(Engine* engine) {
    ctx = static_cast<mu_Context*>(malloc(sizeof(mu_Context)));
    if (!ctx) return -1;
    g_engine = engine;
    running = 1;
    active = 0;
    bpm = 120.0f;
    loop_length = 8;
    current_beat = 0;
    mu_init(ctx);
    ctx->text_width = text_width;
    ctx->text_height = text_height;
    ctx->draw_frame = draw_frame;
    return 0;
}

void gui_cleanup(void) {
    free(ctx);
    ctx = nullptr;
}

mu_Context* gui_context(void) { return ctx; }

void gui_handle_key(int key) {
    switch (key) {
        case 'q':
        case 'Q': running = 0; break;
        case ' ': toggle_engine(); break;
        case KEY_UP: set_bpm(bpm + BPM_STEP > BPM_MAX ? BPM_MAX : bpm + BPM_STEP); break;
        case KEY_DOWN: set_bpm(bpm - BPM_STEP < BPM_MIN ? BPM_MIN : bpm - BPM_STEP); break;
        case KEY_LEFT: loop_length = loop_length < LENGTH_MIN + 1 ? LENGTH_MIN : loop_length - 1; break;
        case KEY_RIGHT: loop_length = loop_length > LENGTH_MAX - 1 ? LENGTH_MAX : loop_length + 1; break;
        default: break;
    }
}

void gui_set_stage_view(bool on) { stage_view = on; }

void gui_read_beat(void) {
    if (stage_view) {
        uint32_t bar = 0, beat = 0;
        engine_transport_bar_beat(g_engine, &bar, &beat);
        uint32_t beats = bar * TRANSPORT_BEATS_PER_BAR + beat;
        current_beat = (int)(beats % (uint32_t)loop_length);
        return;
    }
    const Transport* transport = engine_transport(g_engine);
    current_beat = (int)(transport->bar_position_atomic.load() * TRANSPORT_BEATS_PER_BAR +
                         transport->beat_position_atomic.load());
}

void gui_update(void) {
    mu_begin(ctx);
    if (mu_begin_window_ex(ctx, "Ostinel", mu_rect(10, 10, 400, 300), 0)) {
        build_window();
        mu_end_window(ctx);
    }
    mu_end(ctx);
}

int gui_main(Engine* engine) {
    if (gui_init(engine) != 0) return -1;
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    while (running) {
        // Every key waiting, not one a frame: a burst of keys must not delay the next ones.
        for (int key = wgetch(stdscr); key != ERR && running; key = wgetch(stdscr)) gui_handle_key(key);
        gui_read_beat();
        gui_update();
        render();
        wrefresh(stdscr);
        sleep_frame();
        if (quit_signal_received()) running = 0;
    }
    endwin();
    gui_cleanup();
    return 0;
}
