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
    std::vector<Command> fire(jack_nframes_t nframes) {
        uint32_t before = e->command_queue.write_index.load();
        process_queued_triggers(e, nframes);
        return commands_since(e, before);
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

TEST_F(TriggerFixture, FiresWhenTheBoundaryLiesWithinThePeriod) {
    struct Case {
        QuantizeMode mode;
        uint32_t position;
        bool fires;
    };
    const Case cases[] = {
        {QUANTIZE_BEAT, 490, true},  {QUANTIZE_BEAT, 500, false}, {QUANTIZE_BEAT, 244, true},
        {QUANTIZE_BEAT, 243, false}, {QUANTIZE_BAR, 490, false},  {QUANTIZE_BAR, 1744, true},
        {QUANTIZE_BAR, 1743, false}, {QUANTIZE_BAR, 3744, true},  {QUANTIZE_BAR, 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quantize_mode_to_string(c.mode)) + " at " + std::to_string(c.position));
        place(c.mode, 500.0, c.position);
        queue_trigger(e, 3, false, 0);
        std::vector<Command> fired = fire(256);
        if (c.fires) {
            ASSERT_EQ(fired.size(), 1u);
            EXPECT_EQ(fired[0].type, CMD_TRIGGER_CLIP);
            EXPECT_EQ(fired[0].index, 3);
            EXPECT_EQ(h->pending_triggers(), 0u);
        } else {
            EXPECT_TRUE(fired.empty());
            EXPECT_EQ(h->pending_triggers(), 1u);
        }
        engine_process_commands(e);
        engine_triggers_cleanup(e);
        engine_triggers_init(e);
    }
}

TEST_F(TriggerFixture, PendingWhilePausedFiresAtTheFirstBoundaryAfterPlaying) {
    place(QUANTIZE_BEAT, 500.0, 490);
    queue_trigger(e, 1, false, 0);
    transport_pause(t);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(fire(256).empty());
    EXPECT_EQ(h->pending_triggers(), 1u);
    transport_play(t);
    t->sample_position = 100;
    EXPECT_TRUE(fire(256).empty());
    t->sample_position = 300;
    EXPECT_EQ(fire(256).size(), 1u);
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
    place(QUANTIZE_BEAT, 500.0, 100);
    queue_trigger(e, 5, false, 200);
    queue_trigger(e, 9, false, 10);
    queue_trigger(e, 5, false, 100);
    EXPECT_TRUE(fire(256).empty());
    t->sample_position = 400;
    std::vector<Command> fired = fire(256);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].index, 5);
    EXPECT_EQ(fired[1].index, 9);
    EXPECT_EQ(fired[2].index, 5);
    engine_process_commands(e);  // clip 5 is triggered twice, one after the other
    EXPECT_EQ(e->clips[5].state.load(), CLIP_LOOPING);
    EXPECT_EQ(e->clips[9].state.load(), CLIP_RECORDING);
}

TEST_F(TriggerFixture, ThresholdDoesNotMoveBoundaries) {
    engine_set_quantize_threshold(e, 300);
    engine_process_commands(e);
    ASSERT_EQ(e->quantize_threshold, 300u);
    place(QUANTIZE_BEAT, 500.0, 490);
    EXPECT_EQ(get_next_quantize_frame(e, 0), 10u);
    t->sample_position = 100;
    EXPECT_EQ(get_next_quantize_frame(e, 0), 400u);
    queue_trigger(e, 0, false, 0);
    EXPECT_TRUE(fire(256).empty());
}

TEST_F(TriggerFixture, ExhaustedPoolDropsTriggersSilentlyAndRecovers) {
    place(QUANTIZE_BEAT, 500.0, 100);
    for (uint32_t i = 0; i < TRIGGER_POOL_SIZE + 10; i++)
        queue_trigger(e, static_cast<int>(i % 64), false, 0);
    EXPECT_EQ(h->pending_triggers(), TRIGGER_POOL_SIZE);
    // Firing more than the command queue holds: its messages go to the real-time ring here.
    engine_set_realtime_thread(e);
    t->sample_position = 490;
    process_queued_triggers(e, 256);
    engine_set_realtime_thread(nullptr);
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

struct PeriodRecord {
    uint32_t start;
    uint32_t end;
    bool fired;
};

uint32_t next_boundary(uint32_t position, uint32_t unit) { return (position / unit + 1) * unit; }

void reset_engine(PeriodHarness& h, jack_nframes_t rate) {
    Engine* e = h.engine;
    engine_process_commands(e);
    transport_init(e->transport, rate);
    engine_triggers_cleanup(e);
    engine_triggers_init(e);
    e->quantize_reached_boundary = 0;
    for (Clip& clip : e->clips) {
        clip.state.store(CLIP_EMPTY);
        clip.buffer_size.store(0);
        clip.write_position = 0;
        clip.read_position = 0;
    }
}

// Runs periods with a trigger always pending until `boundaries` boundaries have passed.
std::vector<PeriodRecord> sweep(PeriodHarness& h, ClockSource source, const SweepCase& c, uint32_t unit,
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
    std::vector<PeriodRecord> records;
    while (t->sample_position <= boundaries * unit) {
        if (!e->queued_triggers) queue_trigger(e, 0, false, 0);
        if (source == CLOCK_SOURCE_MIDI) {
            for (;;) {
                uint64_t at = static_cast<uint64_t>(std::ceil(tick * tick_interval)) - 1 + late(rng);
                if (at >= frame + c.period) break;
                jack_nframes_t offset = at < frame ? 0 : static_cast<jack_nframes_t>(at - frame);
                h.clock.add(offset, {MIDI_TIMING_CLOCK});
                tick++;
            }
        }
        uint32_t start = t->sample_position;
        h.run(c.period);
        records.push_back({start, t->sample_position, e->queued_triggers == nullptr});
        frame += c.period;
        if (records.size() > 100000) break;
    }
    return records;
}

// Each boundary fires in the first period whose end comes within one period of it or passes it;
// every firing belongs to a boundary within reach or just passed.
void check_every_boundary(const std::vector<PeriodRecord>& records, uint32_t unit, uint32_t boundaries,
                          jack_nframes_t period, bool one_firing_per_boundary) {
    for (uint32_t m = 1; m <= boundaries; m++) {
        uint64_t boundary = static_cast<uint64_t>(m) * unit;
        size_t n = 0;
        while (n < records.size() && records[n].end + static_cast<uint64_t>(period) < boundary) n++;
        ASSERT_LT(n, records.size()) << "boundary " << m;
        EXPECT_TRUE(records[n].fired) << "boundary " << m << " at " << boundary << " skipped: period " << n
                                      << " moved " << records[n].start << " -> " << records[n].end;
    }
    std::vector<uint32_t> fired_for;
    for (const PeriodRecord& r : records) {
        if (!r.fired) continue;
        uint32_t ahead = next_boundary(r.end, unit);
        bool in_reach = ahead - r.end <= period;
        bool passed = next_boundary(r.start, unit) <= r.end;
        EXPECT_TRUE(in_reach || passed) << "fired without a boundary at " << r.start << " -> " << r.end;
        fired_for.push_back(in_reach ? ahead : next_boundary(r.start, unit));
    }
    if (!one_firing_per_boundary) return;
    for (size_t k = 1; k < fired_for.size(); k++) EXPECT_LT(fired_for[k - 1], fired_for[k]) << "fired twice";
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

uint32_t unit_of(const SweepCase& c) {
    uint32_t beat = static_cast<uint32_t>(c.rate * 60.0 / 120.0);
    return c.mode == QUANTIZE_BAR ? beat * 4 : beat;
}

TEST(QuantizeSweep, InternalClockFiresAtEveryBoundary) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    for (const SweepCase& c : sweep_cases({1.0}, {0})) {
        SCOPED_TRACE(describe(c));
        uint32_t boundaries = c.mode == QUANTIZE_BAR ? 5 : 17;
        std::vector<PeriodRecord> records = sweep(h, CLOCK_SOURCE_INTERNAL, c, unit_of(c), boundaries);
        check_every_boundary(records, unit_of(c), boundaries, c.period, true);
    }
}

TEST(QuantizeSweep, MidiClockFiresAtEveryBoundary) {
    // At the set tempo, faster (the position jumps at each tick), slower (it waits below the next
    // tick), and with late ticks.
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    for (const SweepCase& c : sweep_cases({1.0, 0.5, 0.8, 1.5}, {0, 40})) {
        SCOPED_TRACE(describe(c));
        uint32_t boundaries = c.mode == QUANTIZE_BAR ? 4 : 13;
        std::vector<PeriodRecord> records = sweep(h, CLOCK_SOURCE_MIDI, c, unit_of(c), boundaries);
        // A position waiting below a late tick stays within reach of its boundary, so triggers
        // queued meanwhile fire for it too.
        check_every_boundary(records, unit_of(c), boundaries, c.period,
                             c.clock_ratio <= 1.0 && c.jitter == 0);
    }
}

// The fault this guards against: at 44.1 kHz every beat's tick lands on the boundary in a jump
// of two frames, so a period ending on that tick never sees the boundary within reach.
TEST(QuantizeSweep, BoundaryPassedByAJumpStillFires) {
    PeriodHarness h(44100);
    ASSERT_NE(h.engine, nullptr);
    SweepCase c{44100, QUANTIZE_BEAT, 1050, 1.0, 0};  // 21 periods of 1050 frames to the beat
    std::vector<PeriodRecord> records = sweep(h, CLOCK_SOURCE_INTERNAL, c, 22050, 3);
    ASSERT_GE(records.size(), 21u);
    EXPECT_EQ(records[19].end, 20999u);  // 1051 short of the boundary: not within reach
    EXPECT_EQ(records[20].end, 22050u);  // the tick lands on it
    EXPECT_FALSE(records[19].fired);
    EXPECT_TRUE(records[20].fired);
}

}  // namespace
