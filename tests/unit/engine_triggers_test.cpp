// Quantized triggers: the distance to the next boundary, firing, order, the node pool, and a
// sweep showing that a pending trigger fires at every beat and bar boundary for both clocks.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_internal.h"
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
    // Clip 5 is triggered twice, one after the other; each firing is one undo step.
    EXPECT_EQ(e->clips[5].state.load(), CLIP_LOOPING);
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
