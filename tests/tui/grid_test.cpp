// The grid front end in a real terminal: the ostinel program inside tmux, against a private JACK
// server, driven by keys and mouse reports and read from the pane.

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

#include "jack_server.h"
#include "tmux.h"
#include "wav_io.h"

namespace {

constexpr int SCREEN_WIDTH = 100;
constexpr int SCREEN_HEIGHT = 45;
constexpr int WAIT_MS = 3000;
// Time for a command to have reached the screen if it had been sent: several periods and redraws.
constexpr int SETTLE_MS = 300;
const char* const TITLE = "Ostinel - 8x8 Clip Grid";

using Screen = std::vector<std::string>;

JackServer* g_server = nullptr;

// One private server for the whole program; each test runs its own ostinel client against it.
class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static JackServer server;
        // A period of 1024 frames (21 ms): a command takes effect well after the redraw that
        // follows its key, so only a later redraw can show it.
        if (jack_server_start(&server, 48000, 1024)) g_server = &server;
    }
    void TearDown() override {
        if (g_server) jack_server_stop(g_server);
        g_server = nullptr;
    }
};

::testing::Environment* const jack_environment = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

// The state letter of a clip's cell: the middle line of the cell, fifth column.
char state_char(const Screen& screen, int clip) {
    int row = clip / 8;
    int col = clip % 8;
    return screen[static_cast<size_t>(3 * row + 2)][static_cast<size_t>(6 * col + 5)];
}

bool screen_contains(const Screen& screen, const std::string& text) {
    for (const std::string& line : screen) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string screen_dump(const Screen& screen) {
    std::string text;
    for (const std::string& line : screen) {
        size_t end = line.find_last_not_of(' ');
        text += (end == std::string::npos ? std::string() : line.substr(0, end + 1)) + "\n";
    }
    return text;
}

// A whole screen line: the text, then blanks to the right edge.
std::string padded(std::string text) {
    text.resize(SCREEN_WIDTH, ' ');
    return text;
}

std::string selected(int clip) { return "Selected: Clip " + std::to_string(clip) + " |"; }

// An SGR (1006) mouse report: press and release of `button` (0 left, 1 middle, 2 right) at the
// zero-based screen position.
std::string mouse_click(int button, int row, int col) {
    std::string at = std::to_string(button) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1);
    return "\033[<" + at + "M" + "\033[<" + at + "m";
}

class GridTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_server, nullptr) << "no private JACK server";
        char pattern[] = "/tmp/ostinel-grid-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        stop_program();
        tmux_kill(&tmux_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Runs ostinel in the pane; the shell stays after it, to show its exit status on the
    // terminal it gave back.
    void start_program(const std::string& term = "xterm-256color") {
        std::string command = "cd '" + dir_ + "' && env JACK_DEFAULT_SERVER='" + g_server->name +
                              "' JACK_NO_START_SERVER=1 LANG=C.UTF-8 TERM=" + term + " '" + OSTINEL_BINARY +
                              "'; echo EXIT=$?; sleep 600";
        ASSERT_TRUE(tmux_start(&tmux_, command, SCREEN_WIDTH, SCREEN_HEIGHT));
        ASSERT_TRUE(tmux_wait_for_text(&tmux_, TITLE, 10000)) << screen_dump(tmux_capture(&tmux_));
        ASSERT_TRUE(wait_for_text("Mode: NORMAL"));
    }

    // The ostinel process: the only child of the pane's shell while it runs.
    pid_t program_pid() {
        pid_t shell = tmux_pane_pid(&tmux_);
        if (shell <= 0) return -1;
        std::string path = "/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children";
        FILE* file = fopen(path.c_str(), "r");
        if (!file) return -1;
        int pid = -1;
        if (fscanf(file, "%d", &pid) != 1) pid = -1;
        fclose(file);
        return pid;
    }

    // Ends a program still running at the end of a test in order, so that the server keeps no
    // stale client.
    void stop_program() {
        if (!tmux_.running || screen_contains(tmux_capture(&tmux_), "EXIT=")) return;
        pid_t pid = program_pid();
        if (pid > 0) kill(pid, SIGTERM);
        tmux_wait_for_text(&tmux_, "EXIT=", 10000);
    }

    bool wait_for_text(const std::string& text, int timeout_ms = WAIT_MS) {
        return tmux_wait_for_text(&tmux_, text, timeout_ms);
    }

    bool wait_until(const std::function<bool(const Screen&)>& ready, int timeout_ms = WAIT_MS) {
        return tmux_wait_until(&tmux_, ready, timeout_ms, &last_screen_);
    }

    bool wait_for_states(const std::vector<std::pair<int, char>>& cells, int timeout_ms = WAIT_MS) {
        return wait_until(
            [&](const Screen& screen) {
                for (const auto& [clip, state] : cells) {
                    if (state_char(screen, clip) != state) return false;
                }
                return true;
            },
            timeout_ms);
    }

    std::string path_in_dir(const std::string& name) { return dir_ + "/" + name; }

    std::string dir_;
    TmuxSession tmux_;
    Screen last_screen_;
};

// ---------------------------------------------------------------------------------------------
// Key and mouse tables: each case runs a fresh program through a few steps; after each step's
// input the screen must come to show what the step expects.

struct Step {
    std::vector<std::string> keys = {};            // tmux key names, one key each
    std::string text = {};                         // typed after the keys
    std::string bytes = {};                        // raw terminal input after the text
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

std::vector<std::pair<int, char>> cells_with(int first, int last, char state) {
    std::vector<std::pair<int, char>> cells;
    for (int clip = first; clip <= last; clip++) cells.push_back({clip, state});
    return cells;
}

std::vector<std::pair<int, char>> concat(std::vector<std::pair<int, char>> a,
                                         const std::vector<std::pair<int, char>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> repeat(const std::string& key, int count) {
    return std::vector<std::string>(static_cast<size_t>(count), key);
}

std::vector<std::string> keys_of(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> keys;
    for (const auto& part : parts) keys.insert(keys.end(), part.begin(), part.end());
    return keys;
}

const GridCase GRID_CASES[] = {
    {"LeftWrapsFromColumn0", {{.keys = {"h"}, .shown = {selected(7)}}}},
    {"UpWrapsFromRow0", {{.keys = {"k"}, .shown = {selected(56)}}}},
    {"DownWrapsFromRow7",
     {{.keys = {"l", "k"}, .shown = {selected(57)}}, {.keys = {"j"}, .shown = {selected(1)}}}},
    {"ArrowKeysMoveAndWrap",
     {{.keys = {"Left", "Right", "Right", "Down", "Up", "Up"}, .shown = {selected(57)}}}},
    {"QuantizeStepsOffBeatBarOff",
     {{.keys = {"q"}, .shown = {"Quantize: Beat |"}},
      {.keys = {"q"}, .shown = {"Quantize: Bar |"}},
      {.keys = {"q"}, .shown = {"Quantize: Off |"}}}},
    {"ThresholdTogglesBetween0And1000",
     {{.keys = {"T"}, .shown = {"Threshold: 1000"}},
      {.keys = {"T"}, .shown = {"Threshold: 0"}, .hidden = {"Threshold: 1000"}}}},
    {"ClockSourceToggles",
     {{.keys = {"C"}, .shown = {"Clock: MIDI |"}}, {.keys = {"C"}, .shown = {"Clock: Internal |"}}}},
    {"TransportKeys",
     {{.keys = {"Space"}, .shown = {"Transport: Playing |"}},
      {.keys = {"Space"}, .shown = {"Transport: Paused |"}},
      {.keys = {"Space"}, .shown = {"Transport: Playing |"}},
      {.keys = {"S"}, .shown = {"Transport: Stopped |"}},
      {.keys = {"Space"}, .shown = {"Transport: Playing |"}},
      {.keys = {"x"}, .shown = {"Transport: Stopped |"}}}},
    {"TriggerStepsTheClipAndResetEmptiesIt",
     {{.keys = {"t"}, .shown = {"State: Recording |"}, .cells = {{0, 'R'}}},
      {.keys = {"t"}, .shown = {"State: Looping |"}, .cells = {{0, 'L'}}},
      {.keys = {"t"}, .shown = {"State: Stopped |"}, .cells = {{0, 'S'}}},
      {.keys = {"d"}, .shown = {"State: Empty |", "Buffer: 0 samples"}, .cells = {{0, ' '}}}}},
    {"UndoAndRedo",
     {{.keys = {"t"}, .cells = {{0, 'R'}}},
      {.keys = {"u"}, .cells = {{0, ' '}}},
      {.keys = {"C-r"}, .cells = {{0, 'R'}}}}},
    {"SceneKeyTriggersTheCursorRow",
     {{.keys = {"j", "s"}, .cells = concat(cells_with(8, 15, 'R'), {{0, ' '}, {16, ' '}})}}},
    {"NextAndPreviousSceneWrap",
     {{.keys = {"P"}, .shown = {selected(56)}, .cells = cells_with(56, 63, 'R')},
      {.keys = {"N"}, .shown = {selected(0)}, .cells = cells_with(0, 7, 'R')},
      {.keys = {"N"}, .shown = {selected(8)}, .cells = cells_with(8, 15, 'R')}}},
    {"HelpPanelToggles",
     {{.keys = {"?"},
       .shown = {"=== Help ===", "h/j/k/l  - Navigate grid (left/down/up/right)",
                 "x        - Reset transport position", "?        - Toggle help"}},
      {.keys = {"?"}, .hidden = {"=== Help ==="}}}},
    {"QuitKeysDoNotQuitVisualOrMoveMode",
     {{.keys = {"v"}, .shown = {"Mode: VISUAL"}},
      {.keys = {"Q"}, .shown = {"Mode: VISUAL"}},
      {.keys = {"Escape"}, .shown = {"Mode: NORMAL"}},
      {.keys = {"V", "Q", "j"}, .shown = {"Mode: VISUAL", selected(0)}},
      {.keys = {"Escape", "m"}, .shown = {"Mode: MOVE"}},
      {.keys = {"Q", "j"}, .shown = {"Mode: MOVE", selected(8)}},
      {.keys = {"Escape"}, .shown = {"Mode: NORMAL", TITLE}},
      {.keys = {"m", "Enter"}, .shown = {"Mode: NORMAL"}}}},
    {"MoveModeOnlyMovesTheCursor",
     {{.keys = {"m", "t", "s", "q", "l", "j"}, .shown = {"Mode: MOVE", selected(9)}},
      {.keys = {"Escape"},
       .shown = {"Mode: NORMAL", "Quantize: Off |"},
       .cells = {{0, ' '}, {9, ' '}, {8, ' '}},
       .settle_ms = SETTLE_MS}}},
    {"MarksSetWithMAndJumpedToWithApostrophe",
     {{.keys = {"l", "l", "j", "M", "a", "h", "h", "k"}, .shown = {selected(0)}},
      {.keys = {"'", "a"}, .shown = {selected(10)}},
      {.keys = {"j", "'", "b"}, .shown = {selected(18)}, .settle_ms = SETTLE_MS},
      {.keys = {"'", "A", "l"}, .shown = {selected(19)}},
      {.keys = {"'", "a"}, .shown = {selected(10)}, .cells = {{10, ' '}}}}},
    {"YankAndPasteOnOneCellTriggersThreeTimes",
     {{.keys = {"t", "t"}, .cells = {{0, 'L'}}},
      {.keys = {"y", "p"}, .cells = {{0, 'S'}}},
      {.keys = {"p"}, .cells = {{0, 'L'}}}}},
    {"PasteWithAnEmptyRegisterDoesNothing",
     {{.keys = {"p", "l"}, .shown = {selected(1)}, .cells = {{0, ' '}, {1, ' '}}, .settle_ms = SETTLE_MS}}},
    {"YankedRowPastesOntoTheGridOnly",
     // Row 3 yanked (24..31), pasted at row 5, column 2: 42..47 go through three triggers;
     // the two clips that would fall in columns 8 and 9 are skipped, without wrapping to 48, 49.
     {{.keys = {"j", "j", "j", "V", "y"}, .shown = {"Mode: NORMAL", selected(24)}},
      {.keys = {"j", "j", "l", "l", "p"}, .shown = {selected(42)}, .cells = cells_with(42, 47, 'S')},
      {.cells = concat(concat(cells_with(40, 41, ' '), cells_with(48, 49, ' ')), cells_with(24, 31, ' ')),
       .settle_ms = SETTLE_MS}}},
    {"VisualCornerWrapsApartFromTheAnchor",
     // Anchor at column 5, six steps left: the corner goes 4, 3, 2, 1, 0, 7, so columns 5..7.
     {{.keys = keys_of({repeat("l", 5), {"v"}, repeat("h", 6), {"y"}}),
       .shown = {"Mode: NORMAL", selected(5)}},
      {.keys = keys_of({{"j"}, repeat("h", 5), {"p"}}),
       .shown = {selected(8)},
       .cells = cells_with(8, 10, 'S')},
      {.cells = concat(cells_with(11, 15, ' '), cells_with(0, 7, ' ')), .settle_ms = SETTLE_MS}}},
    {"DeleteResetsTheSelection",
     {{.keys = {"s", "j", "s"}, .cells = cells_with(0, 15, 'R')},
      {.keys = {"k", "l", "v", "j", "l", "l", "d"},
       .shown = {"Mode: NORMAL", selected(1)},
       .cells = concat(concat(cells_with(1, 3, ' '), cells_with(9, 11, ' ')),
                       {{0, 'R'}, {4, 'R'}, {8, 'R'}, {12, 'R'}})}}},
    {"EscapeLeavesTheCommandLineWithoutRunningIt",
     {{.text = ":q", .shown = {":q"}},
      {.keys = {"Escape"}, .hidden = {":q"}},
      {.keys = {"j"}, .shown = {selected(8), TITLE}}}},
    {"UnknownCommandsAreIgnored",
     {{.text = ":quit\r", .shown = {"Mode: NORMAL"}},
      {.text = ":Q\r:\r:save\r:load 3\r", .shown = {"Mode: NORMAL"}},
      {.keys = {"j"}, .shown = {selected(8), TITLE}}}},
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
        if (!step.text.empty()) {
            ASSERT_TRUE(tmux_send_text(&tmux_, step.text));
        }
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

TEST_F(GridTest, ShowsEveryCellAndTheStatusLines) {
    start_program();
    Screen screen = tmux_capture(&tmux_);
    EXPECT_EQ(screen[0], padded(TITLE));
    for (int clip = 0; clip < 64; clip++) {
        int row = clip / 8;
        int col = clip % 8;
        char label[8];
        snprintf(label, sizeof(label), "%2d", clip);
        EXPECT_EQ(screen[static_cast<size_t>(3 * row + 2)].substr(static_cast<size_t>(6 * col + 2), 2),
                  label);
    }
    EXPECT_EQ(screen[25], padded("Selected: Clip 0 | State: Empty | Buffer: 0 samples"));
    EXPECT_EQ(screen[26],
              padded("Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0"));
    EXPECT_EQ(screen[27], padded("Mode: NORMAL"));
}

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

// ---------------------------------------------------------------------------------------------
// The command line

TEST_F(GridTest, CommandLineKeeps255Characters) {
    start_program();
    std::string typed;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 300; i++) typed += alphabet[static_cast<size_t>(i) % alphabet.size()];
    ASSERT_TRUE(tmux_send_text(&tmux_, ":" + typed));
    // Only the start fits on the last line of the terminal.
    std::string visible = ":" + typed.substr(0, SCREEN_WIDTH - 1);
    ASSERT_TRUE(wait_until([&](const Screen& s) { return s.back() == visible; }))
        << screen_dump(last_screen_);
    // 200 erased of the 255 kept leave 55; had all 300 been kept, 100 would be left.
    ASSERT_TRUE(tmux_send_key_repeated(&tmux_, "BSpace", 200));
    std::string left = padded(":" + typed.substr(0, 55));
    EXPECT_TRUE(wait_until([&](const Screen& s) { return s.back() == left; })) << screen_dump(last_screen_);
    // Backspace on an empty line does nothing; the line still runs afterwards.
    ASSERT_TRUE(tmux_send_key_repeated(&tmux_, "BSpace", 60));
    ASSERT_TRUE(tmux_send_text(&tmux_, "q\r"));
    EXPECT_TRUE(wait_for_text("EXIT=0")) << screen_dump(tmux_capture(&tmux_));
}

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
    {"EscapeKey", "\033", 0},
    {"QuitCommand", ":q\r", 0},
    {"Sigint", "", SIGINT},
    {"Sigterm", "", SIGTERM},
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

}  // namespace
