// The line command interpreter against an engine without JACK: what each line prints, which
// commands it leaves in the command queue, which requests it puts on the save/load queue, and what
// the transport commands have already done by the time they are confirmed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_texts.h"
#include "engine_internal.h"
#include "offline_engine.h"
#include "quit_signal.h"
#include "session.h"

namespace {

struct QueuedCommand {
    CommandType type;
    int32_t index;
    jack_nframes_t value;
};

struct QueuedRequest {
    SaveLoadType type;
    int32_t clip_index;
    std::string filename;
};

struct LineCase {
    std::string line;
    std::string output;
    std::vector<QueuedCommand> commands;  // left in the command queue for the period
    std::vector<QueuedRequest> requests;  // on the save/load queue
    int result = 1;
};

const char* const BPM_RANGE = "BPM must be between 1.0 and 999.0\n";

std::vector<LineCase> line_cases() {
    return {
        // Blank lines and comments.
        {"", "", {}, {}},
        {" \t  \r", "", {}, {}},
        {"# play", "", {}, {}},
        {"   #trigger clip 1", "", {}, {}},
        // Ending.
        {"quit", "", {}, {}, 0},
        {"exit", "", {}, {}, 0},
        {"QUIT", "", {}, {}, 0},
        {"Exit now", "", {}, {}, 0},
        {"  quit  \n", "", {}, {}, 0},
        {"quitter", "Unknown command: quitter\n", {}, {}},
        // Help.
        {"help", CLI_HELP_TEXT, {}, {}},
        {"HeLp me", CLI_HELP_TEXT, {}, {}},
        // Trigger.
        {"trigger clip 3", "", {{CMD_TRIGGER_CLIP, 3, 0}}, {}},
        {"TRIGGER CLIP 3", "", {{CMD_TRIGGER_CLIP, 3, 0}}, {}},
        {"Trigger Clip 63", "", {{CMD_TRIGGER_CLIP, 63, 0}}, {}},
        {" trigger\tclip \t 4  extra words", "", {{CMD_TRIGGER_CLIP, 4, 0}}, {}},
        {"trigger clip 5x", "", {{CMD_TRIGGER_CLIP, 5, 0}}, {}},
        {"trigger clip abc", "", {{CMD_TRIGGER_CLIP, 0, 0}}, {}},
        {"trigger clip 70", "", {}, {}},
        {"trigger clip -1", "", {}, {}},
        // A number that does not fit is out of range: it never wraps onto a clip.
        {"trigger clip 4294967296", "", {}, {}},
        {"trigger clip 4294967299", "", {}, {}},
        {"trigger clip -4294967296", "", {}, {}},
        {"trigger clip 99999999999999999999999", "", {}, {}},
        {"trigger scene 4294967297", "", {}, {}},
        {"reset clip 4294967296", "", {}, {}},
        {"trigger scene 2", "", {{CMD_TRIGGER_SCENE, 2, 0}}, {}},
        {"trigger SCENE 7", "", {{CMD_TRIGGER_SCENE, 7, 0}}, {}},
        {"trigger scene 8", "", {}, {}},
        {"trigger", "Usage: trigger clip|scene <index>\n", {}, {}},
        {"trigger clip", "Missing index\n", {}, {}},
        {"trigger foo", "Missing index\n", {}, {}},
        {"trigger foo 3", "Unknown trigger type: foo\n", {}, {}},
        // Echoed input never drives the terminal: control characters are shown escaped.
        {"trigger \x1b[5m 3", "Unknown trigger type: \\e[5m\n", {}, {}},
        {"\x1b]0;TITLE\x07", "Unknown command: \\e]0;TITLE\\x07\n", {}, {}},
        {"a\x7f\x01"
         "b",
         "Unknown command: a\\x7f\\x01b\n",
         {},
         {}},
        {"x\xc2\x9b"
         "2J",
         "Unknown command: x\\xc2\\x9b2J\n",
         {},
         {}},
        {"caf\xc3\xa9", "Unknown command: caf\xc3\xa9\n", {}, {}},
        // Reset.
        {"reset clip 5", "", {{CMD_RESET_CLIP, 5, 0}}, {}},
        {"RESET Clip 12", "", {{CMD_RESET_CLIP, 12, 0}}, {}},
        {"reset clip 64", "", {}, {}},
        {"reset", "Usage: reset clip|transport\n", {}, {}},
        {"reset clip", "Missing clip index\n", {}, {}},
        {"reset foo", "Unknown reset target: foo\n", {}, {}},
        {"reset scene 1", "Unknown reset target: scene\n", {}, {}},
        {"reset \x1b[2J", "Unknown reset target: \\e[2J\n", {}, {}},
        // Reset transport is a stop executed at once: nothing is left queued, nothing printed.
        {"reset transport", "", {}, {}},
        {"reset TRANSPORT", "", {}, {}},
        // Quantize: the engine prints the confirmation.
        {"quantize beat", "Quantize mode set to: Beat\n", {{CMD_SET_QUANTIZE_MODE, QUANTIZE_BEAT, 0}}, {}},
        // The length of takes begun on a boundary: bars, beats or off.
        {"length 4", "Record length: 4 bars\n", {}, {}},
        {"LENGTH 2B", "Record length: 2 beats\n", {}, {}},
        {"length 1", "Record length: 1 bar\n", {}, {}},
        {"length off", "Record length: off\n", {}, {}},
        {"length", "Usage: length <bars>|<beats>b|off\n", {}, {}},
        {"length 0", "Usage: length <bars>|<beats>b|off\n", {}, {}},
        {"length -2", "Usage: length <bars>|<beats>b|off\n", {}, {}},
        {"length 2x", "Usage: length <bars>|<beats>b|off\n", {}, {}},
        {"length 4 4", "Usage: length <bars>|<beats>b|off\n", {}, {}},
        {"quantize BAR", "Quantize mode set to: Bar\n", {{CMD_SET_QUANTIZE_MODE, QUANTIZE_BAR, 0}}, {}},
        {"QUANTIZE Off", "Quantize mode set to: Off\n", {{CMD_SET_QUANTIZE_MODE, QUANTIZE_OFF, 0}}, {}},
        {"quantize sometimes", "Quantize mode set to: Off\n", {{CMD_SET_QUANTIZE_MODE, QUANTIZE_OFF, 0}}, {}},
        {"quantize", "Usage: quantize off|beat|bar\n", {}, {}},
        // Threshold: atol, then the low 32 bits.
        {"threshold 512", "", {{CMD_SET_QUANTIZE_THRESHOLD, 0, 512}}, {}},
        {"threshold -1", "", {{CMD_SET_QUANTIZE_THRESHOLD, 0, 4294967295u}}, {}},
        {"threshold 4294967296", "", {{CMD_SET_QUANTIZE_THRESHOLD, 0, 0}}, {}},
        {"threshold 64frames", "", {{CMD_SET_QUANTIZE_THRESHOLD, 0, 64}}, {}},
        {"threshold abc", "", {{CMD_SET_QUANTIZE_THRESHOLD, 0, 0}}, {}},
        {"threshold", "Usage: threshold <samples>\n", {}, {}},
        // Transport commands are executed before they are confirmed.
        {"play", "Transport: Playing\n", {}, {}},
        {"PLAY", "Transport: Playing\n", {}, {}},
        {"Play\n", "Transport: Playing\n", {}, {}},
        {"pause", "Transport: Paused\n", {}, {}},
        {"stop", "Transport: Stopped\n", {}, {}},
        {"toggle", "Transport: Toggled\n", {}, {}},
        // Clock source.
        {"clock internal", "Clock source: Internal\n", {}, {}},
        {"clock MIDI", "Clock source: MIDI\n", {}, {}},
        {"Clock Midi", "Clock source: MIDI\n", {}, {}},
        {"clock jack", "Clock source: JACK\n", {}, {}},
        {"clock JACK", "Clock source: JACK\n", {}, {}},
        {"clock", "Usage: clock internal|midi|jack\n", {}, {}},
        {"clock external", "Unknown clock source: external\n", {}, {}},
        {"clock \x1b[?1049h", "Unknown clock source: \\e[?1049h\n", {}, {}},
        // Load and save go to the worker; the interpreter checks no index.
        {"load 3 my loop.wav", "Loading my into clip 3...\n", {}, {{REQ_LOAD_CLIP, 3, "my"}}},
        {"LOAD 7 samples/x.wav",
         "Loading samples/x.wav into clip 7...\n",
         {},
         {{REQ_LOAD_CLIP, 7, "samples/x.wav"}}},
        {"load abc x.wav", "Loading x.wav into clip 0...\n", {}, {{REQ_LOAD_CLIP, 0, "x.wav"}}},
        {"load 99 x.wav", "Loading x.wav into clip 99...\n", {}, {{REQ_LOAD_CLIP, 99, "x.wav"}}},
        {"load 3 \x1b[5mblink.wav",
         "Loading \\e[5mblink.wav into clip 3...\n",
         {},
         {{REQ_LOAD_CLIP, 3, "\x1b[5mblink.wav"}}},
        {"load 4294967296 x.wav",
         "Loading x.wav into clip 2147483647...\n",
         {},
         {{REQ_LOAD_CLIP, 2147483647, "x.wav"}}},
        // A file name in double quotes keeps its blanks; an open quote runs to the end of the line.
        {"load 3 \"my loop.wav\"", "Loading my loop.wav into clip 3...\n", {}, {{REQ_LOAD_CLIP, 3, "my loop.wav"}}},
        {"load \"3\" \"a  b.wav\" extra", "Loading a  b.wav into clip 3...\n", {}, {{REQ_LOAD_CLIP, 3, "a  b.wav"}}},
        {"load 3 \"open quote.wav", "Loading open quote.wav into clip 3...\n", {}, {{REQ_LOAD_CLIP, 3, "open quote.wav"}}},
        {"load 3 \"\"", "Usage: load <clip_index> <filename>\n", {}, {}},
        {"load 3", "Usage: load <clip_index> <filename>\n", {}, {}},
        {"load", "Usage: load <clip_index> <filename>\n", {}, {}},
        // Import reads like load and goes to the worker the same way.
        {"import 3 \"my take.flac\"", "Importing my take.flac into clip 3...\n", {}, {{REQ_IMPORT_CLIP, 3, "my take.flac"}}},
        {"IMPORT 63 \x1b[5mx.ogg", "Importing \\e[5mx.ogg into clip 63...\n", {}, {{REQ_IMPORT_CLIP, 63, "\x1b[5mx.ogg"}}},
        {"import 3", "Usage: import <clip_index> <filename>\n", {}, {}},
        {"import", "Usage: import <clip_index> <filename>\n", {}, {}},
        {"save 5", "Saving clip 5...\n", {}, {{REQ_SAVE_CLIP, 5, ""}}},
        {"Save -2", "Saving clip -2...\n", {}, {{REQ_SAVE_CLIP, -2, ""}}},
        {"save 4294967296", "Saving clip 2147483647...\n", {}, {{REQ_SAVE_CLIP, 2147483647, ""}}},
        {"save -4294967296", "Saving clip -2147483648...\n", {}, {{REQ_SAVE_CLIP, -2147483648, ""}}},
        {"save", "Usage: save <clip_index>\n", {}, {}},
        // Without a session, "session" is read as a clip number, as any word is.
        {"save session", "Saving clip 0...\n", {}, {{REQ_SAVE_CLIP, 0, ""}}},
        // Tempo.
        {"bpm 140", "BPM set to: 140.0\n", {}, {}},
        {"bpm 1", "BPM set to: 1.0\n", {}, {}},
        {"bpm 999", "BPM set to: 999.0\n", {}, {}},
        {"bpm 120abc", "BPM set to: 120.0\n", {}, {}},
        {"bpm 1.5e2", "BPM set to: 150.0\n", {}, {}},
        {"bpm 140.75", "BPM set to: 140.8\n", {}, {}},
        {"bpm 0.5", BPM_RANGE, {}, {}},
        {"bpm 0.99", BPM_RANGE, {}, {}},
        {"bpm 999.01", BPM_RANGE, {}, {}},
        {"bpm 1000", BPM_RANGE, {}, {}},
        {"bpm -120", BPM_RANGE, {}, {}},
        {"bpm abc", BPM_RANGE, {}, {}},
        {"bpm nan", BPM_RANGE, {}, {}},
        {"bpm NaN", BPM_RANGE, {}, {}},
        {"bpm inf", BPM_RANGE, {}, {}},
        {"bpm -infinity", BPM_RANGE, {}, {}},
        {"bpm", "Usage: bpm <value>\n", {}, {}},
        // Anything else.
        {"frobnicate", "Unknown command: frobnicate\n", {}, {}},
        {"  Frobnicate now  ", "Unknown command: Frobnicate\n", {}, {}},
        {"undo", "Unknown command: undo\n", {}, {}},
    };
}

class CliTest : public OfflineEngineTest {
protected:
    Engine*& engine = e;

    // Runs one line with standard output captured; returns what it printed.
    std::string run_line(const std::string& line, int* result = nullptr) {
        testing::internal::CaptureStdout();
        int r = cli_process_line(engine, line.c_str());
        std::string output = testing::internal::GetCapturedStdout();
        if (result) *result = r;
        return output;
    }

    std::vector<QueuedCommand> pending_commands() {
        std::vector<QueuedCommand> result;
        CommandQueue* q = &engine->command_queue;
        for (uint32_t i = q->read_index.load(); i != q->write_index.load(); i++) {
            const Command& c = q->buffer[i % COMMAND_QUEUE_SIZE];
            result.push_back({c.type, c.index, c.value});
        }
        return result;
    }

    std::vector<QueuedRequest> pop_requests() {
        std::vector<QueuedRequest> result;
        SaveLoadRequest request;
        while (save_load_queue_pop(&engine->save_load_queue, &request) == 1) {
            result.push_back({request.type, request.clip_index, request.filename});
        }
        return result;
    }
};

void expect_commands(const std::vector<QueuedCommand>& actual, const std::vector<QueuedCommand>& expected,
                     const std::string& line) {
    ASSERT_EQ(actual.size(), expected.size()) << "line: " << line;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(actual[i].type, expected[i].type) << "line: " << line;
        EXPECT_EQ(actual[i].index, expected[i].index) << "line: " << line;
        EXPECT_EQ(actual[i].value, expected[i].value) << "line: " << line;
    }
}

void expect_requests(const std::vector<QueuedRequest>& actual, const std::vector<QueuedRequest>& expected,
                     const std::string& line) {
    ASSERT_EQ(actual.size(), expected.size()) << "line: " << line;
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(actual[i].type, expected[i].type) << "line: " << line;
        EXPECT_EQ(actual[i].clip_index, expected[i].clip_index) << "line: " << line;
        EXPECT_EQ(actual[i].filename, expected[i].filename) << "line: " << line;
    }
}

// Overdub toggles are confirmed once executed, by what they did; refusals are the engine's, on
// standard error, and submit nothing.
TEST_F(CliTest, OverdubTogglesAndTheirRefusals) {
    Clip& clip = engine->clips[3];
    clip.buffer_size.store(1000);
    clip.write_position = 1000;
    clip.state.store(CLIP_LOOPING);
    struct Case {
        const char* line;
        const char* out;
        const char* err;
    } cases[] = {
        {"overdub clip 3", "Overdubbing clip 3\n", ""},
        {"OVERDUB Clip 3", "Overdub of clip 3 ended\n", ""},
        {"overdub", "Usage: overdub clip <index>\n", ""},
        {"overdub 3", "Usage: overdub clip <index>\n", ""},
        {"overdub clip", "Missing clip index\n", ""},
        {"overdub clip 4", "", "Clip 4 is not looping, cannot overdub\n"},
        {"overdub clip 64", "", "Clip index must be 0-63\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        std::string out = run_line(c.line);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.out) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
        EXPECT_TRUE(pending_commands().empty()) << c.line;
    }
    // Layers in use stay; with none made, overdub is off.
    EXPECT_EQ(engine_set_overdub_layers(engine, 0), -1);
    Engine* off = new Engine;
    ASSERT_EQ(engine_init_state(off, 48000), 0);
    ASSERT_EQ(engine_set_overdub_layers(off, 0), 0);
    off->clips[3].buffer_size.store(1000);
    off->clips[3].state.store(CLIP_LOOPING);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cli_process_line(off, "overdub clip 3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Overdub is off (--overdub-layers 0)\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    engine_cleanup(off);
    delete off;
}

// Each line: its output, its result, and what it queued. The queues are emptied between lines.
TEST_F(CliTest, EveryLineOfTheTable) {
    for (const LineCase& c : line_cases()) {
        int result = -1;
        std::string output = run_line(c.line, &result);
        EXPECT_EQ(output, c.output) << "line: " << c.line;
        EXPECT_EQ(result, c.result) << "line: " << c.line;
        expect_commands(pending_commands(), c.commands, c.line);
        expect_requests(pop_requests(), c.requests, c.line);
        // Executing what was queued may queue saves of its own (a trigger ending a take).
        engine_process_commands(engine);
        pop_requests();
    }
}

// With a session open, "save session" asks the worker to save it (the worker confirms); clip
// saves are as before.
TEST_F(CliTest, SaveSessionWithASessionOpen) {
    Session session;
    engine->session = &session;
    const struct {
        const char* line;
        const char* output;
        SaveLoadType type;
        int32_t index;
    } cases[] = {
        {"save session", "", REQ_SESSION, SESSION_REQUEST_SAVE},
        {"SAVE Session now", "", REQ_SESSION, SESSION_REQUEST_SAVE},
        {"save 4", "Saving clip 4...\n", REQ_SAVE_CLIP, 4},
        {"save sessions", "Saving clip 0...\n", REQ_SAVE_CLIP, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_line(c.line), c.output) << c.line;
        expect_requests(pop_requests(), {{c.type, c.index, ""}}, c.line);
    }
    engine->session = nullptr;
}

struct TransportCase {
    std::vector<std::string> lines;
    TransportState state;
    ClockSource clock_source;
    double bpm;
};

// The transport commands have taken effect when their confirmation is printed: the line
// interpreter has them executed at once rather than leaving them to the next period.
TEST_F(CliTest, TransportCommandsAreExecutedBeforeTheyAreConfirmed) {
    const TransportCase cases[] = {
        {{"play"}, TRANSPORT_PLAYING, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"play", "pause"}, TRANSPORT_PAUSED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"play", "stop"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"toggle"}, TRANSPORT_PLAYING, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"toggle", "toggle"}, TRANSPORT_PAUSED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"play", "reset transport"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"clock midi"}, TRANSPORT_STOPPED, CLOCK_SOURCE_MIDI, 120.0},
        {{"clock midi", "clock internal"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"clock sideways"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"clock jack"}, TRANSPORT_STOPPED, CLOCK_SOURCE_JACK, 120.0},
        {{"clock jack", "clock midi"}, TRANSPORT_STOPPED, CLOCK_SOURCE_MIDI, 120.0},
        {{"bpm 140"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 140.0},
        {{"bpm 120abc"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 120.0},
        {{"bpm 1"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 1.0},
        {{"bpm 999"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 999.0},
        {{"bpm 140", "bpm 1000"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 140.0},
        {{"bpm 140", "bpm nan"}, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL, 140.0},
    };
    for (const TransportCase& c : cases) {
        TearDown();
        SetUp();
        std::string script;
        for (const std::string& line : c.lines) {
            script += line + "; ";
            run_line(line);
        }
        EXPECT_EQ(engine->transport->state, c.state) << script;
        EXPECT_EQ(engine->transport->clock_source, c.clock_source) << script;
        EXPECT_DOUBLE_EQ(engine->transport->bpm, c.bpm) << script;
        EXPECT_TRUE(pending_commands().empty()) << script;
    }
}

// The tempo travels in hundredths, truncated: 140.7 arrives as 140.69, yet the confirmation
// shows the tempo as typed.
TEST_F(CliTest, TempoIsConfirmedAsTypedAndSetInHundredths) {
    EXPECT_EQ(run_line("bpm 140.7"), "BPM set to: 140.7\n");
    EXPECT_NEAR(engine->transport->bpm, 140.69, 1e-9);
}

// "reset transport" stops a playing transport and returns its position to zero; it does not
// keep it playing.
TEST_F(CliTest, ResetTransportStopsAndRewinds) {
    run_line("play");
    ASSERT_EQ(engine->transport->state, TRANSPORT_PLAYING);
    transport_set_position(engine->transport, 100, 4, 1, 96000);
    EXPECT_EQ(run_line("reset transport"), "");
    EXPECT_EQ(engine->transport->state, TRANSPORT_STOPPED);
    EXPECT_EQ(engine->transport->clock_count, 0u);
    EXPECT_EQ(engine->transport->beat_position, 0u);
    EXPECT_EQ(engine->transport->bar_position, 0u);
    EXPECT_EQ(engine->transport->sample_position, 0u);
}

// The immediate execution drains every pending command, not only the transport command.
TEST_F(CliTest, TransportCommandAlsoExecutesEarlierCommands) {
    run_line("trigger clip 3");
    run_line("reset clip 9");
    ASSERT_EQ(pending_commands().size(), 2u);
    EXPECT_EQ(engine->clips[3].state.load(), CLIP_EMPTY);
    EXPECT_EQ(run_line("play"), "Transport: Playing\n");
    EXPECT_TRUE(pending_commands().empty());
    EXPECT_EQ(engine->clips[3].state.load(), CLIP_RECORDING);
    EXPECT_EQ(engine->transport->state, TRANSPORT_PLAYING);
}

// Commands that are not transport commands wait for the period, in the order typed.
TEST_F(CliTest, OtherCommandsQueueInOrderWithoutExecuting) {
    run_line("trigger clip 1");
    run_line("quantize bar");
    run_line("threshold 256");
    run_line("trigger scene 2");
    expect_commands(pending_commands(),
                    {{CMD_TRIGGER_CLIP, 1, 0},
                     {CMD_SET_QUANTIZE_MODE, QUANTIZE_BAR, 0},
                     {CMD_SET_QUANTIZE_THRESHOLD, 0, 256},
                     {CMD_TRIGGER_SCENE, 2, 0}},
                    "sequence");
    EXPECT_EQ(engine->clips[1].state.load(), CLIP_EMPTY);
    EXPECT_EQ(engine->quantize_mode, QUANTIZE_OFF);
}

// Only the first 255 characters of a line count; the caller's text is left as it was.
TEST_F(CliTest, LongLineIsCutAt255Characters) {
    std::string name(300, 'a');
    std::string line = "load 3 " + name;
    std::string before = line;
    std::string expected_name = name.substr(0, 255 - 7);
    EXPECT_EQ(run_line(line), "Loading " + expected_name + " into clip 3...\n");
    EXPECT_EQ(line, before);
    expect_requests(pop_requests(), {{REQ_LOAD_CLIP, 3, expected_name}}, "long load");
}

TEST_F(CliTest, NullArgumentsDoNothing) {
    int result = -1;
    testing::internal::CaptureStdout();
    result = cli_process_line(nullptr, "quit");
    EXPECT_EQ(result, 1);
    result = cli_process_line(engine, nullptr);
    EXPECT_EQ(result, 1);
    cli_run(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(pending_commands().empty());
}

// cli_run over a file as standard input: the banner, a prompt before every read, lines read in
// pieces of 255 characters, and the end of input ending the loop.
class CliRunTest : public CliTest {
protected:
    std::string run_with_input(const std::string& input) {
        char path[] = "/tmp/ostinel-cli-input-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        FILE* file = fdopen(fd, "w");
        fwrite(input.data(), 1, input.size(), file);
        fclose(file);
        EXPECT_NE(freopen(path, "r", stdin), nullptr);
        testing::internal::CaptureStdout();
        cli_run(engine);
        std::string output = testing::internal::GetCapturedStdout();
        unlink(path);
        return output;
    }
};

TEST_F(CliRunTest, PromptsAndEndsAtEndOfInputWithoutNewline) {
    std::string output = run_with_input("\n   \n# note\nsave 1\nsave 2");
    EXPECT_EQ(output, std::string(CLI_BANNER) + "> > > > Saving clip 1...\n> Saving clip 2...\n> ");
    expect_requests(pop_requests(), {{REQ_SAVE_CLIP, 1, ""}, {REQ_SAVE_CLIP, 2, ""}}, "input");
}

TEST_F(CliRunTest, QuitAndExitStopReadingInAnyCase) {
    for (const char* word : {"quit", "EXIT", "Quit"}) {
        std::string output = run_with_input(std::string("save 1\n") + word + "\nsave 2\n");
        EXPECT_EQ(output, std::string(CLI_BANNER) + "> Saving clip 1...\n> ") << word;
        expect_requests(pop_requests(), {{REQ_SAVE_CLIP, 1, ""}}, word);
    }
}

TEST_F(CliRunTest, LineOf300CharactersIsTwoLines) {
    std::string first = "save 1" + std::string(249, ' ');  // 255 characters
    std::string second = "save 2" + std::string(39, ' ');  // the remaining 45
    ASSERT_EQ((first + second).size(), 300u);
    std::string output = run_with_input(first + second + "\n");
    EXPECT_EQ(output, std::string(CLI_BANNER) + "> Saving clip 1...\n> Saving clip 2...\n> ");
    expect_requests(pop_requests(), {{REQ_SAVE_CLIP, 1, ""}, {REQ_SAVE_CLIP, 2, ""}}, "300");
}

TEST_F(CliRunTest, EmptyInputPrintsBannerAndOnePrompt) {
    EXPECT_EQ(run_with_input(""), std::string(CLI_BANNER) + "> ");
}

// A quit signal ends the wait for input: one that arrives while the prompt waits on a pipe that
// stays open, and one that came before the wait began (during start-up), which must not be
// swallowed. Each runs in a child process, where the signal's record and disposition belong.
TEST_F(CliRunTest, QuitSignalEndsTheWaitWhenItComesAndWhenItCameBefore) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "before the wait" : "while waiting");
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            quit_signal_install();
            if (before) raise(SIGINT);
            cli_run(engine);
            _exit(quit_signal_received() ? 0 : 3);
        }
        close(input[0]);
        if (!before) {
            usleep(200000);
            kill(pid, SIGINT);
        }
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; i++) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the signal was swallowed: still waiting after 5 s";
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        close(input[1]);
    }
}

}  // namespace

// The mixer's lines, in order on one engine: each confirmation tells what the setting is once the
// command has executed (a toggle's outcome), bad input is refused with the range or the usage and
// changes nothing, and the table shows every setting.
TEST_F(CliTest, MixerLinesConfirmWhatTheySetAndRefuseBadInput) {
    const char* const GAIN_RANGE = "Gain must be -60.0 to 6.0 dB or -inf\n";
    const char* const COLUMN_RANGE = "Column must be 0-7\n";
    const struct {
        const char* line;
        const char* output;
    } script[] = {
        {"gain 2 -6", "Column 2 gain: -6.0 dB\n"},
        {"GAIN 3 -INF", "Column 3 gain: -inf dB\n"},
        {"gain 4 6.0", "Column 4 gain: 6.0 dB\n"},
        {"gain 5 -60", "Column 5 gain: -60.0 dB\n"},
        {"gain 6 -0.04", "Column 6 gain: 0.0 dB\n"},
        {"gain 2 6.01", GAIN_RANGE},
        {"gain 2 -60.5", GAIN_RANGE},
        {"gain 2 -6dB", GAIN_RANGE},
        {"gain 2 nan", GAIN_RANGE},
        {"gain 2 inf", GAIN_RANGE},
        {"gain 8 0", COLUMN_RANGE},
        {"gain -1 0", COLUMN_RANGE},
        {"gain 1x 0", COLUMN_RANGE},
        {"gain 4294967296 0", COLUMN_RANGE},
        {"gain 2", "Usage: gain <column> <dB>|-inf\n"},
        {"gain", "Usage: gain <column> <dB>|-inf\n"},
        {"mute 1 on", "Column 1 muted\n"},
        {"mute 1 toggle", "Column 1 unmuted\n"},
        {"Mute 1 TOGGLE", "Column 1 muted\n"},
        {"mute 1 maybe", "Usage: mute <column> on|off|toggle\n"},
        {"mute 9 on", COLUMN_RANGE},
        {"mute", "Usage: mute <column> on|off|toggle\n"},
        {"solo 0 toggle", "Column 0 soloed\n"},
        {"solo 7 on", "Column 7 soloed\n"},
        {"solo 7 off", "Column 7 unsoloed\n"},
        {"solo 7", "Usage: solo <column> on|off|toggle\n"},
        {"pan 2 -0.5", "Column 2 pan: -0.50\n"},
        {"pan 3 1", "Column 3 pan: 1.00\n"},
        {"pan 4 -0", "Column 4 pan: 0.00\n"},
        {"pan 2 1.01", "Pan must be -1.0 to 1.0\n"},
        {"pan 2 left", "Pan must be -1.0 to 1.0\n"},
        {"pan 2", "Usage: pan <column> <value>\n"},
        {"monitor 5 auto", "Column 5 monitor: auto\n"},
        {"monitor 6 ON", "Column 6 monitor: on\n"},
        {"monitor 6 sometimes", "Usage: monitor <column> on|off|auto\n"},
        {"monitor x on", COLUMN_RANGE},
        {"master -3.5", "Master gain: -3.5 dB\n"},
        {"master 7", GAIN_RANGE},
        {"master", "Usage: master <dB>|-inf\n"},
        {"mixer",
         "Column  Gain      Mute  Solo  Pan    Monitor\n"
         "0       0.0 dB    off   on     0.00  off\n"
         "1       0.0 dB    on    off    0.00  off\n"
         "2       -6.0 dB   off   off   -0.50  off\n"
         "3       -inf dB   off   off    1.00  off\n"
         "4       6.0 dB    off   off    0.00  off\n"
         "5       -60.0 dB  off   off    0.00  auto\n"
         "6       0.0 dB    off   off    0.00  on\n"
         "7       0.0 dB    off   off    0.00  off\n"
         "Master  -3.5 dB\n"},
    };
    for (const auto& step : script) EXPECT_EQ(run_line(step.line), step.output) << step.line;
    EXPECT_TRUE(pending_commands().empty());
    // Every change is one undo record: column 6's gain was set (to -0.04, shown as 0.0), column 4's
    // pan of -0 changed nothing.
    EXPECT_EQ(engine->undo_history.undo_index.load(), 16);
}
