// The grid's stage view in a real terminal: ostinel --stage inside tmux against a private JACK
// server, with a JACK client of our own that plays into the engine's inputs, sends pad notes and
// listens to an output. What the screen shows is read from the pane and compared with what the
// peer sent and heard. The stage view's parts one by one are tested in process in
// tests/unit/tui_stage_test.cpp.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "grid_program.h"
#include "jack_peer.h"
#include "wav_io.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr int INPUT_METER_ROW = 28;
constexpr int OUTPUT_METER_ROW = 29;
constexpr int MESSAGE_ROW = 43;

// One private server for the whole program; each test runs its own ostinel against it.
class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static JackServer server;
        if (jack_server_start(&server, RATE, 256)) grid_program_server = &server;
    }
    void TearDown() override {
        if (grid_program_server) jack_server_stop(grid_program_server);
        grid_program_server = nullptr;
    }
};

::testing::Environment* const jack_environment = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

// The test's JACK client: an audio output (silence, or a sine of amplitude 0.5, -6 dBFS, and on
// request one sample at full scale), an audio input whose latest sample it publishes, and a MIDI
// output that sends one pad note on request.
struct StagePeer {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* answers = nullptr;  // the program's midi_out: its answer to each pad note

    std::atomic<bool> sine{false};
    std::atomic<bool> impulse{false};
    std::atomic<bool> pad_note{false};
    std::atomic<bool> pad_answered{false};
    uint32_t cycles_since_note = 0;
    std::atomic<uint32_t> heard{0};  // the bits of the input's last sample
    double phase = 0.0;

    // The program's answer to the pad note, among the clock bytes on its midi_out.
    static bool answers_pad_note(void* buffer) {
        uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; i++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) == 0 && event.size == 3 && event.buffer[0] == 0x90 &&
                event.buffer[1] == 0) {
                return true;
            }
        }
        return false;
    }

    void process(jack_nframes_t nframes) {
        float* samples = static_cast<float*>(jack_port_get_buffer(out, nframes));
        bool playing = sine.load();
        for (jack_nframes_t i = 0; i < nframes; i++) {
            samples[i] = playing ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
            phase += 2.0 * M_PI * 997.0 / RATE;
        }
        // A sine of 997 Hz reaches its peak within every period of 256 frames.
        // The period after jack_connect returned may still run on the graph without the
        // connection, and an impulse sent there would never reach the engine: it waits for a
        // period whose graph carries it.
        if (jack_port_connected(out) > 0 && impulse.exchange(false)) samples[nframes / 2] = 1.0f;
        const float* heard_samples = static_cast<const float*>(jack_port_get_buffer(in, nframes));
        heard.store(std::bit_cast<uint32_t>(heard_samples[nframes - 1]));
        void* midi = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(midi);
        // The note goes out again until the program answers it: a cycle in which the server had
        // to skip the program (an xrun on a loaded machine) never delivers what was written for
        // it. The answer comes in the period that took the note, so the note is taken once.
        void* answer_buffer = jack_port_get_buffer(answers, nframes);
        if (pad_note.load() && answers_pad_note(answer_buffer)) {
            pad_note.store(false);
            pad_answered.store(true);
        }
        if (pad_note.load() && cycles_since_note++ % 64 == 0) {
            const jack_midi_data_t note[3] = {0x90, 0, 100};  // clip 0 on channel 0
            jack_midi_event_write(midi, 0, note, sizeof note);
        }
    }
};

// A screen captured once with its characters and attributes.
struct Capture {
    Screen text;
    std::vector<std::vector<TmuxCell>> cells;
};

class StageTest : public GridProgramTest {
protected:
    void TearDown() override {
        jack_peer_close(peer_.client);
        peer_.client = nullptr;
        GridProgramTest::TearDown();
    }

    void start_stage(int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT,
                     const std::string& term = "xterm-256color") {
        ASSERT_NO_FATAL_FAILURE(start_program(term, "--stage", width, height));
        jack_status_t status;
        std::string peer_name = jack_client_name("stage-peer");
        peer_.client = jack_client_open(peer_name.c_str(), JackNoStartServer, &status);
        ASSERT_NE(peer_.client, nullptr);
        peer_.out = jack_port_register(peer_.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        peer_.in = jack_port_register(peer_.client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        peer_.pads = jack_port_register(peer_.client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer_.answers =
            jack_port_register(peer_.client, "answers", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer_.out && peer_.in && peer_.pads && peer_.answers);
        ASSERT_TRUE(jack_peer_activate(peer_.client, jack_peer_process<StagePeer, &StagePeer::process>,
                                       &peer_, nullptr));
        std::string program = client_name_ + ":";
        ASSERT_EQ(jack_connect(peer_.client, jack_peer_port(peer_.client, "out").c_str(),
                               (program + "audio_in_2").c_str()),
                  0);
        ASSERT_EQ(jack_connect(peer_.client, (program + "audio_out_0").c_str(),
                               jack_peer_port(peer_.client, "in").c_str()),
                  0);
        ASSERT_EQ(jack_connect(peer_.client, jack_peer_port(peer_.client, "pads").c_str(),
                               (program + "midi_control_in").c_str()),
                  0);
        ASSERT_EQ(jack_connect(peer_.client, (program + "midi_out").c_str(),
                               jack_peer_port(peer_.client, "answers").c_str()),
                  0);
    }

    // A whole frame: the periodic full repaint clears the pane before it draws the frame again,
    // and a capture in between is taken again. The meter labels are drawn last.
    Capture capture() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            Capture shot = capture_once();
            if (whole_frame(shot) || std::chrono::steady_clock::now() >= deadline) return shot;
        }
    }

    Capture capture_once() {
        Capture shot;
        shot.cells = tmux_capture_cells(&tmux_);
        for (const auto& row : shot.cells) {
            std::string line;
            for (const TmuxCell& cell : row) line += cell.ch;
            shot.text.push_back(line);
        }
        return shot;
    }

    static bool whole_frame(const Capture& shot) {
        for (const std::string& line : shot.text) {
            if (line.size() >= 52 && line.compare(50, 2, "In") == 0) return true;
        }
        return false;
    }

    // Polls captures every 20 ms until `ready` holds; the last one stays in last_.
    bool wait_capture(const std::function<bool(const Capture&)>& ready, int timeout_ms = WAIT_MS) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            last_ = capture();
            if (ready(last_)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends the full-scale sample until the screen shows what it does: a cycle the server skipped
    // for the program (an xrun on a loaded machine) never delivers what the peer wrote for it.
    bool wait_capture_after_impulse(const std::function<bool(const Capture&)>& ready) {
        return wait_capture([&](const Capture& s) {
            if (ready(s)) return true;
            peer_.impulse.store(true);
            return false;
        });
    }

    StagePeer peer_;
    Capture last_;
};

// Column 2's meter cell on a meter row: the level as text and the clip mark.
std::string meter_text(const Capture& shot, int row) {
    return shot.text[static_cast<size_t>(row)].substr(13, 5);
}
char clip_mark(const Capture& shot, int row) { return shot.text[static_cast<size_t>(row)][18]; }

int lit_segments(const Capture& shot, int row) {
    int lit = 0;
    for (int x = 13; x < 18; x++) lit += shot.cells[static_cast<size_t>(row)][static_cast<size_t>(x)].reverse;
    return lit;
}

// The level the meter shows, NaN when it shows none.
double meter_db(const Capture& shot, int row) {
    std::string text = meter_text(shot, row);
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    return end == text.c_str() ? NAN : value;
}

TEST_F(StageTest, SineAtMinus6DbfsShowsOnItsColumnsMeterWithoutAClipMark) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    peer_.sine.store(true);
    ASSERT_TRUE(wait_capture([](const Capture& s) { return !std::isnan(meter_db(s, INPUT_METER_ROW)); }))
        << screen_dump(last_.text);
    for (int n = 0; n < 10; n++) {
        Capture shot = capture();
        double db = meter_db(shot, INPUT_METER_ROW);
        EXPECT_NEAR(db, -6.0, 1.0) << screen_dump(shot.text);
        EXPECT_EQ(lit_segments(shot, INPUT_METER_ROW), 4);
        EXPECT_EQ(clip_mark(shot, INPUT_METER_ROW), ' ');
        // The input is not monitored, and the other columns hear nothing.
        EXPECT_EQ(meter_text(shot, OUTPUT_METER_ROW), "    -");
        EXPECT_EQ(shot.text[INPUT_METER_ROW].substr(1, 6), "    - ");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(StageTest, FullScaleSampleSetsTheClipMarkForTwoSeconds) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    ASSERT_TRUE(wait_capture_after_impulse([](const Capture& s) {
        return clip_mark(s, INPUT_METER_ROW) == '!';
    })) << screen_dump(last_.text);
    auto shown = std::chrono::steady_clock::now();
    EXPECT_TRUE(last_.cells[INPUT_METER_ROW][18].reverse);
    EXPECT_EQ(clip_mark(last_, OUTPUT_METER_ROW), ' ');
    ASSERT_TRUE(wait_capture([](const Capture& s) { return clip_mark(s, INPUT_METER_ROW) == ' '; }, 6000))
        << screen_dump(last_.text);
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
    // Delays only lengthen what the test sees; the mark must not go early.
    EXPECT_GE(held, 1.8);
}

// A loop of four seconds whose samples tell their own position: the peer hears where the loop
// is, and the bar must show that position within a redraw.
TEST_F(StageTest, LoopPositionBarFollowsTheLoop) {
    constexpr size_t LENGTH = 4 * RATE;
    std::vector<float> ramp(LENGTH);
    for (size_t i = 0; i < LENGTH; i++) ramp[i] = 0.1f + 0.8f * static_cast<float>(i) / LENGTH;
    ASSERT_EQ(save_wav_float(path_in_dir("ramp.wav").c_str(), ramp.data(), LENGTH, RATE), 0);
    ASSERT_NO_FATAL_FAILURE(start_stage());
    ASSERT_TRUE(tmux_send_text(&tmux_, ":load 0 ramp.wav\r"));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"j"}));  // the cursor off the cell
    ASSERT_TRUE(wait_for_states({{0, 'L'}})) << screen_dump(last_screen_);
    auto heard_position = [&] { return (std::bit_cast<float>(peer_.heard.load()) - 0.1) / 0.8; };
    // A redraw at each step (at most ten a second), plus the way to the pane: 5% of the loop is
    // 200 ms.
    constexpr double LAG = 0.05;
    for (double target : {0.25, 0.5, 0.75}) {
        SCOPED_TRACE(target);
        bool checked = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        while (!checked && std::chrono::steady_clock::now() < deadline) {
            double before = heard_position();
            if (before < target || before > target + 0.03) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            Capture shot = capture();
            double after = heard_position();
            if (after < before) continue;     // the loop started again meanwhile
            const auto& bar = shot.cells[3];  // clip 0's bottom row
            int full = 0;
            while (full < 6 && bar[static_cast<size_t>(1 + full)].reverse) full++;
            bool half = full < 6 && bar[static_cast<size_t>(1 + full)].ch == '|';
            double shown = (2 * full + (half ? 1 : 0)) / 12.0;
            EXPECT_LE(shown, after + 1e-9) << screen_dump(shot.text);
            EXPECT_GE(shown, std::floor((before - LAG) * 12.0) / 12.0) << screen_dump(shot.text);
            checked = true;
        }
        EXPECT_TRUE(checked) << "the loop never came by";
    }
}

// The lit beat of the indicator in the title row, 0 when none is lit.
int lit_beat(const Capture& shot) {
    for (int beat = 1; beat <= 4; beat++) {
        if (shot.cells[0][static_cast<size_t>(44 + 3 * (beat - 1) + 1)].reverse) return beat;
    }
    return 0;
}

TEST_F(StageTest, BarAndBeatFollowTheClock) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    ASSERT_TRUE(wait_capture([](const Capture& s) { return s.text[0].substr(25, 13) == "Bar 1 Beat 1 "; }));
    EXPECT_EQ(lit_beat(last_), 1);
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"Space"}));
    // 120 BPM: a beat every half second.
    const char* const beats[] = {"Bar 1 Beat 2 ", "Bar 1 Beat 3 ", "Bar 1 Beat 4 ", "Bar 2 Beat 1 ",
                                 "Bar 2 Beat 2 "};
    for (const char* text : beats) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(wait_capture([&](const Capture& s) { return s.text[0].substr(25, 13) == text; }))
            << screen_dump(last_.text);
        EXPECT_EQ(lit_beat(last_), text[11] - '0');
    }
}

TEST_F(StageTest, WaitingLaunchIsMarkedUntilItsBar) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"q", "q", "Space", "j"}));
    ASSERT_TRUE(wait_for_text("Transport: Playing | Clock: Internal | BPM: 120.0 | Quantize: Bar"));
    peer_.pad_note.store(true);
    ASSERT_TRUE(wait_for([&] { return peer_.pad_answered.load(); }));
    ASSERT_TRUE(wait_capture([](const Capture& s) { return s.text[2][1] == '>'; }))
        << screen_dump(last_.text);
    EXPECT_TRUE(last_.cells[2][1].bold);
    EXPECT_EQ(state_char(last_.text, 0), ' ') << "it waits";
    // A bar at 120 BPM lasts two seconds.
    ASSERT_TRUE(wait_capture([](const Capture& s) { return state_char(s.text, 0) == 'R'; }, 4000))
        << screen_dump(last_.text);
    EXPECT_TRUE(wait_capture([](const Capture& s) { return s.text[2][1] == ' '; }))
        << screen_dump(last_.text);
}

TEST_F(StageTest, SavesReportInTheMessageLineAndTheGridStaysWhole) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_for_states({{0, 'R'}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_capture([](const Capture& s) {
        return s.text[MESSAGE_ROW].rfind("Saved clip 0 to samples/clip_0.wav (", 0) == 0;
    })) << screen_dump(last_.text);
    const Screen& screen = last_.text;
    EXPECT_EQ(screen[0].substr(0, 23), TITLE);
    EXPECT_EQ(state_char(screen, 0), 'L');
    EXPECT_EQ(screen[25].rfind("Selected: Clip 0 | State: Looping | Buffer: ", 0), 0u) << screen_dump(screen);
    EXPECT_EQ(screen[26].rfind("Transport: Stopped | Clock: Internal |", 0), 0u);
    EXPECT_EQ(screen[27].rfind("Mode: NORMAL ", 0), 0u);
    for (size_t row = 0; row < screen.size(); row++) {
        if (static_cast<int>(row) != MESSAGE_ROW) {
            EXPECT_EQ(screen[row].find("Saved clip"), std::string::npos) << "row " << row;
        }
    }
    // The newest line stays until the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(capture().text[MESSAGE_ROW].rfind("Saved clip 0 to samples/clip_0.wav (", 0), 0u);
}

TEST_F(StageTest, At80x24EverythingFits) {
    ASSERT_NO_FATAL_FAILURE(start_stage(80, 24));
    peer_.sine.store(true);
    ASSERT_TRUE(tmux_send_keys(&tmux_, {"t"}));
    ASSERT_TRUE(wait_capture([](const Capture& s) {
        return s.text[1].substr(1, 6) == "  0 R " && !std::isnan(meter_db(s, 20));
    })) << screen_dump(last_.text);
    const Screen& screen = last_.text;
    EXPECT_EQ(screen[0].substr(0, 23), TITLE);
    EXPECT_EQ(screen[15].substr(43, 6), " 63   ");
    EXPECT_EQ(screen[17].rfind("Selected: Clip 0 | State: Recording | Buffer: ", 0), 0u);
    EXPECT_EQ(screen[18], "Transport: Stopped | Clock: Internal | BPM: 120.0 | Quantize: Off | Threshold: 0");
    EXPECT_EQ(screen[19].rfind("Mode: NORMAL ", 0), 0u);
    EXPECT_NEAR(meter_db(last_, 20), -6.0, 1.0);
    EXPECT_EQ(screen[20].substr(50, 2), "In");
    EXPECT_EQ(screen[21].substr(50, 3), "Out");
    EXPECT_TRUE(wait_capture([](const Capture& s) { return s.text[2].find('s') != std::string::npos; }))
        << "the recording's length so far, in seconds";
    // A left click (an SGR report, one-based) on screen row 6, the second row of clip 17's two-row
    // cell; with cells of three rows it would be clip 9's.
    ASSERT_TRUE(tmux_send_bytes(&tmux_, "\033[<0;9;7M\033[<0;9;7m"));
    EXPECT_TRUE(wait_capture([](const Capture& s) {
        return s.text[5].substr(7, 6) == " 17 R " && s.text[17].rfind("Selected: Clip 17 |", 0) == 0;
    })) << screen_dump(last_.text);
}

TEST_F(StageTest, At40x12OnlyWindowTooSmallShowsUntilItGrows) {
    ASSERT_NO_FATAL_FAILURE(start_program("xterm-256color", "--stage", 40, 12, {"Window too small"}));
    Screen screen = tmux_capture(&tmux_);
    EXPECT_EQ(screen[0].rfind("Window too small", 0), 0u);
    for (size_t row = 1; row < screen.size(); row++) EXPECT_EQ(screen[row], std::string(40, ' ')) << row;
    ASSERT_TRUE(tmux_resize(&tmux_, SCREEN_WIDTH, SCREEN_HEIGHT));
    EXPECT_TRUE(wait_for_text("Mode: NORMAL")) << screen_dump(last_screen_);
    ASSERT_TRUE(tmux_resize(&tmux_, 79, 24));
    EXPECT_TRUE(wait_for_text("Window too small"));
    EXPECT_FALSE(screen_contains(tmux_capture(&tmux_), "EXIT="));
}

TEST_F(StageTest, WithoutColoursMetersAndBarsShowInReverse) {
    ASSERT_NO_FATAL_FAILURE(start_stage(SCREEN_WIDTH, SCREEN_HEIGHT, "xterm-mono"));
    peer_.sine.store(true);
    ASSERT_TRUE(wait_capture_after_impulse([](const Capture& s) {
        return lit_segments(s, INPUT_METER_ROW) >= 4 && clip_mark(s, INPUT_METER_ROW) == '!';
    })) << screen_dump(last_.text);
    EXPECT_TRUE(last_.cells[INPUT_METER_ROW][18].reverse);
    EXPECT_EQ(last_.cells[INPUT_METER_ROW][13].fg, -1) << "no colour";
    ASSERT_TRUE(wait_capture([](const Capture& s) { return clip_mark(s, INPUT_METER_ROW) == ' '; }, 6000));
    EXPECT_NEAR(meter_db(last_, INPUT_METER_ROW), -6.0, 1.0);
    EXPECT_TRUE(last_.cells[1][1].reverse) << "the cursor cell";
}

// With nothing moving on screen (no level, no loop, the transport stopped) the view sleeps until
// the engine says that something changed: over three seconds its thread wakes a few times, where
// a view that looked ten times a second would wake thirty. What comes meanwhile shows at once: a
// sound on an input (the period wakes the view at the first level a meter would show) and a line
// of the worker's.
TEST_F(StageTest, AStillViewSleepsUntilASoundOrAMessageComes) {
    ASSERT_NO_FATAL_FAILURE(start_stage());
    pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = main_thread_wakes(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long wakes = main_thread_wakes(pid) - before;
    ASSERT_GE(before, 0);
    EXPECT_LE(wakes, 8) << "the still view's thread woke " << wakes << " times in 3 s";

    ASSERT_TRUE(tmux_send_text(&tmux_, ":load 3 missing.wav\r"));
    EXPECT_TRUE(wait_capture(
        [](const Capture& s) { return s.text[MESSAGE_ROW].rfind("Failed to load missing.wav into clip 3", 0) == 0; },
        700))
        << screen_dump(last_.text);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peer_.sine.store(true);
    EXPECT_TRUE(wait_capture([](const Capture& s) { return !std::isnan(meter_db(s, INPUT_METER_ROW)); }, 700))
        << screen_dump(last_.text);
}

}  // namespace
