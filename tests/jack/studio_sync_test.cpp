// Ostinel in a JACK studio, under a private server, with JACK's own tools and a test client of
// our own as the rest of the studio: following jack_transport's start, stop and relocation with
// pad notes quantized to JACK's beats; following a timebase master at 90 BPM; driving JACK's
// transport; --timebase-master read by jack_showtime and a second master refused politely;
// --clock-transport's Start, Stop, Song Position Pointer and Continue among the ticks on midi_out.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "jack_server.h"
#include "line_session.h"
#include "process.h"
#include "text_lines.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint32_t MAX_EVENTS = 8192;

struct Received {
    uint64_t frame;  // the peer's own frame count
    uint8_t size;
    uint8_t bytes[3];
};

// The rest of the studio: sends pad notes, watches clip 0 of an in-process engine and JACK's frame,
// records what arrives from the engine's midi_out, and may be timebase master at 90 BPM.
struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* listen = nullptr;
    const Engine* engine = nullptr;  // watched when set

    std::atomic<uint64_t> frames{0};
    std::atomic<bool> pad_request{false};
    std::atomic<int64_t> pad_sent_at{-1};        // JACK frame of the period the note went in
    std::atomic<int64_t> recording_seen_at{-1};  // JACK frame of the first period clip 0 records
    std::atomic<bool> watching{false};
    std::atomic<uint32_t> xruns{0};

    Received events[MAX_EVENTS];
    std::atomic<uint32_t> event_count{0};

    void process(jack_nframes_t nframes) {
        uint64_t base = frames.load();
        jack_position_t pos;
        jack_transport_query(client, &pos);
        void* out = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(out);
        if (pad_request.exchange(false)) {
            const uint8_t note_on[3] = {0x90, 0, 100};
            jack_midi_event_write(out, 0, note_on, 3);
            pad_sent_at.store(pos.frame);
            watching.store(true);
        }
        if (engine && watching.load() && recording_seen_at.load() < 0 &&
            engine->clips[0].state.load() == CLIP_RECORDING)
            recording_seen_at.store(pos.frame);
        read_midi(nframes, base);
        frames.store(base + nframes);
    }

    void read_midi(jack_nframes_t nframes, uint64_t base) {
        void* in = jack_port_get_buffer(listen, nframes);
        uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, k) != 0) break;
            uint32_t n = event_count.load();
            if (n >= MAX_EVENTS) break;
            Received& r = events[n];
            r.frame = base + event.time;
            r.size = static_cast<uint8_t>(event.size < 3 ? event.size : 3);
            for (uint8_t b = 0; b < r.size; b++) r.bytes[b] = event.buffer[b];
            event_count.store(n + 1, std::memory_order_release);
        }
    }

    // How many of what arrived so far start with `status`.
    uint32_t count_of(uint8_t status) const {
        uint32_t n = event_count.load(std::memory_order_acquire);
        uint32_t found = 0;
        for (uint32_t k = 0; k < n; k++) found += events[k].bytes[0] == status;
        return found;
    }

    std::vector<Received> received() const {
        uint32_t n = event_count.load(std::memory_order_acquire);
        return std::vector<Received>(events, events + n);
    }
};

// The peer as timebase master: 4/4 at 90 BPM, 1920 ticks per beat, counted from JACK's frame 0.
void publish_90_bpm(jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int, void*) {
    double beats = pos->frame / (RATE * 60.0 / 90.0);
    double whole = std::floor(beats);
    pos->valid = static_cast<jack_position_bits_t>(pos->valid | JackPositionBBT);
    pos->bar = static_cast<int32_t>(whole) / 4 + 1;
    pos->beat = static_cast<int32_t>(whole) % 4 + 1;
    pos->tick = static_cast<int32_t>((beats - whole) * 1920.0);
    pos->bar_start_tick = (pos->bar - 1) * 4 * 1920.0;
    pos->beats_per_bar = 4.0f;
    pos->beat_type = 4.0f;
    pos->ticks_per_beat = 1920.0;
    pos->beats_per_minute = 90.0;
}

class StudioSync : public JackEngineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_dir.ok());
        ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
    }

    void TearDown() override {
        if (tool.pid > 0) {
            process_send_line(&tool, "quit");
            process_cleanup(&tool);
        }
        process_cleanup(&program);
        jack_peer_close(peer->client);
        JackEngineTest::TearDown();
    }

    void open_peer(const std::string& source_client) {
        peer->client =
            jack_client_open(jack_client_name("ostinel-sync-peer").c_str(), JackNoStartServer, nullptr);
        ASSERT_NE(peer->client, nullptr);
        peer->pads = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->listen = jack_port_register(peer->client, "listen", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->pads && peer->listen);
        ASSERT_TRUE(jack_peer_activate(peer->client, jack_peer_process<Peer, &Peer::process>, peer.get(),
                                       &peer->xruns));
        std::string pads = jack_peer_port(peer->client, "pads");
        std::string listen = jack_peer_port(peer->client, "listen");
        ASSERT_EQ(jack_connect(peer->client, pads.c_str(), (source_client + ":midi_control_in").c_str()), 0);
        ASSERT_EQ(jack_connect(peer->client, (source_client + ":midi_out").c_str(), listen.c_str()), 0);
    }

    void start_tool() {
        ASSERT_TRUE(process_start(&tool, "jack_transport", {}));
        ASSERT_TRUE(process_wait_for_output(&tool, "jack_transport> ", 10000)) << tool.out << tool.err;
    }

    void tool_says(const std::string& line) {
        size_t from = tool.out.size();
        ASSERT_TRUE(process_send_line(&tool, line));
        ASSERT_TRUE(process_wait_for_output(&tool, "jack_transport> ", 5000, from)) << tool.out;
    }

    jack_transport_state_t jack_state(jack_nframes_t* frame = nullptr) {
        jack_position_t pos;
        jack_transport_state_t state = jack_transport_query(peer->client, &pos);
        if (frame) *frame = pos.frame;
        return state;
    }

    int32_t transport_state() const { return engine->transport->state_atomic.load(); }

    struct Take {
        int64_t sent_at;      // JACK frame of the period the note went in
        int64_t recorded_at;  // JACK frame of the first period clip 0 records, or -1
        bool quiet;           // no xrun of the server from the note to the take
    };

    // Sends a pad note for clip 0 and tells when it went in and when the clip started recording.
    Take pad_until_recording() {
        uint32_t xruns = peer->xruns.load();
        peer->recording_seen_at.store(-1);
        peer->watching.store(false);
        peer->pad_request.store(true);
        wait_for([&] { return peer->recording_seen_at.load() >= 0; }, 5.0);
        return {peer->pad_sent_at.load(), peer->recording_seen_at.load(), peer->xruns.load() == xruns};
    }

    // The quantized take starts at the first boundary after the note: in the period that reaches
    // it or, as the trigger executes at the start of the period after the one that found it
    // within reach, up to two periods later. A note in a cycle the engine missed in an xrun never
    // reaches it, and a late cycle moves the frames: the frames are judged over a quiet run.
    static void expect_on_the_next_boundary(Take take, int64_t unit) {
        ASSERT_GE(take.sent_at, 0);
        if (take.recorded_at < 0 && !take.quiet) GTEST_SKIP() << "the note was lost to an xrun of the server";
        ASSERT_GE(take.recorded_at, 0) << "the clip never recorded";
        if (!take.quiet) return;
        int64_t boundary = (take.sent_at / unit + 1) * unit;
        EXPECT_GE(take.recorded_at, boundary - static_cast<int64_t>(PERIOD)) << "sent at " << take.sent_at;
        EXPECT_LE(take.recorded_at, boundary + 2 * static_cast<int64_t>(PERIOD))
            << "sent at " << take.sent_at;
    }

    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
    ChildProcess tool;
    ChildProcess program;
    ScopedWorkDir work_dir;
};

// jack_transport starts, stops and relocates; Ostinel follows, and its pads wait for JACK's beats.
TEST_F(StudioSync, FollowsJackTransportAndQuantizesPadsToItsBeats) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-sync"));
    ASSERT_NO_FATAL_FAILURE(open_peer(jack_get_client_name(engine->client)));
    peer->engine = engine.get();
    engine_set_clock_source(engine.get(), CLOCK_SOURCE_JACK);
    engine_set_quantize_mode(engine.get(), QUANTIZE_BEAT);
    engine_wait_for_submitted_commands(engine.get());
    ASSERT_NO_FATAL_FAILURE(start_tool());

    tool_says("play");
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PLAYING; }));
    ASSERT_TRUE(wait_for([&] { return engine->transport->beat_position_atomic.load() == 1; }));
    jack_nframes_t frame = 0;
    jack_state(&frame);
    // Our ticks come from JACK's frame at our own 120 BPM: a tick every 1000 frames.
    EXPECT_NEAR(engine->transport->clock_count_atomic.load(), frame / 1000.0, 3.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(130));  // somewhere inside a beat
    expect_on_the_next_boundary(pad_until_recording(), 24000);
    if (IsSkipped()) return;

    tool_says("stop");
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PAUSED; }));
    uint32_t kept = engine->transport->clock_count_atomic.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine->transport->clock_count_atomic.load(), kept) << "a JACK stop keeps the position";

    tool_says("locate 480000");  // bar 5 of four 24000-frame beats
    ASSERT_TRUE(wait_for([&] { return engine->transport->bar_position_atomic.load() == 5; }));
    EXPECT_EQ(engine->transport->beat_position_atomic.load(), 0u);
    EXPECT_EQ(engine->transport->clock_count_atomic.load(), 480u);
    EXPECT_EQ(transport_state(), TRANSPORT_PAUSED);

    tool_says("play");
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PLAYING; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    engine_trigger_clip(engine.get(), 0);  // the take ends; the next note starts a new one
    engine_reset_clip(engine.get(), 0);
    engine_wait_for_submitted_commands(engine.get());
    ASSERT_EQ(engine->clips[0].state.load(), CLIP_EMPTY);
    expect_on_the_next_boundary(pad_until_recording(), 24000);
}

// Our play, pause and stop start, stop and relocate the whole studio while following.
TEST_F(StudioSync, PlayPauseAndStopDriveJacksTransportWhileFollowing) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-sync"));
    ASSERT_NO_FATAL_FAILURE(open_peer(jack_get_client_name(engine->client)));
    engine_set_clock_source(engine.get(), CLOCK_SOURCE_JACK);
    engine_wait_for_submitted_commands(engine.get());

    engine_transport_play(engine.get());
    ASSERT_TRUE(wait_for([&] { return jack_state() == JackTransportRolling; }));
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PLAYING; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine_transport_pause(engine.get());
    ASSERT_TRUE(wait_for([&] { return jack_state() == JackTransportStopped; }));
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PAUSED; }));
    jack_nframes_t frame = 0;
    jack_state(&frame);
    EXPECT_GT(frame, 0u) << "a pause keeps JACK's position";
    EXPECT_GT(engine->transport->clock_count_atomic.load(), 0u);

    engine_transport_stop(engine.get());
    ASSERT_TRUE(wait_for([&] {
        jack_nframes_t at = 1;
        return jack_state(&at) == JackTransportStopped && at == 0;
    })) << "a stop returns JACK's transport to its start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(transport_state(), TRANSPORT_STOPPED);
    EXPECT_EQ(engine->transport->clock_count_atomic.load(), 0u);
}

// A timebase master at 90 BPM: the tempo shown and the quantize boundaries are its own.
TEST_F(StudioSync, BoundariesFollowATimebaseMasterAt90Bpm) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-sync"));
    ASSERT_NO_FATAL_FAILURE(open_peer(jack_get_client_name(engine->client)));
    peer->engine = engine.get();
    ASSERT_EQ(jack_set_timebase_callback(peer->client, 0, publish_90_bpm, nullptr), 0);
    engine_set_clock_source(engine.get(), CLOCK_SOURCE_JACK);
    engine_set_quantize_mode(engine.get(), QUANTIZE_BEAT);
    engine_wait_for_submitted_commands(engine.get());
    jack_transport_start(peer->client);

    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PLAYING; }));
    ASSERT_TRUE(wait_for([&] { return engine->transport->bpm_atomic_raw.load() == 9000; }))
        << engine->transport->bpm_atomic_raw.load();
    ASSERT_TRUE(wait_for([&] { return engine->transport->beat_position_atomic.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    expect_on_the_next_boundary(pad_until_recording(), 32000);  // a beat at 90 BPM

    // The master leaves: the tempo set here is shown again.
    jack_release_timebase(peer->client);
    EXPECT_TRUE(wait_for([&] { return engine->transport->bpm_atomic_raw.load() == 12000; }));
}

// A fixed-length take counts the master's ticks: two bars at its 90 BPM are 256000 frames, from its
// bar to its bar.
TEST_F(StudioSync, FixedLengthTakeEndsOnTheTimebaseMastersTick) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-fixed"));
    ASSERT_NO_FATAL_FAILURE(open_peer(jack_get_client_name(engine->client)));
    peer->engine = engine.get();
    ASSERT_EQ(jack_set_timebase_callback(peer->client, 0, publish_90_bpm, nullptr), 0);
    engine_set_clock_source(engine.get(), CLOCK_SOURCE_JACK);
    engine_set_quantize_mode(engine.get(), QUANTIZE_BAR);
    ASSERT_EQ(engine_set_record_length(engine.get(), 2, true), 0);
    engine_wait_for_submitted_commands(engine.get());
    jack_transport_start(peer->client);
    ASSERT_TRUE(wait_for([&] { return transport_state() == TRANSPORT_PLAYING; }));
    ASSERT_TRUE(wait_for([&] { return engine->transport->bpm_atomic_raw.load() == 9000; }));
    uint32_t xruns = peer->xruns.load();
    Take take = pad_until_recording();
    ASSERT_GE(take.recorded_at, 0) << "the clip never recorded";
    ASSERT_TRUE(wait_for([&] { return engine->clips[0].state.load() == CLIP_LOOPING; }, 15.0));
    if (peer->xruns.load() != xruns) GTEST_SKIP() << "an xrun of the server moved the frames";
    EXPECT_EQ(engine->clips[0].buffer_size.load(), 256000u);
}

// One "frame = ... BBT: bar|beat|tick" line of jack_showtime.
struct ShowtimeLine {
    uint64_t frame;
    int bar, beat, tick;
};

std::vector<ShowtimeLine> showtime_bbt_lines(const std::string& out) {
    std::vector<ShowtimeLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ShowtimeLine l{};
        size_t bbt = line.find("BBT:");
        if (line.rfind("frame = ", 0) != 0 || bbt == std::string::npos) continue;
        if (sscanf(line.c_str(), "frame = %lu", &l.frame) != 1) continue;
        if (sscanf(line.c_str() + bbt, "BBT: %d|%d|%d", &l.bar, &l.beat, &l.tick) != 3) continue;
        lines.push_back(l);
    }
    return lines;
}

// --timebase-master: jack_showtime reads our BBT; a second Ostinel asking too is refused politely
// and runs on; leaving the internal clock, and the exit, release the timebase.
TEST_F(StudioSync, TimebaseMasterPublishesBbtAndASecondOneIsRefused) {
    ASSERT_TRUE(process_start_ostinel(&program,
                                      {"-i", "--timebase-master", "-n", jack_client_name("ostinel-master")}));
    ASSERT_TRUE(process_wait_for_output(&program, LINE_SESSION_FIRST_PROMPT, 20000)) << program.err;
    EXPECT_EQ(line_session_ask(&program, "play"), "Transport: Playing\n");

    // A client of ours that only counts the server's xruns.
    peer->client =
        jack_client_open(jack_client_name("ostinel-sync-watch").c_str(), JackNoStartServer, nullptr);
    ASSERT_NE(peer->client, nullptr);
    ASSERT_TRUE(jack_peer_activate(
        peer->client, [](jack_nframes_t, void*) { return 0; }, nullptr, &peer->xruns));
    ChildProcess showtime;
    uint32_t xruns = peer->xruns.load();
    process_run(&showtime, "jack_showtime", {}, 400);  // it runs until it is ended
    std::vector<ShowtimeLine> lines = showtime_bbt_lines(showtime.out);
    ASSERT_GT(lines.size(), 10u) << showtime.out.substr(0, 500);
    bool rolling = showtime.out.find("state: Rolling") != std::string::npos;
    EXPECT_TRUE(rolling) << "our play started JACK's transport";
    // A cycle the server ran without us (an xrun) moves JACK's frame on but keeps the BBT we
    // wrote for the cycle before: the position is checked only when no cycle was skipped.
    const bool quiet = peer->xruns.load() == xruns;
    if (!quiet) printf("BBT not checked: an xrun of the server while jack_showtime ran\n");
    for (const ShowtimeLine& l : {lines.front(), lines.back()}) {
        if (!quiet) break;
        // 4/4 at 120 BPM from JACK's frame 0: 24000 frames a beat, 1920 ticks in each.
        uint64_t ticks = l.frame * 1920 / 24000;
        EXPECT_EQ(l.bar, static_cast<int>(ticks / 1920 / 4 + 1)) << l.frame;
        EXPECT_EQ(l.beat, static_cast<int>(ticks / 1920 % 4 + 1)) << l.frame;
        EXPECT_NEAR(l.tick, static_cast<double>(ticks % 1920), 1.0) << l.frame;
    }

    // In a directory of its own: one Ostinel per samples/.
    ChildProcess second;
    char second_dir[] = "/tmp/ostinel-second-XXXXXX";
    ASSERT_NE(mkdtemp(second_dir), nullptr);
    ASSERT_TRUE(process_start_ostinel(
        &second, {"-i", "--timebase-master", "-n", jack_client_name("ostinel-second")}, {second_dir, {}}));
    ASSERT_TRUE(process_wait_for_output(&second, LINE_SESSION_FIRST_PROMPT, 20000)) << second.err;
    EXPECT_EQ(second.err, "JACK timebase master already taken\n");
    EXPECT_EQ(line_session_ask(&second, "clock midi"), "Clock source: MIDI\n");
    ASSERT_TRUE(process_send_line(&second, "quit"));
    ASSERT_TRUE(process_wait_exit(&second, 10000));
    std::filesystem::remove_all(second_dir);
    EXPECT_EQ(second.exit_code, 0);

    // Leaving the internal clock gives the timebase up: another client may take it now.
    jack_client_t* other =
        jack_client_open(jack_client_name("ostinel-sync-other").c_str(), JackNoStartServer, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "still held";
    EXPECT_EQ(line_session_ask(&program, "clock jack"), "Clock source: JACK\n");
    EXPECT_EQ(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0);
    jack_release_timebase(other);
    EXPECT_EQ(line_session_ask(&program, "clock internal"), "Clock source: Internal\n");
    EXPECT_NE(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "taken again";
    ASSERT_TRUE(process_send_line(&program, "quit"));
    ASSERT_TRUE(process_wait_exit(&program, 10000));
    EXPECT_EQ(program.exit_code, 0) << program.err;
    EXPECT_EQ(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "released at exit";
    jack_client_close(other);
}

// What --clock-transport sends on midi_out for a session of play, pause, play, stop, play. Each
// step waits for what it brings to reach the peer: a run for its Start or Continue and a few
// ticks, and, with the option, a pause or stop for its Stop. The steps whose bytes never came
// are added to `missing`.
std::vector<Received> clock_session(ChildProcess* program, Peer* peer, bool messages, std::string* missing) {
    constexpr uint32_t TICKS_A_RUN = 6;
    std::vector<std::string> steps = {"play", "pause", "play", "stop", "play", "stop"};
    for (const std::string& step : steps) {
        uint32_t ticks = peer->count_of(MIDI_TIMING_CLOCK);
        uint32_t stops = peer->count_of(MIDI_STOP);
        line_session_ask(program, step);
        if (step == "play") {
            if (!wait_for([&] { return peer->count_of(MIDI_TIMING_CLOCK) >= ticks + TICKS_A_RUN; }))
                *missing += " no ticks after " + step + ";";
        } else if (messages) {
            if (!wait_for([&] { return peer->count_of(MIDI_STOP) > stops; }))
                *missing += " no Stop after " + step + ";";
        }
    }
    return peer->received();
}

class ClockTransport : public StudioSync {
protected:
    std::vector<Received> run_session(const std::vector<std::string>& options) {
        std::string name = jack_client_name("ostinel-clock");
        std::vector<std::string> args = {"-i", "-n", name};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_TRUE(process_start_ostinel(&program, args));
        EXPECT_TRUE(process_wait_for_output(&program, LINE_SESSION_FIRST_PROMPT, 20000)) << program.err;
        open_peer(name);
        xruns_at_start = peer->xruns.load();
        bool messages = std::find(options.begin(), options.end(), "--clock-transport") != options.end();
        return clock_session(&program, peer.get(), messages, &missing);
    }

    // What a cycle the server skipped for the peer (an xrun) took with it is missing only then.
    void expect_nothing_missing() {
        if (!missing.empty() && !quiet()) GTEST_SKIP() << "lost to an xrun of the server:" << missing;
        EXPECT_EQ(missing, "");
    }

    // After an xrun the peer may have read the port buffer of a cycle the engine missed again,
    // or counted a period the engine never ran: the order and frames it saw need a quiet run.
    bool quiet() const { return peer->xruns.load() == xruns_at_start; }

    uint32_t xruns_at_start = 0;
    std::string missing;
};

std::vector<uint8_t> first_bytes(const std::vector<Received>& events, bool ticks) {
    std::vector<uint8_t> bytes;
    for (const Received& r : events)
        if ((r.bytes[0] == MIDI_TIMING_CLOCK) == ticks) bytes.push_back(r.bytes[0]);
    return bytes;
}

TEST_F(ClockTransport, StartStopPositionAndContinueComeAtTheirFramesAmongTheTicks) {
    std::vector<Received> events = run_session({"--clock-transport"});
    ASSERT_NO_FATAL_FAILURE(expect_nothing_missing());
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(first_bytes(events, true).size(), 10u);
    if (!quiet()) GTEST_SKIP() << "an xrun of the server disturbed what the peer saw of the session";
    EXPECT_EQ(first_bytes(events, false),
              (std::vector<uint8_t>{MIDI_START, MIDI_STOP, MIDI_SONG_POSITION, MIDI_CONTINUE, MIDI_STOP,
                                    MIDI_START, MIDI_STOP}));
    // Each message is followed by the ticks of its run; a Start's first tick comes a whole tick
    // interval (1000 frames at 120 BPM) after it, a Continue's within one interval.
    uint64_t last_frame = 0;
    for (size_t k = 0; k < events.size(); k++) {
        const Received& r = events[k];
        EXPECT_GE(r.frame, last_frame) << "in time order";
        last_frame = r.frame;
        if (r.bytes[0] == MIDI_SONG_POSITION) {
            ASSERT_EQ(r.size, 3u);
            uint32_t ticks_before = 0;
            for (size_t j = 0; j < k; j++) ticks_before += events[j].bytes[0] == MIDI_TIMING_CLOCK;
            EXPECT_EQ(r.bytes[1] | (r.bytes[2] << 7), ticks_before / 6) << "sixteenths played so far";
            ASSERT_LT(k + 1, events.size());
            EXPECT_EQ(events[k + 1].frame, r.frame) << "Continue at the same frame";
        }
        bool starts = r.bytes[0] == MIDI_START || r.bytes[0] == MIDI_CONTINUE;
        if (!starts || k + 1 >= events.size()) continue;
        const Received& tick = events[k + 1];
        EXPECT_EQ(tick.bytes[0], MIDI_TIMING_CLOCK);
        if (r.bytes[0] == MIDI_START) {
            EXPECT_EQ(tick.frame - r.frame, 999u);
        } else {
            EXPECT_LE(tick.frame - r.frame, 1000u);
        }
    }
}

TEST_F(ClockTransport, WithoutTheOptionOnlyTimingClockIsSent) {
    std::vector<Received> events = run_session({});
    ASSERT_NO_FATAL_FAILURE(expect_nothing_missing());
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(first_bytes(events, false), std::vector<uint8_t>{});
    EXPECT_GT(first_bytes(events, true).size(), 10u);
    for (const Received& r : events) EXPECT_EQ(r.size, 1u);
}

// --timebase-master: a client that takes the timebase from us is said so, and once it lets go the
// program takes the timebase back by itself.
TEST_F(StudioSync, TimebaseTakenByAnotherClientIsReportedAndTakenBack) {
    ASSERT_TRUE(process_start_ostinel(&program,
                                      {"-i", "--timebase-master", "-n", jack_client_name("ostinel-master")}));
    ASSERT_TRUE(process_wait_for_output(&program, LINE_SESSION_FIRST_PROMPT, 20000)) << program.err;
    jack_client_t* other =
        jack_client_open(jack_client_name("ostinel-sync-other").c_str(), JackNoStartServer, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(jack_activate(other), 0);
    EXPECT_NE(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "ours at the start";
    ASSERT_EQ(jack_set_timebase_callback(other, 0, publish_90_bpm, nullptr), 0);  // taken outright
    EXPECT_TRUE(process_wait_for_error(&program, "JACK timebase master taken by another client\n", 5000))
        << program.err;
    jack_release_timebase(other);
    // The program looks once a second; asking sooner would take the free timebase ourselves.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NE(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "taken back";
    process_read(&program, 10);
    EXPECT_EQ(count_lines(program.err, "JACK timebase master taken by another client\n"), 1u) << program.err;
    ASSERT_TRUE(process_send_line(&program, "quit"));
    ASSERT_TRUE(process_wait_exit(&program, 10000));
    EXPECT_EQ(program.exit_code, 0) << program.err;
    EXPECT_EQ(jack_set_timebase_callback(other, 1, publish_90_bpm, nullptr), 0) << "released at exit";
    jack_client_close(other);
}

}  // namespace
