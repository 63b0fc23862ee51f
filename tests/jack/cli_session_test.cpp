// `ostinel -i` driven through a pipe against a private JACK server: the conversation as a user
// sees it, the transport commands reaching the running engine, and every way the session ends.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_texts.h"
#include "jack_server.h"
#include "line_session.h"
#include "process.h"

namespace {

const std::string CLIENT = jack_client_name("ostinel-session");

const std::string BANNER = std::string("Ostinel started\n") + "Client name: " + CLIENT + "\n" +
                           "Control channel: 0\n"
                           "Sample rate: 48000 Hz\n"
                           "Press Ctrl+C to stop\n\n" +
                           CLI_BANNER;

const char* const SHUTDOWN = "\nShutting down...\n";

class CliSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ok = jack_server_start(&server, 48000, 256); }
    static void TearDownTestSuite() { jack_server_stop(&server); }

    void SetUp() override {
        ASSERT_TRUE(server_ok) << "could not start a JACK server";
        char dir[] = "/tmp/ostinel-cli-session-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_dir = dir;
        ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", CLIENT}, {work_dir, {}}));
        ASSERT_TRUE(process_wait_for_output(&child, BANNER + "> ", 20000)) << child.out << child.err;
    }

    void TearDown() override {
        process_cleanup(&child);
        std::filesystem::remove_all(work_dir);
    }

    std::string ask(const std::string& line) { return line_session_ask(&child, line); }

    void expect_orderly_exit() {
        ASSERT_TRUE(process_wait_exit(&child, 10000)) << "did not exit";
        EXPECT_EQ(child.exit_code, 0) << child.err;
        EXPECT_EQ(child.term_signal, 0);
        // The shutdown line comes last but for the saves of the takes it ended, each a line of its own.
        size_t at = child.out.rfind(SHUTDOWN);
        ASSERT_NE(at, std::string::npos) << child.out;
        std::string after = child.out.substr(at + strlen(SHUTDOWN));
        for (size_t line = 0; line < after.size();) {
            EXPECT_EQ(after.compare(line, 11, "Saved clip "), 0) << after;
            size_t end = after.find('\n', line);
            if (end == std::string::npos) break;
            line = end + 1;
        }
    }

    static JackServer server;
    static bool server_ok;
    ChildProcess child;
    std::string work_dir;
};

JackServer CliSession::server;
bool CliSession::server_ok = false;

struct Exchange {
    const char* line;
    std::string answer;
};

// A conversation, line by line, with the answer to each; the interpreter writes nothing to
// standard error. Every transport command is answered promptly (none waits for long).
TEST_F(CliSession, AnswersEachLineInOrder) {
    const Exchange conversation[] = {
        {"help", CLI_HELP_TEXT},
        {"play", "Transport: Playing\n"},
        {"Pause", "Transport: Paused\n"},
        {"TOGGLE", "Transport: Toggled\n"},
        {"stop", "Transport: Stopped\n"},
        {"clock MIDI", "Clock source: MIDI\n"},
        {"clock internal", "Clock source: Internal\n"},
        {"clock jack", "Clock source: JACK\n"},
        {"clock", "Usage: clock internal|midi|jack\n"},
        {"bpm 140", "BPM set to: 140.0\n"},
        {"bpm 1000", "BPM must be between 1.0 and 999.0\n"},
        {"quantize bar", "Quantize mode set to: Bar\n"},
        {"threshold 128", ""},
        {"trigger clip 0", ""},
        {"trigger", "Usage: trigger clip|scene <index>\n"},
        {"reset transport", ""},
        {"", ""},
        {"   # a comment", ""},
        {"frobnicate", "Unknown command: frobnicate\n"},
    };
    // From the prompt on: while the client opened, the JACK library may have reported on its
    // shared metadata store, which a server elsewhere on the machine removed as it exited.
    size_t err_from = child.err.size();
    for (const Exchange& e : conversation) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(e.line), e.answer) << "line: " << e.line;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "line: " << e.line;
    }
    ASSERT_TRUE(process_send_line(&child, "quit"));
    expect_orderly_exit();
    EXPECT_EQ(child.err.substr(err_from), "");
}

// Lines sent all at once are answered in the order sent.
TEST_F(CliSession, ScriptedInputIsAnsweredInOrder) {
    ASSERT_TRUE(process_send(&child, "play\nstop\nbpm 90\ntoggle\nclock midi\nexit\n"));
    expect_orderly_exit();
    EXPECT_EQ(child.out, BANNER +
                             "> Transport: Playing\n"
                             "> Transport: Stopped\n"
                             "> BPM set to: 90.0\n"
                             "> Transport: Toggled\n"
                             "> Clock source: MIDI\n"
                             "> " +
                             SHUTDOWN);
}

struct Ending {
    const char* name;
    const char* input;  // sent after the prompt; null: none
    bool close_input;
    int signal;  // 0: none
};

// quit, exit, the end of input and the first Ctrl+C (or SIGTERM) at the prompt all end the front
// end the same way: the shutdown line and status 0.
TEST_F(CliSession, EveryWayOfEndingShutsDownInOrder) {
    const Ending endings[] = {
        {"quit", "quit\n", false, 0},
        {"EXIT", "EXIT\n", false, 0},
        {"end of input", nullptr, true, 0},
        {"end of input after a line without newline", "stop", true, 0},
        {"SIGINT at the prompt", nullptr, false, SIGINT},
        {"SIGTERM at the prompt", nullptr, false, SIGTERM},
    };
    bool first = true;
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        if (e.input) {
            ASSERT_TRUE(process_send(&child, e.input));
        }
        if (e.close_input) process_close_stdin(&child);
        if (e.signal) {
            // The prompt is printed just before the read; give the read time to block.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(process_signal(&child, e.signal));
        }
        expect_orderly_exit();
        if (!e.input) {
            EXPECT_EQ(child.out, BANNER + "> " + SHUTDOWN);
        }
    }
}

// A JACK client of the test that counts MIDI Timing Clock bytes arriving at its input.
struct ClockCounter {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<uint64_t> ticks{0};
};

int count_clock(jack_nframes_t nframes, void* arg) {
    ClockCounter* counter = static_cast<ClockCounter*>(arg);
    void* buffer = jack_port_get_buffer(counter->port, nframes);
    uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; i++) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0 && event.size == 1 && event.buffer[0] == 0xF8) {
            counter->ticks.fetch_add(1);
        }
    }
    return 0;
}

bool clock_counter_open(ClockCounter* counter, const std::string& source) {
    jack_status_t status;
    counter->client =
        jack_client_open(jack_client_name("ostinel-clock-counter").c_str(), JackNoStartServer, &status);
    if (!counter->client) return false;
    counter->port =
        jack_port_register(counter->client, "clock_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!counter->port) return false;
    jack_set_process_callback(counter->client, count_clock, counter);
    if (jack_activate(counter->client) != 0) return false;
    return jack_connect(counter->client, source.c_str(), jack_port_name(counter->port)) == 0;
}

void clock_counter_close(ClockCounter* counter) {
    if (!counter->client) return;
    jack_deactivate(counter->client);
    jack_client_close(counter->client);
    counter->client = nullptr;
}

// Whether the clock keeps running: ticks arrive within `within` (120 BPM sends 48 a second).
bool clock_runs(ClockCounter* counter, std::chrono::milliseconds within) {
    uint64_t before = counter->ticks.load();
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (counter->ticks.load() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the clock has gone quiet: after a short settling time (a period already under way may
// still deliver its ticks), no tick arrives for a while.
bool clock_is_quiet(ClockCounter* counter) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !clock_runs(counter, std::chrono::milliseconds(300));
}

// The transport commands reach the running engine: its MIDI clock output starts and stops with
// them, and the clock source switch silences the internal clock.
TEST_F(CliSession, TransportCommandsDriveTheRunningEngine) {
    ClockCounter counter;
    ASSERT_TRUE(clock_counter_open(&counter, CLIENT + ":midi_out"));
    EXPECT_TRUE(clock_is_quiet(&counter)) << "clock runs before play";

    EXPECT_EQ(ask("play"), "Transport: Playing\n");
    EXPECT_TRUE(clock_runs(&counter, std::chrono::milliseconds(1000))) << "after play";
    EXPECT_EQ(ask("pause"), "Transport: Paused\n");
    EXPECT_TRUE(clock_is_quiet(&counter)) << "after pause";
    EXPECT_EQ(ask("toggle"), "Transport: Toggled\n");
    EXPECT_TRUE(clock_runs(&counter, std::chrono::milliseconds(1000))) << "after toggle";
    EXPECT_EQ(ask("reset transport"), "");
    EXPECT_TRUE(clock_is_quiet(&counter)) << "after reset transport";
    EXPECT_EQ(ask("play"), "Transport: Playing\n");
    EXPECT_TRUE(clock_runs(&counter, std::chrono::milliseconds(1000))) << "after second play";
    EXPECT_EQ(ask("clock midi"), "Clock source: MIDI\n");
    EXPECT_TRUE(clock_is_quiet(&counter)) << "after clock midi";
    EXPECT_EQ(ask("stop"), "Transport: Stopped\n");

    clock_counter_close(&counter);
    ASSERT_TRUE(process_send_line(&child, "quit"));
    expect_orderly_exit();
}

}  // namespace
