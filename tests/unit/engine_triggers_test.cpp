// Quantized triggers: the distance to the next boundary, firing, order, the node pool, and a
// sweep showing that a pending trigger fires at every beat and bar boundary for both clocks.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "late_hits.h"
#include "period_harness.h"

namespace {

struct TriggerFixture : ::testing::Test {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;
    Transport* t = h->transport();

    // Playing, quantized, with `frames_per_beat` frames in a beat, at `position`.
    void place(QuantizeMode mode, double frames_per_beat, uint32_t position) {
        h->set_quantize(mode);
        transport_play(t);
        t->samples_per_beat = frames_per_beat;
        t->sample_position = position;
    }
    void reset_clip(int index) {
        Clip& clip = e->clips[index];
        clip.state.store(CLIP_EMPTY);
        clip.buffer_size.store(0);
        clip.write_position = 0;
        clip.read_position = 0;
    }
};

TEST_F(TriggerFixture, DistanceToTheNextBoundary) {
    struct Case {
        QuantizeMode mode;
        uint32_t position;
        jack_nframes_t current_frame;
        jack_nframes_t distance;
    };
    const Case cases[] = {
        {QUANTIZE_BEAT, 0, 0, 500}, {QUANTIZE_BEAT, 490, 0, 10},   {QUANTIZE_BEAT, 500, 0, 500},
        {QUANTIZE_BEAT, 499, 0, 1}, {QUANTIZE_BEAT, 490, 20, 510}, {QUANTIZE_BAR, 490, 0, 1510},
        {QUANTIZE_BAR, 1999, 0, 1}, {QUANTIZE_BAR, 2000, 0, 2000}, {QUANTIZE_BAR, 7999, 0, 1},
    };
    for (const Case& c : cases) {
        place(c.mode, 500.0, c.position);
        EXPECT_EQ(get_next_quantize_frame(e, c.current_frame), c.distance)
            << quantize_mode_to_string(c.mode) << " at " << c.position;
    }
    place(QUANTIZE_BEAT, 500.9, 490);  // frames per beat are truncated
    EXPECT_EQ(get_next_quantize_frame(e, 0), 10u);
}

TEST_F(TriggerFixture, NoBoundaryToWaitFor) {
    place(QUANTIZE_OFF, 500.0, 490);
    EXPECT_EQ(get_next_quantize_frame(e, 7), 7u);
    place(QUANTIZE_BEAT, 500.0, 490);
    transport_pause(t);
    EXPECT_EQ(get_next_quantize_frame(e, 7), 7u);
    place(QUANTIZE_BEAT, 0.5, 490);  // a zero unit: fire at once
    EXPECT_EQ(get_next_quantize_frame(e, 7), 0u);
    EXPECT_EQ(get_next_quantize_frame(nullptr, 7), 7u);
}

// A pending trigger on an empty clip acts on the frame of the tick that completes its beat or
// bar: the clip records from that frame, so the period's recorded frames tell the frame.
TEST_F(TriggerFixture, FiresOnTheFrameOfTheTickThatCompletesTheUnit) {
    struct Case {
        QuantizeMode mode;
        uint32_t ticks_before;  // clock count before the period
        double accumulator;     // frames counted towards the next tick
        uint32_t recorded;      // frames recorded in the 256-frame period: 0 if it did not fire
    };
    // 48 kHz, 120 BPM: a tick every 1000 frames; with the accumulator at a, the next on frame 999 - a.
    const Case cases[] = {
        {QUANTIZE_BEAT, 23, 799.0, 56},   // the beat's tick on frame 200 (1000 - 800)
        {QUANTIZE_BEAT, 23, 999.0, 256},  // ... on frame 0
        {QUANTIZE_BEAT, 23, 0.0, 0},      // ... on frame 1000: not in this period
        {QUANTIZE_BEAT, 22, 799.0, 0},    // the tick on frame 200 completes no beat
        {QUANTIZE_BAR, 47, 799.0, 0},     // a beat, not a bar
        {QUANTIZE_BAR, 95, 799.0, 56},   {QUANTIZE_BAR, 95, 744.0, 1},  // on the period's last frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quantize_mode_to_string(c.mode)) + " after tick " +
                     std::to_string(c.ticks_before) + ", accumulator " + std::to_string(c.accumulator));
        reset_clip(0);
        place(c.mode, 24000.0, 0);
        transport_set_position(t, c.ticks_before, c.ticks_before / 24 % 4, c.ticks_before / 96,
                               c.ticks_before * 1000);
        t->sample_accumulator = c.accumulator;
        queue_trigger(e, 0, false, 0);
        uint32_t before = e->command_queue.write_index.load();
        h->run(256);
        EXPECT_EQ(e->clips[0].write_position, c.recorded);
        EXPECT_EQ(e->clips[0].state.load(), c.recorded ? CLIP_RECORDING : CLIP_EMPTY);
        EXPECT_EQ(h->pending_triggers(), c.recorded ? 0u : 1u);
        EXPECT_TRUE(commands_since(e, before).empty()) << "fired through the command queue";
        engine_triggers_cleanup(e);
        engine_triggers_init(e);
    }
}

// Notes of the period that holds the boundary: those before the tick's frame fire on it, one on
// the frame itself or after it waits for the next boundary.
TEST_F(TriggerFixture, ANoteOnTheBoundaryFrameWaitsForTheNext) {
    place(QUANTIZE_BEAT, 24000.0, 0);
    transport_set_position(t, 23, 0, 0, 23000);
    t->sample_accumulator = 799.0;  // the beat's tick on frame 200
    queue_trigger(e, 4, false, 0);  // from an earlier period
    h->control.add(199, {0x90, 1, 100});
    h->control.add(200, {0x90, 2, 100});
    h->control.add(201, {0x90, 3, 100});
    h->control.add(210, {0x90, 4, 100});
    h->run(256);
    EXPECT_EQ(e->clips[1].write_position, 56u);
    EXPECT_EQ(e->clips[2].state.load(), CLIP_EMPTY);
    EXPECT_EQ(e->clips[3].state.load(), CLIP_EMPTY);
    EXPECT_EQ(e->clips[4].write_position, 56u);
    ASSERT_EQ(h->pending_triggers(), 3u);
    // Each answer shows its clip's state at the note: clip 4 records from the tick on.
    ASSERT_EQ(h->midi_out.count, 5u);  // the clock byte and four answers
    midi_out_sort(&h->midi_out);
    EXPECT_EQ(h->out_bytes(0), (std::vector<uint8_t>{0x90, 1, 0}));
    EXPECT_EQ(h->out_bytes(1), (std::vector<uint8_t>{0xF8}));
    EXPECT_EQ(h->out_bytes(4), (std::vector<uint8_t>{0x90, 4, 64}));
}

// A launch from the command queue that asks to wait (a remote trigger) is taken as a pad or scene
// note on the first frame of the period that drains it: quantized it fires on the boundary's frame
// together with the note beside it; without quantizing, or with the transport stopped, it acts at
// that period's start, where the note's own trigger acts a period later.
TEST_F(TriggerFixture, LaunchesThatWaitAreTakenAsNotesOnTheFirstFrame) {
    struct Case {
        QuantizeMode mode;
        bool playing;
        uint32_t launched[2];  // frames each launched clip has recorded after one and two periods
        uint32_t noted[2];     // the same for the pad note's clip
    };
    const Case cases[] = {{QUANTIZE_BEAT, true, {56, 312}, {56, 312}},
                          {QUANTIZE_OFF, true, {256, 512}, {0, 256}},
                          {QUANTIZE_BEAT, false, {256, 512}, {0, 256}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quantize_mode_to_string(c.mode)) + (c.playing ? ", playing" : ", stopped"));
        for (int k = 0; k < NUM_CLIPS; k++) reset_clip(k);
        place(c.mode, 24000.0, 0);
        transport_set_position(t, 23, 0, 0, 23000);
        t->sample_accumulator = 799.0;  // the beat's tick on frame 200
        if (!c.playing) transport_stop(t);
        ASSERT_EQ(engine_launch_clip(e, 1), 0);
        ASSERT_EQ(engine_launch_scene(e, 2), 0);
        h->control.add(0, {0x90, 3, 100});
        for (int period = 0; period < 2; period++) {
            SCOPED_TRACE(period);
            h->run(256);
            EXPECT_EQ(e->clips[1].write_position, c.launched[period]);
            for (int column = 0; column < GRID_COLS; column++)
                EXPECT_EQ(e->clips[2 * GRID_COLS + column].write_position, c.launched[period]) << column;
            EXPECT_EQ(e->clips[3].write_position, c.noted[period]);
        }
        EXPECT_EQ(h->pending_triggers(), 0u);
        engine_triggers_cleanup(e);
        engine_triggers_init(e);
    }
}

TEST_F(TriggerFixture, PendingWhilePausedFiresAtTheFirstBoundaryAfterPlaying) {
    place(QUANTIZE_BEAT, 24000.0, 0);
    transport_set_position(t, 23, 0, 0, 23000);
    t->sample_accumulator = 799.0;
    queue_trigger(e, 1, false, 0);
    transport_pause(t);
    for (int i = 0; i < 5; i++) h->run(256);
    EXPECT_EQ(h->pending_triggers(), 1u);
    EXPECT_EQ(e->clips[1].state.load(), CLIP_EMPTY);
    transport_play(t);
    h->run(256);
    EXPECT_EQ(h->pending_triggers(), 0u);
    EXPECT_EQ(e->clips[1].write_position, 56u);
}

TEST_F(TriggerFixture, SwitchingQuantizeOffFiresEverythingInTheNextPlayingPeriod) {
    place(QUANTIZE_BAR, 500.0, 10);
    queue_trigger(e, 1, false, 0);
    queue_trigger(e, 2, true, 0);
    h->run(256);
    EXPECT_EQ(h->pending_triggers(), 2u);
    engine_set_quantize_mode(e, QUANTIZE_OFF);
    uint32_t before = e->command_queue.write_index.load();
    h->run(256);  // executes the mode change, then fires
    std::vector<Command> fired = commands_since(e, before);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].type, CMD_TRIGGER_CLIP);
    EXPECT_EQ(fired[1].type, CMD_TRIGGER_SCENE);
    EXPECT_EQ(fired[1].index, 2);
}

TEST_F(TriggerFixture, TriggersFireTogetherInQueueOrder) {
    place(QUANTIZE_BEAT, 24000.0, 0);
    queue_trigger(e, 5, false, 200);
    queue_trigger(e, 9, false, 10);
    queue_trigger(e, 5, false, 100);
    engine_timing_begin_period(e);  // queued in earlier periods
    TransportBeat beat{100, 24, true};
    engine_fire_at_boundary(e, beat);
    EXPECT_EQ(h->pending_triggers(), 0u);
    // Clip 5 is triggered twice, one after the other: its take ends on the frame it began, which
    // leaves it empty, not a loop of nothing. Each firing is one undo step.
    EXPECT_EQ(e->clips[5].state.load(), CLIP_EMPTY);
    EXPECT_EQ(e->clips[9].state.load(), CLIP_RECORDING);
    EXPECT_EQ(e->undo_history.count.load(), 3);
}

TEST_F(TriggerFixture, ThresholdDoesNotMoveBoundaries) {
    engine_set_quantize_threshold(e, 300);
    engine_process_commands(e);
    ASSERT_EQ(e->quantize_threshold, 300u);
    place(QUANTIZE_BEAT, 500.0, 490);
    EXPECT_EQ(get_next_quantize_frame(e, 0), 10u);
    t->sample_position = 100;
    EXPECT_EQ(get_next_quantize_frame(e, 0), 400u);
    // Nor does it make a trigger act before its boundary's tick (frame 200 here).
    place(QUANTIZE_BEAT, 24000.0, 0);
    transport_set_position(t, 23, 0, 0, 23000);
    t->sample_accumulator = 799.0;
    queue_trigger(e, 0, false, 0);
    h->run(256);
    EXPECT_EQ(e->clips[0].write_position, 56u);
}

TEST_F(TriggerFixture, ExhaustedPoolDropsTriggersSilentlyAndRecovers) {
    place(QUANTIZE_BEAT, 24000.0, 0);
    for (uint32_t i = 0; i < TRIGGER_POOL_SIZE + 10; i++)
        queue_trigger(e, static_cast<int>(i % 64), false, 0);
    EXPECT_EQ(h->pending_triggers(), TRIGGER_POOL_SIZE);
    engine_timing_begin_period(e);
    engine_fire_at_boundary(e, TransportBeat{0, 24, true});
    EXPECT_EQ(h->pending_triggers(), 0u);
    uint32_t free_nodes = 0;
    for (QueuedTrigger* n = e->trigger_free_list; n; n = n->next) free_nodes++;
    EXPECT_EQ(free_nodes, TRIGGER_POOL_SIZE);
    queue_trigger(e, 7, false, 0);
    EXPECT_EQ(h->pending_triggers(), 1u);
    EXPECT_EQ(e->queued_triggers_tail, e->queued_triggers);
    queue_trigger(nullptr, 7, false, 0);  // no engine: nothing
}

// ---------------------------------------------------------------------------------------------
// Every boundary, for both clocks, at period sizes from 64 to 2048 frames.

struct SweepCase {
    jack_nframes_t rate;
    QuantizeMode mode;
    jack_nframes_t period;
    double clock_ratio;  // MIDI clock only: external tick interval / the set tempo's interval
    int jitter;          // MIDI clock only: frames of random lateness per tick
};

// One boundary as the sweep saw it: the absolute frame of its tick and the absolute frame from
// which the clip whose trigger was pending records (0: it did not fire).
struct BoundarySeen {
    uint64_t tick;
    uint64_t recorded_from;
};

void reset_engine(PeriodHarness& h, jack_nframes_t rate) {
    Engine* e = h.engine;
    engine_process_commands(e);
    transport_init(e->transport, rate);
    engine_triggers_cleanup(e);
    engine_triggers_init(e);
    for (Clip& clip : e->clips) {
        clip.state.store(CLIP_EMPTY);
        clip.buffer_size.store(0);
        clip.write_position = 0;
        clip.read_position = 0;
    }
}

bool is_boundary_count(QuantizeMode mode, uint32_t count) {
    return count % (mode == QUANTIZE_BAR ? 96 : 24) == 0;
}

// Runs periods with a trigger for an empty clip always pending until `boundaries` boundaries
// have passed. Each boundary's tick frame comes from the clock itself: the bytes the internal
// clock sent, or the ticks the test sent as MIDI clock.
std::vector<BoundarySeen> sweep(PeriodHarness& h, ClockSource source, const SweepCase& c,
                                uint32_t boundaries) {
    Engine* e = h.engine;
    Transport* t = h.transport();
    reset_engine(h, c.rate);
    h.set_quantize(c.mode);
    if (source == CLOCK_SOURCE_INTERNAL) {
        transport_play(t);
    } else {
        transport_set_clock_source(t, CLOCK_SOURCE_MIDI);
        h.clock.add(0, {MIDI_START});
    }
    std::mt19937 rng(c.period);
    std::uniform_int_distribution<int> late(0, c.jitter);
    const double tick_interval = t->samples_per_beat / 24.0 * c.clock_ratio;
    uint64_t frame = 0, tick = 1;
    uint32_t ticks_seen = 0;
    int clip = -1;
    std::vector<BoundarySeen> seen;
    while (seen.size() < boundaries && frame < 100000000) {
        if (!e->queued_triggers) {
            clip = (clip + 1) % NUM_CLIPS;
            queue_trigger(e, clip, false, 0);
        }
        std::vector<uint64_t> sent;  // MIDI clock ticks of this period
        if (source == CLOCK_SOURCE_MIDI) {
            for (;;) {
                uint64_t at = static_cast<uint64_t>(std::ceil(tick * tick_interval)) - 1 + late(rng);
                if (at >= frame + c.period) break;
                jack_nframes_t offset = at < frame ? 0 : static_cast<jack_nframes_t>(at - frame);
                h.clock.add(offset, {MIDI_TIMING_CLOCK});
                sent.push_back(frame + offset);
                tick++;
            }
        }
        h.run(c.period);
        if (source == CLOCK_SOURCE_INTERNAL)
            for (uint32_t k = 0; k < h.midi_out.count; k++) sent.push_back(frame + h.midi_out.events[k].time);
        for (uint64_t at : sent)
            if (is_boundary_count(c.mode, ++ticks_seen)) seen.push_back({at, 0});
        Clip& pending = e->clips[clip];
        if (!e->queued_triggers && !seen.empty() && seen.back().recorded_from == 0)
            seen.back().recorded_from = frame + c.period - pending.write_position;
        frame += c.period;
    }
    return seen;
}

std::string describe(const SweepCase& c) {
    return std::to_string(c.rate) + " Hz, " + quantize_mode_to_string(c.mode) + ", period " +
           std::to_string(c.period) + ", clock ratio " + std::to_string(c.clock_ratio) + ", jitter " +
           std::to_string(c.jitter);
}

std::vector<SweepCase> sweep_cases(const std::vector<double>& ratios, const std::vector<int>& jitters) {
    std::vector<SweepCase> cases;
    for (jack_nframes_t rate : {48000u, 44100u})
        for (QuantizeMode mode : {QUANTIZE_BEAT, QUANTIZE_BAR})
            for (jack_nframes_t period : {64u, 100u, 256u, 1000u, 2048u})
                for (double ratio : ratios)
                    for (int jitter : jitters) cases.push_back({rate, mode, period, ratio, jitter});
    return cases;
}

// Every boundary fires its pending trigger, which acts on the boundary tick's own frame.
void expect_every_boundary_fired_on_its_tick(const std::vector<BoundarySeen>& seen, uint32_t boundaries) {
    ASSERT_EQ(seen.size(), boundaries);
    for (size_t m = 0; m < seen.size(); m++)
        EXPECT_EQ(seen[m].recorded_from, seen[m].tick) << "boundary " << m + 1;
}

TEST(QuantizeSweep, InternalClockFiresOnEveryBoundaryTick) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    for (const SweepCase& c : sweep_cases({1.0}, {0})) {
        SCOPED_TRACE(describe(c));
        uint32_t boundaries = c.mode == QUANTIZE_BAR ? 5 : 17;
        std::vector<BoundarySeen> seen = sweep(h, CLOCK_SOURCE_INTERNAL, c, boundaries);
        expect_every_boundary_fired_on_its_tick(seen, boundaries);
        // The first beat's tick: the 24th, on frame ceil(24 x interval) - 1.
        if (c.mode == QUANTIZE_BEAT && !seen.empty()) {
            EXPECT_EQ(seen[0].tick, c.rate / 2 - 1);
        }
    }
}

TEST(QuantizeSweep, MidiClockFiresOnEveryBoundaryTickAsItArrives) {
    // At the set tempo, faster, slower, and with late ticks: the tempo setting plays no part.
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    for (const SweepCase& c : sweep_cases({1.0, 0.5, 0.8, 1.5}, {0, 40})) {
        SCOPED_TRACE(describe(c));
        uint32_t boundaries = c.mode == QUANTIZE_BAR ? 4 : 13;
        expect_every_boundary_fired_on_its_tick(sweep(h, CLOCK_SOURCE_MIDI, c, boundaries), boundaries);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Takes and loops on the boundary frame, over many periods: a timeline of absolute frames with a
// ramp on every input (a distinct value per frame), pad and scene notes at chosen frames, and the
// clock's ticks as they went out (internal clock) or were sent (MIDI clock).

namespace {

float ramp(uint64_t frame) { return static_cast<float>(frame + 1) / 8388608.0f; }

struct Timeline {
    struct Note {
        uint64_t at;
        bool scene;
        uint8_t note;
    };

    std::unique_ptr<PeriodHarness> h;
    Engine* e;
    Transport* t;
    jack_nframes_t period;
    uint64_t frame = 0;                // the next period's first frame
    std::vector<uint64_t> ticks;       // every tick's frame, in order
    std::vector<Note> notes;           // still to send, in frame order
    std::vector<uint64_t> midi_ticks;  // MIDI clock only: still to send
    std::vector<int> watched_columns;  // their output is kept in `heard`
    std::vector<float> heard[NUM_CHANNELS];

    Timeline(jack_nframes_t rate, double bpm, QuantizeMode mode, jack_nframes_t period_frames)
        : h(std::make_unique<PeriodHarness>(rate)), e(h->engine), t(h->transport()), period(period_frames) {
        transport_set_bpm(t, bpm);
        h->set_quantize(mode);
    }

    void play() { transport_play(t); }

    // MIDI clock from frame `start`: a Start, then `count` ticks `interval` frames apart
    // (rounded up to frames as they would arrive), each late by up to `jitter` frames.
    void follow_midi_clock(uint64_t start, double interval, uint32_t count, int jitter = 0) {
        transport_set_clock_source(t, CLOCK_SOURCE_MIDI);
        midi_start_at = start;
        std::mt19937 rng(count);
        std::uniform_int_distribution<int> late(0, jitter);
        for (uint32_t k = 1; k <= count; k++)
            midi_ticks.push_back(start + static_cast<uint64_t>(std::ceil(k * interval)) + late(rng));
    }

    void press(uint64_t at, uint8_t note) { add_note({at, false, note}); }
    void scene(uint64_t at, uint8_t row) { add_note({at, true, row}); }
    void add_note(Note n) {
        auto it = notes.begin();
        while (it != notes.end() && it->at <= n.at) ++it;
        notes.insert(it, n);
    }

    void run_until(uint64_t end) {
        while (frame < end) run_period();
    }

    void run_period() {
        for (int c = 0; c < NUM_CHANNELS; c++)
            for (jack_nframes_t i = 0; i < period; i++) h->in[c][i] = ramp(frame + i);
        uint64_t end = frame + period;
        while (!notes.empty() && notes.front().at < end) {
            const Note& n = notes.front();
            jack_nframes_t offset = static_cast<jack_nframes_t>(n.at - frame);
            if (n.scene)
                h->scene.add(offset, {0x90, n.note, 100});
            else
                h->control.add(offset, {0x90, n.note, 100});
            notes.erase(notes.begin());
        }
        if (midi_start_at >= frame && midi_start_at < end) {
            h->clock.add(static_cast<jack_nframes_t>(midi_start_at - frame), {MIDI_START});
            midi_start_at = UINT64_MAX;
        }
        while (!midi_ticks.empty() && midi_ticks.front() < end) {
            h->clock.add(static_cast<jack_nframes_t>(midi_ticks.front() - frame), {MIDI_TIMING_CLOCK});
            ticks.push_back(midi_ticks.front());
            midi_ticks.erase(midi_ticks.begin());
        }
        h->run(period);
        for (uint32_t k = 0; k < h->midi_out.count; k++) {
            const MidiOutEvent& event = h->midi_out.events[k];
            if (event.size == 1 && h->midi_out.data[event.offset] == MIDI_TIMING_CLOCK)
                ticks.push_back(frame + event.time);
        }
        for (int c : watched_columns) heard[c].insert(heard[c].end(), h->out[c], h->out[c] + period);
        frame = end;
    }

    // The frame of the tick that completes bar m (m from 1).
    uint64_t bar_tick(size_t m) const { return ticks.at(96 * m - 1); }
    uint64_t beat_tick(size_t m) const { return ticks.at(24 * m - 1); }

    const Clip& clip(int index) const { return e->clips[index]; }

    uint64_t midi_start_at = UINT64_MAX;
};

// Where the take of a clip begins, found from its first sample.
uint64_t first_frame_of(const Clip& clip) {
    return static_cast<uint64_t>(std::lround(clip.buffer[0] * 8388608.0)) - 1;
}

struct TakeCase {
    jack_nframes_t rate;
    double bpm;
    jack_nframes_t period;
};

std::string describe(const TakeCase& c) {
    return std::to_string(c.rate) + " Hz, " + std::to_string(c.bpm) + " BPM, period " +
           std::to_string(c.period);
}

// The six takes, each started and ended by a pad note somewhere inside a bar, one of them two
// bars long: every take starts with the input of the frame of the bar's tick after its first
// note and holds exactly the frames to the bar's tick after its second.
TEST(LaunchTiming, SixTakesHoldExactlyTheFramesBetweenTheirBarTicks) {
    const TakeCase cases[] = {
        {48000, 128.0, 64}, {48000, 128.0, 256}, {48000, 128.0, 1024},
        {44100, 123.0, 64}, {44100, 123.0, 256}, {44100, 123.0, 1024},
    };
    const uint32_t bars[6] = {1, 1, 1, 2, 1, 1};
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(describe(c));
        Timeline tl(c.rate, c.bpm, QUANTIZE_BAR, c.period);
        tl.play();
        const double bar = c.rate * 60.0 / c.bpm * 4;
        // Take k starts in bar 2k+1 and ends `bars[k]` bars later, at varied points of the bar.
        size_t start_bar[6];
        for (int k = 0; k < 6; k++) {
            start_bar[k] = 3 * k + 1;
            uint64_t start_note = static_cast<uint64_t>((start_bar[k] - 1 + 0.1 + 0.13 * k) * bar);
            uint64_t end_note = static_cast<uint64_t>((start_bar[k] - 1 + bars[k] + 0.85 - 0.11 * k) * bar);
            tl.press(start_note, static_cast<uint8_t>(k));
            tl.press(end_note, static_cast<uint8_t>(k));
        }
        tl.run_until(static_cast<uint64_t>(20 * bar));
        for (int k = 0; k < 6; k++) {
            SCOPED_TRACE("take " + std::to_string(k));
            const Clip& clip = tl.clip(k);
            ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
            uint64_t from = tl.bar_tick(start_bar[k]);
            uint64_t to = tl.bar_tick(start_bar[k] + bars[k]);
            EXPECT_EQ(clip.buffer_size.load(), to - from);
            if (c.rate == 48000) {
                EXPECT_EQ(clip.buffer_size.load(), 90000u * bars[k]);
            }
            EXPECT_EQ(first_frame_of(clip), from);
            EXPECT_EQ(clip.buffer[clip.buffer_size.load() - 1], ramp(to - 1));
        }
    }
}

// The loop plays its first sample on the bar's tick that ends the take (the recording is silent
// before it), and a stopped loop is silent from the bar's tick after the stop note.
TEST(LaunchTiming, LoopStartsAndStopsOnTheBarTick) {
    for (jack_nframes_t period : {64u, 256u, 1024u}) {
        SCOPED_TRACE(period);
        Timeline tl(48000, 128.0, QUANTIZE_BAR, period);
        tl.watched_columns = {3};
        tl.play();
        tl.press(30000, 3);
        tl.press(130000, 3);  // ends the take on bar 2's tick
        tl.press(400000, 3);  // stops the loop on bar 5's tick
        tl.run_until(500000);
        uint64_t end = tl.bar_tick(2), stop = tl.bar_tick(5);
        const std::vector<float>& heard = tl.heard[3];
        EXPECT_EQ(heard[end - 1], 0.0f);
        EXPECT_EQ(heard[end], ramp(tl.bar_tick(1)));
        EXPECT_EQ(heard[stop - 1], ramp(tl.bar_tick(2) - 1));
        EXPECT_EQ(heard[stop], 0.0f);
        EXPECT_EQ(tl.clip(3).state.load(), CLIP_STOPPED);
    }
}

// A scene trigger records the whole row from the boundary frame and ends it on the next.
TEST(LaunchTiming, SceneTakesStartAndEndOnTheBeatTick) {
    Timeline tl(44100, 123.0, QUANTIZE_BEAT, 256);
    tl.play();
    tl.scene(30000, 10);  // row 2
    tl.scene(60000, 2);
    tl.run_until(100000);
    uint64_t from = tl.beat_tick(2), to = tl.beat_tick(3);
    for (int c = 0; c < GRID_COLS; c++) {
        const Clip& clip = tl.clip(2 * GRID_COLS + c);
        ASSERT_EQ(clip.state.load(), CLIP_LOOPING) << c;
        EXPECT_EQ(clip.buffer_size.load(), to - from) << c;
        EXPECT_EQ(first_frame_of(clip), from) << c;
    }
}

// Under MIDI clock a take holds the frames between the ticks as they arrived, whatever the set
// tempo, also when the ticks come late by varying amounts.
TEST(LaunchTiming, MidiClockTakesHoldTheFramesBetweenTheArrivedTicks) {
    struct Case {
        double interval;
        int jitter;
        jack_nframes_t period;
    };
    const Case cases[] = {{937.5, 0, 256}, {1000.0, 30, 64}, {731.3, 60, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " frames a tick, jitter " + std::to_string(c.jitter));
        Timeline tl(48000, 120.0, QUANTIZE_BAR, c.period);
        tl.follow_midi_clock(500, c.interval, 96 * 8, c.jitter);
        uint64_t bar = static_cast<uint64_t>(96 * c.interval);
        tl.press(500 + bar / 3, 0);
        tl.press(500 + 2 * bar + bar / 2, 0);  // a two-bar take, from bar 1's tick to bar 3's
        tl.press(500 + bar / 2, 1);
        tl.press(500 + bar + bar / 5, 1);  // one bar, from bar 1's tick to bar 2's
        tl.run_until(500 + 7 * bar);
        EXPECT_EQ(tl.clip(0).buffer_size.load(), tl.bar_tick(3) - tl.bar_tick(1));
        EXPECT_EQ(first_frame_of(tl.clip(0)), tl.bar_tick(1));
        EXPECT_EQ(tl.clip(1).buffer_size.load(), tl.bar_tick(2) - tl.bar_tick(1));
        EXPECT_EQ(first_frame_of(tl.clip(1)), tl.bar_tick(1));
    }
}

// The offset from `tick` (0, else -1 or 1) at which `heard` plays `sample`, or 99 when none.
int offset_near(const std::vector<float>& heard, uint64_t tick, float sample) {
    for (int d : {0, -1, 1})
        if (tick + d < heard.size() && heard[tick + d] == sample) return d;
    return 99;
}

// After 64 bars a loop's wrap still lands on the bar's tick, also where a bar is not a whole
// number of frames (44.1 kHz, 123 BPM: 86048.78 frames, so a one-bar take holds 86048 or 86049
// and would drift by up to 50 frames in 64 bars), and also for a loop stopped and started again
// on a later bar. (A loop a frame short of its bars plays its first sample a frame early too.)
TEST(LaunchTiming, LoopsStayInPhaseWithTheBarTicksFor64Bars) {
    const TakeCase cases[] = {
        {48000, 128.0, 256}, {44100, 123.0, 256}, {44100, 123.0, 64}, {44100, 123.0, 1024}};
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(describe(c));
        Timeline tl(c.rate, c.bpm, QUANTIZE_BAR, c.period);
        tl.watched_columns = {0, 1};
        tl.play();
        const double bar = c.rate * 60.0 / c.bpm * 4;
        auto at = [&](double bars) { return static_cast<uint64_t>(bars * bar); };
        tl.press(at(0.5), 0);
        tl.press(at(1.5), 0);  // clip 0: bar 1's tick to bar 2's, then wraps on every bar
        tl.press(at(1.5), 9);
        tl.press(at(4.5), 9);   // clip 9 (column 1): bar 2's tick to bar 5's
        tl.press(at(30.5), 9);  // stops on bar 31's tick,
        tl.press(at(33.2), 9);  // starts again on bar 34's, then wraps on bars 37, 40...
        tl.run_until(at(70));
        const Clip& one = tl.clip(0);
        const Clip& three = tl.clip(9);
        ASSERT_EQ(one.state.load(), CLIP_LOOPING);
        ASSERT_EQ(three.state.load(), CLIP_LOOPING);
        ASSERT_EQ(three.buffer_size.load(), tl.bar_tick(5) - tl.bar_tick(2));
        for (size_t m = 3; m <= 67; m++)
            EXPECT_EQ(offset_near(tl.heard[0], tl.bar_tick(m), one.buffer[0]), 0) << "bar " << m;
        for (size_t m = 34; m <= 67; m += 3)
            EXPECT_EQ(offset_near(tl.heard[1], tl.bar_tick(m), three.buffer[0]), 0) << "bar " << m;
    }
}

// The stage view's loop position, published at every period's end, follows a loop locked to the
// bar ticks: it counts from the last bar tick, at a rate and tempo whose bar is no whole number of
// frames, also with a fade playing the loop.
TEST(LaunchTiming, PublishedPositionsCountFromTheLastBarTickOfALockedLoop) {
    for (uint32_t fade : {0u, 64u}) {
        SCOPED_TRACE("fade " + std::to_string(fade));
        Timeline tl(44100, 123.0, QUANTIZE_BAR, 256);
        ASSERT_EQ(engine_set_fade(tl.e, fade), 0);
        engine_watch_screen(tl.e, true);
        tl.play();
        const double bar = 44100 * 60.0 / 123.0 * 4;
        auto at = [&](double bars) { return static_cast<uint64_t>(bars * bar); };
        tl.press(at(0.5), 0);
        tl.press(at(1.5), 0);  // a take from bar 1's tick to bar 2's
        tl.run_until(at(2.5));
        ASSERT_EQ(tl.clip(0).state.load(), CLIP_LOOPING);
        const size_t size = tl.clip(0).buffer_size.load();
        ASSERT_EQ(size, tl.bar_tick(2) - tl.bar_tick(1));
        while (tl.frame < at(40)) {
            tl.run_period();
            uint64_t end = tl.frame;
            uint64_t tick = 0;
            for (size_t m = 1; 96 * m <= tl.ticks.size(); m++)
                if (tl.bar_tick(m) < end) tick = tl.bar_tick(m);
            ASSERT_EQ(engine_clip_play_position(tl.e, 0), (end - tick) % size) << "period ending at " << end;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Late hits: a quantized trigger at most `threshold` frames after its boundary (capped at half
// the unit and a second) acts as if it had come on the boundary.

struct LateCase {
    LateAction action;
    jack_nframes_t threshold;
    uint64_t lateness;  // after the beat's tick
    bool counts;        // as if on the tick
};

TEST(LateHits, ActAsIfOnTheirBoundaryWithinTheThreshold) {
    const LateCase cases[] = {
        {LATE_START, 0, 500, false},          {LATE_START, 1000, 0, true},
        {LATE_START, 1000, 500, true},        {LATE_START, 1000, 1000, true},
        {LATE_START, 1000, 1001, false},      {LATE_START, 20000, 11999, true},  // at most half the beat
        {LATE_START, 20000, 12001, false},    {LATE_END, 0, 500, false},
        {LATE_END, 1000, 500, true},          {LATE_END, 1000, 1500, false},
        {LATE_LOOP_START, 0, 500, false},     {LATE_LOOP_START, 1000, 500, true},
        {LATE_LOOP_START, 1000, 1500, false}, {LATE_STOP, 0, 500, false},
        {LATE_STOP, 1000, 500, true},         {LATE_STOP, 1000, 1500, false},
    };
    // 48 kHz, 120 BPM, beat mode: beat m's tick on frame 24000 m - 1.
    auto beat = [](uint64_t m) { return 24000 * m - 1; };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(std::string(describe(c.action)) + ", threshold " + std::to_string(c.threshold) + ", " +
                     std::to_string(c.lateness) + " late");
        Timeline tl(48000, 120.0, QUANTIZE_BEAT, 256);
        tl.e->quantize_threshold = c.threshold;
        tl.watched_columns = {0};
        tl.play();
        const Clip& clip = tl.clip(0);
        const std::vector<float>& heard = tl.heard[0];
        // Without the late hit the trigger acts on the next beat's tick.
        switch (c.action) {
            case LATE_START: {
                tl.press(beat(2) + c.lateness, 0);
                tl.press(beat(4) - 3000, 0);
                tl.run_until(beat(6));
                uint64_t from = c.counts ? beat(2) : beat(3);
                EXPECT_EQ(first_frame_of(clip), from);
                EXPECT_EQ(clip.buffer_size.load(), beat(4) - from);
                break;
            }
            case LATE_END: {
                tl.press(beat(1) - 3000, 0);
                tl.press(beat(3) + c.lateness, 0);
                tl.run_until(beat(6));
                uint64_t to = c.counts ? beat(3) : beat(4);
                EXPECT_EQ(first_frame_of(clip), beat(1));
                EXPECT_EQ(clip.buffer_size.load(), to - beat(1));
                uint64_t note = beat(3) + c.lateness;
                if (c.counts) {  // playing from the note on, at the phase it would have had
                    EXPECT_EQ(heard[note - 1], 0.0f);
                    EXPECT_EQ(heard[note], clip.buffer[c.lateness]);
                } else {
                    EXPECT_EQ(heard[beat(4) - 1], 0.0f);
                    EXPECT_EQ(heard[beat(4)], clip.buffer[0]);
                }
                break;
            }
            case LATE_LOOP_START: {
                tl.press(beat(1) - 3000, 0);
                tl.press(beat(2) - 3000, 0);
                tl.press(beat(3) - 3000, 0);  // stopped on beat 3
                tl.press(beat(5) + c.lateness, 0);
                tl.run_until(beat(8));
                uint64_t note = beat(5) + c.lateness;
                EXPECT_EQ(heard[note - 1], 0.0f);
                if (c.counts) {
                    EXPECT_EQ(heard[note], clip.buffer[c.lateness]);
                } else {
                    EXPECT_EQ(heard[beat(6) - 1], 0.0f);
                    EXPECT_EQ(heard[beat(6)], clip.buffer[0]);
                }
                break;
            }
            case LATE_STOP: {
                tl.press(beat(1) - 3000, 0);
                tl.press(beat(2) - 3000, 0);
                tl.press(beat(4) + c.lateness, 0);
                tl.run_until(beat(7));
                uint64_t silent_from = c.counts ? beat(4) + c.lateness : beat(5);  // a late stop acts at once
                EXPECT_NE(heard[silent_from - 1], 0.0f);
                EXPECT_EQ(heard[silent_from], 0.0f);
                EXPECT_EQ(clip.state.load(), CLIP_STOPPED);
                break;
            }
        }
    }
}

// A second press just after the boundary on which the take began does not end it there (nothing
// would be left): it ends the take on the next boundary. A scene with such a clip likewise.
TEST(LateHits, AnEndOnTheTakesOwnBoundaryWaitsForTheNext) {
    auto beat = [](uint64_t m) { return 24000 * m - 1; };
    Timeline tl(48000, 120.0, QUANTIZE_BEAT, 256);
    tl.e->quantize_threshold = 1000;
    tl.play();
    tl.press(beat(1) - 3000, 0);
    tl.press(beat(1) + 200, 0);
    tl.scene(beat(1) - 3000, 1);
    tl.scene(beat(1) + 300, 1);
    tl.run_until(beat(4));
    EXPECT_EQ(tl.clip(0).buffer_size.load(), beat(2) - beat(1));
    for (int c = 0; c < GRID_COLS; c++)
        EXPECT_EQ(tl.clip(GRID_COLS + c).buffer_size.load(), beat(2) - beat(1)) << c;
}

// The history that a late start reads is kept only while the threshold is set; what it does not
// hold yet (the threshold was just set) is silence.
TEST(LateHits, AStartLaterThanTheHistoryHoldsBeginsWithSilence) {
    auto beat = [](uint64_t m) { return 24000 * m - 1; };
    Timeline tl(48000, 120.0, QUANTIZE_BEAT, 256);
    tl.play();
    tl.run_until(beat(2) + 1);  // the period after beat 2's tick has begun...
    tl.e->quantize_threshold = 5000;
    uint64_t set_at = tl.frame;
    tl.press(set_at + 300, 0);
    tl.run_until(beat(4));
    const Clip& clip = tl.clip(0);
    uint64_t lateness = set_at + 300 - beat(2);
    ASSERT_EQ(clip.state.load(), CLIP_RECORDING);
    ASSERT_GT(clip.write_position, lateness);
    for (uint64_t k = 0; k < set_at - beat(2); k++) ASSERT_EQ(clip.buffer[k], 0.0f) << k;
    EXPECT_EQ(clip.buffer[set_at - beat(2)], ramp(set_at));
}

// ---------------------------------------------------------------------------------------------
// Latency compensation: a take of a column whose round trip is L frames covers the input that
// arrives L frames after its start and end frames; the loop still starts on the end's tick.

uint32_t saves_queued(const Engine* e) {
    return e->save_load_queue.write_index.load() - e->save_load_queue.read_index.load();
}

TEST(LatencyCompensation, TakesCoverTheInputLFramesAfterTheirEnds) {
    struct Case {
        uint32_t latency;
        jack_nframes_t threshold;
        uint64_t start_lateness, end_lateness;  // 0: the notes come well before the ticks
    };
    const Case cases[] = {
        {0, 0, 0, 0},        {300, 0, 0, 0},      {5000, 0, 0, 0},     {300, 1000, 200, 0},
        {300, 1000, 800, 0}, {300, 1000, 0, 200}, {300, 1000, 0, 800}, {5000, 1000, 700, 900},
    };
    auto beat = [](uint64_t m) { return 24000 * m - 1; };
    for (const Case& c : cases) {
        for (long fade : {0L, 64L}) {
            SCOPED_TRACE("latency " + std::to_string(c.latency) + ", late " +
                         std::to_string(c.start_lateness) + " / " + std::to_string(c.end_lateness) +
                         ", fade " + std::to_string(fade));
            Timeline tl(48000, 120.0, QUANTIZE_BEAT, 256);
            Engine* e = tl.e;
            e->quantize_threshold = c.threshold;
            e->timing.compensate_latency = true;
            e->timing.latency[0].store(c.latency);
            engine_set_fade(e, fade);
            tl.watched_columns = {0};
            tl.play();
            tl.press(c.start_lateness ? beat(2) + c.start_lateness : beat(2) - 5000, 0);
            tl.press(c.end_lateness ? beat(4) + c.end_lateness : beat(4) - 5000, 0);
            uint64_t from = beat(2), to = beat(4);
            tl.run_until(to + c.end_lateness + 1);
            const Clip& clip = tl.clip(0);
            ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
            // The automatic save waits for the take's last frame to come in.
            uint64_t last_in = to + c.latency;
            while (tl.frame <= last_in) {
                if (tl.frame + tl.period <= last_in) {
                    EXPECT_EQ(saves_queued(e), 0u) << "saved before frame " << last_in;
                }
                tl.run_period();
            }
            EXPECT_EQ(saves_queued(e), 1u);
            EXPECT_EQ(clip.buffer_size.load(), to - from);
            EXPECT_EQ(first_frame_of(clip), from + c.latency);
            EXPECT_EQ(clip.buffer[to - from - 1], ramp(to + c.latency - 1));
            for (size_t k = 0; k < to - from; k++) ASSERT_EQ(clip.buffer[k], ramp(from + c.latency + k)) << k;
            if (fade == 0) {  // the loop plays from the end's tick (or the late note), the take as recorded
                uint64_t first = to + c.end_lateness;
                EXPECT_EQ(tl.heard[0][first], clip.buffer[c.end_lateness]);
                tl.run_until(first + 2 * (to - from));
                for (uint64_t k = 0; k < 2 * (to - from); k++)
                    ASSERT_EQ(tl.heard[0][first + k], clip.buffer[(c.end_lateness + k) % (to - from)]) << k;
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A flood of launches on one boundary writes only the undo records that stay in the history: the
// clips, the saves and every record left must be those of the same launches executed one by one.

TEST(BoundaryFlood, LeavesClipsAndHistoryAsTheLaunchesOneByOne) {
    PeriodHarness flood, single;
    struct Launch {
        int index;
        bool is_scene;
    };
    std::vector<Launch> launches;
    std::mt19937 random(32);
    for (int k = 0; k < 500; k++) {
        bool is_scene = random() % 3 == 0;
        launches.push_back({static_cast<int>(random() % (is_scene ? GRID_ROWS : NUM_CLIPS)), is_scene});
    }
    // The last, kept, launches touch only the upper half: the lower half ends as the launches
    // whose records are not kept left it.
    for (int k = 0; k < 300; k++) launches.push_back({static_cast<int>(random() % (NUM_CLIPS / 2)), false});
    // Ones that name no clip or row push nothing and must not be counted as records to come.
    launches.insert(launches.begin() + 400, {{NUM_CLIPS + 3, false}, {GRID_ROWS + 1, true}});
    for (PeriodHarness* h : {&flood, &single}) {
        Engine* e = h->engine;
        h->set_quantize(QUANTIZE_BEAT);
        transport_play(e->transport);
        for (int k = 0; k < NUM_CLIPS; k++) {
            Clip& clip = e->clips[k];
            const ClipState states[] = {CLIP_EMPTY, CLIP_LOOPING, CLIP_STOPPED, CLIP_RECORDING};
            ClipState state = states[k % 4];
            clip.state.store(state);
            clip.buffer_size.store(state == CLIP_LOOPING || state == CLIP_STOPPED ? 1000 + k : 0);
            clip.read_position = state == CLIP_LOOPING ? static_cast<size_t>(k) : 0;
            clip.write_position = state == CLIP_RECORDING ? 300 + static_cast<size_t>(k) : 0;
            // Loops of four beats, locked to the ticks from tick 0: a launch on a tick locks anew.
            if (state == CLIP_LOOPING || state == CLIP_STOPPED) {
                e->timing.clips[k].take_ticks = 96;
                e->timing.clips[k].lock_ticks = state == CLIP_LOOPING ? 96 : 0;
            }
        }
    }
    for (const Launch& l : launches) queue_trigger(flood.engine, l.index, l.is_scene, 0);
    engine_timing_begin_period(flood.engine);
    ASSERT_TRUE(engine_fire_at_boundary(flood.engine, TransportBeat{0, 24, true}));  // tick 24: a beat
    for (const Launch& l : launches) {
        single.engine->timing.trigger = TriggerTiming{true, 24, 0, 0};
        engine_execute_trigger(single.engine, l.index, l.is_scene);
        single.engine->timing.trigger = TriggerTiming{};
    }

    auto expect_same = [&](const std::string& where) {
        for (int k = 0; k < NUM_CLIPS; k++) {
            const Clip& a = flood.engine->clips[k];
            const Clip& b = single.engine->clips[k];
            ASSERT_EQ(a.state.load(), b.state.load()) << where << ", clip " << k;
            ASSERT_EQ(a.buffer_size.load(), b.buffer_size.load()) << where << ", clip " << k;
            ASSERT_EQ(a.read_position, b.read_position) << where << ", clip " << k;
            ASSERT_EQ(a.write_position, b.write_position) << where << ", clip " << k;
            ASSERT_EQ(a.take_count.load(), b.take_count.load()) << where << ", clip " << k;
            const ClipTiming& ta = flood.engine->timing.clips[k];
            const ClipTiming& tb = single.engine->timing.clips[k];
            ASSERT_EQ(ta.lock_ticks, tb.lock_ticks) << where << ", clip " << k;
            ASSERT_EQ(ta.lock_origin, tb.lock_origin) << where << ", clip " << k;
            ASSERT_EQ(ta.take_ticks, tb.take_ticks) << where << ", clip " << k;
            ASSERT_EQ(ta.take_on_tick, tb.take_on_tick) << where << ", clip " << k;
            ASSERT_EQ(ta.take_start_count, tb.take_start_count) << where << ", clip " << k;
        }
        const UndoHistory& a = flood.engine->undo_history;
        const UndoHistory& b = single.engine->undo_history;
        ASSERT_EQ(a.undo_index.load(), b.undo_index.load()) << where;
        ASSERT_EQ(a.redo_index.load(), b.redo_index.load()) << where;
        ASSERT_EQ(a.oldest_index.load(), b.oldest_index.load()) << where;
        ASSERT_EQ(a.count.load(), b.count.load()) << where;
    };
    expect_same("after the boundary");
    int saves[2] = {};
    for (int s = 0; s < 2; s++) {
        SaveLoadRequest req;
        while (save_load_queue_pop(&(s ? single : flood).engine->save_load_queue, &req) == 1) saves[s]++;
    }
    EXPECT_EQ(saves[0], saves[1]);
    EXPECT_GT(saves[0], 0);  // the recordings ended by their first launch
    // Every record the history holds, undone newest first, then redone.
    for (int k = 0; k < UNDO_HISTORY_SIZE + 2; k++) {
        engine_undo(flood.engine);
        engine_undo(single.engine);
        expect_same("undo " + std::to_string(k + 1));
    }
    for (int k = 0; k < UNDO_HISTORY_SIZE + 2; k++) {
        engine_redo(flood.engine);
        engine_redo(single.engine);
        expect_same("redo " + std::to_string(k + 1));
    }
}

// The pending list's counts, which the lights, the screen's marks and a gate's release read instead
// of walking the list, follow it through every way a trigger joins or leaves it.
TEST_F(TriggerFixture, WaitingCountsFollowThePendingList) {
    auto expect_counts_of_the_list = [this](const std::string& where) {
        WaitingTriggers expected{};
        for (const QueuedTrigger* n = e->queued_triggers; n; n = n->next) {
            if (n->is_overdub && engine_valid_clip(n->clip_index))
                expected.overdub[n->clip_index]++;
            else if (n->is_scene && !n->is_overdub && engine_valid_scene(n->clip_index))
                expected.scene[n->clip_index]++;
            else if (!n->is_scene && !n->is_overdub && engine_valid_clip(n->clip_index))
                expected.clip[n->clip_index]++;
        }
        for (int k = 0; k < NUM_CLIPS; k++) {
            EXPECT_EQ(e->waiting.clip[k], expected.clip[k]) << where << ", clip " << k;
            EXPECT_EQ(e->waiting.overdub[k], expected.overdub[k]) << where << ", overdub " << k;
        }
        for (int r = 0; r < GRID_ROWS; r++) EXPECT_EQ(e->waiting.scene[r], expected.scene[r]) << where << ", row " << r;
    };
    place(QUANTIZE_BEAT, 24000.0, 0);
    engine_timing_begin_period(e);
    for (int k = 0; k < 40; k++) queue_trigger(e, k % 9, false, 0);
    for (int k = 0; k < 12; k++) queue_trigger(e, k % 3, true, 0);
    queue_trigger(e, NUM_CLIPS + 5, false, 0);  // names no clip: waits, counted nowhere
    queue_trigger(e, GRID_ROWS, true, 0);
    engine_take_quantized_overdub(e, 4, 0);
    engine_take_quantized_overdub(e, 4, 0);
    expect_counts_of_the_list("queued before the period");
    // This period's, after the boundary's frame: they stay for the next boundary.
    engine_timing_begin_period(e);
    queue_trigger(e, 2, false, 10);
    queue_trigger(e, 200, false, 10);
    queue_trigger(e, 1, false, 150);
    queue_trigger(e, 6, true, 150);
    engine_take_quantized_overdub(e, 9, 150);
    expect_counts_of_the_list("queued in the period");
    ASSERT_TRUE(engine_fire_at_boundary(e, TransportBeat{100, 24, true}));
    expect_counts_of_the_list("after the boundary");
    EXPECT_EQ(h->pending_triggers(), 3u);
    EXPECT_TRUE(engine_cancel_waiting_overdub(e));
    expect_counts_of_the_list("the waiting overdub taken back");
    // Quantize switched off: everything goes out as commands.
    engine_timing_begin_period(e);
    queue_trigger(e, 7, true, 0);
    h->set_quantize(QUANTIZE_OFF);
    EXPECT_TRUE(process_queued_triggers(e, 256));
    expect_counts_of_the_list("sent as commands");
    EXPECT_EQ(h->pending_triggers(), 0u);
}

// A boundary takes this period's triggers that arrived before its frame, whether they were queued
// in the order of their frames (one input's, where it stops at the first that waits) or not (two
// inputs', one after the other), and leaves the rest in queue order with the list's tail.
TEST_F(TriggerFixture, ABoundaryTakesThisPeriodsEarlierTriggersInEitherOrder) {
    struct Case {
        const char* name;
        std::vector<jack_nframes_t> times;  // clip k queued at times[k], in this order
    };
    const Case cases[] = {
        {"in frame order", {10, 20, 100, 150, 160}},
        {"two runs", {20, 150, 10, 100, 160}},
        {"the last early", {150, 160, 100, 20, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h = std::make_unique<PeriodHarness>(48000);
        e = h->engine;
        t = h->transport();
        place(QUANTIZE_BEAT, 24000.0, 0);
        queue_trigger(e, 40, false, 200);  // queued in a period before: due at any boundary
        engine_timing_begin_period(e);
        for (size_t k = 0; k < c.times.size(); k++) queue_trigger(e, static_cast<int>(k), false, c.times[k]);
        for (jack_nframes_t frame : {100u, 155u}) {
            ASSERT_TRUE(engine_fire_at_boundary(e, TransportBeat{frame, 24, true}));
            std::vector<int> waiting;
            for (const QueuedTrigger* n = e->queued_triggers; n; n = n->next) waiting.push_back(n->clip_index);
            std::vector<int> expected;
            for (size_t k = 0; k < c.times.size(); k++)
                if (c.times[k] >= frame) expected.push_back(static_cast<int>(k));
            EXPECT_EQ(waiting, expected) << "at frame " << frame;
            EXPECT_EQ(e->queued_triggers_tail, waiting.empty() ? nullptr : [this] {
                const QueuedTrigger* n = e->queued_triggers;
                while (n->next) n = n->next;
                return n;
            }());
            for (size_t k = 0; k < c.times.size(); k++)
                EXPECT_EQ(e->clips[k].state.load(), c.times[k] < frame ? CLIP_RECORDING : CLIP_EMPTY)
                    << "clip " << k << " at frame " << frame;
        }
        EXPECT_EQ(e->clips[40].state.load(), CLIP_RECORDING);
    }
}
