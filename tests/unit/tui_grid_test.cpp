// The grid front end in process: keys go straight to its key handler, the screen is a curses
// screen on /dev/null read back from the window, and the engine runs its periods without a server.
// Every step is deterministic: a period runs exactly when a case says so, and what must not have
// happened is checked at once. Mouse, resize, signals and the whole program stay with the tmux
// tests in tests/tui.

#include <curses.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine.h"
#include "grid_screen.h"
#include "grid_screen_fixture.h"
#include "period_harness.h"
#include "session.h"
#include "tui.h"
#include "tui_geometry.h"
#include "tui_internal.h"

namespace {

// Sends keys and mouse events to the clip grid and checks three results: the curses window, the
// commands submitted to the engine and the requests queued for saving and loading. Most behaviour
// is written as table rows that parameterised tests play back; the single tests cover layout,
// colours, timing and redrawing. A key only submits a command, so the usual order is to note
// claims(), press the keys, run a period for the engine to act, and then read the redrawn screen.
// Commands are compared from the noted claim onwards, which keeps earlier ones out.
constexpr int KEY_ESC = 27;
constexpr int KEY_ENTER_CR = 13;
// Enter may arrive as a carriage return or as a line feed, so both codes are tried.
constexpr int KEY_LINE_FEED = 10;
// Control with a letter sends the letter's place in the alphabet, and R is the 18th.
constexpr int KEY_CTRL_R = 18;
// Terminals differ in sending this code or one that curses reports as KEY_BACKSPACE; the command
// line tests use both.
constexpr int KEY_DEL = 127;
// Besides being the expected first row, the title serves in some steps as proof that the grid is
// still being drawn.
const char* const TITLE = "Ostinel - 8x8 Clip Grid";

// One key per character, so control keys can be written inside the text: "\r" is Enter and "\033"
// is Esc. Curses codes such as KEY_LEFT do not fit in a char and have to be joined on with
// keys_of.
std::vector<int> keys(const std::string& text) { return std::vector<int>(text.begin(), text.end()); }

std::vector<int> repeat(int key, int count) { return std::vector<int>(static_cast<size_t>(count), key); }

std::vector<int> keys_of(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::pair<int, char>> concat(std::vector<std::pair<int, char>> a,
                                         const std::vector<std::pair<int, char>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands a paste submits: three triggers for one clip before the next clip begins. Three are
// what take an empty clip through recording and looping to stopped. Clips 42 to 47 thus give 18
// commands, and the order is part of the comparison.
Sent each_three_times(CommandType type, int first, int last) {
    Sent sent;
    for (int clip = first; clip <= last; clip++) {
        for (int n = 0; n < 3; n++) sent.push_back({type, clip});
    }
    return sent;
}

// The grid on a curses screen over /dev/null, against an engine run by the period harness.
class GridScreen : public GridScreenFixture {};

// ---------------------------------------------------------------------------------------------
// Key tables: each case starts from a fresh grid and goes through a few steps. A step's keys are
// handled one by one with a redraw after each, then one period runs and the screen is redrawn;
// then the screen must show what the step expects.

struct Step {
    // The empty defaults let a row name just the members it checks, since designated initialisers
    // may leave the others out.
    std::vector<int> keys = {};
    std::vector<std::string> shown = {};           // texts on the screen
    std::vector<std::string> hidden = {};          // texts not on the screen
    std::vector<std::pair<int, char>> cells = {};  // clip -> state letter
    // No value means that the commands are not checked, while an empty Sent{} demands that the
    // keys submitted none.
    std::optional<Sent> sent = {};                 // every command the keys submitted
};

struct GridCase {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

const GridCase GRID_CASES[] = {
    {"LeftWrapsFromColumn0", {{.keys = {'h'}, .shown = {selected(7)}}}},
    {"RightWrapsFromColumn7",
     {{.keys = {'h'}, .shown = {selected(7)}}, {.keys = {'l'}, .shown = {selected(0)}}}},
    {"UpWrapsFromRow0", {{.keys = {'k'}, .shown = {selected(56)}}}},
    {"DownWrapsFromRow7",
     {{.keys = {'l', 'k'}, .shown = {selected(57)}}, {.keys = {'j'}, .shown = {selected(1)}}}},
    {"ArrowKeysMoveAndWrap",
     {{.keys = {KEY_LEFT, KEY_RIGHT, KEY_RIGHT, KEY_DOWN, KEY_UP, KEY_UP},
       .shown = {selected(57)},
       .sent = Sent{}}}},
    {"QuantizeStepsOffBeatBarOff",
     {{.keys = {'q'}, .shown = {"Quantize: Beat |"}},
      {.keys = {'q'}, .shown = {"Quantize: Bar |"}},
      {.keys = {'q'}, .shown = {"Quantize: Off |"}}}},
    {"ThresholdTogglesBetween0And1000",
     {{.keys = {'T'}, .shown = {"Threshold: 1000"}},
      {.keys = {'T'}, .shown = {"Threshold: 0"}, .hidden = {"Threshold: 1000"}}}},
    {"ClockSourceToggles",
     {{.keys = {'C'}, .shown = {"Clock: MIDI |"}}, {.keys = {'C'}, .shown = {"Clock: Internal |"}}}},
    {"ClockCommandChoosesAnySourceAndCGoesFromJackToInternal",
     {{.keys = keys(":clock jack\r"),
       .shown = {"Clock: JACK |", "Mode: NORMAL"},
       .sent = Sent{{CMD_SET_CLOCK_SOURCE, CLOCK_SOURCE_JACK}}},
      {.keys = {'C'}, .shown = {"Clock: Internal |"}},
      {.keys = keys(":clock midi\r"), .shown = {"Clock: MIDI |"}},
      {.keys = keys(":clock internal\r"), .shown = {"Clock: Internal |"}},
      {.keys = keys(":clock sideways\r"), .shown = {"Clock: Internal |"}, .sent = Sent{}}}},
    {"TransportKeys",
     {{.keys = {' '}, .shown = {"Transport: Playing |"}},
      {.keys = {' '}, .shown = {"Transport: Paused |"}},
      {.keys = {' '}, .shown = {"Transport: Playing |"}},
      {.keys = {'S'}, .shown = {"Transport: Stopped |"}},
      {.keys = {' '}, .shown = {"Transport: Playing |"}},
      {.keys = {'x'}, .shown = {"Transport: Stopped |"}, .sent = Sent{{CMD_TRANSPORT_STOP, 0}}}}},
    {"TriggerStepsTheClipAndResetEmptiesIt",
     {{.keys = {'t'}, .shown = {"State: Recording |"}, .cells = {{0, 'R'}}},
      {.keys = {'t'}, .shown = {"State: Looping |"}, .cells = {{0, 'L'}}},
      {.keys = {'t'}, .shown = {"State: Stopped |"}, .cells = {{0, 'S'}}},
      {.keys = {'d'}, .shown = {"State: Empty |", "Buffer: 0 samples"}, .cells = {{0, ' '}}}}},
    {"MixerKeysActOnTheCursorColumnAndShowWhatIsNotAtItsDefault",
     {{.keys = {'l', 'l', '-', '-'},
       .shown = {"Buffer: 0 samples | -2.0 dB"},
       .sent = Sent{{CMD_STEP_GAIN, 2}, {CMD_STEP_GAIN, 2}}},
      {.keys = {'z'}, .shown = {"| -2.0 dB M"}, .sent = Sent{{CMD_SET_MUTE, 2}}},
      {.keys = {'Z'}, .shown = {"| -2.0 dB M S"}},
      {.keys = {'l'}, .hidden = {" dB"}},
      {.keys = {'h', '+', '+'}, .shown = {"| 0.0 dB M S"}},
      {.keys = {'z', 'Z'}, .hidden = {" dB"}},
      {.keys = keys(":gain 2 -inf\r"), .shown = {"| -inf dB"}, .sent = Sent{{CMD_SET_GAIN, 2}}},
      {.keys = {'u'}, .hidden = {" dB"}}}},
    {"UndoAndRedo",
     {{.keys = {'t'}, .cells = {{0, 'R'}}},
      {.keys = {'u'}, .cells = {{0, ' '}}},
      {.keys = {KEY_CTRL_R}, .cells = {{0, 'R'}}}}},
    {"SceneKeyTriggersTheCursorRow",
     {{.keys = {'j', 's'},
       .cells = concat(cells_with(8, 15, 'R'), {{0, ' '}, {16, ' '}}),
       .sent = Sent{{CMD_TRIGGER_SCENE, 1}}}}},
    {"NextAndPreviousSceneWrap",
     {{.keys = {'P'}, .shown = {selected(56)}, .cells = cells_with(56, 63, 'R')},
      {.keys = {'N'}, .shown = {selected(0)}, .cells = cells_with(0, 7, 'R')},
      {.keys = {'N'}, .shown = {selected(8)}, .cells = cells_with(8, 15, 'R')}}},
    {"HelpPanelToggles",
     {{.keys = {'?'},
       .shown = {"=== Help ===", "h/j/k/l  - Navigate grid (left/down/up/right)",
                 "x        - Reset transport position", "?        - Toggle help"}},
      {.keys = {'?'}, .hidden = {"=== Help ==="}}}},
    {"QuitKeysDoNotQuitVisualOrMoveMode",
     {{.keys = {'v'}, .shown = {"Mode: VISUAL"}},
      {.keys = {'Q'}, .shown = {"Mode: VISUAL"}},
      {.keys = {KEY_ESC}, .shown = {"Mode: NORMAL"}},
      {.keys = {'V', 'Q', 'j'}, .shown = {"Mode: VISUAL", selected(0)}},
      {.keys = {KEY_ESC, 'm'}, .shown = {"Mode: MOVE"}},
      {.keys = {'Q', 'j'}, .shown = {"Mode: MOVE", selected(8)}},
      {.keys = {KEY_ESC}, .shown = {"Mode: NORMAL", TITLE}},
      {.keys = {'m', KEY_ENTER_CR}, .shown = {"Mode: NORMAL"}},
      {.keys = {'m', KEY_LINE_FEED}, .shown = {"Mode: NORMAL"}}}},
    {"MoveModeOnlyMovesTheCursor",
     {{.keys = keys("mtsqlj"), .shown = {"Mode: MOVE", selected(9)}, .sent = Sent{}},
      {.keys = {KEY_ESC},
       .shown = {"Mode: NORMAL", "Quantize: Off |"},
       .cells = {{0, ' '}, {9, ' '}, {8, ' '}}}}},
    {"MarksSetWithMAndJumpedToWithApostrophe",
     {{.keys = keys("lljMahhk"), .shown = {selected(0)}},
      {.keys = keys("'a"), .shown = {selected(10)}},
      {.keys = keys("j'b"), .shown = {selected(18)}},
      {.keys = keys("'Al"), .shown = {selected(19)}},
      {.keys = keys("'a"), .shown = {selected(10)}, .cells = {{10, ' '}}, .sent = Sent{}}}},
    {"YankAndPasteOnOneCellTriggersThreeTimes",
     {{.keys = {'t'}, .cells = {{0, 'R'}}},
      {.keys = {'t'}, .cells = {{0, 'L'}}},
      {.keys = {'y', 'p'}, .cells = {{0, 'S'}}, .sent = each_three_times(CMD_TRIGGER_CLIP, 0, 0)},
      {.keys = {'p'}, .cells = {{0, 'L'}}}}},
    {"PasteWithAnEmptyRegisterDoesNothing",
     {{.keys = {'p', 'l'}, .shown = {selected(1)}, .cells = {{0, ' '}, {1, ' '}}, .sent = Sent{}}}},
    {"YankedRowPastesOntoTheGridOnly",
     // Row 3 yanked (24..31), pasted at row 5, column 2: 42..47 go through three triggers (a take
     // of nothing ended leaves them empty, the third records); the two clips that would fall in
     // columns 8 and 9 are skipped, without wrapping to 48, 49.
     {{.keys = keys("jjjVy"), .shown = {"Mode: NORMAL", selected(24)}, .sent = Sent{}},
      {.keys = keys("jjllp"),
       .shown = {selected(42)},
       .cells =
           concat(concat(concat(cells_with(42, 47, 'R'), cells_with(40, 41, ' ')), cells_with(48, 49, ' ')),
                  cells_with(24, 31, ' ')),
       .sent = each_three_times(CMD_TRIGGER_CLIP, 42, 47)}}},
    {"VisualCornerWrapsApartFromTheAnchor",
     // Anchor at column 5, six steps left: the corner goes 4, 3, 2, 1, 0, 7, so columns 5..7.
     {{.keys = keys_of({repeat('l', 5), {'v'}, repeat('h', 6), {'y'}}),
       .shown = {"Mode: NORMAL", selected(5)}},
      {.keys = keys_of({{'j'}, repeat('h', 5), {'p'}}),
       .shown = {selected(8)},
       .cells = concat(concat(cells_with(8, 10, 'R'), cells_with(11, 15, ' ')), cells_with(0, 7, ' ')),
       .sent = each_three_times(CMD_TRIGGER_CLIP, 8, 10)}}},
    {"DeleteResetsTheSelection",
     {{.keys = keys("sjs"), .cells = cells_with(0, 15, 'R')},
      {.keys = keys("klvjlld"),
       .shown = {"Mode: NORMAL", selected(1)},
       .cells = concat(concat(cells_with(1, 3, ' '), cells_with(9, 11, ' ')),
                       {{0, 'R'}, {4, 'R'}, {8, 'R'}, {12, 'R'}}),
       .sent = Sent{{CMD_RESET_CLIP, 1},
                    {CMD_RESET_CLIP, 2},
                    {CMD_RESET_CLIP, 3},
                    {CMD_RESET_CLIP, 9},
                    {CMD_RESET_CLIP, 10},
                    {CMD_RESET_CLIP, 11}}}}},
    {"EscapeLeavesTheCommandLineWithoutRunningIt",
     {{.keys = keys(":q"), .shown = {":q"}},
      {.keys = {KEY_ESC}, .hidden = {":q"}},
      {.keys = {'j'}, .shown = {selected(8), TITLE}}}},
    {"UnknownCommandsAreIgnored",
     {{.keys = keys(":quit\r"), .shown = {"Mode: NORMAL"}},
      {.keys = keys(":Q\r:\r:save\r:load 3\r"), .shown = {"Mode: NORMAL"}, .sent = Sent{}},
      {.keys = {'j'}, .shown = {selected(8), TITLE}}}},
};

// The cursor column's mixer settings change from elsewhere too (a command line, OSC, a fader):
// the redraw that the engine's wake brings shows them, without a key.
TEST_F(GridScreen, ATimedRedrawShowsTheCursorColumnsMixerSettings) {
    tui::draw_grid(false);
    engine_set_column_gain(e, 0, -6.0f);
    harness_->run(PERIOD_FRAMES);
    tui::draw_grid(false);
    EXPECT_TRUE(screen_contains(screen(), "| -6.0 dB")) << screen_dump(screen());
    engine_set_column_mute(e, 0, MIXER_SWITCH_ON);
    harness_->run(PERIOD_FRAMES);
    tui::draw_grid(false);
    EXPECT_TRUE(screen_contains(screen(), "| -6.0 dB M")) << screen_dump(screen());
}

// GridScreen already brings in the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add a second one.
class GridKeys : public GridScreen, public ::testing::WithParamInterface<GridCase> {};

TEST_P(GridKeys, ScreenFollowsTheInput) {
    int number = 0;
    for (const Step& step : GetParam().steps) {
        number++;
        // Taken before the keys, so commands of earlier steps are not counted against this one.
        uint32_t from = claims();
        press_all(step.keys);
        if (step.sent) {
            EXPECT_EQ(sent_since(from), *step.sent) << "step " << number;
        }
        // The keys have only queued commands so far; the states expected below appear once the
        // engine has run and the screen is redrawn.
        period();
        Screen shown = screen();
        for (const std::string& text : step.shown) {
            EXPECT_TRUE(screen_contains(shown, text)) << "step " << number << ": " << text;
        }
        for (const std::string& text : step.hidden) {
            EXPECT_FALSE(screen_contains(shown, text)) << "step " << number << ": " << text;
        }
        for (const auto& [clip, state] : step.cells) {
            EXPECT_EQ(state_char(shown, clip), state) << "step " << number << ", clip " << clip;
        }
        // Later steps depend on the state this one leaves, so the case ends at the first step that
        // failed and shows the screen as it was then.
        ASSERT_FALSE(HasFailure()) << "step " << number << "; screen:\n" << screen_dump(shown);
    }
    // A recording that a trigger ends is saved by the engine; no key here asks for anything else.
    for (const SaveLoadRequest& request : take_requests()) {
        EXPECT_TRUE(request.has_take) << "a request for clip " << request.clip_index;
    }
}

// The case name becomes part of the test name, so it must be unique in its table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, GridKeys, ::testing::ValuesIn(GRID_CASES),
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Keys that end the grid, in the normal mode only

struct EndCase {
    const char* name;
    std::vector<int> keys;  // the last one ends the grid, none before it does
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

// An Esc that leaves a mode does not count towards quitting: from move mode the first one leaves,
// the second asks and the third ends the grid. In the last row Esc abandons ":q", then "\x7f"
// erases the x of ":x", so the line that runs is "q".
const EndCase END_CASES[] = {
    {"QuitKey", {'Q'}},
    {"EscapeTwice", {KEY_ESC, KEY_ESC}},
    {"QuitCommand", keys(":q\r")},
    {"QuitAfterLeavingVisualMode", {'v', 'Q', KEY_ESC, 'Q'}},
    {"QuitAfterLeavingMoveMode", {'m', KEY_ESC, KEY_ESC, KEY_ESC}},
    {"QuitCommandAfterAnAbandonedOne", keys(":q\033:x\x7fq\r")},
};

class GridEnds : public GridScreen, public ::testing::WithParamInterface<EndCase> {};

TEST_P(GridEnds, OnTheLastKey) {
    const std::vector<int>& codes = GetParam().keys;
    // Writing i + 1 < size() stops before the last key. press returns true while the grid goes on,
    // so a key that ended it too early is reported by its index.
    for (size_t i = 0; i + 1 < codes.size(); i++) ASSERT_TRUE(press(codes[i])) << "key " << i;
    EXPECT_FALSE(press(codes.back()));
    // The count starts at 0 with the fresh fixture, so this covers the earlier keys of the row as
    // well.
    EXPECT_EQ(claims(), 0u) << "ending sends nothing to the engine";
}

INSTANTIATE_TEST_SUITE_P(Cases, GridEnds, ::testing::ValuesIn(END_CASES),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Screen contents

// One Esc only asks, on the message line; a second within two seconds quits. Another key in
// between, or the two seconds passing, forget the first.
TEST_F(GridScreen, OneEscapeAsksFirst) {
    EXPECT_TRUE(press(KEY_ESC));
    EXPECT_TRUE(screen_contains(screen(), "Press Esc again to quit")) << screen_dump(screen());
    EXPECT_TRUE(press('j'));
    EXPECT_FALSE(screen_contains(screen(), "Press Esc again to quit")) << screen_dump(screen());
    EXPECT_TRUE(press(KEY_ESC)) << "the key in between forgot the first Esc";
    // Real time has to pass here, and 2100 ms lies just beyond the two seconds.
    napms(2100);
    // Redraws without a key, because a key press would itself forget the first Esc and hide
    // whether the time limit works.
    tui_draw();
    EXPECT_FALSE(screen_contains(screen(), "Press Esc again to quit")) << screen_dump(screen());
    EXPECT_TRUE(press(KEY_ESC)) << "two seconds passed: this one asks again";
    EXPECT_FALSE(press(KEY_ESC));
    EXPECT_EQ(claims(), 0u);
}

TEST_F(GridScreen, ShowsEveryCellAndTheStatusLines) {
    Screen shown = screen();
    EXPECT_EQ(shown[0], padded(TITLE));
    for (int clip = 0; clip < 64; clip++) {
        int row = clip / 8;
        int col = clip % 8;
        char label[8];
        snprintf(label, sizeof(label), "%2d", clip);
        // Cells are three rows high and six columns wide, and the number stands in the middle row,
        // one column in from the cell's left edge. Clip 63 is row 7, column 7, so its label is at
        // screen row 23, column 44. "%2d" pads clips 0 to 9 with a blank.
        EXPECT_EQ(shown[static_cast<size_t>(3 * row + 2)].substr(static_cast<size_t>(6 * col + 2), 2), label);
    }
    EXPECT_EQ(shown[25], padded("Selected: Clip 0 | State: Empty | Buffer: 0 samples"));
    EXPECT_EQ(shown[26],
              padded("Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0"));
    EXPECT_EQ(shown[27], padded("Mode: NORMAL"));
    // The help panel starts at row 28, so this also shows that it is closed at first.
    for (size_t row = 28; row < shown.size(); row++) EXPECT_EQ(shown[row], padded("")) << "row " << row;
}

TEST_F(GridScreen, StatusLinesShowWhatTheEnginePublishes) {
    engine_set_bpm(e, 97.5);
    engine_set_quantize_threshold(e, 500);
    engine_set_quantize_mode(e, QUANTIZE_BAR);
    // The three settings reach the status lines after the engine has run a period.
    period();
    // The bottom-right cell, looping a recording of two periods.
    press_all(keys("hkt"));
    period();
    period();
    // Two periods have been recorded by now. The next one takes up this trigger and must add
    // nothing, or the buffer would show more than 512 samples.
    ASSERT_TRUE(press('t'));
    period();
    Screen shown = screen();
    EXPECT_EQ(shown[25], padded("Selected: Clip 63 | State: Looping | Buffer: 512 samples"));
    EXPECT_EQ(shown[26],
              padded("Transport: Stopped | Clock: Internal | BPM: 97.5 | Quantize: Bar | Threshold: 500"));
    // Column 43 is the left edge of the last cell, 6 * 7 + 1, and row 23 its middle, 3 * 7 + 2.
    EXPECT_EQ(shown[23].substr(43, 6), " 63 L ");
}

TEST_F(GridScreen, ThresholdKeySwitchesAnyOtherValueTo0) {
    engine_set_quantize_threshold(e, 500);
    period();
    // The key does not step through values: from 500 it goes to 0, and from 0 to 1000.
    ASSERT_TRUE(press('T'));
    period();
    EXPECT_TRUE(screen_contains(screen(), "| Threshold: 0")) << screen_dump(screen());
    ASSERT_TRUE(press('T'));
    period();
    EXPECT_TRUE(screen_contains(screen(), "| Threshold: 1000")) << screen_dump(screen());
}

// L steps the record length off, 1, 2, 4, 8 bars and off again (at 240 BPM, where 8 bars fit in a
// clip); a length given in beats steps to one bar; at 40 BPM two bars do not fit and the step goes
// off instead.
TEST_F(GridScreen, LengthKeyStepsTheRecordLength) {
    bool bars = false;
    transport_set_bpm(e->transport, 240.0);
    const uint32_t steps[] = {1, 2, 4, 8, 0, 1};
    for (uint32_t expected : steps) {
        ASSERT_TRUE(press('L'));
        EXPECT_EQ(engine_record_length(e, &bars), expected);
        EXPECT_TRUE(bars || expected == 0);
    }
    engine_set_record_length(e, 3, false);
    ASSERT_TRUE(press('L'));
    EXPECT_EQ(engine_record_length(e, &bars), 1u);
    EXPECT_TRUE(bars);
    transport_set_bpm(e->transport, 40.0);
    ASSERT_TRUE(press('L'));
    EXPECT_EQ(engine_record_length(e, &bars), 0u);
}

TEST_F(GridScreen, HelpPanelFillsRows28To40) {
    const char* const lines[] = {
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
    ASSERT_TRUE(press('?'));
    Screen shown = screen();
    for (size_t i = 0; i < std::size(lines); i++)
        EXPECT_EQ(shown[28 + i], padded(lines[i])) << "row " << 28 + i;
    EXPECT_EQ(shown[41], padded(""));
    ASSERT_TRUE(press('?'));
    shown = screen();
    for (size_t row = 28; row <= 40; row++) EXPECT_EQ(shown[row], padded("")) << "row " << row;
}

// A recording that fills the clip's 441000 samples turns into a loop by itself; the redraw
// without a key shows it.
TEST_F(GridScreen, ChangesMadeByTheEngineShowWithoutAKey) {
    ASSERT_TRUE(press('t'));
    period();
    EXPECT_EQ(state_char(screen(), 0), 'R');
    // Runs the harness directly because period() would redraw. The division rounds down, so one
    // period is added: with 256 frames, 1722 + 1 periods make 441088 samples, past the 441000 that
    // fill the clip.
    for (int n = 0; n < 441000 / static_cast<int>(PERIOD_FRAMES) + 1; n++) harness_->run(PERIOD_FRAMES);
    EXPECT_EQ(state_char(screen(), 0), 'R') << "nothing is drawn between redraws";
    // The engine changed the clip on its own; a redraw alone must be enough to show it.
    tui_draw();
    Screen shown = screen();
    EXPECT_EQ(state_char(shown, 0), 'L') << screen_dump(shown);
    EXPECT_TRUE(screen_contains(shown, "Selected: Clip 0 | State: Looping | Buffer: 441000 samples"))
        << screen_dump(shown);
}

// With a controller, a pad's trigger that waits for the beat is marked in its cell until it has
// acted, as the pad blinks; without one (the specified screen) no mark is ever drawn.
TEST_F(GridScreen, WaitingTriggerIsMarkedWithAController) {
    for (const char* controller : {"apcmini", "generic"}) {
        SCOPED_TRACE(controller);
        ASSERT_EQ(engine_set_controller(e, controller_profile_find(controller)), 0);
        harness_->set_quantize(QUANTIZE_BEAT);
        transport_play(harness_->transport());
        // The expectation follows the lookup: a name without a profile gives null, and then the
        // mark must stay away although the trigger waits just the same.
        bool marked = controller_profile_find(controller) != nullptr;
        // The three bytes are a MIDI note-on with note 7 and velocity 100.
        harness_->scene.add(10, {0x90, 7, 100});  // scene 7, the bottom row, clips 56 to 63
        period();
        Screen shown = screen();
        for (int clip : {56, 63})
            EXPECT_EQ(waiting_mark(shown, clip), marked ? '>' : ' ') << screen_dump(shown);
        // Clip 48 lies in the row above, which the scene did not trigger.
        EXPECT_EQ(waiting_mark(shown, 48), ' ');
        // Bounds the wait: if the trigger never acts, the loop gives up after 1000 periods and the
        // state check fails instead of the test hanging.
        int periods = 0;
        while (e->clips[56].state.load() == CLIP_EMPTY && periods++ < 1000) period();
        shown = screen();
        EXPECT_EQ(state_char(shown, 56), 'R');
        EXPECT_EQ(waiting_mark(shown, 56), ' ') << screen_dump(shown);
        // Empties the row again for the next controller, whose wait ends when clip 56 is no longer
        // empty. The period after it lets the engine carry out the resets.
        for (int clip = 56; clip < 64; clip++) engine_reset_clip(e, clip);
        period();
    }
}

using Colours = std::pair<short, short>;  // foreground, background

// Looks the pair number up with pair_content, so tests compare real colours and do not depend on
// how the pairs are numbered. Both values start at -1, which is no colour used here, so a failed
// lookup does not pass for a match. Note the curses order: y first, then x.
Colours colours_at(int y, int x) {
    short fg = -1, bg = -1;
    pair_content(static_cast<short>(PAIR_NUMBER(mvwinch(stdscr, y, x) & A_COLOR)), &fg, &bg);
    return {fg, bg};
}

TEST_F(GridScreen, ColoursShowStatesTheCursorAndTheSelection) {
    ASSERT_TRUE(press('t'));
    period();
    // Moves the cursor off clip 0, because the cursor's own colours would cover the red of the
    // recording.
    ASSERT_TRUE(press('l'));
    EXPECT_EQ(static_cast<char>(mvwinch(stdscr, 2, 5) & A_CHARTEXT), 'R');
    EXPECT_EQ(colours_at(2, 5), Colours(COLOR_RED, COLOR_BLACK)) << "recording";
    // Clip 1 fills screen rows 1 to 3 and columns 7 to 12; the whole cell must be coloured, not
    // just its text.
    for (int y = 1; y <= 3; y++) {
        for (int x = 7; x <= 12; x++) {
            EXPECT_EQ(colours_at(y, x), Colours(COLOR_BLACK, COLOR_CYAN))
                << "cursor cell at " << y << "," << x;
        }
    }
    EXPECT_TRUE(mvwinch(stdscr, 0, 0) & A_BOLD) << "bold title";
    // Column 15 belongs to clip 2, which covers columns 13 to 18 and has neither a recording nor
    // the cursor.
    EXPECT_EQ(colours_at(2, 15), Colours(COLOR_WHITE, COLOR_BLACK)) << "empty";
    EXPECT_EQ(PAIR_NUMBER(mvwinch(stdscr, 30, 0) & A_COLOR), 0)
        << "below the status lines nothing is coloured";

    // Visual selection from the cursor (clip 1) to clip 10: clips 1, 2, 9, 10 in cyan.
    press_all(keys("vjl"));
    for (int clip : {1, 2, 9, 10}) {
        // Samples the left column of the cell's middle row: for clip 10, row 5 and column 13. Only
        // the background, the second of the pair, tells selected cells apart here.
        EXPECT_EQ(colours_at(3 * (clip / 8) + 2, 6 * (clip % 8) + 1).second, COLOR_CYAN) << "clip " << clip;
    }
    // These clips border the selected rectangle on the left (0, 8), on the right (3, 11) and below
    // (17), so one that is drawn too large shows up.
    for (int clip : {0, 3, 8, 11, 17}) {
        EXPECT_EQ(colours_at(3 * (clip / 8) + 2, 6 * (clip % 8) + 1).second, COLOR_BLACK) << "clip " << clip;
    }
    // Leaving the mode keeps the corners but no longer draws them.
    ASSERT_TRUE(press(KEY_ESC));
    EXPECT_EQ(colours_at(3 * (10 / 8) + 2, 6 * (10 % 8) + 1).second, COLOR_BLACK);
}

TEST_F(GridScreen, WithoutColoursTheCursorAndTheSelectionShowInReverse) {
    close_screen();
    // This terminal description has no colours, so the screen must be reopened for curses to pick
    // it up.
    open_screen("xterm-mono", SCREEN_HEIGHT, SCREEN_WIDTH);
    ASSERT_TRUE(press('t'));
    period();
    ASSERT_TRUE(press('j'));
    Screen shown = screen();
    EXPECT_EQ(shown[2].substr(1, 6), "  0 R ");
    EXPECT_EQ(shown[23].substr(43, 6), " 63   ");
    // After j the cursor is on clip 8, whose middle row is screen row 5. Clip 0 in row 2 is
    // recording but must not be reversed.
    for (int x = 1; x <= 6; x++) {
        EXPECT_TRUE(mvwinch(stdscr, 5, x) & A_REVERSE) << "the cursor, column " << x;
        EXPECT_FALSE(mvwinch(stdscr, 2, x) & A_REVERSE) << "another cell, column " << x;
    }
    // V selects whole rows starting at the cursor's row 1, and k extends the selection up to row
    // 0.
    press_all(keys("Vk"));
    // Columns 1 to 48 are the full width of the eight cells, so the test also finds gaps between
    // them.
    for (int x = 1; x <= 48; x++) {
        EXPECT_TRUE(mvwinch(stdscr, 2, x) & A_REVERSE) << "row 0 selected, column " << x;
        EXPECT_TRUE(mvwinch(stdscr, 5, x) & A_REVERSE) << "row 1 selected, column " << x;
        EXPECT_FALSE(mvwinch(stdscr, 8, x) & A_REVERSE) << "row 2 not, column " << x;
    }
}

// ---------------------------------------------------------------------------------------------
// The command line

std::string alphabet_text(int length) {
    // Neighbouring characters differ and the pattern repeats after 36, so a lost or shifted
    // character changes the text, which a run of one letter would not show.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < length; i++) text += alphabet[static_cast<size_t>(i) % alphabet.size()];
    return text;
}

TEST_F(GridScreen, CommandLineKeeps255Characters) {
    std::string typed = alphabet_text(300);
    press_all(keys(":" + typed));
    // Only the start fits on the last line of the terminal.
    EXPECT_EQ(screen().back(), ":" + typed.substr(0, SCREEN_WIDTH - 1));
    // 200 erased of the 255 kept leave 55; had all 300 been kept, 100 would be left.
    press_all(repeat(KEY_BACKSPACE, 200));
    EXPECT_EQ(screen().back(), padded(":" + typed.substr(0, 55)));
    // Backspace on an empty line does nothing; the line still runs afterwards.
    press_all(repeat(KEY_DEL, 60));
    EXPECT_EQ(screen().back(), padded(":"));
    ASSERT_TRUE(press('q'));
    // Enter runs "q", and false means that the grid ended.
    EXPECT_FALSE(press('\r'));
}

TEST_F(GridScreen, CommandLineShowsAll255CharactersOnAWideTerminal) {
    close_screen();
    // At 300 columns the colon and all 255 kept characters fit on one line, so the limit seen is
    // that of the command line and not of the screen.
    open_screen("xterm-256color", SCREEN_HEIGHT, 300);
    std::string typed = alphabet_text(300);
    press_all(keys(":" + typed));
    EXPECT_EQ(screen().back(), padded(":" + typed.substr(0, 255), 300));
    // Erases the 255th character and types another in its place: a full line can still be edited,
    // and the characters refused earlier are gone.
    press_all({KEY_DEL, 'X'});
    EXPECT_EQ(screen().back(), padded(":" + typed.substr(0, 254) + "X", 300));
}

TEST_F(GridScreen, GridIsNotRedrawnUnderTheCommandLine) {
    press_all(keys(":sa"));
    // Triggers through the engine, since a typed t would go into the command line.
    engine_trigger_clip(e, 0);
    period();
    Screen shown = screen();
    EXPECT_EQ(shown.back(), padded(":sa"));
    EXPECT_EQ(state_char(shown, 0), ' ') << "the trigger executed, but the screen stays";
    ASSERT_TRUE(press(KEY_RESIZE)) << "a resize report is not typed";
    // Leaving the line draws the grid again, and the recording that began in the meantime appears.
    ASSERT_TRUE(press(KEY_ESC));
    shown = screen();
    EXPECT_EQ(state_char(shown, 0), 'R');
    EXPECT_EQ(shown.back(), padded(""));
}

TEST_F(GridScreen, MarkKeyWaitsForItsLetterWithoutRedrawing) {
    // M has been pressed without its letter, so the redraw in period() must leave the grid as it
    // was; the letter z completes the mark at clip 8.
    press_all(keys("jM"));
    engine_trigger_clip(e, 0);
    period();
    EXPECT_EQ(state_char(screen(), 0), ' ');
    ASSERT_TRUE(press('z'));
    EXPECT_EQ(state_char(screen(), 0), 'R');
    // From 8 the cursor goes down to 24, and 'z brings it back to 8.
    press_all(keys("jj'z"));
    EXPECT_TRUE(screen_contains(screen(), selected(8)));
    EXPECT_TRUE(screen_contains(screen(), "Mode: NORMAL"));
    EXPECT_EQ(claims(), 1u) << "only the trigger sent here";
}

struct RequestCase {
    const char* name;
    std::vector<int> keys;
    std::vector<std::tuple<SaveLoadType, int, std::string>> requests;  // in order
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// Enter may be "\r" or "\n", and several lines can follow one another in one row. "save 17" with
// two characters erased and 5 typed becomes "save 5". 4294967296 is 2^32, which cut to 32 bits
// would be clip 0; it has to arrive as the largest int, outside the grid.
const RequestCase REQUEST_CASES[] = {
    {"LoadTakesAFileNameWithBlanks", keys(":load 3 my loop.wav\r"), {{REQ_LOAD_CLIP, 3, "my loop.wav"}}},
    {"LoadWithoutAFileNameQueuesNothing", keys(":load 3\r:load 3 \r"), {}},
    {"SaveTakesTheClipNumber", keys(":save 12\r"), {{REQ_SAVE_CLIP, 12, ""}}},
    {"SaveWithoutDigitsSavesClip0", keys(":save x\r"), {{REQ_SAVE_CLIP, 0, ""}}},
    {"SaveWithoutTheBlankIsIgnored", keys(":save\r"), {}},
    {"UnknownCommandsQueueNothing", keys(":quit\r:Q\r:\r:Save 1\r"), {}},
    {"EscapeAbandonsTheLine", keys(":save 4\033"), {}},
    {"BackspaceEditsTheLine",
     keys_of({keys(":save 17"), {KEY_BACKSPACE, KEY_DEL}, keys("5\r")}),
     {{REQ_SAVE_CLIP, 5, ""}}},
    {"ResizeIsNotTyped", keys_of({keys(":save 6"), {KEY_RESIZE}, keys("\r")}), {{REQ_SAVE_CLIP, 6, ""}}},
    // Arrow and function keys insert nothing (narrowed to a byte they would).
    {"ArrowKeysAreNotTyped",
     keys_of({keys(":save 2"), {KEY_LEFT, KEY_UP, KEY_RIGHT, KEY_DOWN, KEY_HOME, KEY_F(1)}, keys("1\r")}),
     {{REQ_SAVE_CLIP, 21, ""}}},
    {"ClipNumberPastTheIntRangeIsOutOfRange", keys(":save 4294967296\r"), {{REQ_SAVE_CLIP, 2147483647, ""}}},
    {"LinesRunInTheirOrder",
     keys(":save 1\n:load 2 a.wav\r:save 3\r"),
     {{REQ_SAVE_CLIP, 1, ""}, {REQ_LOAD_CLIP, 2, "a.wav"}, {REQ_SAVE_CLIP, 3, ""}}},
    // Out of range: queued all the same, the worker ignores it.
    {"ClipNumberIsNotChecked", keys(":save 64\r"), {{REQ_SAVE_CLIP, 64, ""}}},
    // Without a session there is nothing for :w to save.
    {"WriteWithoutASessionQueuesNothing", keys(":w\r"), {}},
};

class GridRequests : public GridScreen, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(GridRequests, CommandLineQueuesExactly) {
    press_all(GetParam().keys);
    // Copied into tuples so that one comparison covers type, clip, file name, number of requests
    // and order, with the whole list printed on a mismatch.
    std::vector<std::tuple<SaveLoadType, int, std::string>> requests;
    for (const SaveLoadRequest& request : take_requests())
        requests.push_back({request.type, request.clip_index, request.filename});
    EXPECT_EQ(requests, GetParam().requests);
    // Loading and saving travel as requests for the worker, apart from the commands that triggers
    // and resets use.
    EXPECT_EQ(claims(), 0u) << "no command for the engine";
    Screen shown = screen();
    EXPECT_TRUE(screen_contains(shown, "Mode: NORMAL")) << screen_dump(shown);
    EXPECT_EQ(shown.back(), padded("")) << "nothing is shown about the outcome";
}

INSTANTIATE_TEST_SUITE_P(Cases, GridRequests, ::testing::ValuesIn(REQUEST_CASES),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

// With a session open, :w asks the worker to save it; what the worker prints is its own.
TEST_F(GridScreen, WriteSavesTheOpenSession) {
    Session session;
    // The session has to be set before the keys, because :w queues a request only when one is
    // open. A default-constructed one will do, as the request is taken out here and not carried
    // out.
    e->session = &session;
    press_all(keys(":w\r:wq\r:W\r"));
    std::vector<SaveLoadRequest> requests = take_requests();
    // Cleared before the first ASSERT, which returns from the test when it fails. The session is a
    // local that dies with the test body, while the engine lives on into the fixture's teardown
    // and would keep a dangling pointer.
    e->session = nullptr;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, REQ_SESSION);
    // For a session request the clip index carries the action instead of a clip.
    EXPECT_EQ(requests[0].clip_index, SESSION_REQUEST_SAVE);
    EXPECT_EQ(screen().back(), padded("")) << "nothing is shown about the outcome";
}

// ---------------------------------------------------------------------------------------------
// Mouse events as the terminal library reports them (the terminal's own reports are the tmux
// tests' part): which button states act, in which order, and where.

struct MouseCase {
    const char* name;
    int y, x;
    mmask_t buttons;
    int cursor;  // the cursor clip afterwards
    Sent sent;
};

void PrintTo(const MouseCase& c, std::ostream* out) { *out << c.name; }

// Screen row 8, column 20 is cell row (8 - 1) / 3 = 2 and column (20 - 1) / 6 = 3, so clip 19.
// When several buttons are reported together just one acts: left before right, right before
// middle. Rows that do nothing expect clip 9, where the test puts the cursor first.
const MouseCase MOUSE_CASES[] = {
    {"LeftClickTriggers", 8, 20, BUTTON1_CLICKED, 19, {{CMD_TRIGGER_CLIP, 19}}},
    {"RightClickResets", 8, 20, BUTTON3_CLICKED, 19, {{CMD_RESET_CLIP, 19}}},
    {"MiddleClickLaunchesTheRow", 13, 8, BUTTON2_CLICKED, 33, {{CMD_TRIGGER_SCENE, 4}}},
    {"DoubleClickLaunchesTheRow", 19, 43, BUTTON1_DOUBLE_CLICKED, 55, {{CMD_TRIGGER_SCENE, 6}}},
    {"LeftComesBeforeRight", 8, 20, BUTTON1_CLICKED | BUTTON3_CLICKED, 19, {{CMD_TRIGGER_CLIP, 19}}},
    {"RightComesBeforeMiddle", 8, 20, BUTTON2_CLICKED | BUTTON3_CLICKED, 19, {{CMD_RESET_CLIP, 19}}},
    {"TopLeftCell", 1, 1, BUTTON1_CLICKED, 0, {{CMD_TRIGGER_CLIP, 0}}},
    {"BottomRightCell", 24, 48, BUTTON1_CLICKED, 63, {{CMD_TRIGGER_CLIP, 63}}},
    // Other button states do nothing, not even move the cursor.
    {"PressAloneDoesNothing", 8, 20, BUTTON1_PRESSED, 9, {}},
    {"ReleaseAloneDoesNothing", 8, 20, BUTTON1_RELEASED, 9, {}},
    {"TitleRowIsOutside", 0, 10, BUTTON1_CLICKED, 9, {}},
    {"ScreenColumn0IsOutside", 5, 0, BUTTON1_CLICKED, 9, {}},
    {"BelowTheGridIsOutside", 25, 10, BUTTON1_CLICKED, 9, {}},
    {"RightOfTheGridIsOutside", 5, 49, BUTTON1_CLICKED, 9, {}},
};

class GridMouse : public GridScreen, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(GridMouse, ActsOnTheCellUnderIt) {
    const MouseCase& c = GetParam();
    // Moves to clip 9, so that an event wrongly taken for clip 0 is told apart from one that
    // leaves the cursor alone. These keys submit no commands.
    press_all(keys("jl"));
    uint32_t from = claims();
    MEVENT event = {};
    event.y = c.y;
    event.x = c.x;
    event.bstate = c.buttons;
    tui::handle_mouse_event(&event);
    // The handler is called directly, without the redraw that press adds, so the screen must be
    // brought up to date here.
    tui_draw();
    EXPECT_EQ(sent_since(from), c.sent);
    EXPECT_TRUE(screen_contains(screen(), selected(c.cursor))) << screen_dump(screen());
}

INSTANTIATE_TEST_SUITE_P(Cases, GridMouse, ::testing::ValuesIn(MOUSE_CASES),
                         [](const ::testing::TestParamInfo<MouseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(GridScreen, ClickLeavesTheModeAndTheSelectionAlone) {
    // Selects clips 0 and 1: the anchor stays at 0 and the corner moves to 1.
    press_all(keys("vl"));
    uint32_t from = claims();
    MEVENT event = {};
    event.y = 5;
    event.x = 20;  // clip 11
    event.bstate = BUTTON1_CLICKED;
    tui::handle_mouse_event(&event);
    tui_draw();
    Screen shown = screen();
    EXPECT_TRUE(screen_contains(shown, "Mode: VISUAL")) << screen_dump(shown);
    EXPECT_TRUE(screen_contains(shown, selected(11))) << screen_dump(shown);
    // The selection is still clips 0 and 1: yanked and pasted at clip 11, it triggers 11 and 12.
    press_all(keys("yp"));
    // Seven commands are expected: the click's own trigger on clip 11, then the paste's three for
    // 11 and three for 12.
    Sent sent = {{CMD_TRIGGER_CLIP, 11}};
    for (const auto& command : each_three_times(CMD_TRIGGER_CLIP, 11, 12)) sent.push_back(command);
    EXPECT_EQ(sent_since(from), sent);
}

// ---------------------------------------------------------------------------------------------
// Cell geometry: a screen position lands on the cell drawn there (rows 3r + 1 to 3r + 3, columns
// 6c + 1 to 6c + 6); the title row and screen column 0 are outside, not in row or column 0.

TEST(GridGeometry, CellsAreDrawnWhereTheMouseFindsThem) {
    for (int row = 0; row < GRID_ROWS; row++) {
        // Both directions are checked against the same formula, so the drawing and the mouse
        // cannot drift apart: the top row goes from cell to screen, then the three screen rows go
        // back to the cell.
        EXPECT_EQ(tui_cell_top(row), 3 * row + 1);
        for (int y = 3 * row + 1; y <= 3 * row + 3; y++) EXPECT_EQ(tui_row_at(y), row) << "screen row " << y;
    }
    for (int col = 0; col < GRID_COLS; col++) {
        EXPECT_EQ(tui_cell_left(col), 6 * col + 1);
        for (int x = 6 * col + 1; x <= 6 * col + 6; x++)
            EXPECT_EQ(tui_col_at(x), col) << "screen column " << x;
    }
    // Integer division rounds towards zero, so a plain (0 - 1) / 3 is 0 and would place the title
    // row in grid row 0. Positions before the grid must therefore come out negative.
    for (int outside : {0, -1, -3, -4}) {
        EXPECT_LT(tui_row_at(outside), 0) << outside;
        EXPECT_LT(tui_col_at(outside), 0) << outside;
    }
    // The first position past the grid yields the count itself, not a negative number, so callers
    // have to test the upper bound too.
    EXPECT_EQ(tui_row_at(25), GRID_ROWS);
    EXPECT_EQ(tui_col_at(49), GRID_COLS);
}

}  // namespace
