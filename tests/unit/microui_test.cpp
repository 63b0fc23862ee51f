// The kit is checked through the command list it produces, with the panel's text metrics
// (8 pixels a character, 18 a line) and a frame callback that draws nothing.
#include "microui.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drawn.h"

namespace {

// A length of -1 means the string is zero-terminated and has to be measured here. The fixed width
// makes positions easy to work out: "Play" is 32 pixels wide.
int text_width(mu_Font, const char* str, int len) {
    if (len == -1) len = (int)std::strlen(str);
    return len * 8;
}
int text_height(mu_Font) { return 18; }
// With frames left out, the command list holds only texts, icons, clips and explicit rectangles,
// which keeps the expected lists short.
void draw_frame(mu_Context*, mu_Rect, int) {}

// Every command stored in the list except the jumps, read linearly: drawn_commands sees each once.
int stored_drawing_commands(mu_Context* ctx) {
    int n = 0;
    for (int at = 0; at < ctx->command_list.idx;) {
        auto* cmd = reinterpret_cast<mu_Command*>(ctx->command_list.buf.bytes + at);
        // A size of zero or less would keep the position from advancing and the loop from ending,
        // so it is reported and the walk stops.
        if (cmd->base.size <= 0) {
            ADD_FAILURE() << "command of size " << cmd->base.size << " at " << at;
            break;
        }
        // Jumps only link the stored pieces in drawing order and draw nothing themselves, so they
        // are left out of the count.
        if (cmd->type != MU_COMMAND_JUMP) n++;
        at += cmd->base.size;
    }
    return n;
}

// The panel's state and one frame of its window, built as the panel builds it.
struct Panel {
    // Chooses the label of the first button: "Stop" when set, "Play" otherwise.
    int active = 0;
    float bpm = 120.0f;
    int loop_length = 8;
    int current_beat = 0;
    // Activations of Play, Reset and Quit, added up over the frames so that a test can check the
    // total after a series of inputs.
    int activated[3] = {0, 0, 0};
};

class MicrouiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = std::make_unique<mu_Context>();
        mu_init(ctx.get());
        // The callbacks are set after mu_init, which installs a frame callback of its own; set
        // earlier, draw_frame would be replaced.
        ctx->text_width = text_width;
        ctx->text_height = text_height;
        ctx->draw_frame = draw_frame;
    }

    // The rectangle counts only when the window is first opened; on later frames the context's own
    // copy is used.
    void panel_frame(Panel& p, mu_Rect window = mu_rect(10, 10, 400, 300)) {
        mu_Context* c = ctx.get();
        mu_begin(c);
        // The widgets and mu_end_window belong inside this condition: once the window is closed
        // the call returns 0, and there is nothing to fill or end.
        if (mu_begin_window_ex(c, "Ostinel", window, 0)) {
            const int buttons[] = {80, 80, 80};
            mu_layout_row(c, 3, buttons, 0);
            p.activated[0] += mu_button_ex(c, p.active ? "Stop" : "Play", 0, MU_OPT_ALIGNCENTER);
            p.activated[1] += mu_button_ex(c, "Reset", 0, MU_OPT_ALIGNCENTER);
            p.activated[2] += mu_button_ex(c, "Quit", 0, MU_OPT_ALIGNCENTER);
            // The first column is 60 pixels wide; -1 stretches the second to the right edge of the
            // content.
            const int pair[] = {60, -1};
            mu_layout_row(c, 2, pair, 0);
            mu_label(c, "BPM:");
            mu_slider_ex(c, &p.bpm, 20, 300, 0, "%.0f", 0);
            mu_layout_row(c, 2, pair, 0);
            mu_label(c, "Length:");
            // The slider works on a float, so the length goes through a local copy and is cut back
            // to an int afterwards. Whole numbers from 1 to 64 survive this unchanged.
            float length = (float)p.loop_length;
            mu_slider_ex(c, &length, 1, 64, 0, "%.0f", 0);
            p.loop_length = (int)length;
            const int full[] = {-1};
            mu_layout_row(c, 1, full, 0);
            char beat[64];
            std::snprintf(beat, sizeof beat, "Beat: %d / %d", p.current_beat + 1, p.loop_length);
            mu_label(c, beat);
            mu_layout_row(c, 1, full, 0);
            // The test for a positive length avoids a division by zero. There is no upper limit:
            // beat 11 of 8 gives 1.375, and the clipping has to cut the fill.
            float progress = p.loop_length > 0 ? (float)p.current_beat / (float)p.loop_length : 0.0f;
            mu_Rect r = mu_layout_next(c);
            mu_draw_control_frame(c, mu_get_id(c, &progress, sizeof progress), r, MU_COLOR_BASE, 0);
            if (progress > 0) {
                mu_Rect fill = r;
                fill.w = (int)((float)r.w * progress);
                mu_draw_rect(c, fill, mu_color(100, 200, 100, 255));
            }
            mu_end_window(c);
        }
        // Must run even when the window is closed, because it links the command list that
        // drawn_commands walks.
        mu_end(c);
    }

    std::vector<Drawn> texts() { return drawn_only(drawn_commands(ctx.get()), MU_COMMAND_TEXT); }

    std::unique_ptr<mu_Context> ctx;
};

// Window {10,10,400,300}: title bar {10,10,400,24}, body {10,34,400,276}, content {15,39,390,266}.
// Rows of height 20 at y 39, 63, 87, 111, 135; texts 1 pixel below a row's top.
TEST_F(MicrouiTest, PanelFrameLaysOutEveryCommandInOrder) {
    Panel p;
    panel_frame(p);
    // Centred texts follow from their cells. "Play" is 32 wide in an 80-wide button at x 15, so it
    // starts at 15 + 24 = 39. "120" is 24 wide in the cell at 79 of width 326, giving 79 + 151 =
    // 230. Labels start 5 pixels inside their cell.
    const std::vector<Drawn> expected =
        {
            text(15, 13, "Ostinel"),      icon(386, 10, 24, 24),  // title bar
            text(39, 40, "Play"),         text(119, 40, "Reset"),
            text(207, 40, "Quit"),        text(20, 64, "BPM:"),
            text(230, 64, "120"),  // slider cell {79,63,326,20}
            text(20, 88, "Length:"),      text(238, 88, "8"),
            text(20, 112, "Beat: 1 / 8"),  // no fill at progress 0
        };
    EXPECT_EQ(drawn_commands(ctx.get()), expected);
    // Equal counts show that the walk reaches each stored command, so none is left behind by a
    // wrong jump.
    EXPECT_EQ(stored_drawing_commands(ctx.get()), (int)expected.size());

    // The same again on the next frame: nothing accumulates.
    panel_frame(p);
    EXPECT_EQ(drawn_commands(ctx.get()), expected);
}

TEST_F(MicrouiTest, PanelTextsLandInTheirTerminalCells) {
    Panel p;
    panel_frame(p);
    struct Cell {
        const char* text;
        int col, row;
    };
    // A cell is the pixel position divided by the character size, rounded down. "Play" at (39, 40)
    // gives column 39 / 8 = 4 and row 40 / 18 = 2. Shifting the layout by a few pixels can
    // therefore move a text to another cell.
    const Cell cells[] = {{"Ostinel", 1, 0}, {"Play", 4, 2}, {"Reset", 14, 2},
                          {"Quit", 25, 2},   {"BPM:", 2, 3}, {"120", 28, 3},
                          {"Length:", 2, 4}, {"8", 29, 4},   {"Beat: 1 / 8", 2, 6}};
    std::vector<Drawn> t = texts();
    ASSERT_EQ(t.size(), std::size(cells));
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i].text, cells[i].text);
        EXPECT_EQ(t[i].x / 8, cells[i].col) << cells[i].text;
        EXPECT_EQ(t[i].y / 18, cells[i].row) << cells[i].text;
    }
}

// The progress cell is {15,135,390,20}; the body clips at x 410 and y 310.
TEST_F(MicrouiTest, ProgressFillIsClippedToTheWindowBody) {
    struct Case {
        int beat, length;
        std::vector<Drawn> rects;
    };
    // The fill is 390 times beat over length: 4 of 8 gives 195. For 11 of 8 it is 536, and from x
    // 15 only 395 pixels remain before the body ends at 410, so 1000 of 8 gives the same. At
    // progress 0 no rectangle is issued.
    const Case cases[] = {
        {0, 8, {}},
        {4, 8, {rect(15, 135, 195, 20)}},
        {8, 8, {rect(15, 135, 390, 20)}},
        {11, 8, {rect(15, 135, 395, 20)}},  // 536 wide, cut at the body's right edge
        {1000, 8, {rect(15, 135, 395, 20)}},
    };
    for (const Case& c : cases) {
        Panel p;
        p.current_beat = c.beat;
        p.loop_length = c.length;
        panel_frame(p);
        EXPECT_EQ(drawn_only(drawn_commands(ctx.get()), MU_COMMAND_RECT), c.rects) << "beat " << c.beat;
    }
}

TEST_F(MicrouiTest, DrawRectIsCutToTheBodyOrDropped) {
    struct Case {
        mu_Rect in;
        std::vector<Drawn> out;
    };
    // The body covers x 10 to 410 and y 34 to 310. The third case spans x -5 to 25 and y 300 to
    // 330, which leaves 15 by 10 at (10, 300). In the last one the right edge would be 4000000000,
    // more than an int can hold.
    const Case cases[] = {
        {mu_rect(20, 50, 10, 10), {rect(20, 50, 10, 10)}},
        {mu_rect(0, 0, 1000, 1000), {rect(10, 34, 400, 276)}},  // covers the title bar too: cut to the body
        {mu_rect(-5, 300, 30, 30), {rect(10, 300, 15, 10)}},
        {mu_rect(20, 12, 50, 10), {}},   // in the title bar only
        {mu_rect(410, 50, 10, 10), {}},  // just right of the body
        {mu_rect(500, 500, 10, 10), {}},
        {mu_rect(20, 50, 0, 10), {}},
        {mu_rect(2000000000, 50, 2000000000, 10), {}},  // no overflow in the edge sums
    };
    for (const Case& c : cases) {
        mu_begin(ctx.get());
        // A window has to be open, since its body is what the rectangle is cut to. No frame is
        // requested, so the title text and the close icon are the only commands before it.
        ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(10, 10, 400, 300), MU_OPT_NOFRAME));
        mu_draw_rect(ctx.get(), c.in, mu_color(1, 2, 3, 4));
        mu_end_window(ctx.get());
        mu_end(ctx.get());
        std::vector<Drawn> all = drawn_commands(ctx.get());
        std::vector<Drawn> rects(all.begin() + 2, all.end());  // after the title text and close icon
        EXPECT_EQ(rects, c.out) << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
    }
}

TEST_F(MicrouiTest, TextPartlyOutsideIsBracketedByClipsAndWhollyOutsideDropped) {
    mu_begin(ctx.get());
    ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 100, 100), 0));
    mu_Color white = mu_color(255, 255, 255, 255);
    // The body is {0,24,100,76}. This text ends at 10 + 48 = 58 and fits. The next is 112 wide and
    // would end at 162, so it crosses the edge. The third starts at 150, beyond it, and the last
    // ends at y 20, above the body.
    mu_draw_text(ctx.get(), nullptr, "inside", -1, mu_vec2(10, 30), white);
    mu_draw_text(ctx.get(), nullptr, "partly outside", -1, mu_vec2(50, 30), white);
    mu_draw_text(ctx.get(), nullptr, "gone", -1, mu_vec2(150, 30), white);
    mu_draw_text(ctx.get(), nullptr, "in title bar", -1, mu_vec2(10, 2), white);
    mu_end_window(ctx.get());
    mu_end(ctx.get());
    std::vector<Drawn> all = drawn_commands(ctx.get());
    // Text is not shortened: the clip to the body goes before it and the very large clip after it
    // lifts the limit again. Without the second one, whatever is drawn next would be cut as well.
    const std::vector<Drawn> expected = {
        text(10, 30, "inside"),
        clip(0, 24, 100, 76),
        text(50, 30, "partly outside"),
        clip(0, 0, 0x1000000, 0x1000000),
    };
    EXPECT_EQ(std::vector<Drawn>(all.begin() + 2, all.end()), expected);
    // A null pointer starts the walk, so the first call returns the window's title text.
    mu_Command* cmd = nullptr;
    ASSERT_TRUE(mu_next_command(ctx.get(), &cmd));
    EXPECT_EQ(cmd->text.font, nullptr);
    EXPECT_EQ(cmd->text.color.r, 240);  // the title text colour
}

TEST_F(MicrouiTest, LayoutCellsFollowWidthsAndRows) {
    mu_begin(ctx.get());
    ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(10, 10, 400, 300), 0));
    // content {15,39,390,266}: right edge 405
    const int three[] = {50, 0, -1};
    mu_layout_row(ctx.get(), 3, three, 0);
    std::vector<mu_Rect> got;
    for (int i = 0; i < 4; i++) got.push_back(mu_layout_next(ctx.get()));  // the 4th starts a new row
    // A negative width counts back from the right edge, where -1 is the edge itself, so -10 gives
    // 390 - 9 = 381. The explicit height of 30 also sets the distance to the next row: 87 + 30 + 4
    // = 121.
    const int inset[] = {-10};
    mu_layout_row(ctx.get(), 1, inset, 30);
    got.push_back(mu_layout_next(ctx.get()));
    got.push_back(mu_layout_next(ctx.get()));
    mu_end_window(ctx.get());
    mu_end(ctx.get());
    const mu_Rect expected[] = {
        {15, 39, 50, 20},   {69, 39, 68, 20},
        {141, 39, 264, 20}, {15, 63, 50, 20},    // same widths again, one row lower
        {15, 87, 381, 30},  {15, 121, 381, 30},  // -10 ends 9 pixels before the right edge
    };
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].x, expected[i].x) << i;
        EXPECT_EQ(got[i].y, expected[i].y) << i;
        EXPECT_EQ(got[i].w, expected[i].w) << i;
        EXPECT_EQ(got[i].h, expected[i].h) << i;
    }
}

TEST_F(MicrouiTest, SliderClampsWritesBackAndFormats) {
    struct Case {
        float value, low, high;
        const char* fmt;
        float after;
        const char* shown;
        int changed;
    };
    // Changed is reported only when clamping altered the value. 120.6 stays as it is and only its
    // text is rounded to 121. NAN compares false with both limits, so it needs handling of its own
    // and ends at the low one.
    const Case cases[] = {
        {120, 20, 300, "%.0f", 120, "120", 0},       {500, 20, 300, "%.0f", 300, "300", 1},
        {5, 20, 300, "%.0f", 20, "20", 1},           {NAN, 20, 300, "%.0f", 20, "20", 1},
        {120.6f, 20, 300, "%.0f", 120.6f, "121", 0}, {8, 1, 64, "%.0f", 8, "8", 0},
        {7.25f, 1, 64, "%.2f", 7.25f, "7.25", 0},    {70, 1, 64, "len %g", 64, "len 64", 1},
    };
    for (const Case& c : cases) {
        float v = c.value;
        mu_begin(ctx.get());
        ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(10, 10, 400, 300), 0));
        const int full[] = {-1};
        mu_layout_row(ctx.get(), 1, full, 0);
        int changed = mu_slider_ex(ctx.get(), &v, c.low, c.high, 0, c.fmt, 0);
        mu_end_window(ctx.get());
        mu_end(ctx.get());
        EXPECT_EQ(v, c.after) << c.value;
        // Compared as yes or no, since the result may be some other non-zero number than 1.
        EXPECT_EQ(changed != 0, c.changed != 0) << c.value;
        std::vector<Drawn> t = texts();
        // The window's title and the slider's value. The value is centred by its own width: "120"
        // starts at 15 + (390 - 24) / 2 = 198.
        ASSERT_EQ(t.size(), 2u);
        // cell {15,39,390,20}, text centred
        EXPECT_EQ(t[1], text(15 + (390 - 8 * (int)std::strlen(c.shown)) / 2, 40, c.shown)) << c.value;
    }
}

TEST_F(MicrouiTest, PanelSliderShowsClampedTempo) {
    Panel p;
    p.bpm = 500;
    panel_frame(p);
    EXPECT_EQ(p.bpm, 300.0f);
    // Index 5 is the tempo, after the title, the three button labels and "BPM:".
    EXPECT_EQ(texts()[5], text(230, 64, "300"));
    // More frames without input must change nothing, neither the clamped tempo nor the length that
    // is converted to float and back each time.
    for (int i = 0; i < 5; i++) panel_frame(p);
    EXPECT_EQ(p.bpm, 300.0f);
    EXPECT_EQ(p.loop_length, 8);
}

TEST_F(MicrouiTest, WindowKeepsItsFirstRect) {
    Panel p;
    panel_frame(p);
    // Were this rectangle used, the title would start at x 105 instead of 15.
    panel_frame(p, mu_rect(100, 200, 50, 50));
    EXPECT_EQ(texts().front(), text(15, 13, "Ostinel"));
    EXPECT_EQ(texts().back(), text(20, 112, "Beat: 1 / 8"));
}

// Centres of the panel's buttons: Play {15,39,80,20}, Reset {99,39,80,20}, Quit {183,39,80,20}.
TEST_F(MicrouiTest, ButtonActivatesOnlyOnPressAndReleaseOverIt) {
    // One action of a case. FRAME builds the panel and ignores the coordinates; the inputs before
    // it are handled together by that frame.
    struct Step {
        enum { MOVE, DOWN, UP, FRAME } what;
        int x, y;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int reset_activations;
    };
    // An activation needs the press over the button and the release still over it, and is reported
    // by the frame after the release. A press alone or a mouse merely resting there gives 0. The
    // point (100, 40) lies just inside Reset's upper left corner.
    const Case cases[] = {
        {"no input", {{Step::FRAME, 0, 0}, {Step::FRAME, 0, 0}, {Step::FRAME, 0, 0}}, 0},
        {"hover only", {{Step::MOVE, 139, 49}, {Step::FRAME, 0, 0}, {Step::FRAME, 0, 0}}, 0},
        {"press, frame, release",
         {{Step::DOWN, 139, 49}, {Step::FRAME, 0, 0}, {Step::UP, 139, 49}, {Step::FRAME, 0, 0}},
         1},
        {"press and release in one frame",
         {{Step::DOWN, 100, 40}, {Step::UP, 100, 40}, {Step::FRAME, 0, 0}},
         1},
        {"held down", {{Step::DOWN, 139, 49}, {Step::FRAME, 0, 0}, {Step::FRAME, 0, 0}}, 0},
        {"released outside",
         {{Step::DOWN, 139, 49}, {Step::FRAME, 0, 0}, {Step::UP, 300, 200}, {Step::FRAME, 0, 0}},
         0},
        {"pressed outside, released over it",
         {{Step::DOWN, 300, 200}, {Step::FRAME, 0, 0}, {Step::UP, 139, 49}, {Step::FRAME, 0, 0}},
         0},
    };
    for (const Case& c : cases) {
        // Starts each case with a new context, so a button still held down in one case, as in
        // "held down", does not affect the next.
        SetUp();
        Panel p;
        panel_frame(p);  // the window exists before any input
        for (const Step& s : c.steps) {
            if (s.what == Step::MOVE) mu_input_mousemove(ctx.get(), s.x, s.y);
            if (s.what == Step::DOWN) mu_input_mousedown(ctx.get(), s.x, s.y, MU_MOUSE_LEFT);
            if (s.what == Step::UP) mu_input_mouseup(ctx.get(), s.x, s.y, MU_MOUSE_LEFT);
            if (s.what == Step::FRAME) panel_frame(p);
        }
        EXPECT_EQ(p.activated[1], c.reset_activations) << c.name;
        // Input over Reset, or in the empty part of the window, must not activate either of its
        // neighbours.
        EXPECT_EQ(p.activated[0] + p.activated[2], 0) << c.name;
    }
}

TEST_F(MicrouiTest, SliderFollowsADragAndStopsOnRelease) {
    float v = 0;
    auto frame = [&] {
        mu_begin(ctx.get());
        if (mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 200, 100), 0)) {
            const int full[] = {-1};
            mu_layout_row(ctx.get(), 1, full, 0);
            mu_slider_ex(ctx.get(), &v, 0, 100, 10, "%.0f", 0);  // cell {5,29,190,20}
            mu_end_window(ctx.get());
        }
        mu_end(ctx.get());
    };
    // The window has to exist before the press, because the mouse is matched against windows
    // already known.
    frame();
    // Halfway along the 190-pixel cell: 95 / 190 of the range 0 to 100 is 50, already a multiple
    // of the step 10.
    mu_input_mousedown(ctx.get(), 5 + 95, 35, MU_MOUSE_LEFT);
    frame();
    EXPECT_EQ(v, 50.0f);
    mu_input_mousemove(ctx.get(), 5 + 40, 35);  // 21.05 snaps to 20
    frame();
    EXPECT_EQ(v, 20.0f);
    mu_input_mousemove(ctx.get(), 500, 90);  // dragging beyond the cell clamps
    frame();
    EXPECT_EQ(v, 100.0f);
    mu_input_mouseup(ctx.get(), 500, 90, MU_MOUSE_LEFT);
    // Position 5 is the left end of the cell and would give 0 if the slider still followed the
    // mouse. The value staying at 100 shows that the release ended the drag.
    mu_input_mousemove(ctx.get(), 5, 35);
    frame();
    EXPECT_EQ(v, 100.0f);
}

TEST_F(MicrouiTest, CloseIconClosesTheWindowFromTheNextFrame) {
    Panel p;
    panel_frame(p);
    // The point lies inside the close icon {386,10,24,24}.
    mu_input_mousedown(ctx.get(), 398, 20, MU_MOUSE_LEFT);
    mu_input_mouseup(ctx.get(), 398, 20, MU_MOUSE_LEFT);
    panel_frame(p);
    EXPECT_EQ(texts().size(), 9u);  // this frame is still complete
    panel_frame(p);
    EXPECT_TRUE(drawn_commands(ctx.get()).empty());
    // The press on the icon must not reach the buttons below the title bar as well.
    EXPECT_EQ(p.activated[0] + p.activated[1] + p.activated[2], 0);
}

TEST_F(MicrouiTest, WindowsAreWalkedBottomToTopAndAPressRaisesOne) {
    auto frame = [&] {
        mu_begin(ctx.get());
        if (mu_begin_window_ex(ctx.get(), "A", mu_rect(0, 0, 100, 100), 0)) {
            mu_label(ctx.get(), "a1");
            // a window begun inside another one is a window of its own
            if (mu_begin_window_ex(ctx.get(), "B", mu_rect(50, 50, 100, 100), 0)) {
                mu_label(ctx.get(), "b");
                mu_end_window(ctx.get());
            }
            mu_label(ctx.get(), "a2");
            mu_end_window(ctx.get());
        }
        if (mu_begin_window_ex(ctx.get(), "C", mu_rect(300, 0, 100, 100), 0)) mu_end_window(ctx.get());
        mu_end(ctx.get());
    };
    // Joins the texts in drawing order, bottom window first, so the stacking can be read from one
    // string.
    auto order = [&] {
        std::string s;
        for (const Drawn& d : texts()) s += d.text + " ";
        return s;
    };
    frame();
    // B's commands are stored between a1 and a2, since it was begun inside A. The walk has to jump
    // over them to finish A and come back for B, which was opened second.
    EXPECT_EQ(order(), "A a1 a2 B b C ");
    EXPECT_EQ(stored_drawing_commands(ctx.get()), (int)drawn_commands(ctx.get()).size());
    // B starts at (50, 50) and C at x 300, so only A lies under this point. The press puts A last
    // in the order, on top of the others.
    mu_input_mousedown(ctx.get(), 20, 20, MU_MOUSE_LEFT);  // over A only
    frame();
    EXPECT_EQ(order(), "B b C A a1 a2 ");
    mu_input_mouseup(ctx.get(), 20, 20, MU_MOUSE_LEFT);
    mu_input_mousedown(ctx.get(), 60, 60, MU_MOUSE_LEFT);  // where A and B overlap: A is on top
    frame();
    // B covers this point too, but the press goes to the topmost window there, which is A, so the
    // order does not change.
    EXPECT_EQ(order(), "B b C A a1 a2 ");
    EXPECT_EQ(stored_drawing_commands(ctx.get()), (int)drawn_commands(ctx.get()).size());
}

TEST_F(MicrouiTest, WindowBegunTwiceInAFrameOpensOnce) {
    mu_begin(ctx.get());
    ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 100, 100), 0));
    mu_end_window(ctx.get());
    // The second begin returns 0, so it must not be matched with an mu_end_window. The title and
    // close icon are therefore stored once, which makes the two commands counted below.
    EXPECT_FALSE(mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 100, 100), 0));
    mu_end(ctx.get());
    EXPECT_EQ(drawn_commands(ctx.get()).size(), 2u);
}

TEST_F(MicrouiTest, FullCommandListDropsFurtherCommandsAndStaysWalkable) {
    // Twice the size of the whole list, so this text can never be stored. It has to be dropped as
    // a whole while smaller commands after it still find room.
    std::string huge(MU_COMMANDLIST_SIZE * 2, 'x');
    // Repeated to show that a full list does no lasting damage: each frame starts filling it from
    // the beginning.
    for (int frame = 0; frame < 3; frame++) {
        mu_begin(ctx.get());
        ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "A", mu_rect(0, 0, 100, 100), 0));
        mu_draw_text(ctx.get(), nullptr, huge.c_str(), -1, mu_vec2(10, 30), mu_color(0, 0, 0, 255));
        // Whether B opens is left to the kit, and the end is called only if it did. The rectangles
        // at (30, 50) lie in the body of B and in that of A, so they are not clipped away in
        // either case.
        int nested = mu_begin_window_ex(ctx.get(), "B", mu_rect(20, 20, 50, 50), 0);
        for (int i = 0; i < 10000; i++)
            mu_draw_rect(ctx.get(), mu_rect(30, 50, 5, 5), mu_color(0, 0, 0, 255));
        if (nested) mu_end_window(ctx.get());
        mu_label(ctx.get(), "late");
        mu_end_window(ctx.get());
        // By now the list has no room left for another window's start, so opening C must fail
        // instead of leaving a half-built window.
        int third = mu_begin_window_ex(ctx.get(), "C", mu_rect(200, 0, 100, 100), 0);
        if (third) mu_end_window(ctx.get());
        mu_end(ctx.get());

        EXPECT_FALSE(third);
        EXPECT_LE(ctx->command_list.idx, MU_COMMANDLIST_SIZE);
        std::vector<Drawn> all = drawn_commands(ctx.get());
        EXPECT_GT(all.size(), 1000u);
        // A and B were ended after the list had filled up. Their commands must still be linked, so
        // the count by walking equals the count by reading the buffer.
        EXPECT_EQ(stored_drawing_commands(ctx.get()), (int)all.size());
        for (const Drawn& d : all) EXPECT_NE(d.text, "late");
    }
}

TEST_F(MicrouiTest, CommandsOutsideAWindowAreDropped) {
    // With no window open there is nothing to clip to or lay out in. The calls must do nothing,
    // and the button must report no activation.
    mu_begin(ctx.get());
    mu_draw_rect(ctx.get(), mu_rect(0, 0, 10, 10), mu_color(0, 0, 0, 255));
    mu_label(ctx.get(), "stray");
    EXPECT_FALSE(mu_button_ex(ctx.get(), "stray", 0, 0));
    mu_end(ctx.get());
    EXPECT_TRUE(drawn_commands(ctx.get()).empty());

    // Starts null, as a walk requires, and is asked for between mu_begin and mu_end.
    mu_Command* cmd = nullptr;
    mu_begin(ctx.get());
    EXPECT_FALSE(mu_next_command(ctx.get(), &cmd));  // the list is linked only by mu_end
    mu_end(ctx.get());
}

TEST_F(MicrouiTest, IdsDependOnDataAndWindow) {
    int a = 1, b = 2;
    mu_begin(ctx.get());
    // The same data gives the same id when asked again. Inside a window the window's own id goes
    // into the result, so equal widgets in two windows are not confused.
    mu_Id outside = mu_get_id(ctx.get(), &a, sizeof a);
    EXPECT_EQ(outside, mu_get_id(ctx.get(), &a, sizeof a));
    EXPECT_NE(outside, mu_get_id(ctx.get(), &b, sizeof b));
    ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 100, 100), 0));
    EXPECT_NE(outside, mu_get_id(ctx.get(), &a, sizeof a));
    mu_end_window(ctx.get());
    mu_end(ctx.get());
}

TEST_F(MicrouiTest, DefaultFrameCallbackDrawsFilledFramesWithBorders) {
    // Initialising again brings back the built-in frame callback in place of the empty one from
    // SetUp. The text callbacks have to be set once more afterwards.
    mu_init(ctx.get());
    ctx->text_width = text_width;
    ctx->text_height = text_height;
    mu_begin(ctx.get());
    ASSERT_TRUE(mu_begin_window_ex(ctx.get(), "w", mu_rect(0, 0, 100, 100), 0));
    mu_draw_control_frame(ctx.get(), 1, mu_rect(10, 30, 20, 10), MU_COLOR_BASE, 0);
    // With NOFRAME nothing is drawn, so the commands of the frame before it stay the last in the
    // list.
    mu_draw_control_frame(ctx.get(), 1, mu_rect(10, 50, 20, 10), MU_COLOR_BASE, MU_OPT_NOFRAME);
    mu_end_window(ctx.get());
    mu_end(ctx.get());
    std::vector<Drawn> all = drawn_commands(ctx.get());
    // The fill comes first, then four lines one pixel thick. The top and bottom ones are shortened
    // by a pixel at each end, 18 of 20, so that the corners belong to the full-height sides. The
    // far lines lie at y 30 + 10 - 1 = 39 and x 10 + 20 - 1 = 29.
    const std::vector<Drawn> control = {rect(10, 30, 20, 10), rect(11, 30, 18, 1), rect(11, 39, 18, 1),
                                        rect(10, 30, 1, 10), rect(29, 30, 1, 10)};
    ASSERT_GE(all.size(), control.size());
    EXPECT_EQ(std::vector<Drawn>(all.end() - (long)control.size(), all.end()), control);
    EXPECT_EQ(all.front(), rect(0, 0, 100, 100));  // the window background comes first
}

}  // namespace
