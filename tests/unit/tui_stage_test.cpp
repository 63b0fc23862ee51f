// The grid's stage view in process: its layout for each terminal size, the meters, loop positions,
// recording lengths, waiting launches, bar and beat and the message line, read back from a curses
// screen on /dev/null while the engine runs its periods without a server. The same screen in a
// real terminal against a server is tested in tests/tui/stage_test.cpp.

#include <curses.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clip_values.h"
#include "grid_screen_fixture.h"
#include "tui_geometry.h"
#include "tui_internal.h"
#include "wait.h"

namespace {

using tui::StageLayout;

std::vector<int> keys(const std::string& text) { return std::vector<int>(text.begin(), text.end()); }

class StageScreen : public GridScreenFixture {
protected:
    void SetUp() override {
        tui_set_stage_view(true);
        GridScreenFixture::SetUp();
    }
    void TearDown() override {
        GridScreenFixture::TearDown();
        tui_set_stage_view(false);
    }

    // A fresh grid on a terminal of another size.
    void reopen(int rows, int columns, const char* terminal = "xterm-256color") {
        close_screen();
        open_screen(terminal, rows, columns);
    }

    void fill_input(int column, float value) {
        for (jack_nframes_t i = 0; i < PERIOD_FRAMES; i++) harness_->in[column][i] = value;
    }

    // A clip looping `size` samples of silence from `read` on.
    void loop(int clip, size_t size, size_t read) {
        clip_set_values(&e->clips[clip], {CLIP_LOOPING, size, size, read});
    }

    static bool reversed(int y, int x) { return (mvwinch(stdscr, y, x) & A_REVERSE) != 0; }
    static bool bold(int y, int x) { return (mvwinch(stdscr, y, x) & A_BOLD) != 0; }

    // How many of the meter's five segments at (y, x) are lit.
    static int lit_segments(int y, int x) {
        int lit = 0;
        for (int i = 0; i < 5; i++) lit += reversed(y, x + i);
        return lit;
    }
};

// ---------------------------------------------------------------------------------------------
// Layout

struct LayoutCase {
    int lines, columns;
    bool too_small;
    int cell_height;
    int selected_line, input_meter_line, help_line, help_column, message_line;
};

const LayoutCase LAYOUT_CASES[] = {
    // The tested 100 x 45: the plain grid's rows, then the meters, the help and the message line.
    {45, 100, false, 3, 25, 28, 30, 0, 43},
    // The smallest with three-row cells; the help goes right of the grid, or over it.
    {32, 100, false, 3, 25, 28, 1, 50, 30},
    {32, 80, false, 3, 25, 28, 1, 0, 30},
    // One row fewer: two-row cells.
    {31, 100, false, 2, 17, 20, 1, 50, 29},
    {24, 80, false, 2, 17, 20, 1, 0, 22},
    {60, 200, false, 3, 25, 28, 30, 0, 58},
    {23, 80, true, 0, 0, 0, 0, 0, 0},
    {24, 79, true, 0, 0, 0, 0, 0, 0},
    {12, 40, true, 0, 0, 0, 0, 0, 0},
};

TEST(StageLayout, FollowsTheTerminalSize) {
    for (const LayoutCase& c : LAYOUT_CASES) {
        SCOPED_TRACE(testing::Message() << c.columns << " x " << c.lines);
        StageLayout layout = tui::stage_layout(c.lines, c.columns);
        EXPECT_EQ(layout.too_small, c.too_small);
        if (c.too_small) continue;
        EXPECT_EQ(layout.cell_height, c.cell_height);
        EXPECT_EQ(layout.selected_line, c.selected_line);
        EXPECT_EQ(layout.transport_line, c.selected_line + 1);
        EXPECT_EQ(layout.mode_line, c.selected_line + 2);
        EXPECT_EQ(layout.input_meter_line, c.input_meter_line);
        EXPECT_EQ(layout.output_meter_line, c.input_meter_line + 1);
        EXPECT_EQ(layout.help_line, c.help_line);
        EXPECT_EQ(layout.help_column, c.help_column);
        EXPECT_EQ(layout.message_line, c.message_line);
        // Nothing falls on the command line (the last line) or below the message line.
        EXPECT_LT(layout.output_meter_line, layout.message_line);
        if (layout.help_column == 0 && layout.help_line > 1) {
            EXPECT_LE(layout.help_line + tui::HELP_LINE_COUNT, layout.message_line);
        }
    }
}

TEST_F(StageScreen, At100x45TheGridKeepsItsRowsAndColumns) {
    Screen shown = screen();
    EXPECT_EQ(shown[0].substr(0, 23), "Ostinel - 8x8 Clip Grid");
    EXPECT_EQ(shown[0].substr(25, 12), "Bar 1 Beat 1");
    for (int clip = 0; clip < 64; clip++) EXPECT_EQ(state_char(shown, clip), ' ') << clip;
    EXPECT_EQ(shown[23].substr(43, 6), " 63   ");
    EXPECT_EQ(shown[25], padded("Selected: Clip 0 | State: Empty | Buffer: 0 samples"));
    EXPECT_EQ(shown[26],
              padded("Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0"));
    EXPECT_EQ(shown[27], padded("Mode: NORMAL"));
    EXPECT_EQ(shown[28], padded("     -     -     -     -     -     -     -     -  In"));
    EXPECT_EQ(shown[29], padded("     -     -     -     -     -     -     -     -  Out"));
}

// Once the mixer is not at its defaults, the line under the meters shows each column's gain with
// M and S; it is gone again when every column is back, and the help takes its place when shown.
TEST_F(StageScreen, MixerLineUnderTheMetersShowsEveryColumnOnceOneIsNotAtItsDefaults) {
    EXPECT_EQ(screen()[30], padded(""));
    engine_set_column_gain(e, 2, -6.0f);
    engine_set_column_mute(e, 3, MIXER_SWITCH_ON);
    engine_set_column_solo(e, 3, MIXER_SWITCH_ON);
    engine_set_column_gain(e, 5, -60.0f);
    engine_set_column_solo(e, 5, MIXER_SWITCH_ON);
    engine_set_column_gain(e, 7, -INFINITY);
    period();
    EXPECT_EQ(screen()[30], padded("   0.0   0.0  -6.0 0.0MS   0.0  -60S   0.0  -inf  dB")) << screen_dump(screen());
    press('?');
    EXPECT_EQ(screen()[30].substr(0, 12), "=== Help ===");
    press('?');
    for (int c : {2, 5, 7}) engine_set_column_gain(e, c, 0.0f);
    engine_set_column_mute(e, 3, MIXER_SWITCH_OFF);
    engine_set_column_solo(e, 3, MIXER_SWITCH_OFF);
    engine_set_column_solo(e, 5, MIXER_SWITCH_OFF);
    period();
    EXPECT_EQ(screen()[30], padded(""));
}

TEST_F(StageScreen, At80x24CellsShrinkToTwoRowsAndEveryLineFits) {
    reopen(24, 80);
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    engine_set_quantize_threshold(e, 1000);
    period();
    Screen shown = screen();
    ASSERT_EQ(shown.size(), 24u);
    for (int clip = 0; clip < 64; clip++) {
        int y = 1 + 2 * (clip / 8);
        int x = 1 + 6 * (clip % 8);
        char label[8];
        snprintf(label, sizeof label, " %2d  ", clip);
        EXPECT_EQ(shown[static_cast<size_t>(y)].substr(static_cast<size_t>(x), 5), label) << clip;
    }
    EXPECT_EQ(shown[17], padded("Selected: Clip 0 | State: Empty | Buffer: 0 samples", 80));
    // The long labels would need 83 columns: the short ones keep the line on its row.
    EXPECT_EQ(shown[18], padded("Stopped | Internal | 120.0 BPM | Q: Beat | T: 1000", 80));
    EXPECT_EQ(shown[19], padded("Mode: NORMAL", 80));
    EXPECT_EQ(shown[20].substr(49, 3), " In");
    EXPECT_EQ(shown[21].substr(49, 4), " Out");
    // The mouse finds the two-row cells: screen rows 3 and 4 are grid row 1.
    EXPECT_EQ(tui::grid_row_at(3), 1);
    EXPECT_EQ(tui::grid_row_at(4), 1);
    EXPECT_EQ(tui::grid_row_at(16), 7);
    EXPECT_EQ(tui::grid_row_at(17), GRID_ROWS);
    EXPECT_LT(tui::grid_row_at(0), 0);
}

TEST_F(StageScreen, BelowTheMinimumOnlyWindowTooSmallShowsAndKeysStillAct) {
    reopen(12, 40);
    Screen shown = screen();
    EXPECT_EQ(shown[0], padded("Window too small", 40));
    for (size_t row = 1; row < shown.size(); row++) EXPECT_EQ(shown[row], padded("", 40)) << row;
    EXPECT_LT(tui::grid_row_at(2), 0) << "no cell to click";
    press_all({'l', 'j'});
    resizeterm(SCREEN_HEIGHT, SCREEN_WIDTH);
    tui_draw();
    EXPECT_TRUE(screen_contains(screen(), selected(9))) << screen_dump(screen());
}

TEST_F(StageScreen, HelpGoesWhereThereIsRoom) {
    struct HelpCase {
        int lines, columns, row, column;
    };
    const HelpCase cases[] = {{45, 100, 30, 0}, {32, 100, 1, 50}, {24, 80, 1, 0}};
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " x " << c.lines);
        reopen(c.lines, c.columns);
        ASSERT_TRUE(press('?'));
        Screen shown = screen();
        EXPECT_EQ(shown[static_cast<size_t>(c.row)].substr(static_cast<size_t>(c.column), 12),
                  "=== Help ===");
        EXPECT_EQ(shown[static_cast<size_t>(c.row + 10)].substr(static_cast<size_t>(c.column), 22),
                  "?        - Toggle help");
        EXPECT_TRUE(screen_contains(shown, "Mode: NORMAL"));
    }
}

// ---------------------------------------------------------------------------------------------
// Meters

struct MeterCase {
    const char* name;
    float input;  // column 2's input, constant over the period
    const char* text;
    int lit;
    bool clip_mark;
};

const MeterCase METER_CASES[] = {
    {"silence", 0.0f, "    -", 0, false},
    {"-6 dBFS", 0.5f, " -6.0", 4, false},
    {"-20 dBFS", 0.1f, "-20.0", 2, false},
    {"below the floor", 0.0005f, "    -", 0, false},
    {"just under full scale", 0.999f, " -0.0", 5, false},
    {"full scale", 1.0f, "  0.0", 5, true},
    {"negative full scale", -1.0f, "  0.0", 5, true},
};

TEST_F(StageScreen, InputMeterShowsTheLevelAndTheClipMark) {
    const int row = 28;
    const int x = tui_cell_left(2);
    for (const MeterCase& c : METER_CASES) {
        SCOPED_TRACE(c.name);
        reopen(SCREEN_HEIGHT, SCREEN_WIDTH);
        fill_input(2, c.input);
        period();
        Screen shown = screen();
        EXPECT_EQ(shown[row].substr(static_cast<size_t>(x), 5), c.text) << screen_dump(shown);
        EXPECT_EQ(lit_segments(row, x), c.lit);
        EXPECT_EQ(shown[row][static_cast<size_t>(x + 5)], c.clip_mark ? '!' : ' ');
        for (int column : {0, 1, 3, 7})
            EXPECT_EQ(shown[row].substr(static_cast<size_t>(tui_cell_left(column)), 6), "    - ") << column;
        EXPECT_EQ(shown[29].substr(static_cast<size_t>(x), 6), "    - ") << "the input is not monitored";
    }
}

// The level falls back slowly once the signal stops, and the clip mark stays on meanwhile.
TEST_F(StageScreen, MeterHoldsThePeakAcrossRedrawsWithoutSignal) {
    fill_input(2, 1.0f);
    period();
    fill_input(2, 0.0f);
    for (int n = 0; n < 3; n++) period();
    Screen shown = screen();
    const size_t x = static_cast<size_t>(tui_cell_left(2));
    EXPECT_EQ(shown[28][x + 5], '!');
    EXPECT_NE(shown[28].substr(x, 5), "    -") << "a few redraws do not empty the meter";
}

// The level falls with the audio that passes, not with the time between redraws: while no
// period runs it holds, and a quarter second of silence takes 5 dB off.
TEST_F(StageScreen, MeterFallsWithTheAudioThatPasses) {
    const size_t x = static_cast<size_t>(tui_cell_left(2));
    fill_input(2, 0.5f);
    period();
    EXPECT_EQ(screen()[28].substr(x, 5), " -6.0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tui_draw();
    EXPECT_EQ(screen()[28].substr(x, 5), " -6.0") << "no period ran meanwhile";
    fill_input(2, 0.0f);
    for (int n = 0; n < 375; n++) period();  // 96000 frames: two seconds at 48 kHz
    EXPECT_EQ(screen()[28].substr(x, 5), "-46.0");
}

TEST_F(StageScreen, OutputMeterShowsTheColumnsSum) {
    loop(3, 1000, 0);
    loop(11, 1000, 0);
    for (size_t i = 0; i < 1000; i++) {
        e->clips[3].buffer[i] = 0.25f;
        e->clips[11].buffer[i] = 0.5f;
    }
    period();
    Screen shown = screen();
    const size_t x = static_cast<size_t>(tui_cell_left(3));
    EXPECT_EQ(shown[29].substr(x, 6), " -2.5 ") << screen_dump(shown);
    EXPECT_EQ(shown[28].substr(x, 6), "    - ");
}

// ---------------------------------------------------------------------------------------------
// Cells

struct PositionCase {
    size_t read;  // before one period of 256 frames, in a loop of 1024
    int reversed_columns;
    bool half_column;
};

const PositionCase POSITION_CASES[] = {
    {1024 - 256, 0, false},     // at the loop's start
    {0, 1, true},               // a quarter: one and a half columns
    {256, 3, false},            // a half
    {512, 4, true},             // three quarters
    {1024 - 256 - 1, 5, true},  // the last frame
};

TEST_F(StageScreen, LoopingCellShowsItsPositionAsABar) {
    const int clip = 10;  // grid row 1, column 2
    const int y = tui_cell_top(1) + 2;
    const int x = tui_cell_left(2);
    for (const PositionCase& c : POSITION_CASES) {
        SCOPED_TRACE(c.read);
        loop(clip, 1024, c.read);
        period();
        int reversed_count = 0;
        for (int i = 0; i < 6; i++) reversed_count += reversed(y, x + i);
        EXPECT_EQ(reversed_count, c.reversed_columns);
        for (int i = 0; i < c.reversed_columns; i++)
            EXPECT_TRUE(reversed(y, x + i)) << "from the left, " << i;
        char half = static_cast<char>(mvwinch(stdscr, y, x + c.reversed_columns) & A_CHARTEXT);
        EXPECT_EQ(half == '|', c.half_column);
    }
}

TEST_F(StageScreen, RecordingCellShowsItsLengthInSecondsOrInBeats) {
    engine_trigger_clip(e, 0);
    // 48000 frames: one second, two beats at 120 BPM.
    for (int n = 0; n < 12; n++) harness_->run(4000);
    tui_draw();
    EXPECT_EQ(screen()[3].substr(1, 6), "  1.0s");
    engine_transport_play(e);
    for (int n = 0; n < 6; n++) harness_->run(4000);
    tui_draw();
    EXPECT_EQ(screen()[3].substr(1, 6), "  3.0b") << screen_dump(screen());
}

// The selected-clip line follows a recording's length on the timed redraws too, not only on a
// key's whole frame.
TEST_F(StageScreen, SelectedLineFollowsARecordingWithoutAKey) {
    engine_trigger_clip(e, 0);
    for (int n = 0; n < 12; n++) harness_->run(4000);
    tui_draw();
    for (int n = 0; n < 12; n++) harness_->run(4000);
    tui::draw_grid(false);
    size_t recorded = engine_clip_recorded_length(e, 0);
    ASSERT_GT(recorded, 48000u);
    EXPECT_EQ(
        screen()[25],
        padded("Selected: Clip 0 | State: Recording | Buffer: " + std::to_string(recorded) + " samples"));
}

// A record length, once set, ends the transport line, in short labels where the long ones do not fit.
TEST_F(StageScreen, TransportLineShowsTheRecordLengthWhileSet) {
    struct LengthCase {
        int lines, columns;
        uint32_t count;
        bool bars;
        size_t row;
        const char* line;
    };
    const LengthCase cases[] = {
        {45, 100, 4, true, 26,
         "Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0 | Length: 4 bars"},
        {45, 100, 1, false, 26,
         "Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0 | Length: 1 beat"},
        {24, 80, 2, false, 18, "Stopped | Internal | 120.0 BPM | Q: Off | T: 0 | L: 2 beats"},
        {24, 80, 0, false, 18,
         "Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0"},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " x " << c.lines << ", " << c.count);
        reopen(c.lines, c.columns);
        engine_set_record_length(e, c.count, c.bars);
        // Set without a key (OSC, a MIDI map): the next timed redraw shows it.
        tui::draw_grid(false);
        EXPECT_EQ(screen()[c.row], padded(c.line, c.columns));
    }
}

TEST_F(StageScreen, WaitingLaunchesAreMarked) {
    harness_->set_quantize(QUANTIZE_BAR);
    engine_transport_play(e);
    period();
    harness_->control.add(0, {0x90, 5, 100});  // clip 5
    harness_->scene.add(0, {0x90, 3, 100});    // scene 3
    period();
    Screen shown = screen();
    for (int clip = 0; clip < 64; clip++) {
        bool waiting = clip == 5 || (clip >= 24 && clip <= 31);
        size_t y = static_cast<size_t>(tui_cell_top(clip / 8) + 1);
        size_t x = static_cast<size_t>(tui_cell_left(clip % 8));
        EXPECT_EQ(shown[y][x], waiting ? '>' : ' ') << "clip " << clip;
        if (waiting) {
            EXPECT_TRUE(bold(static_cast<int>(y), static_cast<int>(x))) << clip;
        }
    }
    EXPECT_EQ(state_char(shown, 5), ' ') << "the launch has not happened yet";
}

// ---------------------------------------------------------------------------------------------
// Bar, beat and messages

struct BarBeatCase {
    uint32_t clock_count;
    const char* text;
    int lit_beat;  // 1 to 4
};

const BarBeatCase BAR_BEAT_CASES[] = {
    {0, "Bar 1 Beat 1", 1},
    {24, "Bar 1 Beat 2", 2},
    {24 * 9 + 23, "Bar 3 Beat 2", 2},
    {24 * 4 * 99 + 24 * 3, "Bar 100 Beat 4", 4},
};

TEST_F(StageScreen, TitleRowShowsBarAndBeatAndLightsTheBeat) {
    for (const BarBeatCase& c : BAR_BEAT_CASES) {
        SCOPED_TRACE(c.text);
        transport_set_position(e->transport, c.clock_count, 0, 0, 0);
        tui_draw();
        Screen shown = screen();
        EXPECT_EQ(shown[0].substr(25, strlen(c.text) + 1), std::string(c.text) + " ");
        EXPECT_EQ(shown[0].substr(44, 12), " 1  2  3  4 ");
        for (int beat = 1; beat <= 4; beat++) {
            int x = 44 + 3 * (beat - 1) + 1;
            EXPECT_EQ(reversed(0, x), beat == c.lit_beat) << "beat " << beat;
        }
    }
}

TEST_F(StageScreen, BarAndBeatFollowTheClock) {
    engine_transport_play(e);
    // Five beats and a bit at 120 BPM, 24000 frames a beat.
    for (int n = 0; n < 30; n++) harness_->run(4096);
    tui_draw();
    EXPECT_EQ(screen()[0].substr(25, 12), "Bar 2 Beat 2") << screen_dump(screen());
}

TEST_F(StageScreen, MessageLineShowsTheNewestLineAndLeavesTheGridAlone) {
    Screen before = screen();
    engine_report(false, "Saved clip %d to %s (%zu samples)", 0, "samples/clip_0.wav", size_t{120576});
    tui_draw();
    Screen shown = screen();
    EXPECT_EQ(shown[43], padded("Saved clip 0 to samples/clip_0.wav (120576 samples)"));
    for (size_t row = 0; row < 43; row++) EXPECT_EQ(shown[row], before[row]) << "row " << row;
    EXPECT_FALSE(bold(43, 0));
    // Kept until the next one; an error shows in bold.
    for (int n = 0; n < 3; n++) period();
    EXPECT_EQ(screen()[43], padded("Saved clip 0 to samples/clip_0.wav (120576 samples)"));
    engine_report(true, "Failed to load %s into clip %d", "x.wav", 3);
    engine_report(true, "Failed to load %s into clip %d", "y.wav", 4);
    tui_draw();
    EXPECT_EQ(screen()[43], padded("Failed to load y.wav into clip 4"));
    EXPECT_TRUE(bold(43, 0));
    EXPECT_EQ(screen()[44], padded(""));
}

TEST_F(StageScreen, LongMessageIsCutAtTheEdge) {
    reopen(24, 80);
    std::string name(100, 'n');
    engine_report(true, "Failed to load %s into clip %d", name.c_str(), 1);
    tui_draw();
    Screen shown = screen();
    EXPECT_EQ(shown[22], ("Failed to load " + name).substr(0, 80));
    EXPECT_EQ(shown[23], padded("", 80)) << "nothing ran on into the last line";
}

TEST_F(StageScreen, WithoutColoursTheMetersAndBarsStillShow) {
    reopen(SCREEN_HEIGHT, SCREEN_WIDTH, "xterm-mono");
    fill_input(2, 1.0f);
    loop(10, 1024, 256);
    period();
    Screen shown = screen();
    const int x = tui_cell_left(2);
    EXPECT_EQ(lit_segments(28, x), 5);
    EXPECT_EQ(shown[28][static_cast<size_t>(x + 5)], '!');
    EXPECT_TRUE(reversed(28, x + 5));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(reversed(tui_cell_top(1) + 2, x + i)) << i;
}

// The meters keep moving while a command is typed, and the command line stays on the last line.
TEST_F(StageScreen, ScreenMovesUnderAnOpenCommandLine) {
    press_all(keys(":save 3"));
    fill_input(2, 0.5f);
    period();
    Screen shown = screen();
    EXPECT_EQ(shown[44], padded(":save 3"));
    EXPECT_EQ(shown[28].substr(static_cast<size_t>(tui_cell_left(2)), 5), " -6.0") << screen_dump(shown);
    ASSERT_TRUE(press(27));
    EXPECT_EQ(screen()[44], padded(""));
    EXPECT_TRUE(take_requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Timed redraws

// Every character and attribute of the window.
std::vector<chtype> window_cells() {
    std::vector<chtype> cells;
    for (int y = 0; y < LINES; y++) {
        for (int x = 0; x < COLS; x++) cells.push_back(mvwinch(stdscr, y, x));
    }
    return cells;
}

// Where two captures of the window first differ, for the failure message.
std::string first_difference(const std::vector<chtype>& a, const std::vector<chtype>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (a[i] == b[i]) continue;
        return testing::PrintToString(i / static_cast<size_t>(COLS)) + ", " +
               testing::PrintToString(i % static_cast<size_t>(COLS)) + ": " + testing::PrintToString(a[i]) +
               " instead of " + testing::PrintToString(b[i]);
    }
    return "none";
}

class StageTimedRedraws : public StageScreen {
protected:
    // One period and the timed redraw the input loop makes after its wait.
    void timed_period(jack_nframes_t frames = PERIOD_FRAMES) {
        harness_->run(frames);
        tui::draw_grid(false);
    }

    // The window after the timed redraws must be the frame that a key would draw whole.
    void expect_whole_frame() {
        std::vector<chtype> timed = window_cells();
        Screen text = screen();
        tui_draw();
        std::vector<chtype> whole = window_cells();
        EXPECT_TRUE(timed == whole) << "row, column " << first_difference(timed, whole) << "\n"
                                    << screen_dump(text);
    }
};

// A timed redraw draws only the parts whose values have changed since the frame on screen. After
// each change below, redrawn that way (several times where it moves on), the window must hold
// exactly what a whole new frame shows, attributes included: what shrinks or goes away is erased.
TEST_F(StageTimedRedraws, LeaveWhatAWholeFrameShows) {
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"loops play through their ends",
         [&] {
             loop(10, 1024, 0);
             loop(17, 3000, 2900);
             for (int n = 0; n < 12; n++) timed_period();
         }},
        {"a meter rises, clips and falls silent",
         [&] {
             fill_input(2, 1.0f);
             timed_period();
             fill_input(2, 0.5f);
             timed_period();
             fill_input(2, 0.0f);
             for (int n = 0; n < 20; n++) timed_period(4096);
         }},
        {"a column's output meter follows its loop",
         [&] {
             for (size_t i = 0; i < 1024; i++) e->clips[10].buffer[i] = 0.25f;
             timed_period();
             for (size_t i = 0; i < 1024; i++) e->clips[10].buffer[i] = 0.0f;
             for (int n = 0; n < 20; n++) timed_period(4096);
         }},
        {"a recording starts, grows and becomes a loop",
         [&] {
             engine_trigger_clip(e, 0);
             for (int n = 0; n < 14; n++) timed_period(4000);
             engine_trigger_clip(e, 0);
             timed_period();
         }},
        {"the transport plays through beats and bars",
         [&] {
             engine_transport_play(e);
             for (int n = 0; n < 30; n++) timed_period(4096);
         }},
        {"the transport stops at bar 10",
         [&] {
             transport_set_position(e->transport, 24 * 4 * 9 + 24, 0, 0, 0);
             timed_period();
             engine_transport_stop(e);
             timed_period();
         }},
        {"a launch waits for its bar",
         [&] {
             harness_->set_quantize(QUANTIZE_BAR);
             engine_transport_play(e);
             timed_period();
             harness_->control.add(0, {0x90, 5, 100});
             timed_period();
         }},
        {"the launch happens",
         [&] {
             for (int n = 0; n < 30; n++) timed_period(4096);
         }},
        {"messages, a long one and a shorter error",
         [&] {
             engine_report(false, "Saved clip %d to %s (%zu samples)", 0, "samples/clip_0.wav",
                           size_t{120576});
             timed_period();
             engine_report(true, "Failed to load %s into clip %d", "y.wav", 4);
             timed_period();
         }},
        {"the selected clip is reset",
         [&] {
             engine_reset_clip(e, 0);
             timed_period();
         }},
        {"the cursor column's gain and mute, set from elsewhere",
         [&] {
             engine_set_column_gain(e, 0, -6.0f);
             timed_period();
             engine_set_column_mute(e, 0, MIXER_SWITCH_ON);
             timed_period();
         }},
        {"another column soloed, then the mixer back at its defaults",
         [&] {
             engine_set_column_solo(e, 6, MIXER_SWITCH_ON);
             timed_period();
             engine_set_column_solo(e, 6, MIXER_SWITCH_OFF);
             engine_set_column_gain(e, 0, 0.0f);
             engine_set_column_mute(e, 0, MIXER_SWITCH_OFF);
             timed_period();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        expect_whole_frame();
    }
}

// The clip mark goes by the clock, two seconds after the clip, not by the audio.
TEST_F(StageTimedRedraws, ClearTheClipMarkWhenItsTimeIsUp) {
    const size_t x = static_cast<size_t>(tui_cell_left(2));
    fill_input(2, 1.0f);
    timed_period();
    auto clipped = std::chrono::steady_clock::now();
    fill_input(2, 0.0f);
    // Whole frames until shortly before the mark goes, so that the repaint once a second does
    // not come before the timed redraw that takes the mark away.
    wait_for([&] {
        tui_draw();
        return std::chrono::steady_clock::now() - clipped > std::chrono::milliseconds(1700);
    });
    ASSERT_EQ(screen()[28][x + 5], '!');
    // Gone at two seconds, well before the next whole frame.
    EXPECT_TRUE(wait_for(
        [&] {
            tui::draw_grid(false);
            return screen()[28][x + 5] == ' ';
        },
        0.8));
    expect_whole_frame();
}

// How long the input loop waits for the next timed redraw: while a meter moves, briefly; a loop
// or the beat when its next step comes (loops at most ten times a second); else the plain grid's
// wait. Measured right after a frame, so a few milliseconds may have passed.
TEST_F(StageTimedRedraws, ComeWhenSomethingShownMoves) {
    struct WaitCase {
        const char* name;
        std::function<void()> set_up;
        int wait_ms;
    };
    const WaitCase cases[] = {
        {"nothing moves", [] {}, 100},
        {"a meter shows a level", [&] { fill_input(2, 0.1f); }, 40},
        // A loop of 240000 frames steps every 20000; this one is 4800 frames (100 ms) before
        // its next step after the period.
        {"a loop steps in 100 ms", [&] { loop(9, 240000, 20000 - 4800 - 256); }, 108},
        {"loops step at different times", [&] { loop(9, 240000, 20000 - 480 - 256); }, 100},
        {"a loop starts again in 50 ms", [&] { loop(9, 240000, 240000 - 2400 - 256); }, 100},
        {"the beat comes in 20 ms",
         [&] {
             engine_transport_play(e);
             timed_period();
             // Tick 23 of the first beat, 960 frames before the second beat at 120 BPM.
             transport_set_position(e->transport, 23, 0, 0, 24000 - 960 - 256);
         },
         28},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        reopen(SCREEN_HEIGHT, SCREEN_WIDTH);
        fill_input(2, 0.0f);
        c.set_up();
        timed_period();
        int wait = tui::stage_redraw_wait_ms();
        EXPECT_LE(wait, c.wait_ms);
        EXPECT_GE(wait, c.wait_ms - 10);
    }
}

// A timed redraw sends the terminal only the characters that changed, each with its cursor
// address and look: a loop's step or a meter's new level is a few bytes, not its line, and a
// redraw in which nothing changed sends nothing. A key's frame repaints the whole terminal.
TEST_F(StageTimedRedraws, SendOnlyTheCharactersThatChanged) {
    loop(10, 24000, 0);
    fill_input(4, 0.5f);
    timed_period();
    ASSERT_TRUE(press('j'));
    size_t before = tui::terminal_bytes_sent();
    ASSERT_TRUE(press('k'));
    EXPECT_GT(tui::terminal_bytes_sent() - before, 2000u) << "a key repaints all";

    struct SendCase {
        const char* name;
        std::function<void()> change;
        size_t at_least, at_most;
    };
    const SendCase cases[] = {
        {"nothing changed", [] {}, 0, 0},
        // 24000 frames in twelve steps: 2000 frames a step, one cell of the bar.
        {"a loop steps by half a column", [&] { harness_->run(2000 - 2 * PERIOD_FRAMES); }, 1, 40},
        // -6.0 to -12.0 dB: three of the five characters, and one segment goes out.
        {"a meter's level falls", [&] { fill_input(4, 0.25f); }, 1, 80},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        size_t sent = tui::terminal_bytes_sent();
        harness_->run(PERIOD_FRAMES);
        tui::draw_grid(false);
        sent = tui::terminal_bytes_sent() - sent;
        EXPECT_GE(sent, c.at_least);
        EXPECT_LE(sent, c.at_most);
        // Whatever was sent, the window is what a whole frame shows.
        expect_whole_frame();
    }
}

// At 80 x 24 the help covers the grid: cells that change beneath it stay covered.
TEST_F(StageTimedRedraws, KeepTheHelpOverTheGrid) {
    reopen(24, 80);
    loop(2, 1024, 0);
    loop(50, 1024, 512);
    ASSERT_TRUE(press('?'));
    engine_trigger_clip(e, 9);
    for (int n = 0; n < 6; n++) timed_period();
    EXPECT_EQ(screen()[1].substr(0, 12), "=== Help ===");
    expect_whole_frame();
}

// ---------------------------------------------------------------------------------------------
// The plain grid and the engine's lines

class PlainGridMessages : public GridScreenFixture {};

TEST_F(PlainGridMessages, LinesWaitOffTheScreenAndArePrintedWhenTheGridEnds) {
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    tui_draw();
    Screen before = screen();
    engine_report(false, "Saved clip %d to %s (%zu samples)", 2, "samples/clip_2.wav", size_t{512});
    tui_draw();
    EXPECT_EQ(screen(), before);
    ::testing::internal::CaptureStdout();
    close_screen();
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Quantize mode set to: Beat\nSaved clip 2 to samples/clip_2.wav (512 samples)\n"),
              std::string::npos)
        << printed;
}

}  // namespace
