// Launch timing under a real server in freewheel (its cycles run as fast as the clients finish
// them, none passed over, so 64 bars take seconds): a loop launched by a quantized trigger stays
// on the bar ticks for 64 bars, late hits count as on their boundary within the threshold, and
// --fade leaves no click at a loop's start, wraps and stop.
//
// The peer and the engine form a cycle in the graph, so each hears the other whole periods late.
// Every frame here is the peer's, as it hears the engine: a tick, the loop's output and a pad
// answer come back at the frames the engine wrote them plus the same delay; a note sent the
// round trip before a frame heard reaches the engine on the frame it wrote there, and the input
// the engine records there was sent the round trip before.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "late_hits.h"
#include "period_peer.h"
#include "ramp.h"
#include "wav_files.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr jack_nframes_t RATE = 48000;

// The status byte of the note that measures the round trip (Peer::echo_request): a note-on of
// channel 16, which is no pad's, so that the engine passes it through on its frame.
constexpr uint8_t PASS_THROUGH = 0x9F;

float largest_step(const std::vector<float>& v, uint64_t from, uint64_t to) {
    float largest = 0.0f;
    for (uint64_t k = from; k + 1 < to && k + 1 < v.size(); k++)
        largest = std::max(largest, std::fabs(v[k + 1] - v[k]));
    return largest;
}

// A full-scale sine of 50.3 frames, which does not divide the one-beat loop of 24000 frames.
constexpr double SINE_PERIOD = 50.3;
float full_sine(uint64_t frame) {
    return static_cast<float>(std::sin(2 * M_PI * static_cast<double>(frame) / SINE_PERIOD));
}
float dc(uint64_t) { return 0.5f; }
// Noise of the frame, in [-1, 1): the same frame always gives the same sample.
float noise(uint64_t frame) {
    uint64_t x = (frame + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<float>(x >> 40) / 8388608.0f - 1.0f;
}

struct PhaseCase {
    jack_nframes_t rate;
    double bpm;
};

struct FadeRun {
    std::vector<float> heard[2];  // columns 0 and 1, from beat 1's tick less a beat
    uint64_t beat_one = 0;        // its frame in `heard`
    uint64_t take_from = 0;       // the peer's frame of clip 0's first sample
    WavContents take;
    bool clean = false;
};

struct LaunchTimingE2E : PeriodE2E {
    ScopedWorkDir work_dir;  // the takes' automatic saves, read back by the tests

    // Each test starts the server it needs, in freewheel.
    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        PeriodE2E::TearDown();
    }

    // A new server, engine and peer (logging `columns` outputs for `log_frames` frames each), the
    // server in freewheel: 64 bars take seconds, and no cycle is passed over.
    void start_freewheeling(int columns, uint64_t log_frames, jack_nframes_t rate = RATE) {
        if (engine_ready) {
            if (peer->freewheeling.load()) freewheel(false);
            jack_peer_close(peer->client);
            peer->client = nullptr;
            engine_stop(engine.get());
            engine_cleanup(engine.get());
            engine_ready = false;
            jack_server_stop(&server);
        }
        ASSERT_NO_FATAL_FAILURE(start_all(rate, PERIOD, false, columns, log_frames));
        ASSERT_TRUE(freewheel(true));
    }

    // The peer's count of disturbances: xruns, and cycles it did not run in.
    uint32_t disturbances() const { return peer->xruns.load() + peer->skipped.load(); }

    std::vector<uint64_t> ticks_since(uint32_t mark) {
        std::vector<uint64_t> ticks;
        for (const ReceivedEvent& e : events_from(mark))
            if (e.size == 1 && e.bytes[0] == 0xF8) ticks.push_back(e.frame);
        return ticks;
    }

    // Adds notes to the peer's schedule, each `frame` counted from the anchor; they must lie after
    // every note already there.
    void schedule(std::vector<Peer::ScheduledNote> notes) {
        std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
        uint32_t base = peer->scheduled.load();
        ASSERT_LE(base + notes.size(), Peer::MAX_SCHEDULED);
        for (size_t k = 0; k < notes.size(); k++) {
            peer->schedule[base + k] = notes[k];
            peer->schedule[base + k].from_anchor = true;
        }
        peer->scheduled.store(base + static_cast<uint32_t>(notes.size()), std::memory_order_release);
    }

    // Waits until the peer has heard frame `frame` (generously: the sanitizer builds are slow).
    bool heard_up_to(uint64_t frame) {
        double seconds = 60.0 + 2.0 * static_cast<double>(frame - peer->frames.load()) / server.rate;
        return wait_for([&] { return peer->received_frames.load(std::memory_order_acquire) > frame; },
                        seconds);
    }

    // The frames from a note the peer sends to its echo on the engine's MIDI output, which passes
    // it through on the note's frame; -1 if it never came.
    int64_t round_trip() {
        uint32_t mark = peer->event_count.load();
        peer->echo_sent_frame.store(0);
        peer->echo_request.store(true);
        int64_t echo = -1;
        wait_for([&] {
            uint32_t n = peer->event_count.load(std::memory_order_acquire);
            for (uint32_t k = mark; k < n; k++)
                if (peer->events[k].size == 3 && peer->events[k].bytes[0] == PASS_THROUGH)
                    echo = static_cast<int64_t>(peer->events[k].frame);
            return echo >= 0;
        });
        return echo < 0 ? -1 : echo - static_cast<int64_t>(peer->echo_sent_frame.load());
    }

    // Stops the transport and lets the last ticks come through.
    void stop_transport() {
        engine_transport_stop(engine.get());
        engine_wait_for_submitted_commands(engine.get());
        wait_frames(8 * PERIOD);
    }

    // Arms the anchor, hands the peer `notes` planned from it and starts the transport: the
    // engine's first tick becomes the anchor. The notes go first, so that none is planned late.
    void arm_and_play(uint32_t* mark, std::vector<Peer::ScheduledNote> notes) {
        peer->anchor.store(0);
        peer->anchor_armed.store(true);
        ASSERT_NO_FATAL_FAILURE(schedule(std::move(notes)));
        *mark = peer->event_count.load();
        engine_transport_play(engine.get());
    }

    // The anchor's frame once heard (0: never).
    uint64_t anchor_heard() {
        wait_for([&] { return peer->anchor.load() != 0; });
        return peer->anchor.load();
    }

    // A take's automatic save, read back once it is there (removed first by forget_take).
    WavContents saved_take(int clip) {
        std::string path = "samples/clip_" + std::to_string(clip) + ".wav";
        wait_for([&] { return std::filesystem::exists(path); });
        return read_wav(path);
    }
    void forget_take(int clip) {
        std::error_code ignored;
        std::filesystem::remove("samples/clip_" + std::to_string(clip) + ".wav", ignored);
    }

    void loop_stays_on_the_bar_ticks(const PhaseCase& c);
    FadeRun run_fade(std::vector<long> fades, Peer::Signal signal);
};

// ---------------------------------------------------------------------------------------------
// 64 bars in phase. A one-bar take from bar 1's tick to bar 2's loops for 65 bars; its first
// sample must come back on every bar's tick (the clock byte that completes the bar), within one
// frame, and the take plays sample for sample between the ticks. At 44.1 kHz and 123 BPM a bar
// is 86048.78 frames, so a take of whole frames that ran free would drift by up to 50 frames.
// Then it stops on bar 67's tick and starts again on bar 69's, still in phase.

void LaunchTimingE2E::loop_stays_on_the_bar_ticks(const PhaseCase& c) {
    LaunchTimingE2E* t = this;
    const double tick = c.rate * 60.0 / c.bpm / 24.0, bar = 96 * tick;
    constexpr size_t BARS = 72;
    ASSERT_NO_FATAL_FAILURE(t->start_freewheeling(1, static_cast<uint64_t>((BARS + 2) * bar), c.rate));
    Engine* e = t->engine.get();
    Peer* peer = t->peer.get();
    engine_set_bpm(e, c.bpm);
    engine_set_quantize_mode(e, QUANTIZE_BAR);
    engine_wait_for_submitted_commands(e);
    peer->restart_log.store(true);
    ASSERT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
    const uint32_t calm = t->disturbances();
    uint32_t mark = 0;
    // From the first tick, which completes the first 24th of a beat.
    auto after = [&](double bars) { return static_cast<uint64_t>(bars * bar - (std::ceil(tick) - 1)); };
    ASSERT_NO_FATAL_FAILURE(t->arm_and_play(
        &mark,
        {{after(0.5), false, 0}, {after(1.5), false, 0}, {after(66.5), false, 0}, {after(68.3), false, 0}}));
    const uint64_t first = t->anchor_heard();
    ASSERT_GT(first, 0u);
    ASSERT_TRUE(t->heard_up_to(first + after(BARS - 0.5)));
    const WavContents take = t->saved_take(0);
    if (t->disturbances() != calm)
        GTEST_SKIP() << "the server was disturbed (xruns or skipped cycles) during the 72 bars";
    ASSERT_EQ(peer->missed_notes.load(), 0u);
    const std::vector<uint64_t> ticks = t->ticks_since(mark);
    ASSERT_GE(ticks.size(), 96 * (BARS - 1));
    auto bar_tick = [&](size_t m) { return ticks.at(96 * m - 1); };
    ASSERT_EQ(e->clips[0].state.load(), CLIP_LOOPING);
    ASSERT_TRUE(take.ok);
    const size_t size = take.samples.size();
    ASSERT_EQ(size, bar_tick(2) - bar_tick(1));
    auto heard = [&](uint64_t frame) { return peer->received_at(frame); };

    // The bars it loops: from bar 2's tick to bar 66's, and again from bar 69's.
    std::vector<size_t> bars;
    for (size_t m = 2; m <= 66; m++) bars.push_back(m);
    bars.push_back(69);
    bars.push_back(70);
    for (size_t m : bars) {
        SCOPED_TRACE("bar " + std::to_string(m));
        const uint64_t from = bar_tick(m), to = bar_tick(m + 1);
        int offset = 99;
        for (int d : {0, -1, 1})
            if (offset == 99 && heard(from + d) == take.samples[0]) offset = d;
        ASSERT_NE(offset, 99) << "the take's first sample is not within a frame of the tick";
        EXPECT_EQ(offset, 0);
        const uint64_t start = from + offset;
        const uint64_t run = std::min<uint64_t>(size, to - start);
        for (uint64_t k = 0; k < run; k++)
            ASSERT_EQ(heard(start + k), take.samples[k]) << k << " frames after the tick";
    }
    EXPECT_NE(heard(bar_tick(67) - 1), 0.0f);
    for (uint64_t f = bar_tick(67); f < bar_tick(69); f++) ASSERT_EQ(heard(f), 0.0f) << f - bar_tick(67);
}

TEST_F(LaunchTimingE2E, LoopStaysOnTheBarTicksFor64BarsAt48kHzAnd128Bpm) {
    loop_stays_on_the_bar_ticks({48000, 128.0});
}

TEST_F(LaunchTimingE2E, LoopStaysOnTheBarTicksFor64BarsAt44kHzAnd123Bpm) {
    loop_stays_on_the_bar_ticks({44100, 123.0});
}

// ---------------------------------------------------------------------------------------------
// Late hits: a quantized trigger at most `threshold` frames after its beat's tick (capped at
// half the beat) acts as if it had come on the tick. Each case of a round plays in a column of
// its own; a round sets one threshold. 48 kHz, 120 BPM, quantize beat: 24000 frames a beat.

struct LateCase {
    LateAction action;
    uint64_t lateness;  // after the beat's tick
    bool counts;        // as if on the tick
};

struct LateRound {
    jack_nframes_t threshold;
    std::vector<LateCase> cases;  // case k in column k
};

// The plan of one case, in beats: notes at a beat's tick plus a number of frames (negative:
// well before it, so that it waits for the tick).
struct PlannedNote {
    uint64_t beat;
    int64_t frames;
};

std::vector<PlannedNote> plan(const LateCase& c) {
    const int64_t late = static_cast<int64_t>(c.lateness);
    switch (c.action) {
        case LATE_START: return {{2, late}, {4, -3000}};
        case LATE_END: return {{1, -3000}, {3, late}};
        case LATE_LOOP_START: return {{1, -3000}, {2, -3000}, {3, -3000}, {5, late}};  // stopped on beat 3
        case LATE_STOP: return {{1, -3000}, {2, -3000}, {4, late}};
    }
    return {};
}

TEST_F(LaunchTimingE2E, LateHitsWithinTheThresholdActAsOnTheirBeat) {
    const LateRound rounds[] = {
        {0,
         {{LATE_START, 500, false},
          {LATE_END, 500, false},
          {LATE_LOOP_START, 500, false},
          {LATE_STOP, 500, false}}},
        {1000,
         {{LATE_START, 500, true},
          {LATE_START, 1500, false},
          {LATE_END, 500, true},
          {LATE_END, 1500, false},
          {LATE_LOOP_START, 500, true},
          {LATE_LOOP_START, 1500, false},
          {LATE_STOP, 500, true},
          {LATE_STOP, 1500, false}}},
        // At most half the beat counts, whatever the threshold; the window's edge counts.
        {20000,
         {{LATE_START, 11999, true},
          {LATE_START, 12001, false},
          {LATE_END, 11999, true},
          {LATE_END, 12001, false},
          {LATE_LOOP_START, 11999, true},
          {LATE_STOP, 12001, false}}},
        {1000, {{LATE_START, 1000, true}, {LATE_START, 1001, false}, {LATE_STOP, 1000, true}}},
    };
    // The first beat of a round's plan comes this many beats after the transport starts, so that
    // the notes are planned well ahead of the server.
    constexpr uint64_t LEAD = 4, BEATS = 8;
    ASSERT_NO_FATAL_FAILURE(start_freewheeling(GRID_COLS, (LEAD + BEATS + 2) * 24000));
    Engine* e = engine.get();
    int64_t rt = round_trip();
    ASSERT_GE(rt, 0);
    ASSERT_EQ(rt % PERIOD, 0) << rt << " skipped " << peer->skipped.load() << " xruns " << peer->xruns.load()
                              << " frames " << peer->frames.load();
    size_t disturbed = 0;
    for (const LateRound& round : rounds) {
        SCOPED_TRACE("threshold " + std::to_string(round.threshold));
        bool clean = false;
        for (int attempt = 0; attempt < 3 && !clean; attempt++) {
            stop_transport();
            for (size_t k = 0; k < round.cases.size(); k++) {
                engine_reset_clip(e, static_cast<int>(k));
                forget_take(static_cast<int>(k));
            }
            engine_set_bpm(e, 120.0);
            engine_set_quantize_mode(e, QUANTIZE_BEAT);
            engine_set_quantize_threshold(e, round.threshold);
            engine_wait_for_submitted_commands(e);
            peer->restart_log.store(true);
            ASSERT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
            const uint32_t calm = disturbances();
            const uint32_t missed = peer->missed_notes.load();
            uint32_t mark = 0;
            // Tick k (from 1) on frame 1000 k - 1 after the start, beat m's on 24000 m - 1.
            auto after = [&](uint64_t m) { return 24000 * (m + LEAD) - 1000; };
            std::vector<Peer::ScheduledNote> notes;
            for (size_t k = 0; k < round.cases.size(); k++)
                for (const PlannedNote& n : plan(round.cases[k]))
                    notes.push_back({after(n.beat) + n.frames - rt, false, static_cast<uint8_t>(k)});
            ASSERT_NO_FATAL_FAILURE(arm_and_play(&mark, notes));
            const uint64_t first = anchor_heard();
            ASSERT_GT(first, 0u);
            auto beat = [&](uint64_t m) { return first + after(m); };
            ASSERT_TRUE(heard_up_to(beat(BEATS)));
            std::vector<uint64_t> ticks = ticks_since(mark);
            ASSERT_GE(ticks.size(), 24 * (LEAD + BEATS));
            clean = disturbances() == calm;
            if (!clean) continue;
            ASSERT_EQ(peer->missed_notes.load(), missed);
            for (uint64_t m = 1; m < BEATS; m++)
                ASSERT_EQ(ticks[24 * (m + LEAD) - 1], beat(m)) << "beat " << m;
            for (size_t k = 0; k < round.cases.size(); k++) {
                const LateCase& c = round.cases[k];
                const int column = static_cast<int>(k);
                SCOPED_TRACE(std::string(describe(c.action)) + " " + std::to_string(c.lateness) + " late");
                const WavContents take = saved_take(column);
                ASSERT_TRUE(take.ok);
                ASSERT_FALSE(take.samples.empty());
                // The take's samples are the ramp sent from `from`'s frame on, sample for sample.
                auto take_is = [&](uint64_t from, uint64_t to) {
                    ASSERT_EQ(take.samples.size(), to - from);
                    for (size_t i = 0; i < take.samples.size(); i++)
                        ASSERT_EQ(take.samples[i], ramp(from - rt + i)) << i;
                };
                auto heard = [&](uint64_t frame) { return peer->received_at(frame, column); };
                switch (c.action) {
                    case LATE_START: {
                        uint64_t from = c.counts ? beat(2) : beat(3);
                        take_is(from, beat(4));
                        break;
                    }
                    case LATE_END: {
                        take_is(beat(1), c.counts ? beat(3) : beat(4));
                        const uint64_t note = beat(3) + c.lateness;
                        if (c.counts) {  // playing from the note on, at the phase it would have had
                            EXPECT_EQ(heard(note - 1), 0.0f);
                            EXPECT_EQ(heard(note), take.samples[c.lateness]);
                        } else {
                            EXPECT_EQ(heard(beat(4) - 1), 0.0f);
                            EXPECT_EQ(heard(beat(4)), take.samples[0]);
                        }
                        break;
                    }
                    case LATE_LOOP_START: {
                        take_is(beat(1), beat(2));
                        const uint64_t note = beat(5) + c.lateness;
                        EXPECT_EQ(heard(note - 1), 0.0f);
                        if (c.counts) {
                            EXPECT_EQ(heard(note), take.samples[c.lateness]);
                        } else {
                            EXPECT_EQ(heard(beat(6) - 1), 0.0f);
                            EXPECT_EQ(heard(beat(6)), take.samples[0]);
                        }
                        break;
                    }
                    case LATE_STOP: {
                        take_is(beat(1), beat(2));
                        // A late stop acts at once.
                        const uint64_t silent_from = c.counts ? beat(4) + c.lateness : beat(5);
                        EXPECT_EQ(heard(silent_from - 1),
                                  take.samples[(silent_from - 1 - beat(2)) % take.samples.size()]);
                        for (uint64_t f = silent_from; f < beat(BEATS - 1); f++)
                            ASSERT_EQ(heard(f), 0.0f) << f;
                        EXPECT_EQ(e->clips[column].state.load(), CLIP_STOPPED);
                        break;
                    }
                }
            }
        }
        if (!clean) disturbed++;
    }
    if (disturbed == std::size(rounds)) GTEST_SKIP() << "every round was disturbed by the server";
}

// ---------------------------------------------------------------------------------------------
// --fade, heard from the server. 48 kHz, 120 BPM, quantize beat: a one-beat take (24000 frames)
// from beat 1's tick to beat 2's, looping until a stop on beat 5's tick.

// With `fades` set in order before the engine starts, `signal` on every input: clip 0 is taken
// and stopped on beat 5's tick by its pad; clip 9 (column 1) is taken likewise and ended by its
// scene on beat 4's tick.
FadeRun LaunchTimingE2E::run_fade(std::vector<long> fades, Peer::Signal signal) {
    LaunchTimingE2E* t = this;
    FadeRun run;
    t->engine_fades = std::move(fades);
    constexpr uint64_t LEAD = 4, BEATS = 7;
    t->forget_take(0);
    t->start_freewheeling(2, (LEAD + BEATS + 2) * 24000);
    if (::testing::Test::HasFatalFailure()) return run;
    Engine* e = t->engine.get();
    Peer* peer = t->peer.get();
    peer->signal.store(signal);
    engine_set_bpm(e, 120.0);
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    engine_wait_for_submitted_commands(e);
    const int64_t rt = t->round_trip();
    EXPECT_GE(rt, 0);
    peer->restart_log.store(true);
    EXPECT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
    const uint32_t calm = t->disturbances();
    uint32_t mark = 0;
    if (rt < 0) return run;
    auto after = [&](uint64_t m) { return 24000 * (m + LEAD) - 1000; };
    t->arm_and_play(&mark, {{after(1) - 3000 - rt, false, 0},
                            {after(2) - 3000 - rt, false, 0},
                            {after(5) - 3000 - rt, false, 0},
                            {after(1) - 2000 - rt, false, 9},
                            {after(2) - 2000 - rt, false, 9},
                            {after(4) - 2000 - rt, true, 1}});
    const uint64_t first = t->anchor_heard();
    if (first == 0) return run;
    auto beat = [&](uint64_t m) { return first + after(m); };
    if (!t->heard_up_to(beat(BEATS))) return run;
    run.take = t->saved_take(0);
    run.clean = t->disturbances() == calm && t->ticks_since(mark).size() > 24 * (LEAD + 5) &&
                t->ticks_since(mark)[24 * (LEAD + 5) - 1] == beat(5);
    run.beat_one = 24000;
    run.take_from = beat(1) - rt;
    for (int c = 0; c < 2; c++)
        for (uint64_t f = beat(0); f < beat(BEATS); f++) run.heard[c].push_back(peer->received_at(f, c));
    return run;
}

// A full-scale sine whose period does not divide the loop: with a fade, no step between
// neighbouring output samples at the loop's start, at its wraps and at its stop (and past it,
// where it fades out) is larger than the sine's own. The one-beat loop wraps on every beat's tick,
// so the quantized stop lands on a wrap. Without a fade every sample is the take's. The saved take
// is the sine as it came in, unfaded.
TEST_F(LaunchTimingE2E, FadedSineLoopStepsNoMoreThanTheSineAtItsStartWrapsAndStop) {
    float own = 0.0f;
    for (uint64_t f = 0; f < 2000; f++) own = std::max(own, std::fabs(full_sine(f + 1) - full_sine(f)));
    for (long fade : {64L, 0L}) {
        SCOPED_TRACE("fade " + std::to_string(fade));
        FadeRun run = run_fade({fade}, full_sine);
        ASSERT_FALSE(HasFatalFailure());
        if (!run.clean) GTEST_SKIP() << "disturbed by the server";
        ASSERT_TRUE(run.take.ok);
        ASSERT_EQ(run.take.samples.size(), 24000u);
        for (size_t k = 0; k < 24000; k++) ASSERT_EQ(run.take.samples[k], full_sine(run.take_from + k)) << k;
        const std::vector<float>& heard = run.heard[0];
        const uint64_t start = run.beat_one + 24000, stop = run.beat_one + 4 * 24000;
        const uint64_t margin = static_cast<uint64_t>(fade) + 2;
        const std::pair<const char*, uint64_t> edges[] = {
            {"start", start}, {"wrap", start + 24000}, {"wrap", start + 48000}, {"stop", stop}};
        if (fade == 0) {  // every sample as recorded: the wraps and the stop are plain jumps
            for (uint64_t k = start; k < stop; k++)
                ASSERT_EQ(heard[k], run.take.samples[(k - start) % 24000]) << k - start;
            for (uint64_t k = stop; k < heard.size(); k++) ASSERT_EQ(heard[k], 0.0f) << k - stop;
            continue;
        }
        for (const auto& [name, at] : edges)
            EXPECT_LE(largest_step(heard, at - 2, at + margin), own + 1e-6f) << name << " at " << at;
        EXPECT_LE(largest_step(heard, 0, heard.size()), own + 1e-6f);
        for (uint64_t k = stop + fade; k < heard.size(); k++) ASSERT_EQ(heard[k], 0.0f) << k;
        float tail = 0.0f;  // the fade-out runs past the stop
        for (uint64_t k = stop + fade / 2; k < stop + fade; k++) tail = std::max(tail, std::fabs(heard[k]));
        EXPECT_GT(tail, 0.0f);
    }
}

// A DC loop stopped on its beat's tick, by its pad or by its scene, ramps monotonically to 0 over
// the fade's frames past that tick (over four periods with 1000 frames); without a fade it stops
// dead.
TEST_F(LaunchTimingE2E, StoppedDcLoopRampsMonotonicallyToZeroOverTheFade) {
    for (long fade : {1000L, 64L, 0L}) {
        SCOPED_TRACE("fade " + std::to_string(fade));
        FadeRun run = run_fade({fade}, dc);
        ASSERT_FALSE(HasFatalFailure());
        if (!run.clean) GTEST_SKIP() << "disturbed by the server";
        for (int column : {0, 1}) {
            SCOPED_TRACE(column == 0 ? "by its pad" : "by its scene");
            const std::vector<float>& heard = run.heard[column];
            const uint64_t stop = run.beat_one + (column == 0 ? 4 : 3) * 24000;
            EXPECT_EQ(heard[stop - 1], 0.5f);
            for (uint64_t k = stop; k < stop + fade; k++) {
                ASSERT_LE(heard[k], heard[k - 1]) << k - stop;
                ASSERT_GT(heard[k - 1], 0.0f) << k - stop;
            }
            for (uint64_t k = stop + fade; k < heard.size(); k++) ASSERT_EQ(heard[k], 0.0f) << k - stop;
        }
    }
}

// An engine whose fade was set to 64 and back to 0 plays every sample as one that never had a
// fade: the same notes (late hits among them) and the same noise on every input, heard on every
// column, sample for sample.
TEST_F(LaunchTimingE2E, FadeZeroPlaysEverySampleAsWithoutAFade) {
    constexpr uint64_t LEAD = 4, BEATS = 9;
    std::vector<std::vector<float>> runs[2];
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r == 0 ? "without a fade" : "fade 64, then 0");
        bool clean = false;
        for (int attempt = 0; attempt < 3 && !clean; attempt++) {
            engine_fades = r == 0 ? std::vector<long>{} : std::vector<long>{64, 0};
            ASSERT_NO_FATAL_FAILURE(start_freewheeling(GRID_COLS, (LEAD + BEATS + 2) * 24000));
            Engine* e = engine.get();
            engine_set_bpm(e, 120.0);
            engine_set_quantize_mode(e, QUANTIZE_BEAT);
            engine_set_quantize_threshold(e, 1000);
            engine_wait_for_submitted_commands(e);
            const int64_t rt = round_trip();
            ASSERT_GE(rt, 0);
            peer->restart_log.store(true);
            ASSERT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
            const uint32_t calm = disturbances();
            uint32_t mark = 0;
            // The noise from the first tick on is the same function of the frames since it.
            peer->origin_from_anchor.store(-rt);
            peer->signal.store(noise);
            auto after = [&](uint64_t m) { return 24000 * (m + LEAD) - 1000; };
            std::vector<Peer::ScheduledNote> notes;
            auto press = [&](uint64_t frame, uint8_t note, bool scene = false) {
                notes.push_back({frame - rt, scene, note});
            };
            for (uint8_t c = 0; c < GRID_COLS; c++) {
                press(after(1) + (c * 137) % 900, c);  // late hits, within the threshold
                press(after(2 + c % 3) - 5000, c);     // takes of one to three beats
                press(after(6) + 200 * c, c);          // stops, some late and some not
                press(after(7) - 4000 + 300 * c, c);   // and starts again
            }
            press(after(3) - 100, 1, true);  // row 1, from beat 3's tick...
            press(after(5) + 500, 1, true);  // ...to beat 5's, ended late
            ASSERT_NO_FATAL_FAILURE(arm_and_play(&mark, notes));
            const uint64_t first = anchor_heard();
            ASSERT_GT(first, 0u);
            auto beat = [&](uint64_t m) { return first + after(m); };
            ASSERT_TRUE(heard_up_to(beat(BEATS)));
            clean = disturbances() == calm && peer->missed_notes.load() == 0;
            if (!clean) continue;
            runs[r].assign(GRID_COLS, {});
            for (int c = 0; c < GRID_COLS; c++)
                for (uint64_t f = beat(0); f < beat(BEATS); f++)
                    runs[r][c].push_back(peer->received_at(f, c));
        }
        if (!clean) GTEST_SKIP() << "every attempt was disturbed by the server";
    }
    for (int c = 0; c < GRID_COLS; c++) {
        SCOPED_TRACE("column " + std::to_string(c));
        ASSERT_EQ(runs[0][c].size(), runs[1][c].size());
        size_t playing = 0;
        for (size_t k = 0; k < runs[0][c].size(); k++) {
            ASSERT_EQ(runs[0][c][k], runs[1][c][k]) << k;
            if (runs[0][c][k] != 0.0f) playing++;
        }
        EXPECT_GT(playing, 24000u);  // the column played its loops
    }
}

}  // namespace
