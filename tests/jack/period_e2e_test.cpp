// The period under a real JACK server: a test client of our own sends pad notes, a ramp and MIDI
// clock into the engine's ports and reads back the pad answers, the looped audio and the clock.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "period_peer.h"
#include "process.h"
#include "ramp.h"
#include "wav_files.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;

bool whole_periods_after(int64_t later, int64_t earlier, int max_periods) {
    int64_t gap = later - earlier;
    return gap >= 0 && gap % PERIOD == 0 && gap <= max_periods * static_cast<int64_t>(PERIOD);
}

struct LoopRun {
    int answers[3];  // velocities answering the three presses
    uint64_t start_press, end_press;
    size_t length;
    uint64_t first_played;  // peer frame at which the loop came back
    int64_t recorded_from;  // peer frame of the loop's first sample
    int64_t mismatch;       // first loop sample that differs from what was sent, or -1
};

TEST_F(PeriodE2E, PadsRecordAndLoopTheSentAudioAndEveryPressIsAnswered) {
    wait_frames(4 * PERIOD);
    Clip& clip = engine->clips[0];
    LoopRun run{};
    bool clean = without_xrun([&] {
        run = LoopRun{};
        run.mismatch = -1;
        peer->restart_log.store(true);
        if (!wait_for([&] { return !peer->restart_log.load(); })) return;
        engine_reset_clip(engine.get(), 0);
        if (!wait_for([&] { return clip.state.load() == CLIP_EMPTY; })) return;
        run.answers[0] = press_for_answer(0);
        run.start_press = peer->pad_sent_frame.load();
        if (!wait_for([&] { return clip.state.load() == CLIP_RECORDING; })) return;
        wait_frames(RATE / 4);
        run.answers[1] = press_for_answer(0);
        run.end_press = peer->pad_sent_frame.load();
        if (!wait_for([&] { return clip.state.load() == CLIP_LOOPING; })) return;
        run.length = clip.buffer_size.load();
        wait_frames(3 * run.length);

        uint64_t available = peer->received_frames.load(std::memory_order_acquire);
        uint64_t first = run.end_press;
        while (first < available && peer->received_at(first) == 0.0f) first++;
        if (first + 2 * run.length >= available) return;
        run.first_played = first;
        run.recorded_from =
            static_cast<int64_t>(first) - ramp_distance(peer->received_at(first), ramp(first));
        for (uint64_t k = 0; k < 2 * run.length && run.mismatch < 0; k++)
            if (peer->received_at(first + k) != ramp(run.recorded_from + k % run.length))
                run.mismatch = static_cast<int64_t>(k);
        run.answers[2] = press_for_answer(0);
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";

    EXPECT_EQ(run.answers[0], 0);    // empty
    EXPECT_EQ(run.answers[1], 64);   // recording
    EXPECT_EQ(run.answers[2], 127);  // looping
    ASSERT_GT(run.length, 0u);
    EXPECT_EQ(run.length % PERIOD, 0u);
    ASSERT_GT(run.first_played, 0u) << "no looped audio came back";
    // The loop is the sent ramp, from a whole number of periods after the first press, played
    // from a whole number of periods after the second, and it repeats sample for sample.
    EXPECT_EQ(run.mismatch, -1);
    EXPECT_TRUE(whole_periods_after(run.recorded_from, static_cast<int64_t>(run.start_press), 5))
        << "recording began at " << run.recorded_from << ", press at " << run.start_press;
    EXPECT_TRUE(
        whole_periods_after(static_cast<int64_t>(run.first_played), static_cast<int64_t>(run.end_press), 5))
        << "loop began at " << run.first_played << ", press at " << run.end_press;
}

TEST_F(PeriodE2E, SendsClockAt120BpmAndAnswersPadsBeforeClockBytes) {
    // 48 clock bytes per second; pad answers that fall before a clock byte of the same period
    // still arrive.
    wait_frames(4 * PERIOD);
    engine_transport_play(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }));
    const int presses = 20;
    int clock_bytes = 0, answers = 0;
    bool clean = without_xrun([&] {
        clock_bytes = answers = 0;
        uint32_t mark = peer->event_count.load();
        uint64_t from = peer->frames.load(), to = from + RATE;
        for (int i = 0; i < presses; i++) {
            press(1);
            wait_frames(RATE / 25);
        }
        wait_for([&] { return peer->frames.load() > to + 8 * PERIOD; }, 5.0);
        for (const ReceivedEvent& e : events_from(mark)) {
            if (e.size == 1 && e.bytes[0] == 0xF8 && e.frame >= from && e.frame < to) clock_bytes++;
            if (e.size == 3 && e.bytes[0] == 0x90 && e.bytes[1] == 1) answers++;
        }
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    EXPECT_NEAR(clock_bytes, 48, 1);
    EXPECT_EQ(answers, presses);
}

TEST_F(PeriodE2E, FollowsMidiClockAndSendsNone) {
    wait_frames(4 * PERIOD);
    Transport* t = engine->transport;
    struct {
        int32_t state_after_start, state_after_stop, state_after_continue;
        uint32_t count_after_start, beat_after_start, position_after_start, count_after_stop,
            count_after_continue;
        int clock_bytes_sent;
    } seen{};
    auto send = [&](uint8_t message, uint32_t ticks) {
        peer->clock_done.store(false);
        peer->ticks_to_send.store(ticks);
        peer->clock_request.store(message);
        wait_for([&] { return peer->clock_done.load(); });
        wait_frames(4 * PERIOD);
    };
    bool clean = without_xrun([&] {
        engine_set_clock_source(engine.get(), CLOCK_SOURCE_MIDI);
        engine_transport_stop(engine.get());
        wait_frames(4 * PERIOD);
        uint32_t mark = peer->event_count.load();
        send(MIDI_START, 24);
        seen.state_after_start = t->state_atomic.load();
        seen.count_after_start = t->clock_count_atomic.load();
        seen.beat_after_start = t->beat_position_atomic.load();
        seen.position_after_start = t->sample_position_atomic.load();
        send(MIDI_STOP, 0);
        seen.state_after_stop = t->state_atomic.load();
        seen.count_after_stop = t->clock_count_atomic.load();
        send(MIDI_CONTINUE, 3);
        seen.state_after_continue = t->state_atomic.load();
        seen.count_after_continue = t->clock_count_atomic.load();
        seen.clock_bytes_sent = 0;
        for (const ReceivedEvent& e : events_from(mark))
            if (e.size == 1 && e.bytes[0] == 0xF8) seen.clock_bytes_sent++;
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    EXPECT_EQ(seen.state_after_start, TRANSPORT_PLAYING);
    EXPECT_EQ(seen.count_after_start, 24u);
    EXPECT_EQ(seen.beat_after_start, 1u);
    // The position ran on from the 24th tick but waits below the 25th.
    EXPECT_GE(seen.position_after_start, 24000u);
    EXPECT_LT(seen.position_after_start, 25000u);
    EXPECT_EQ(seen.state_after_stop, TRANSPORT_STOPPED);
    EXPECT_EQ(seen.count_after_stop, 24u);  // Stop keeps the position
    EXPECT_EQ(seen.state_after_continue, TRANSPORT_PLAYING);
    EXPECT_EQ(seen.count_after_continue, 27u);
    EXPECT_EQ(seen.clock_bytes_sent, 0);  // nothing is sent while following
}

// ---------------------------------------------------------------------------------------------
// Quantized takes on the boundary frame, and latency compensation, under a real server.

// The frame a ramp value was sent on, on the ramp's own scale (it repeats every million frames).
int64_t ramp_distance(uint64_t later, float value) {
    return ((static_cast<int64_t>(later) - ramp_frame(value)) % 1000000 + 1000000) % 1000000;
}

struct LaunchConfig {
    jack_nframes_t rate;
    jack_nframes_t period;
    double bpm;
    bool midi_clock;  // the peer sends MIDI clock at 120 BPM (1000 frames a tick at 48 kHz)
};

struct TakePlan {
    int clip;  // a clip of row 0, or a scene's first clip (row 1)
    bool scene;
    size_t start_bar;  // the take begins on this bar's tick...
    size_t bars;       // ...and holds this many bars
};

// Six pad takes, one of two bars, and a scene take of row 1, each started and ended by a note
// somewhere inside a bar: every take holds exactly the frames between its two bar ticks (90000
// a bar at 128 BPM and 48 kHz) and begins with the input of the first tick's frame. The peer
// sees the ticks and sends the ramp whole periods away from the engine's timeline, the same for
// every take, so the first sample lies a whole number of periods before the tick as received.
TEST_F(PeriodE2E, QuantizedTakesHoldExactlyTheFramesBetweenTheirBarTicks) {
    const LaunchConfig configs[] = {
        {48000, 256, 128.0, false},  {44100, 256, 123.0, false}, {48000, 64, 128.0, false},
        {48000, 1024, 128.0, false}, {48000, 256, 128.0, true},
    };
    const TakePlan plans[] = {
        {0, false, 1, 1}, {1, false, 2, 1}, {2, false, 1, 1}, {3, false, 1, 2},
        {4, false, 2, 1}, {5, false, 1, 1}, {8, true, 2, 1},
    };
    bool first = true;
    std::string disturbed;  // the configurations an xrun disturbed
    size_t disturbed_count = 0;
    for (const LaunchConfig& c : configs) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, period " + std::to_string(c.period) +
                     (c.midi_clock ? ", MIDI clock" : ", internal clock"));
        if (!first || c.rate != RATE || c.period != PERIOD) {
            ASSERT_NO_FATAL_FAILURE(restart(c.rate, c.period));
        }
        first = false;
        Engine* e = engine.get();
        const double tick = c.midi_clock ? 1000.0 : c.rate * 60.0 / c.bpm / 24.0;
        std::vector<uint64_t> bar_ticks;  // peer frames of the ticks completing bars 1, 2, ...
        uint32_t xruns = peer->xruns.load();
        auto attempt = [&] {
            bar_ticks.clear();
            engine_transport_stop(e);
            for (const TakePlan& p : plans)
                for (int k = 0; k < (p.scene ? GRID_COLS : 1); k++) engine_reset_clip(e, p.clip + k);
            engine_set_bpm(e, c.bpm);
            engine_set_quantize_mode(e, QUANTIZE_BAR);
            engine_set_clock_source(e, c.midi_clock ? CLOCK_SOURCE_MIDI : CLOCK_SOURCE_INTERNAL);
            wait_frames(4 * c.period);
            uint32_t mark = peer->event_count.load();
            uint32_t sent_mark = peer->sent_tick_count.load();
            if (c.midi_clock) {
                peer->tick_interval = tick;
                peer->ticks_to_send.store(96 * 5);
                peer->clock_request.store(MIDI_START);
            } else {
                engine_transport_play(e);
            }
            // The first tick, then notes planned from it.
            auto ticks_seen = [&] {
                std::vector<uint64_t> ticks;
                if (c.midi_clock) {
                    uint32_t n = peer->sent_tick_count.load(std::memory_order_acquire);
                    ticks.assign(peer->sent_ticks + sent_mark, peer->sent_ticks + n);
                } else {
                    for (const ReceivedEvent& ev : events_from(mark))
                        if (ev.size == 1 && ev.bytes[0] == 0xF8) ticks.push_back(ev.frame);
                }
                return ticks;
            };
            if (!wait_for([&] { return !ticks_seen().empty(); })) return;
            const double origin = ticks_seen()[0] - tick;  // where bar 1 began
            auto at = [&](double bars) { return static_cast<uint64_t>(origin + bars * 96 * tick); };
            std::vector<Peer::ScheduledNote> notes;
            for (size_t k = 0; k < std::size(plans); k++) {
                const TakePlan& p = plans[k];
                uint8_t note = static_cast<uint8_t>(p.scene ? p.clip / GRID_COLS : p.clip);
                notes.push_back({at(p.start_bar - 1 + 0.2 + 0.08 * k), p.scene, note});
                notes.push_back({at(p.start_bar - 1 + p.bars + 0.3 + 0.07 * k), p.scene, note});
            }
            std::sort(notes.begin(), notes.end(),
                      [](const auto& a, const auto& b) { return a.frame < b.frame; });
            uint32_t base = peer->scheduled.load();
            if (base + notes.size() > Peer::MAX_SCHEDULED) return;
            for (size_t k = 0; k < notes.size(); k++) peer->schedule[base + k] = notes[k];
            peer->scheduled.store(base + static_cast<uint32_t>(notes.size()), std::memory_order_release);
            wait_for([&] { return peer->frames.load() > at(3.5); }, 30.0);
            std::vector<uint64_t> ticks = ticks_seen();
            for (size_t m = 1; 96 * m <= ticks.size(); m++) bar_ticks.push_back(ticks[96 * m - 1]);
        };
        attempt();
        ASSERT_GE(bar_ticks.size(), 3u);
        // An xrun can put the peer's timeline a period off the engine's: then only what the
        // engine alone decides is checked, the lengths against the internal clock's own ticks
        // (the k-th on frame ceil(k x interval) - 1 from the start).
        const bool clean = peer->xruns.load() == xruns;
        if (!clean) {
            disturbed += " " + std::to_string(c.rate) + "/" + std::to_string(c.period);
            disturbed_count++;
        }
        int64_t offset = -1;
        for (const TakePlan& p : plans) {
            for (int k = 0; k < (p.scene ? GRID_COLS : 1); k++) {
                SCOPED_TRACE("clip " + std::to_string(p.clip + k));
                const Clip& clip = e->clips[p.clip + k];
                // A period the engine missed in an xrun takes its notes with it.
                if (clip.state.load() != CLIP_LOOPING) {
                    EXPECT_FALSE(clean) << "the take did not end";
                    continue;
                }
                // An xrun can also hand the engine a note twice (the buffer of a cycle the peer
                // missed still holds its last events): a start heard twice before its tick starts
                // and ends the take on that tick.
                if (clip.buffer_size.load() == 0) {
                    EXPECT_FALSE(clean) << "the take is empty";
                    continue;
                }
                // MIDI clock ticks count as they arrive, which an xrun can move by a period.
                if (c.rate == 48000 && (clean || !c.midi_clock)) {
                    EXPECT_EQ(clip.buffer_size.load(), (c.midi_clock ? 96000u : 90000u) * p.bars);
                }
                if (!c.midi_clock) {
                    auto bar_tick = [&](size_t m) { return std::ceil(96 * m * tick) - 1; };
                    EXPECT_EQ(clip.buffer_size.load(),
                              static_cast<size_t>(bar_tick(p.start_bar + p.bars) - bar_tick(p.start_bar)));
                }
                if (!clean) continue;
                uint64_t from = bar_ticks[p.start_bar - 1], to = bar_ticks[p.start_bar + p.bars - 1];
                EXPECT_EQ(clip.buffer_size.load(), to - from);
                int64_t before = ramp_distance(from, clip.buffer[0]);
                EXPECT_EQ(before % c.period, 0) << before;
                EXPECT_LE(before, 2 * static_cast<int64_t>(c.period));
                if (offset < 0) offset = before;
                EXPECT_EQ(before, offset);
                EXPECT_EQ(ramp_distance(to, clip.buffer[clip.buffer_size.load() - 1]), offset + 1);
            }
        }
    }
    if (disturbed_count == std::size(configs))
        GTEST_SKIP() << "checked without the peer's timeline after an xrun of the server at" << disturbed;
    if (!disturbed.empty())
        printf("Checked without the peer's timeline after an xrun of the server at%s\n", disturbed.c_str());
}

// Ends a child process however the test leaves.
struct ChildGuard {
    ChildProcess* child;
    ~ChildGuard() { process_cleanup(child); }
};

// jack_latent_client has registered its ports, is active and has connected its input to the
// server's capture port: its ports take connections now.
bool latent_client_ready(jack_client_t* client) {
    jack_port_t* input = jack_port_by_name(client, "latent:input");
    if (!input || !jack_port_by_name(client, "latent:output")) return false;
    const char** connections = jack_port_get_all_connections(client, input);
    if (!connections) return false;
    jack_free(connections);
    return true;
}

// With --compensate-latency a take covers the input that arrives the column's round trip later.
// jackd2's jack_latent_client delays what it passes on by the frames it declares; column 0 hears
// the ramp through it, column 1 directly, and one scene trigger records both: column 0's take is
// the ramp shifted by the latency JACK reports for it, less the client's own delay, give or take
// the whole periods between the clients. The program prints the compensation when it appears.
TEST_F(PeriodE2E, CompensatedTakesCoverTheInputTheirRoundTripLater) {
    const uint32_t delay = 100;  // not a multiple of the period: a missing shift shows
    ASSERT_NO_FATAL_FAILURE(restart(RATE, PERIOD, true));
    ChildProcess latent;
    ChildGuard latent_guard{&latent};
    ASSERT_TRUE(process_start(&latent, "jack_latent_client", {std::to_string(delay)}));
    ASSERT_TRUE(wait_for([&] { return latent_client_ready(peer->client); })) << latent.err;
    Engine* e = engine.get();
    jack_client_t* ours = peer->client;
    ASSERT_EQ(jack_disconnect(ours, jack_peer_port(ours, "send").c_str(),
                              jack_peer_port(e->client, "audio_in_0").c_str()),
              0);
    // The peer hears nothing back, so that its own ports (and column 1 through them) report no
    // latency.
    ASSERT_EQ(jack_disconnect(ours, jack_peer_port(e->client, "audio_out_0").c_str(),
                              jack_peer_port(ours, "receive").c_str()),
              0);
    ASSERT_EQ(jack_disconnect(ours, jack_peer_port(e->client, "midi_out").c_str(),
                              jack_peer_port(ours, "feedback").c_str()),
              0);
    ASSERT_EQ(jack_connect(ours, jack_peer_port(ours, "send").c_str(), "latent:input"), 0);
    ASSERT_EQ(jack_connect(ours, "latent:output", jack_peer_port(e->client, "audio_in_0").c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return engine_column_latency(e, 0) >= delay; }));
    jack_latency_range_t in_range, out_range;
    jack_port_get_latency_range(e->audio_in_ports[0], JackCaptureLatency, &in_range);
    jack_port_get_latency_range(e->audio_out_ports[0], JackPlaybackLatency, &out_range);
    const uint32_t latency = engine_column_latency(e, 0);
    EXPECT_EQ(latency, in_range.max + out_range.max);
    EXPECT_EQ(engine_column_latency(e, 1), 0u);

    size_t length = 0;
    int64_t shift = 0;
    bool clean = without_xrun([&] {
        for (int c = 0; c < GRID_COLS; c++) engine_reset_clip(e, c);
        wait_frames(4 * PERIOD);
        engine_trigger_scene(e, 0);
        wait_frames(RATE / 4);
        // The row's eight automatic saves are queued once each take's last frame is in (column
        // 0's last); their publication is what makes the samples safe to read here.
        uint32_t saves = e->save_load_queue.write_index.load();
        engine_trigger_scene(e, 0);
        EXPECT_TRUE(wait_for([&] { return e->save_load_queue.write_index.load() - saves >= GRID_COLS; }));
        length = e->clips[0].buffer_size.load();
        shift = ramp_frame(e->clips[0].buffer[0]) - ramp_frame(e->clips[1].buffer[0]);
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    ASSERT_GT(length, 0u);
    EXPECT_EQ(e->clips[1].buffer_size.load(), length);
    const int64_t expected = static_cast<int64_t>(latency) - delay;
    EXPECT_EQ((shift - expected) % PERIOD, 0) << "shift " << shift << ", latency " << latency;
    EXPECT_LE(std::abs(shift - expected), 2 * static_cast<int64_t>(PERIOD)) << shift;
    for (size_t k = 1; k < length; k++)
        ASSERT_EQ(ramp_frame(e->clips[0].buffer[k]),
                  ramp_frame(e->clips[0].buffer[0]) + static_cast<int64_t>(k))
            << k;
}

TEST_F(PeriodE2E, TheProgramPrintsTheCompensationOfAColumnWhenItAppears) {
    ChildProcess latent;
    ChildGuard latent_guard{&latent};
    ASSERT_TRUE(process_start(&latent, "jack_latent_client", {"100"}));
    ASSERT_TRUE(wait_for([&] { return latent_client_ready(peer->client); })) << latent.err;
    ChildProcess program;
    ChildGuard program_guard{&program};
    const std::string name = jack_client_name("ostinel-latency");
    // In a directory of its own: one Ostinel per samples/.
    char dir[] = "/tmp/ostinel-latency-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(process_start_ostinel(&program, {"-i", "-n", name, "--compensate-latency"}, {dir, {}}));
    ASSERT_TRUE(process_wait_for_output(&program, "Press Ctrl+C to stop\n\n", 10000))
        << program.out << program.err;
    EXPECT_EQ(program.out.find("Latency compensation"), std::string::npos)
        << program.out;  // nothing connected yet
    ASSERT_EQ(jack_connect(peer->client, "latent:output", (name + ":audio_in_3").c_str()), 0);
    jack_latency_range_t range;
    jack_port_get_latency_range(jack_port_by_name(peer->client, "latent:output"), JackCaptureLatency, &range);
    const std::string line = "Latency compensation: " + std::to_string(range.max) + " frames (column 3)\n";
    EXPECT_TRUE(process_wait_for_output(&program, line, 5000)) << program.out;
    process_send_line(&program, "quit");
    EXPECT_TRUE(process_wait_exit(&program, 10000));
    std::filesystem::remove_all(dir);
    EXPECT_EQ(program.exit_code, 0);
}

// A client that declares whatever latency it is told on the ports it connects to the program, and
// plays a constant into it.
struct LatencyLiar {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;  // into the program's audio_in_0: its capture latency
    jack_port_t* in = nullptr;   // from the program's audio_out_0: its playback latency
    uint32_t capture = 0;
    uint32_t playback = 0;

    void process(jack_nframes_t nframes) {
        float* samples = static_cast<float*>(jack_port_get_buffer(out, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++) samples[i] = 0.5f;
    }

    static void on_latency(jack_latency_callback_mode_t mode, void* arg) {
        LatencyLiar* liar = static_cast<LatencyLiar*>(arg);
        jack_latency_range_t range = {mode == JackCaptureLatency ? liar->capture : liar->playback,
                                      mode == JackCaptureLatency ? liar->capture : liar->playback};
        jack_port_set_latency_range(mode == JackCaptureLatency ? liar->out : liar->in, mode, &range);
    }

    bool open(uint32_t capture_frames, uint32_t playback_frames) {
        capture = capture_frames;
        playback = playback_frames;
        client = jack_client_open(jack_client_name("liar").c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        return out && in && jack_set_latency_callback(client, on_latency, this) == 0 &&
               jack_peer_activate(client, jack_peer_process<LatencyLiar, &LatencyLiar::process>, this, nullptr);
    }
};

// A latency beyond any studio's (a client that reports ten million frames, or one whose sum with
// the other side wraps 32 bits) is capped at the one second the input history holds, and said so:
// a take still holds the input it was played, not silence, and a sum that wraps does not come out
// small.
TEST_F(PeriodE2E, AnAbsurdLatencyIsCappedAndTakesStillHoldTheirInput) {
    const struct {
        uint32_t capture;
        uint32_t playback;
        const char* reported;
    } cases[] = {{10000000, 0, "10000000"}, {UINT32_MAX, 512, "4294967807"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        LatencyLiar liar;
        ASSERT_TRUE(liar.open(c.capture, c.playback));
        ChildProcess program;
        ChildGuard program_guard{&program};
        const std::string name = jack_client_name("ostinel-capped");
        char dir[] = "/tmp/ostinel-latency-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_TRUE(process_start_ostinel(&program, {"-i", "-n", name, "--compensate-latency"}, {dir, {}}));
        ASSERT_TRUE(process_wait_for_output(&program, "Press Ctrl+C to stop\n\n", 10000))
            << program.out << program.err;
        ASSERT_EQ(jack_connect(liar.client, jack_peer_port(liar.client, "out").c_str(), (name + ":audio_in_0").c_str()),
                  0);
        ASSERT_EQ(jack_connect(liar.client, (name + ":audio_out_0").c_str(), jack_peer_port(liar.client, "in").c_str()),
                  0);
        EXPECT_TRUE(process_wait_for_output(&program, "Latency compensation: 48000 frames (column 0)\n", 5000))
            << program.out << program.err;
        EXPECT_TRUE(process_wait_for_error(&program,
                                           std::string("Latency of column 0 is ") + c.reported +
                                               " frames, more than one second: compensating 48000 frames\n",
                                           5000))
            << program.err;
        process_send_line(&program, "trigger clip 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        process_send_line(&program, "trigger clip 0");
        ASSERT_TRUE(process_wait_for_output(&program, "Saved clip 0 to samples/clip_0.wav (", 10000))
            << program.out << program.err;
        std::vector<float> take = read_wav(std::string(dir) + "/samples/clip_0.wav").samples;
        EXPECT_GT(take.size(), 48000u / 10);
        EXPECT_LT(take.size(), 48000u);
        EXPECT_EQ(std::count(take.begin(), take.end(), 0.5f), static_cast<long>(take.size()));
        process_send_line(&program, "quit");
        EXPECT_TRUE(process_wait_exit(&program, 10000));
        EXPECT_EQ(program.exit_code, 0);
        jack_peer_close(liar.client);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
