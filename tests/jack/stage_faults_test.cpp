// The program attacked as a hostile stage would: the real binary against a private JACK server,
// driven through its input, signals, files planted in its working directory, a peer client on its
// ports, and (for the grid and the panel) a real terminal. One row per fault, each asserting what
// the performer is left with: files and their bytes, messages, exit status, audio and MIDI.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_peer.h"
#include "jack_server.h"
#include "process.h"
#include "tmux.h"
#include "wav_files.h"
#include "wav_io.h"

namespace {

const char* const PROMPT_BANNER = "Type 'help' for commands, 'quit' to exit.\n\n> ";
// A client name of this test process: jackd keys a client's socket by its name and the user, not
// by its server, so names must not meet those of tests running beside this one.
std::string named(const std::string& base) { return base + "-" + std::to_string(getpid()); }

const std::string PEER_NAME = named("stage-peer");

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The frame count of a WAV file, -1 when it cannot be read.
long wav_frames(const std::string& path) {
    WavContents contents = read_wav(path);
    return contents.ok ? static_cast<long>(contents.samples.size()) : -1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A header whose block align field says `align`, whatever the other fields make it.
std::string with_block_align(std::string header, uint16_t align) {
    header[32] = static_cast<char>(align & 0xFF);
    header[33] = static_cast<char>(align >> 8);
    return header;
}

// Whether the process catches SIGINT: the program's first lines have run. (Its mask tells nothing:
// a sanitizer's runtime blocks every signal for a moment while it starts a thread of its own.)
bool catches_sigint(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

// Peak memory of a process so far, in KiB.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A client that plays a constant into the program, listens to one of its outputs, sends MIDI to
// its control input and records what comes back on its MIDI output.
struct StagePeer {
    jack_client_t* client = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* receive = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* feedback = nullptr;
    float level = 0.5f;
    std::atomic<float> peak{0.0f};
    std::atomic<uint64_t> non_finite{0};
    std::atomic<uint64_t> heard{0};  // samples received
    // One MIDI event to send in the next period (size 0: none).
    std::atomic<uint32_t> to_send{0};
    uint8_t send_bytes[3] = {};
    static constexpr uint32_t LOG = 64;
    uint8_t received[LOG][4] = {};
    std::atomic<uint32_t> received_count{0};
    // While `ticking`, a controller change goes out each period, and `processed` counts the frames
    // of the periods it came back through the program in: what the program has processed, which
    // under load is less than the wall clock's.
    static constexpr uint8_t TICK[3] = {0xB0, 0x7F, 0x00};
    std::atomic<bool> ticking{false};
    std::atomic<uint64_t> processed{0};

    void process(jack_nframes_t nframes) {
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++) out[i] = level;
        const float* in = static_cast<const float*>(jack_port_get_buffer(receive, nframes));
        float p = peak.load();
        uint64_t bad = 0;
        for (jack_nframes_t i = 0; i < nframes; i++) {
            if (!std::isfinite(in[i]))
                bad++;
            else if (std::fabs(in[i]) > p)
                p = std::fabs(in[i]);
        }
        peak.store(p);
        non_finite.fetch_add(bad);
        heard.fetch_add(nframes);
        void* midi = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(midi);
        uint32_t size = to_send.load();
        if (size) {
            jack_midi_event_write(midi, 0, send_bytes, size);
            to_send.store(0);
        }
        if (ticking.load()) jack_midi_event_write(midi, 0, TICK, sizeof TICK);
        void* back = jack_port_get_buffer(feedback, nframes);
        uint32_t count = jack_midi_get_event_count(back);
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, back, k) != 0) continue;
            if (event.size == sizeof TICK && std::memcmp(event.buffer, TICK, sizeof TICK) == 0) {
                processed.fetch_add(nframes);
                continue;
            }
            uint32_t n = received_count.load();
            if (n >= LOG) break;
            received[n][0] = static_cast<uint8_t>(event.size);
            for (size_t b = 0; b < event.size && b < 3; b++) received[n][b + 1] = event.buffer[b];
            received_count.store(n + 1);
        }
    }

    bool open() {
        jack_status_t status;
        client = jack_client_open(PEER_NAME.c_str(), JackNoStartServer, &status);
        if (!client) return false;
        send = jack_port_register(client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        receive = jack_port_register(client, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        pads = jack_port_register(client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        feedback = jack_port_register(client, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        return send && receive && pads && feedback &&
               jack_peer_activate(client, jack_peer_process<StagePeer, &StagePeer::process>, this, nullptr);
    }

    // Wires send -> <program>:audio_in_0, <program>:audio_out_0 -> receive, pads -> control in,
    // midi out -> feedback.
    bool wire(const std::string& program) {
        const std::pair<std::string, std::string> links[] = {
            {jack_peer_port(client, "send"), program + ":audio_in_0"},
            {program + ":audio_out_0", jack_peer_port(client, "receive")},
            {jack_peer_port(client, "pads"), program + ":midi_control_in"},
            {program + ":midi_out", jack_peer_port(client, "feedback")},
        };
        for (const auto& [from, to] : links)
            if (jack_connect(client, from.c_str(), to.c_str()) != 0) return false;
        return true;
    }

    bool send_midi(std::initializer_list<uint8_t> bytes) {
        if (!wait_for([&] { return to_send.load() == 0; }, 2.0)) return false;
        size_t i = 0;
        for (uint8_t b : bytes) send_bytes[i++] = b;
        to_send.store(static_cast<uint32_t>(bytes.size()));
        return wait_for([&] { return to_send.load() == 0; }, 2.0);
    }

    // Sends `bytes` until the program's midi_out has passed on `count` events in all: a cycle the
    // server skipped for the program (an xrun on a loaded machine) never delivers what was
    // written for it.
    bool send_until_heard(std::initializer_list<uint8_t> bytes, uint32_t count) {
        for (int attempt = 0; attempt < 10; attempt++) {
            if (!send_midi(bytes)) return false;
            if (wait_for([&] { return received_count.load() >= count; }, 1.0)) return true;
        }
        return false;
    }

    // Waits until the program has processed `frames` more frames.
    bool wait_processed(uint64_t frames, double seconds) {
        const uint64_t until = processed.load() + frames;
        ticking.store(true);
        bool done = wait_for([&] { return processed.load() >= until; }, seconds);
        ticking.store(false);
        return done;
    }

    std::vector<std::vector<uint8_t>> received_events() {
        std::vector<std::vector<uint8_t>> events;
        uint32_t n = received_count.load();
        for (uint32_t k = 0; k < n; k++)
            events.emplace_back(received[k] + 1, received[k] + 1 + received[k][0]);
        return events;
    }

    // Forgets the peak and counts, then listens for `ms`.
    void listen(int ms) {
        peak.store(0.0f);
        non_finite.store(0);
        heard.store(0);
        sleep_ms(ms);
    }

    void close() {
        jack_peer_close(client);
        client = nullptr;
    }

    // Lets go of a client whose server has died without asking JACK to close it: libjack would
    // cancel its threads, which under ThreadSanitizer can leave a lock of the runtime held and
    // hang the test. The test process ends soon after; nothing of the dead server is left to free.
    void abandon() { client = nullptr; }
};

// The rows below are plain functions of the fixture, so its parts are public.
class Stage : public ::testing::Test {
public:
    void SetUp() override {
        umask(022);
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        work_dir = make_dir();
    }

    void TearDown() override {
        peer.close();
        tmux_kill(&tmux);
        for (ChildProcess& c : others) process_cleanup(&c);
        process_cleanup(&child);
        jack_server_stop(&server);
        for (const std::string& dir : dirs) std::filesystem::remove_all(dir);
    }

    std::string make_dir() {
        char dir[] = "/tmp/ostinel-stage-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dirs.push_back(dir);
        return dir;
    }

    std::string path(const std::string& name) const { return work_dir + "/" + name; }

    // `ostinel -i -n <name>` in the work directory, up to its first prompt.
    void start(const std::string& name = named("stage-ostinel"), std::vector<std::string> extra = {}) {
        process_cleanup(&child);  // the run before, if any
        client_name = name;
        std::vector<std::string> args = {"-i", "-n", name};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(process_start_ostinel(&child, args, {work_dir, {}}));
        ASSERT_TRUE(process_wait_for_output(&child, PROMPT_BANNER, 20000)) << child.out << child.err;
    }

    void send(const std::string& line) { ASSERT_TRUE(process_send_line(&child, line)); }
    bool out_has(const std::string& text, size_t from = 0, int ms = 5000) {
        return process_wait_for_output(&child, text, ms, from);
    }
    bool err_has(const std::string& text, size_t from = 0, int ms = 5000) {
        return process_wait_for_error(&child, text, ms, from);
    }

    // Records about `ms` of the column's input on `clip` and waits for the take's save.
    long record(int clip, int ms) {
        size_t from = child.out.size();
        process_send_line(&child, "trigger clip " + std::to_string(clip));
        sleep_ms(ms);
        process_send_line(&child, "trigger clip " + std::to_string(clip));
        std::string saved =
            "Saved clip " + std::to_string(clip) + " to samples/clip_" + std::to_string(clip) + ".wav (";
        if (!out_has(saved, from)) return -1;
        out_has(" samples)\n", from);
        return std::stol(child.out.substr(child.out.find(saved, from) + saved.size()));
    }

    // Waits for the exit and expects an orderly one: status 0, not ended by a signal.
    void expect_orderly_exit() {
        ASSERT_TRUE(process_wait_exit(&child, 15000)) << "still running";
        EXPECT_EQ(child.term_signal, 0);
        EXPECT_EQ(child.exit_code, 0) << child.err;
        EXPECT_NE(child.out.find("\nShutting down...\n"), std::string::npos) << child.out;
    }

    void open_peer() {
        ASSERT_TRUE(peer.open());
        ASSERT_TRUE(peer.wire(client_name));
    }

    // The grid (or, with "-g", the panel) in a tmux pane of the work directory; the pane's shell
    // shows the exit status afterwards.
    void start_terminal(const std::string& options, const std::string& ready) {
        std::string command = "cd '" + work_dir + "' && env JACK_DEFAULT_SERVER='" + server.name +
                              "' JACK_NO_START_SERVER=1 LANG=C.UTF-8 TERM=xterm-256color '" + OSTINEL_BINARY +
                              "' -n " + named("stage-ostinel") + " " + options + "; echo EXIT=$?; sleep 600";
        client_name = named("stage-ostinel");
        ASSERT_TRUE(tmux_start(&tmux, command, 100, 45));
        ASSERT_TRUE(tmux_wait_for_text(&tmux, ready, 15000)) << tmux_screen_text(&tmux);
    }

    bool screen_has(const std::string& text, int ms = 5000) { return tmux_wait_for_text(&tmux, text, ms); }

    JackServer server;
    ChildProcess child;
    std::vector<ChildProcess> others;
    StagePeer peer;
    TmuxSession tmux;
    std::string work_dir;
    std::string client_name;
    std::vector<std::string> dirs;
};

// Failures the performer must see while the grid holds the terminal: a mistyped `:` command, a
// load that fails on the worker, the server's death. The plain grid shows the newest on the row
// under its status lines until the next key; the stage view on its message line. The plain grid
// still prints them once it gives the terminal back.
TEST_F(Stage, FailuresShowOnThePlainGridAndTheStageView) {
    const std::string failed_load = "Failed to load missing.wav into clip 3";
    for (const char* options : {"", "--stage"}) {
        SCOPED_TRACE(*options ? options : "plain grid");
        bool plain = !*options;
        ASSERT_NO_FATAL_FAILURE(start_terminal(options, "Mode: NORMAL"));
        auto failure_row = [&](const std::string& text) {
            return tmux_wait_until(
                &tmux,
                [&](const std::vector<std::string>& screen) {
                    if (!plain) return tmux_lines_have(screen, text);
                    return screen.size() > 28 && screen[28].rfind(text, 0) == 0;
                },
                5000, nullptr);
        };
        ASSERT_TRUE(tmux_send_text(&tmux, ":frobnicate 3\r"));
        EXPECT_TRUE(failure_row("Unknown command: frobnicate")) << tmux_screen_text(&tmux);
        if (plain) {
            ASSERT_TRUE(tmux_send_keys(&tmux, {"l"}));
            EXPECT_TRUE(tmux_wait_until(
                &tmux,
                [](const std::vector<std::string>& screen) {
                    return screen.size() > 28 && screen[28].find_first_not_of(' ') == std::string::npos;
                },
                5000, nullptr))
                << tmux_screen_text(&tmux);
        }
        ASSERT_TRUE(tmux_send_text(&tmux, ":load 3 missing.wav\r"));
        EXPECT_TRUE(failure_row(failed_load)) << tmux_screen_text(&tmux);

        ASSERT_EQ(kill(server.pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(server.pid, nullptr, 0), server.pid);
        server.pid = -1;
        // The stage view's line shows the newest message: the watcher's line may follow at once.
        EXPECT_TRUE(plain ? failure_row("JACK shutdown")
                          : tmux_wait_until(
                                &tmux,
                                [](const std::vector<std::string>& screen) {
                                    return tmux_lines_have(screen, "JACK shutdown") ||
                                           tmux_lines_have(screen, "JACK server gone; waiting for it to come back");
                                },
                                5000, nullptr))
            << tmux_screen_text(&tmux);
        ASSERT_TRUE(tmux_send_text(&tmux, ":q\r"));
        ASSERT_TRUE(screen_has("EXIT=0", 15000)) << tmux_screen_text(&tmux);
        if (plain) {
            EXPECT_TRUE(screen_has("Unknown command: frobnicate")) << tmux_screen_text(&tmux);
            EXPECT_TRUE(screen_has(failed_load)) << tmux_screen_text(&tmux);
        }
        tmux_kill(&tmux);
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
    }
}

// The panel's Play and Stop pressed while the server is killed and comes back, twice, with a
// controller, the timebase and a session: each time the client comes back with its ports and
// holds the timebase again, and (under ThreadSanitizer) nothing of it races with the reconnect.
TEST_F(Stage, PanelPlayDuringServerRestartsComesBackWithItsPortsAndTheTimebase) {
    const std::string err_log = path("err.log");
    ASSERT_NO_FATAL_FAILURE(start_terminal(
        "-g --controller launchpad-rgb --timebase-master --session '" + path("set") + "' 2>'" + err_log + "'",
        "Beat: 1 / 8"));
    auto has_bbt = [] {
        ChildProcess showtime;
        process_run(&showtime, "jack_showtime", {}, 300);
        return showtime.out.find("BBT:") != std::string::npos;
    };
    EXPECT_TRUE(has_bbt()) << "the timebase held at the start";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("restart " + std::to_string(round + 1));
        ASSERT_TRUE(tmux_send_keys(&tmux, {"Space"}));
        sleep_ms(150);
        ASSERT_EQ(kill(server.pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(server.pid, nullptr, 0), server.pid);
        server.pid = -1;
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(tmux_send_keys(&tmux, {"Space"}));
            sleep_ms(200);
        }
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        // Running, the engine comes back by itself; stopped by the last press, it has no client
        // until the next one starts it.
        if (!wait_for([&] { return jack_server_has_port(client_name + ":audio_in_0"); }, 3.0 * WAIT_SCALE)) {
            ASSERT_TRUE(tmux_send_keys(&tmux, {"Space"}));
        }
        EXPECT_TRUE(wait_for([&] { return jack_server_has_port(client_name + ":audio_in_0"); }, 10.0 * WAIT_SCALE))
            << tmux_screen_text(&tmux);
        EXPECT_TRUE(wait_for([&] { return jack_server_has_port(client_name + ":midi_out"); }, 10.0 * WAIT_SCALE));
        EXPECT_TRUE(wait_for(has_bbt, 5.0 * WAIT_SCALE)) << "the timebase held again";
    }
    ASSERT_TRUE(tmux_send_keys(&tmux, {"q"}));
    EXPECT_TRUE(screen_has("EXIT=0", 15000)) << tmux_screen_text(&tmux);
    std::ifstream log(err_log);
    std::string err((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Data lost

// Work handed over just before the end is done: the take that a queued trigger ends, a save right
// before quit, with quit and with the input simply ending.
void queued_work_is_done_at_the_end(Stage& s) {
    struct Case {
        const char* name;
        bool quit;
    };
    for (const Case c : {Case{"quit", true}, Case{"end of input", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(s.start());
        s.send("trigger clip 3");
        sleep_ms(1000);
        // The ending trigger and the end arrive together.
        ASSERT_TRUE(process_send(&s.child, std::string("trigger clip 3\n") + (c.quit ? "quit\n" : "")));
        if (!c.quit) process_close_stdin(&s.child);
        ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
        EXPECT_NE(s.child.out.find("Saved clip 3 to samples/clip_3.wav ("), std::string::npos) << s.child.out;
        long frames = wav_frames(s.path("samples/clip_3.wav"));
        EXPECT_GT(frames, 40000) << "a second's take";
        EXPECT_LT(frames, 60000);
        std::filesystem::remove_all(s.path("samples"));
    }

    // A save queued right before quit: written and reported before the program ends.
    std::vector<float> loop(1000, 0.25f);
    ASSERT_EQ(save_wav_float(s.path("loop.wav").c_str(), loop.data(), loop.size(), 48000), 0);
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.send("load 5 loop.wav");
    ASSERT_TRUE(s.out_has("Loaded clip 5 from loop.wav (1000 samples, 48000 Hz)\n"));
    ASSERT_TRUE(process_send(&s.child, "save 5\nquit\n"));
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
    EXPECT_NE(s.child.out.find("Saved clip 5 to samples/clip_5.wav (1000 samples)\n"), std::string::npos)
        << s.child.out;
    EXPECT_EQ(wav_frames(s.path("samples/clip_5.wav")), 1000);
}

// A recording still running when the program ends is ended and saved, however it ends.
void take_in_progress_is_saved_however_the_program_ends(Stage& s) {
    struct Case {
        const char* name;
        const char* input;  // sent to end it, or null
        bool close_input;
        int sig;
    };
    const Case cases[] = {
        {"quit", "quit\n", false, 0},       {"end of input", nullptr, true, 0},
        {"SIGINT", nullptr, false, SIGINT}, {"SIGTERM", nullptr, false, SIGTERM},
        {"SIGHUP", nullptr, false, SIGHUP},
    };
    ASSERT_TRUE(s.peer.open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(s.start());
        ASSERT_TRUE(s.peer.wire(s.client_name));
        s.send("trigger clip 2");
        // Half a second of the program's periods, not of the wall clock.
        ASSERT_TRUE(s.peer.wait_processed(24000, 5.0 * WAIT_SCALE));
        if (c.input) {
            ASSERT_TRUE(process_send(&s.child, c.input));
        }
        if (c.close_input) process_close_stdin(&s.child);
        if (c.sig) {
            ASSERT_TRUE(process_signal(&s.child, c.sig));
        }
        ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
        EXPECT_NE(s.child.out.find("Saved clip 2 to samples/clip_2.wav ("), std::string::npos) << s.child.out;
        long frames = wav_frames(s.path("samples/clip_2.wav"));
        EXPECT_GT(frames, 20000) << "half a second's take";
        std::filesystem::remove_all(s.path("samples"));
    }
}

// The server dies while a take records: commands still act at once (the take ends and is saved,
// no queue fills up); the server comes back under the same name: the program reconnects with its
// ports and connections and its loop plays on.
void server_restart_is_survived(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.open_peer());
    long loop = s.record(0, 300);
    ASSERT_GT(loop, 0) << s.child.err;
    s.peer.listen(300);
    EXPECT_NEAR(s.peer.peak.load(), 0.5f, 1e-6f) << "the loop plays the peer's constant";
    s.send("trigger clip 1");
    sleep_ms(300);

    ASSERT_EQ(kill(s.server.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(s.server.pid, nullptr, 0), s.server.pid);
    s.server.pid = -1;
    ASSERT_TRUE(s.err_has("JACK shutdown\n", 0, 10000)) << s.child.err;
    s.peer.abandon();

    size_t from = s.child.out.size();
    size_t err_from = s.child.err.size();
    s.send("trigger clip 1");
    ASSERT_TRUE(s.out_has("Saved clip 1 to samples/clip_1.wav (", from)) << s.child.out.substr(from);
    EXPECT_GT(wav_frames(s.path("samples/clip_1.wav")), 0);
    for (int i = 0; i < 70; i++) s.send("trigger clip 4");
    s.send("save 0");
    ASSERT_TRUE(
        s.out_has("Saved clip 0 to samples/clip_0.wav (" + std::to_string(loop) + " samples)\n", from));
    EXPECT_EQ(s.child.err.find("queue full", err_from), std::string::npos) << s.child.err.substr(err_from);

    // Back under the same name; the peer comes back too, a little later.
    ASSERT_TRUE(jack_server_start(&s.server, 48000, 256));
    ASSERT_TRUE(s.peer.open());
    ASSERT_TRUE(s.out_has("JACK server back; reconnected\n", from, 10000)) << s.child.out.substr(from);
    for (const char* port : {":audio_in_0", ":audio_out_7", ":midi_control_in", ":midi_out"})
        EXPECT_TRUE(jack_server_has_port(s.client_name + port)) << port;
    EXPECT_TRUE(wait_for(
        [&] {
            return jack_server_ports_connected(s.client_name + ":audio_out_0", PEER_NAME + ":receive") &&
                   jack_server_ports_connected(PEER_NAME + ":send", s.client_name + ":audio_in_0") &&
                   jack_server_ports_connected(PEER_NAME + ":pads", s.client_name + ":midi_control_in");
        },
        5.0 * WAIT_SCALE))
        << "connections not restored";
    s.peer.listen(300);
    EXPECT_GT(s.peer.heard.load(), 0u);
    EXPECT_NEAR(s.peer.peak.load(), 0.5f, 1e-6f) << "clip 0 plays on";
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// The grid: a take ended, undone, recorded on and redone is saved with its final length.
void redo_of_a_take_end_saves_it(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start_terminal("", "Mode: NORMAL"));
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"t"}));
    sleep_ms(1000);
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"t"}));
    ASSERT_TRUE(wait_for([&] { return wav_frames(s.path("samples/clip_0.wav")) > 0; }, 5.0));
    long first = wav_frames(s.path("samples/clip_0.wav"));
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"u"}));
    sleep_ms(1000);
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"C-r"}));
    EXPECT_TRUE(wait_for([&] { return wav_frames(s.path("samples/clip_0.wav")) > first + 40000; }, 5.0))
        << "saved: " << wav_frames(s.path("samples/clip_0.wav")) << ", first take " << first;
    // A take still running when Q ends the grid is saved too.
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"l", "t"}));
    sleep_ms(500);
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Q"}));
    EXPECT_TRUE(s.screen_has("EXIT=0", 10000)) << tmux_screen_text(&s.tmux);
    EXPECT_GT(wav_frames(s.path("samples/clip_1.wav")), 10000);
}

// A second Ostinel in the same directory is refused before it touches JACK; the first goes on.
void second_instance_in_one_directory_is_refused(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start());
    ChildProcess second;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        process_run(&second, OSTINEL_BINARY, {"-i", "-n", named("stage-second")}, 10000, {s.work_dir, {}}));
    EXPECT_LT(seconds_since(started), 5.0);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "samples/ is in use by another Ostinel (pid " + std::to_string(s.child.pid) + ")\n");
    EXPECT_FALSE(jack_server_has_port(named("stage-second") + ":audio_in_0"));
    EXPECT_GT(s.record(6, 200), 0);
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
    // Once it is gone, the directory is free again.
    ASSERT_NO_FATAL_FAILURE(s.start(named("stage-third")));
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// A name already taken: JACK gives the second client another, and the banner shows that one.
void banner_shows_the_name_jack_gave(Stage& s) {
    const std::string same = named("stage-same");
    ASSERT_NO_FATAL_FAILURE(s.start(same));
    ChildProcess& second = s.others.emplace_back();
    std::string other_dir = s.make_dir();
    ASSERT_TRUE(process_start_ostinel(&second, {"-i", "-n", same}, {other_dir, {}}));
    ASSERT_TRUE(process_wait_for_output(&second, PROMPT_BANNER, 20000)) << second.out << second.err;
    size_t at = second.out.find("Client name: ");
    ASSERT_NE(at, std::string::npos);
    std::string name = second.out.substr(at + 13, second.out.find('\n', at) - at - 13);
    EXPECT_NE(name, same);
    EXPECT_EQ(name.rfind(same, 0), 0u) << name;
    EXPECT_TRUE(jack_server_has_port(name + ":audio_in_0")) << name;
    EXPECT_TRUE(jack_server_has_port(same + ":audio_in_0"));
}

// ---------------------------------------------------------------------------------------------
// Unsafe

// Standard output, input or error closed: nothing of ours lands in the JACK library's files, the
// program runs as usual. Run in a private mount namespace with its own /dev/shm (and a server of
// its own there), never against the machine's own JACK database.
void closed_descriptors_stay_ours(Stage& s) {
    // The namespace runs a server of its own; the row's own is not needed meanwhile.
    jack_server_stop(&s.server);
    std::string server = s.server.name + "-ns";
    std::ofstream script(s.path("run.sh"));
    script
        << "set -u\n"
        << "mount -t tmpfs -o size=1g tmpfs /dev/shm || exit 90\n"
        << "export JACK_DEFAULT_SERVER=" << server << " JACK_NO_START_SERVER=1\n"
        << "jackd --no-realtime -n " << server << " -d dummy -r 48000 -p 256 >jackd.log 2>&1 &\n"
        << "J=$!\n"
        << "i=0; until jack_lsp >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 200 ] && exit 91; sleep 0.05; done\n"
        << "B='" << OSTINEL_BINARY
        << "'\n"
        // Output closed: a take, then quit once it is saved.
        << "(printf 'trigger clip 0\\n'; sleep 0.5; printf 'trigger clip 0\\n'\n"
           " i=0; until [ -s samples/clip_0.wav ]; do i=$((i+1)); [ $i -gt 800 ] && break; sleep 0.05; done\n"
           " printf 'quit\\n') | "
           "\"$B\" -i -n stage-closed-out >&- 2>err_out.txt; echo $? >status_out.txt\n"
        // Input closed: reads end of input at once.
        << "\"$B\" -i -n stage-closed-in <&- >out_in.txt 2>err_in.txt; echo $? >status_in.txt\n"
        // Error closed: a failing load writes its message nowhere.
        << "(printf 'load 3 missing.wav\\n'; sleep 0.5; printf 'quit\\n') | "
           "\"$B\" -i -n stage-closed-err >out_err.txt 2>&-; echo $? >status_err.txt\n"
        << "grep -rl -e 'Ostinel started' -e 'Failed to load' -e 'Shutting down' /dev/shm >leaked.txt\n"
        << "ls -a /dev/shm >shm.txt\n"
        << "kill -TERM $J; wait $J; echo $? >status_jackd.txt\n";
    script.close();
    ChildProcess ns;
    ASSERT_TRUE(process_run(&ns, "unshare", {"-m", "--propagation", "private", "sh", s.path("run.sh")},
                            120000, {s.work_dir, {}}));
    EXPECT_EQ(ns.exit_code, 0) << ns.out << ns.err << read_text(s.path("jackd.log"));
    EXPECT_EQ(read_text(s.path("status_out.txt")), "0\n") << read_text(s.path("err_out.txt"));
    EXPECT_EQ(read_text(s.path("status_in.txt")), "0\n") << read_text(s.path("err_in.txt"));
    EXPECT_EQ(read_text(s.path("status_err.txt")), "0\n");
    EXPECT_EQ(read_text(s.path("leaked.txt")), "") << read_text(s.path("shm.txt"));
    EXPECT_NE(read_text(s.path("shm.txt")).find("jack_db"), std::string::npos)
        << "the library made its database";
    EXPECT_GT(wav_frames(s.path("samples/clip_0.wav")), 0) << "the take of the run without output";
    std::string out_in = read_text(s.path("out_in.txt"));
    EXPECT_NE(out_in.find("> \nShutting down...\n"), std::string::npos) << out_in;
    EXPECT_EQ(out_in.find("Unknown command"), std::string::npos) << out_in;
    EXPECT_NE(read_text(s.path("out_err.txt")).find("Loading missing.wav into clip 3...\n"),
              std::string::npos);
    EXPECT_EQ(read_text(s.path("status_jackd.txt")), "0\n");
}

// A link planted where a clip is saved: the save replaces the link, the file it named is untouched.
void save_never_follows_a_planted_link(Stage& s) {
    std::filesystem::create_directories(s.path("outside"));
    std::filesystem::create_directories(s.path("samples"));
    write_bytes(s.path("outside/private.conf"), "password=stage\n");
    ASSERT_EQ(chmod(s.path("outside/private.conf").c_str(), 0600), 0);
    ASSERT_EQ(symlink("../outside/private.conf", s.path("samples/clip_3.wav").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(s.start());
    long take = s.record(3, 200);
    ASSERT_GT(take, 0) << s.child.err;
    size_t from = s.child.out.size();
    s.send("save 3");
    ASSERT_TRUE(
        s.out_has("Saved clip 3 to samples/clip_3.wav (" + std::to_string(take) + " samples)\n", from))
        << s.child.out.substr(from) << s.child.err;
    EXPECT_EQ(read_text(s.path("outside/private.conf")), "password=stage\n");
    struct stat st;
    ASSERT_EQ(stat(s.path("outside/private.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(s.path("samples/clip_3.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(wav_frames(s.path("samples/clip_3.wav")), take);
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// Control characters typed or in file names come back escaped, never raw.
void echoed_input_never_drives_the_terminal(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.send("\x1b]0;TITLE\x07");
    EXPECT_TRUE(s.out_has("Unknown command: \\e]0;TITLE\\x07\n"));
    s.send("load 2 \x1b[5mblink.wav");
    EXPECT_TRUE(s.out_has("Loading \\e[5mblink.wav into clip 2...\n"));
    EXPECT_TRUE(s.err_has("Failed to load \\e[5mblink.wav into clip 2\n"));
    s.send("trigger \x1b[2J 1");
    EXPECT_TRUE(s.out_has("Unknown trigger type: \\e[2J\n"));
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
    for (char control : {'\x1b', '\x07'}) {
        EXPECT_EQ(s.child.out.find(control), std::string::npos) << s.child.out;
        EXPECT_EQ(s.child.err.find(control), std::string::npos) << s.child.err;
    }
}

// NaN and infinity in a loaded float file never reach the outputs; the load says how many.
void non_finite_samples_never_reach_the_outputs(Stage& s) {
    std::vector<float> samples(48000, 0.25f);
    for (size_t i = 0; i < 3840; i++)
        samples[i * 12] =
            i < 1280 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    ASSERT_EQ(save_wav_float(s.path("hostile.wav").c_str(), samples.data(), samples.size(), 48000), 0);
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.open_peer());
    s.send("load 0 hostile.wav");
    ASSERT_TRUE(s.out_has(
        "Loaded clip 0 from hostile.wav (48000 samples, 48000 Hz); 3840 non-finite samples set to 0\n"))
        << s.child.out;
    s.peer.listen(600);
    EXPECT_GE(s.peer.heard.load(), 20u * 256u);
    EXPECT_EQ(s.peer.non_finite.load(), 0u);
    EXPECT_NEAR(s.peer.peak.load(), 0.25f, 1e-6f);
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// Numbers that do not fit are out of range; requests outside the grid or for an empty clip say so.
void numbers_that_do_not_fit_are_out_of_range(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.send("trigger clip 4294967296");
    s.send("trigger scene 4294967296");
    sleep_ms(300);
    s.send("save 0");
    EXPECT_TRUE(s.out_has("Saving clip 0...\n"));
    EXPECT_TRUE(s.err_has("Clip 0 is empty, nothing saved\n")) << "clip 0 must not be recording";
    s.send("save 64");
    EXPECT_TRUE(s.out_has("Saving clip 64...\n"));
    EXPECT_TRUE(s.err_has("Failed to save clip 64 to samples/clip_64.wav\n"));
    s.send("load 64 f.wav");
    EXPECT_TRUE(s.out_has("Loading f.wav into clip 64...\n"));
    EXPECT_TRUE(s.err_has("Failed to load f.wav into clip 64\n"));
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
    EXPECT_FALSE(std::filesystem::exists(s.path("samples/clip_0.wav")));
    EXPECT_FALSE(std::filesystem::exists(s.path("samples/clip_64.wav")));

    ChildProcess bad;
    ASSERT_TRUE(process_run(&bad, OSTINEL_BINARY, {"-c", "4294967296", "-i"}, 10000, {s.work_dir, {}}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Control channel must be 0-15\n");
}

// ---------------------------------------------------------------------------------------------
// Wrong or slow

// A file of 600 MB loads as fast and as small as a clip: only what the clip holds is read.
void long_file_loads_only_what_the_clip_holds(Stage& s) {
    const uint32_t data_size = 600u * 1000u * 1000u;  // 16-bit stereo: 150 000 000 frames
    write_bytes(s.path("long.wav"), wav_header(1, 2, 48000, 16, data_size));
    ASSERT_EQ(truncate(s.path("long.wav").c_str(), 44 + static_cast<off_t>(data_size)), 0);  // a hole
    ASSERT_NO_FATAL_FAILURE(s.start());
    long before = peak_rss_kib(s.child.pid);
    auto asked = std::chrono::steady_clock::now();
    s.send("load 6 long.wav");
    ASSERT_TRUE(s.out_has("Loaded clip 6 from long.wav (150000000 samples, 48000 Hz)\n", 0, 20000));
    double took = seconds_since(asked);
    long after = peak_rss_kib(s.child.pid);
    EXPECT_LT(took, 1.5);
    EXPECT_LT(after - before, 16 * 1024) << "KiB more at peak";
    // The worker is free at once for the next take's save.
    EXPECT_GT(s.record(1, 100), 0);
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// A block align that is not channels x bytes per sample is refused like any unsupported format.
void wrong_block_align_is_refused(Stage& s) {
    std::string file = with_block_align(wav_header(1, 1, 48000, 16, 19200), 4) + std::string(19200, '\x10');
    write_bytes(s.path("align.wav"), file);
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.send("load 1 align.wav");
    EXPECT_TRUE(s.err_has("Failed to load align.wav into clip 1\n"));
    s.send("save 1");
    EXPECT_TRUE(s.err_has("Clip 1 is empty, nothing saved\n"));
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
    EXPECT_EQ(s.child.out.find("Loaded clip 1"), std::string::npos);
}

// A note-on with a data byte of 0x80 or more is passed through untouched, never taken as a pad.
void malformed_note_on_is_passed_through(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start());
    ASSERT_NO_FATAL_FAILURE(s.open_peer());
    ASSERT_TRUE(s.peer.send_until_heard({0x90, 0xC5, 0x40}, 1));
    sleep_ms(200);
    // Each one sent again came through as it was, none answered as a pad.
    std::vector<std::vector<uint8_t>> events = s.peer.received_events();
    for (const std::vector<uint8_t>& event : events)
        EXPECT_EQ(event, (std::vector<uint8_t>{0x90, 0xC5, 0x40}));
    s.send("save 5");
    EXPECT_TRUE(s.err_has("Clip 5 is empty, nothing saved\n"));
    // A well-formed pad note still acts: answered with the empty clip's velocity 0.
    const uint32_t heard = static_cast<uint32_t>(events.size());
    ASSERT_TRUE(s.peer.send_until_heard({0x90, 0x05, 0x40}, heard + 1));
    EXPECT_EQ(s.peer.received_events()[heard], (std::vector<uint8_t>{0x90, 0x05, 0x00}));
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// The grid: one Esc asks first; an arrow key split across the network is an arrow key; arrows in
// the command line insert nothing.
void grid_escape_asks_before_quitting(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start_terminal("", "Mode: NORMAL"));
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Escape"}));
    EXPECT_TRUE(s.screen_has("Press Esc again to quit"));
    sleep_ms(2500);
    std::string screen = tmux_screen_text(&s.tmux);
    EXPECT_EQ(screen.find("Press Esc again to quit"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("EXIT="), std::string::npos) << screen;

    // Esc, 50 ms, then the rest of "cursor up": the cursor moves from row 0 to row 7.
    ASSERT_TRUE(tmux_send_bytes_apart(&s.tmux, "\x1b", 50, "OA"));
    EXPECT_TRUE(s.screen_has("Selected: Clip 56 ")) << tmux_screen_text(&s.tmux);
    screen = tmux_screen_text(&s.tmux);
    EXPECT_EQ(screen.find("EXIT="), std::string::npos) << screen;

    // Arrow keys on the command line: nothing inserted; the command still runs.
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {":"}));
    ASSERT_TRUE(tmux_send_text(&s.tmux, "save 56"));
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Left", "Up", "Right", "Down"}));
    EXPECT_TRUE(s.screen_has(":save 56"));
    screen = tmux_screen_text(&s.tmux);
    EXPECT_EQ(screen.find("[A"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("OA"), std::string::npos) << screen;
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Enter"}));

    // Esc twice quits.
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Escape"}));
    sleep_ms(300);
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Escape"}));
    EXPECT_TRUE(s.screen_has("EXIT=0", 10000)) << tmux_screen_text(&s.tmux);
}

// The panel takes every waiting key each frame, and its Stop/Play keeps the connections.
void panel_keeps_up_and_keeps_connections(Stage& s) {
    ASSERT_NO_FATAL_FAILURE(s.start_terminal("-g", "Beat: 1 / 8"));
    ASSERT_NO_FATAL_FAILURE(s.open_peer());
    // Space: the label shows Stop; Space: stopped; Space: started again.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(tmux_send_keys(&s.tmux, {"Space"}));
        sleep_ms(400);
    }
    EXPECT_TRUE(wait_for(
        [&] {
            return jack_server_ports_connected(s.client_name + ":audio_out_0", PEER_NAME + ":receive") &&
                   jack_server_ports_connected(PEER_NAME + ":send", s.client_name + ":audio_in_0") &&
                   jack_server_ports_connected(s.client_name + ":midi_out", PEER_NAME + ":feedback");
        },
        5.0 * WAIT_SCALE))
        << "connections lost by Stop/Play";

    // A flood of keys, then q: it quits within a couple of seconds, not after the flood's length.
    ASSERT_TRUE(tmux_send_key_repeated(&s.tmux, "Left", 3000));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(tmux_send_keys(&s.tmux, {"q"}));
    EXPECT_TRUE(s.screen_has("EXIT=0", 15000)) << tmux_screen_text(&s.tmux);
    EXPECT_LT(seconds_since(asked), 3.0);
}

// Temporary files of a save killed before its rename are removed at start; a live writer's stay.
void stale_temporary_files_are_removed(Stage& s) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::filesystem::create_directories(s.path("samples"));
    std::string stale = "samples/clip_1.wav.tmp." + std::to_string(dead) + ".0";
    std::string live = "samples/clip_2.wav.tmp." + std::to_string(getpid()) + ".3";
    write_bytes(s.path(stale), std::string(1000, 'x'));
    write_bytes(s.path(live), "x");
    write_bytes(s.path("samples/clip_1.wav"), "kept");
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_FALSE(std::filesystem::exists(s.path(stale)));
    EXPECT_TRUE(std::filesystem::exists(s.path(live)));
    EXPECT_EQ(read_text(s.path("samples/clip_1.wav")), "kept");
    s.send("quit");
    ASSERT_NO_FATAL_FAILURE(s.expect_orderly_exit());
}

// An unknown terminal ends the grid and the panel before JACK is touched; a SIGINT early in
// start-up ends the program in order.
void start_up_faults_end_in_order(Stage& s) {
    for (const char* option : {"-t", "-g"}) {
        SCOPED_TRACE(option);
        ChildProcess bad;
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(process_run(&bad, OSTINEL_BINARY, {option, "-n", named("stage-term")}, 10000,
                                {s.work_dir, {"TERM=ost-no-such-terminal"}}));
        EXPECT_LT(seconds_since(started), 3.0);
        EXPECT_EQ(bad.exit_code, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(
            bad.err,
            "Unknown terminal type \"ost-no-such-terminal\" (TERM): set TERM to a known type, or use -i for "
            "line commands\n");
        EXPECT_FALSE(jack_server_has_port(named("stage-term") + ":audio_in_0"));
    }
    // A signal at points of the start from the moment the program catches it (before, the loader
    // still runs, and a sanitizer build's loader takes long on a busy machine).
    for (int delay_ms : {0, 50, 100, 150}) {
        SCOPED_TRACE(delay_ms);
        ChildProcess& early = s.others.emplace_back();
        ASSERT_TRUE(process_start_ostinel(&early, {"-i", "-n", named("stage-early")}, {s.work_dir, {}}));
        ASSERT_TRUE(wait_for([&] { return catches_sigint(early.pid); }, 10.0 * WAIT_SCALE));
        sleep_ms(delay_ms);
        ASSERT_TRUE(process_signal(&early, SIGINT));
        ASSERT_TRUE(process_wait_exit(&early, 10000)) << "the SIGINT was swallowed";
        EXPECT_EQ(early.term_signal, 0);
        EXPECT_EQ(early.exit_code, 0) << early.err;
        EXPECT_NE(early.out.find("Shutting down...\n"), std::string::npos) << early.out;
    }
}

struct Row {
    const char* name;
    void (*run)(Stage&);
};

const Row ROWS[] = {
    {"QueuedWorkIsDoneAtTheEnd", queued_work_is_done_at_the_end},
    {"TakeInProgressIsSavedHoweverTheProgramEnds", take_in_progress_is_saved_however_the_program_ends},
    {"ServerRestartIsSurvived", server_restart_is_survived},
    {"RedoOfATakeEndSavesIt", redo_of_a_take_end_saves_it},
    {"SecondInstanceInOneDirectoryIsRefused", second_instance_in_one_directory_is_refused},
    {"BannerShowsTheNameJackGave", banner_shows_the_name_jack_gave},
    {"ClosedDescriptorsStayOurs", closed_descriptors_stay_ours},
    {"SaveNeverFollowsAPlantedLink", save_never_follows_a_planted_link},
    {"EchoedInputNeverDrivesTheTerminal", echoed_input_never_drives_the_terminal},
    {"NonFiniteSamplesNeverReachTheOutputs", non_finite_samples_never_reach_the_outputs},
    {"NumbersThatDoNotFitAreOutOfRange", numbers_that_do_not_fit_are_out_of_range},
    {"LongFileLoadsOnlyWhatTheClipHolds", long_file_loads_only_what_the_clip_holds},
    {"WrongBlockAlignIsRefused", wrong_block_align_is_refused},
    {"MalformedNoteOnIsPassedThrough", malformed_note_on_is_passed_through},
    {"GridEscapeAsksBeforeQuitting", grid_escape_asks_before_quitting},
    {"PanelKeepsUpAndKeepsConnections", panel_keeps_up_and_keeps_connections},
    {"StaleTemporaryFilesAreRemoved", stale_temporary_files_are_removed},
    {"StartUpFaultsEndInOrder", start_up_faults_end_in_order},
};

class StageRow : public Stage, public ::testing::WithParamInterface<Row> {};

TEST_P(StageRow, HoldsUp) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Faults, StageRow, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
