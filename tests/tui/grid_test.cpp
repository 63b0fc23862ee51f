// The grid front end in a real terminal: the ostinel program inside tmux, against a private JACK
// server, driven by keys and mouse reports and read from the pane. Here are the mouse, colours as
// the terminal shows them, resizing, signals, the worker's files and the screen following the
// period on its own; the keys and the screen's contents are tested in process in
// tests/unit/tui_grid_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_peers.h"
#include "grid_program.h"
#include "grid_screen.h"
#include "jack_server.h"
#include "tmux.h"
#include "wav_files.h"
#include "wav_io.h"

namespace {

// Time for a command to have reached the screen if it had been sent: several periods and redraws.
constexpr int SETTLE_MS = 300;

// One private server for the whole program; each test runs its own ostinel client against it.
class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static JackServer server;
        // A period of 1024 frames (21 ms): a command takes effect well after the redraw that
        // follows its key, so only a later redraw can show it.
        if (jack_server_start(&server, 48000, 1024)) grid_program_server = &server;
    }
    void TearDown() override {
        if (grid_program_server) jack_server_stop(grid_program_server);
        grid_program_server = nullptr;
    }
};

::testing::Environment* const jack_environment = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

// An SGR (1006) mouse report: press and release of `button` (0 left, 1 middle, 2 right) at the
// zero-based screen position.
std::string mouse_click(int button, int row, int col) {
    std::string at = std::to_string(button) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1);
    return "\033[<" + at + "M" + "\033[<" + at + "m";
}

class GridTest : public GridProgramTest {};

// ---------------------------------------------------------------------------------------------
// Key and mouse tables: each case runs a fresh program through a few steps; after each step's
// input the screen must come to show what the step expects. The key tables run in process
// (tests/unit/tui_grid_test.cpp); the keys here are those whose codes the terminal library makes
// from escape sequences and control characters, and one clip's round through the real period.

struct Step {
    std::vector<std::string> keys = {};            // tmux key names, one key each
    std::string bytes = {};                        // raw terminal input after the keys
    std::vector<std::string> shown = {};           // texts on the screen
    std::vector<std::string> hidden = {};          // texts not on the screen
    std::vector<std::pair<int, char>> cells = {};  // clip -> state letter
    int settle_ms = 0;                             // wait before checking (for absences)
};

struct GridCase {
    const char* name;
    std::vector<Step> steps;
};

// Test names carry the case; gtest prints the case by its name too.
void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

const GridCase GRID_CASES[] = {
    {"ArrowKeysMoveAndWrap",
     {{.keys = {"Left", "Right", "Right", "Down", "Up", "Up"}, .shown = {selected(57)}}}},
    {"TriggerStepsTheClipAndResetEmptiesIt",
     {{.keys = {"t"}, .shown = {"State: Recording |"}, .cells = {{0, 'R'}}},
      {.keys = {"t"}, .shown = {"State: Looping |"}, .cells = {{0, 'L'}}},
      {.keys = {"t"}, .shown = {"State: Stopped |"}, .cells = {{0, 'S'}}},
      {.keys = {"d"}, .shown = {"State: Empty |", "Buffer: 0 samples"}, .cells = {{0, ' '}}}}},
    {"OverdubKeyAndCommandToggleALoopingClip",
     {{.keys = {"t"}, .cells = {{0, 'R'}}},
      {.keys = {"t"}, .cells = {{0, 'L'}}},
      {.keys = {"o"}, .shown = {"State: Overdubbing |"}, .cells = {{0, 'O'}}},
      {.keys = {"o"}, .shown = {"State: Looping |"}, .cells = {{0, 'L'}}},
      {.bytes = ":overdub 0\r", .cells = {{0, 'O'}}},
      {.keys = {"l", "o"}, .shown = {"Clip 1 is not looping, cannot overdub"}, .cells = {{0, 'O'}}}}},
    {"UndoAndRedo",
     {{.keys = {"t"}, .cells = {{0, 'R'}}},
      {.keys = {"u"}, .cells = {{0, ' '}}},
      {.keys = {"C-r"}, .cells = {{0, 'R'}}}}},
    {"LeftClickMovesTheCursorAndTriggers",
     // Row 2, column 3 covers screen rows 7..9 and columns 19..24.
     {{.bytes = mouse_click(0, 7, 19), .shown = {selected(19)}, .cells = {{19, 'R'}}},
      {.bytes = mouse_click(0, 9, 24), .cells = {{19, 'L'}}}}},
    {"RightClickResets",
     {{.bytes = mouse_click(0, 8, 20), .cells = {{19, 'R'}}},
      {.keys = {"h"}, .shown = {selected(18)}},
      {.bytes = mouse_click(2, 8, 20), .shown = {selected(19)}, .cells = {{19, ' '}}}}},
    {"MiddleClickTriggersTheScene",
     {{.bytes = mouse_click(1, 13, 8), .shown = {selected(33)}, .cells = cells_with(32, 39, 'R')}}},
    {"DoubleClickTriggersTheSceneOnce",
     // One double click, not a click and then a double click: clip 55 is triggered once.
     {{.bytes = mouse_click(0, 19, 43) + mouse_click(0, 19, 43),
       .shown = {selected(55)},
       .cells = cells_with(48, 55, 'R')}}},
    {"ClicksOutsideTheGridDoNothing",
     {{.keys = {"j", "l"}, .shown = {selected(9)}},
      {.bytes = mouse_click(0, 0, 10) + mouse_click(0, 5, 0) + mouse_click(0, 30, 10) + mouse_click(0, 5, 49),
       .shown = {selected(9)},
       .cells = {{0, ' '}, {1, ' '}, {8, ' '}, {9, ' '}, {15, ' '}, {7, ' '}},
       .settle_ms = SETTLE_MS}}},
    {"RecordLengthShowsOnTheTransportLineWhileSet",
     // At 120 BPM a clip's 441000 samples hold 4 bars but not 8: the step to 8 goes off.
     {{.keys = {"L"}, .shown = {"| Quantize: Off | Threshold: 0 | Length: 1 bar"}},
      {.keys = {"L", "L"}, .shown = {"| Threshold: 0 | Length: 4 bars"}},
      {.keys = {"L"},
       .shown = {"A take of 8 bars needs 768000 samples; a clip holds 441000", "| Threshold: 0"},
       .hidden = {"Length:"}},
      {.bytes = ":length 2b\r", .shown = {"| Threshold: 0 | Length: 2 beats"}}}},
    {"ClickInVisualModeKeepsTheMode",
     {{.keys = {"v", "l"}, .shown = {"Mode: VISUAL"}},
      {.bytes = mouse_click(0, 5, 8), .shown = {"Mode: VISUAL", selected(9)}, .cells = {{9, 'R'}}},
      {.keys = {"Escape"}, .shown = {"Mode: NORMAL", selected(9)}}}},
};

class GridKeys : public GridTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(GridKeys, ScreenFollowsTheInput) {
    start_program();
    int number = 0;
    for (const Step& step : GetParam().steps) {
        number++;
        ASSERT_TRUE(tmux_send_keys(&tmux_, step.keys));
        if (!step.bytes.empty()) {
            ASSERT_TRUE(tmux_send_bytes(&tmux_, step.bytes));
        }
        if (step.settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.settle_ms));
        bool ok = wait_until([&](const Screen& screen) {
            for (const std::string& text : step.shown) {
                if (!screen_contains(screen, text)) return false;
            }
            for (const std::string& text : step.hidden) {
                if (screen_contains(screen, text)) return false;
            }
            for (const auto& [clip, state] : step.cells) {
                if (state_char(screen, clip) != state) return false;
            }
            return true;
        });
        ASSERT_TRUE(ok) << "step " << number << "; screen:\n" << screen_dump(last_screen_);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GridKeys, ::testing::ValuesIn(GRID_CASES),
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Screen contents

TEST_F(GridTest, ColoursShowStatesAndTheCursor) {
    start_program();
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t", "l"}));
    ASSERT_TRUE(wait_for_states({{0, 'R'}}));
    ASSERT_TRUE(wait_for_text(selected(1)));
    auto cells = tmux_capture_cells(&tmux_);
    const TmuxCell& recording = cells[2][5];  // clip 0's state letter
    EXPECT_EQ(recording.ch, 'R');
    EXPECT_EQ(recording.fg, 1) << "red";
    EXPECT_EQ(recording.bg, 0) << "black";
    for (int col = 7; col <= 12; col++) {
        EXPECT_EQ(cells[1][static_cast<size_t>(col)].bg, 6) << "cursor cell is cyan, column " << col;
        EXPECT_EQ(cells[3][static_cast<size_t>(col)].bg, 6) << "cursor cell is cyan, column " << col;
    }
    EXPECT_EQ(cells[2][9].fg, 0) << "black text on the cursor";
    EXPECT_TRUE(cells[0][0].bold) << "bold title";
    EXPECT_EQ(cells[2][15].fg, 7) << "empty cells are white on black";
}

TEST_F(GridTest, TerminalWithoutColoursStaysReadable) {
    start_program("xterm-mono");
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t", "j"}));
    ASSERT_TRUE(wait_for_states({{0, 'R'}}));
    ASSERT_TRUE(wait_for_text(selected(8)));
    Screen screen = tmux_capture(&tmux_);
    EXPECT_EQ(screen[2].substr(1, 6), "  0 R ");
    EXPECT_EQ(screen[23].substr(43, 6), " 63   ");
    auto cells = tmux_capture_cells(&tmux_);
    for (int col = 1; col <= 6; col++) {
        EXPECT_TRUE(cells[5][static_cast<size_t>(col)].reverse)
            << "the cursor shows in reverse, column " << col;
        EXPECT_FALSE(cells[2][static_cast<size_t>(col)].reverse) << "other cells do not, column " << col;
    }
}

// ---------------------------------------------------------------------------------------------
// The screen follows the engine without a key

TEST_F(GridTest, ChangesMadeByTheEngineShowWithoutAKey) {
    start_program();
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    // The period executes the trigger after the redraw that followed the key.
    EXPECT_TRUE(wait_for_states({{0, 'R'}})) << screen_dump(last_screen_);
    // While it records, the status line shows how much it holds so far, growing.
    auto recorded = [](const Screen& screen) {
        for (const std::string& line : screen) {
            unsigned long samples = 0;
            if (sscanf(line.c_str(), "Selected: Clip 0 | State: Recording | Buffer: %lu samples", &samples) == 1)
                return samples;
        }
        return 0ul;
    };
    unsigned long first = 0;
    EXPECT_TRUE(wait_until([&](const Screen& screen) { return (first = recorded(screen)) > 0; }, 5000))
        << screen_dump(last_screen_);
    EXPECT_TRUE(wait_until([&](const Screen& screen) { return recorded(screen) > first; }, 5000))
        << screen_dump(last_screen_);
    // A recording that fills the clip's 441000 samples (9.2 s at 48 kHz) turns into a loop by
    // itself.
    EXPECT_TRUE(wait_until(
        [](const Screen& screen) {
            return state_char(screen, 0) == 'L' &&
                   screen_contains(screen, "Selected: Clip 0 | State: Looping | Buffer: 441000 samples");
        },
        20000))
        << screen_dump(last_screen_);
}

// An idle grid sleeps until the engine tells it that something it shows changed (or, where stray
// lines could land unseen, until its repaint once a second): over three seconds its thread wakes
// at most about three times, where a grid that looked ten times a second would wake thirty. A change made by the engine still shows at
// once.
TEST_F(GridTest, AnIdleGridSleepsUntilTheEngineChangesWhatItShows) {
    start_program();
    pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    auto main_thread_switches = [pid] { return main_thread_wakes(pid); };
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    long before = main_thread_switches();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long wakes = main_thread_switches() - before;
    ASSERT_GE(before, 0);
    EXPECT_LE(wakes, 8) << "the idle grid's thread woke " << wakes << " times in 3 s";
    // The period starts the take after the redraw that followed the key: the engine's wake
    // shows it, well before the next repaint of the second.
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    EXPECT_TRUE(wait_for_states({{0, 'R'}}, 500)) << screen_dump(last_screen_);
}

// A line that another part of the process writes to standard error while the grid runs (the JACK
// library's, for one) lands on the terminal; the grid repaints itself over it at once, without
// a key and without repainting once a second to be sure.
TEST_F(GridTest, ALineWrittenToStandardErrorIsRepaintedOver) {
    start_program();
    pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    FILE* stream = fopen(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    fputs("\r\nA STRAY LINE OF A LIBRARY\r\n", stream);
    fclose(stream);
    EXPECT_TRUE(wait_until(
        [](const Screen& screen) {
            return !screen_contains(screen, "STRAY LINE") && screen_contains(screen, TITLE) &&
                   screen_contains(screen, "Mode: NORMAL");
        },
        500))
        << screen_dump(last_screen_);
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST_F(GridTest, LoadTakesAFileNameWithBlanks) {
    std::vector<float> samples(1200, 0.25f);
    ASSERT_EQ(save_wav_float(path_in_dir("my loop.wav").c_str(), samples.data(), samples.size(), 48000), 0);
    start_program();
    ASSERT_TRUE(tmux_send_text(&tmux_, ":load 3 my loop.wav\r"));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"l", "l", "l"}));
    EXPECT_TRUE(wait_until([](const Screen& screen) {
        return state_char(screen, 3) == 'L' &&
               screen_contains(screen, "Selected: Clip 3 | State: Looping | Buffer: 1200 samples");
    })) << screen_dump(last_screen_);
    // The worker's report goes under the screen; the screen repaints over it without a key.
    EXPECT_TRUE(wait_until([](const Screen& screen) {
        return !screen_contains(screen, "Loaded clip") && screen_contains(screen, TITLE) &&
               screen_contains(screen, "Mode: NORMAL");
    })) << screen_dump(last_screen_);
}

TEST_F(GridTest, SaveWithoutDigitsSavesClip0) {
    start_program();
    std::string file = path_in_dir("samples/clip_0.wav");
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_for_states({{0, 'R'}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_for_states({{0, 'L'}}));
    // The recording that the trigger ended is saved by itself first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker has closed it
    ASSERT_TRUE(std::filesystem::remove(file));

    ASSERT_TRUE(tmux_send_text(&tmux_, ":save x\r"));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(wait_for_text("Mode: NORMAL"));
}

// ---------------------------------------------------------------------------------------------
// Ending the grid

struct EndCase {
    const char* name;
    std::string text;                           // typed to end the grid, or typed before the signal
    int signal;                                 // sent to the program after the text; 0 for none
    const char* shown_before_signal = nullptr;  // the text has arrived once this shows
};

const EndCase END_CASES[] = {
    {"QuitKey", "Q", 0},
    {"EscapeTwice", "\033\033", 0},
    {"QuitCommand", ":q\r", 0},
    {"Sigint", "", SIGINT},
    {"Sigterm", "", SIGTERM},
    {"Sighup", "", SIGHUP},
    // A signal also ends the reads that wait for a second key.
    {"SigintInTheCommandLine", ":load 3", SIGINT, ":load 3"},
    {"SigtermWhileWaitingForAMarkLetter", "'", SIGTERM},
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class GridEnds : public GridTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(GridEnds, InOrderWithTheTerminalRestored) {
    start_program();
    if (!GetParam().text.empty()) {
        ASSERT_TRUE(tmux_send_text(&tmux_, GetParam().text));
    }
    if (GetParam().signal != 0) {
        if (GetParam().shown_before_signal) {
            ASSERT_TRUE(wait_for_text(GetParam().shown_before_signal));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
        }
        pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, GetParam().signal), 0);
    }
    ASSERT_TRUE(wait_for_text("EXIT=", 10000)) << screen_dump(tmux_capture(&tmux_));
    Screen screen = tmux_capture(&tmux_);
    // "Shutting down..." comes after the terminal was given back, so it shows on the normal
    // screen below the banner, and the grid is gone.
    EXPECT_TRUE(screen_contains(screen, "Ostinel started")) << screen_dump(screen);
    EXPECT_TRUE(screen_contains(screen, "Shutting down...")) << screen_dump(screen);
    EXPECT_TRUE(screen_contains(screen, "EXIT=0")) << screen_dump(screen);
    EXPECT_FALSE(screen_contains(screen, TITLE)) << screen_dump(screen);
    EXPECT_FALSE(screen_contains(screen, "Mode: NORMAL")) << screen_dump(screen);
}

INSTANTIATE_TEST_SUITE_P(Cases, GridEnds, ::testing::ValuesIn(END_CASES),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(GridTest, ResizingTheTerminalDoesNotEndTheGrid) {
    start_program();
    ASSERT_TRUE(tmux_resize(&tmux_, 90, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    ASSERT_TRUE(tmux_resize(&tmux_, SCREEN_WIDTH, SCREEN_HEIGHT));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"j"}));
    EXPECT_TRUE(wait_for_text(selected(8))) << screen_dump(tmux_capture(&tmux_));
    EXPECT_FALSE(screen_contains(tmux_capture(&tmux_), "EXIT="));
}

// ---------------------------------------------------------------------------------------------
// --quantize-all: `t` pressed mid-bar at Quantize: Bar with the transport playing waits and starts
// the take on the next bar's frame; pressed mid-bar again it ends the
// take on the bar after that. One peer plays the server's frame time into column 0, so the take's
// samples tell its frames; another records the frames of the clock ticks the program sends.

TEST_F(GridTest, UnderQuantizeAllTStartsAndEndsTheTakeOnTheBarFrames) {
    FramePeer frames;
    TickPeer ticks;
    ASSERT_TRUE(frames.open());
    ASSERT_TRUE(ticks.open());
    start_program("xterm-256color", "--quantize-all");
    ASSERT_EQ(jack_connect(frames.client, jack_port_name(frames.out), (client_name_ + ":audio_in_0").c_str()), 0);
    ASSERT_EQ(jack_connect(ticks.client, (client_name_ + ":midi_out").c_str(), jack_port_name(ticks.in)), 0);
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"q", "q"}));
    ASSERT_TRUE(wait_for_text("Quantize: Bar")) << screen_dump(tmux_capture(&tmux_));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"Space"}));
    ASSERT_TRUE(wait_for_text("Transport: Playing")) << screen_dump(tmux_capture(&tmux_));
    // A bar is 96 ticks, 2 s at 120 BPM; "mid-bar" is some 40 ticks past the bar's tick.
    auto wait_mid_bar = [&ticks](size_t bars_after) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t target = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t heard = ticks.copy().size();
            if (target == 0) target = (heard / 96 + bars_after) * 96 + 40;
            if (heard >= target && heard % 96 >= 30 && heard % 96 <= 60) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    ASSERT_TRUE(wait_mid_bar(0));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    // It waits: the bar is over a second away, the grid has redrawn meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    {
        // With no controller the grid still marks the waiting launch, unprompted by a key.
        Screen waiting = tmux_capture(&tmux_);
        EXPECT_EQ(state_char(waiting, 0), ' ') << screen_dump(waiting);
        EXPECT_EQ(waiting_mark(waiting, 0), '>') << screen_dump(waiting);
    }
    ASSERT_TRUE(wait_for_states({{0, 'R'}})) << screen_dump(last_screen_);
    ASSERT_TRUE(wait_mid_bar(1));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_for_states({{0, 'L'}})) << screen_dump(last_screen_);
    const std::string file = path_in_dir("samples/clip_0.wav");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WavContents take = read_wav(file);
    ASSERT_TRUE(take.ok);
    // Whole bars: two (a busy machine may make it three, never a part).
    EXPECT_EQ(take.samples.size() % 96000, 0u) << take.samples.size();
    EXPECT_GE(take.samples.size(), 192000u);
    if (frames.xruns.load() > 0) GTEST_SKIP() << "the server had an xrun: its frames no longer time the take";
    expect_take_on_bar_ticks(take.samples, ticks.copy(), take.samples.size() / 1000);
}

}  // namespace
