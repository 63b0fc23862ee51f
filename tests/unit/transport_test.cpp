// Transport state and control: play, pause, stop, tempo, clock source and the mirrors.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "transport.h"

namespace {

// Checks that the transport's plain fields and their atomic mirrors agree after each control
// operation. Every test gets a fresh fixture whose transport is initialised at 48000 Hz, stopped
// at 120 BPM. The tests drive it through the transport functions, plant values directly in
// sample_accumulator where a later clear has to be visible, and then compare fields and mirrors
// through the two expect helpers. The last two tests need no transport: one covers the string
// conversions, the other null pointers.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { transport_init(&t, 48000); }

    // Each counter is checked twice, in the plain field and in its atomic mirror, so an operation
    // that updates only one of them fails here.
    void expect_position(uint32_t clock, uint32_t beat, uint32_t bar, uint32_t sample,
                         const std::string& where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(t.clock_count, clock);
        EXPECT_EQ(t.beat_position, beat);
        EXPECT_EQ(t.bar_position, bar);
        EXPECT_EQ(t.sample_position, sample);
        EXPECT_EQ(t.clock_count_atomic.load(), clock);
        EXPECT_EQ(t.beat_position_atomic.load(), beat);
        EXPECT_EQ(t.bar_position_atomic.load(), bar);
        EXPECT_EQ(t.sample_position_atomic.load(), sample);
    }
    void expect_state(TransportState state) {
        EXPECT_EQ(t.state, state);
        EXPECT_EQ(t.state_atomic.load(), state);
    }

    Transport t;
};

TEST_F(TransportTest, InitialState) {
    expect_state(TRANSPORT_STOPPED);
    EXPECT_EQ(t.clock_source, CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(t.clock_source_atomic.load(), CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(t.bpm, 120.0);
    // 48000 samples per second * 60 / 120 BPM = 24000 samples per beat.
    EXPECT_EQ(t.samples_per_beat, 24000.0);
    // The raw mirror holds the tempo in hundredths as an integer: 120.0 becomes 12000.
    EXPECT_EQ(t.bpm_atomic_raw.load(), 12000u);
    EXPECT_EQ(t.sample_accumulator, 0.0);
    EXPECT_EQ(t.sample_rate, 48000u);
    EXPECT_EQ(t.midi_clock_out_port, nullptr);
    expect_position(0, 0, 0, 0, "init");
}

TEST_F(TransportTest, PlayKeepsThePartialTickIntervalOnlyOnceATickWasCounted) {
    // A resume after ticks were counted completes the interval counted before the pause.
    transport_play(&t);
    // Three ticks of 1000 samples each plus 400 samples into the fourth; the accumulator below
    // holds the same 400.
    transport_set_position(&t, 3, 0, 0, 3000 + 400);
    t.sample_accumulator = 400.0;
    transport_pause(&t);
    transport_play(&t);
    expect_state(TRANSPORT_PLAYING);
    EXPECT_EQ(t.sample_accumulator, 400.0);
    expect_position(3, 0, 0, 3400, "resumed");

    // A zeroed position waits a whole interval: the accumulator is zeroed on play.
    transport_stop(&t);
    t.sample_accumulator = 250.0;
    transport_pause(&t);
    transport_play(&t);
    EXPECT_EQ(t.sample_accumulator, 0.0);

    // Only both counters at zero zero it.
    transport_set_position(&t, 0, 0, 0, 5);
    // The clock count is 0 but the sample position is 5, so play must keep the accumulator.
    t.sample_accumulator = 5.0;
    transport_play(&t);
    EXPECT_EQ(t.sample_accumulator, 5.0);
}

TEST_F(TransportTest, PauseFromStoppedThenToggleOrPlayPlaysFromZero) {
    transport_pause(&t);
    expect_state(TRANSPORT_PAUSED);
    // A leftover planted while paused at zero: the toggle has to clear it just as transport_play
    // does.
    t.sample_accumulator = 9.0;
    transport_toggle_play(&t);
    expect_state(TRANSPORT_PLAYING);
    EXPECT_EQ(t.sample_accumulator, 0.0);
    expect_position(0, 0, 0, 0, "after toggle");

    transport_toggle_play(&t);
    expect_state(TRANSPORT_PAUSED);
    transport_play(&t);
    expect_state(TRANSPORT_PLAYING);
}

TEST_F(TransportTest, SetBpmAcceptsOnlyOneTo999Inclusive) {
    struct Case {
        double bpm;
        bool accepted;
        // Hundredths of a BPM, cut off rather than rounded: 1.13 * 100 falls just below 113 in a
        // double, giving 112, and 140.7 gives 14069. Unused for rejected tempos, which must leave
        // 12000 in place.
        uint32_t raw;
    };
    // NAN compares false with everything, so a range check that only looks for values below 1 or
    // above 999 would let it through.
    const Case cases[] = {{0.99, false, 0},     {999.01, false, 0},   {NAN, false, 0},
                          {-120.0, false, 0},   {INFINITY, false, 0}, {1.0, true, 100},
                          {999.0, true, 99900}, {1.13, true, 112},    {140.7, true, 14069}};
    for (const Case& c : cases) {
        // Starting over at 120 BPM keeps an accepted tempo from leaking into the next case.
        transport_init(&t, 48000);
        transport_play(&t);
        transport_set_position(&t, 7, 0, 0, 7000);
        transport_set_bpm(&t, c.bpm);
        SCOPED_TRACE(c.bpm);
        if (c.accepted) {
            EXPECT_EQ(t.bpm, c.bpm);
            EXPECT_EQ(t.samples_per_beat, 48000.0 * 60.0 / c.bpm);
            EXPECT_EQ(t.bpm_atomic_raw.load(), c.raw);
            // The getter returns the exact tempo, which the raw mirror could not give: 112
            // hundredths would read back as 1.12, not 1.13.
            EXPECT_EQ(transport_get_bpm(&t), c.bpm);
        } else {
            EXPECT_EQ(t.bpm, 120.0);
            EXPECT_EQ(t.samples_per_beat, 24000.0);
            EXPECT_EQ(t.bpm_atomic_raw.load(), 12000u);
        }
        expect_state(TRANSPORT_PLAYING);
        expect_position(7, 0, 0, 7000, "tempo leaves the position");
    }
}

TEST_F(TransportTest, StopResetAndClockSourceZeroThePosition) {
    struct Case {
        const char* name;
        // Setting the clock source takes a second argument, so those cases wrap it in lambdas
        // without captures, which convert to this pointer type.
        void (*op)(Transport*);
        TransportState after;
        ClockSource source;
    };
    const Case cases[] = {
        {"stop", transport_stop, TRANSPORT_STOPPED, CLOCK_SOURCE_INTERNAL},
        {"reset", transport_reset, TRANSPORT_PLAYING, CLOCK_SOURCE_INTERNAL},
        {"same clock source", [](Transport* tr) { transport_set_clock_source(tr, CLOCK_SOURCE_INTERNAL); },
         TRANSPORT_PLAYING, CLOCK_SOURCE_INTERNAL},
        {"MIDI clock", [](Transport* tr) { transport_set_clock_source(tr, CLOCK_SOURCE_MIDI); },
         TRANSPORT_PLAYING, CLOCK_SOURCE_MIDI},
    };
    for (const Case& c : cases) {
        transport_init(&t, 48000);
        transport_play(&t);
        transport_set_position(&t, 100, 0, 1, 100000);
        // Nonzero beforehand, so the check for 0.0 proves that the operation cleared it.
        t.sample_accumulator = 321.0;
        c.op(&t);
        SCOPED_TRACE(c.name);
        expect_state(c.after);
        expect_position(0, 0, 0, 0, c.name);
        EXPECT_EQ(t.sample_accumulator, 0.0);
        EXPECT_EQ(t.clock_source, c.source);
        EXPECT_EQ(transport_get_clock_source(&t), c.source);
        EXPECT_EQ(t.bpm, 120.0);
    }
}

TEST(TransportStrings, KnownAndUnknownValues) {
    EXPECT_STREQ(transport_state_to_string(TRANSPORT_STOPPED), "Stopped");
    EXPECT_STREQ(transport_state_to_string(TRANSPORT_PLAYING), "Playing");
    EXPECT_STREQ(transport_state_to_string(TRANSPORT_PAUSED), "Paused");
    // 3 matches none of the named states, so this reaches the fallback text.
    EXPECT_STREQ(transport_state_to_string(static_cast<TransportState>(3)), "Unknown");
    EXPECT_STREQ(clock_source_to_string(CLOCK_SOURCE_INTERNAL), "Internal");
    EXPECT_STREQ(clock_source_to_string(CLOCK_SOURCE_MIDI), "MIDI");
    EXPECT_STREQ(clock_source_to_string(CLOCK_SOURCE_JACK), "JACK");
    EXPECT_STREQ(clock_source_to_string(static_cast<ClockSource>(3)), "Unknown");
}

// The void calls have no result to compare; getting past them without a crash is the check.
TEST(TransportNull, EveryOperationReturnsWithoutEffect) {
    transport_init(nullptr, 48000);
    transport_cleanup(nullptr);
    transport_play(nullptr);
    transport_pause(nullptr);
    transport_stop(nullptr);
    transport_toggle_play(nullptr);
    transport_set_clock_source(nullptr, CLOCK_SOURCE_MIDI);
    transport_set_bpm(nullptr, 90.0);
    transport_reset(nullptr);
    transport_set_position(nullptr, 1, 1, 1, 1);
    // With no transport to read, the getters return the same values that a fresh one starts with.
    EXPECT_EQ(transport_get_clock_source(nullptr), CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(transport_get_bpm(nullptr), 120.0);
    EXPECT_EQ(transport_process(nullptr, 256, nullptr, nullptr), -1);
}

}  // namespace
