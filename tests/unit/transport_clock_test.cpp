// Clock processing: the internal clock's ticks and bytes, MIDI clock following, and the position
// in frames that quantized triggers measure against.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "transport.h"

namespace {

// Tests queue input with add() and process one period with run(), then read the transport's fields
// or the collector. State carries over from one run() to the next, so several calls act as one
// continuous stream of frames.
struct ClockFixture : ::testing::Test {
    Transport transport;
    std::unique_ptr<MidiOutCollector> out = std::make_unique<MidiOutCollector>();
    std::vector<MidiEventView> events;
    // Queued events point into this storage, so it has its full size from the start: growing it
    // later could move the bytes and leave those pointers dangling.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);

    // The order matters, because transport_init leaves the transport stopped.
    void start(jack_nframes_t rate) {
        transport_init(&transport, rate);
        transport_play(&transport);
    }
    // Clearing the collector first means it holds this period's output alone. The input is dropped
    // afterwards, so an event from add() is seen by one period, and its time counts from that
    // period's first frame.
    int run(jack_nframes_t nframes) {
        midi_out_clear(out.get());
        MidiInputView view{events.data(), static_cast<uint32_t>(events.size())};
        int ticks = transport_process(&transport, nframes, &view, out.get());
        events.clear();
        return ticks;
    }
    // The event's index in the list also picks its byte's slot. Both uses of events.size() come
    // before push_back has finished, so they name the same slot.
    void add(jack_nframes_t time, uint8_t byte) {
        bytes[events.size()] = byte;
        events.push_back(MidiEventView{time, 1, &bytes[events.size()]});
    }
    // Checks each collected event as it goes, so a test comparing offsets also proves that the
    // output holds nothing but single Timing Clock bytes. The checks are EXPECT because ASSERT
    // needs a function returning void.
    std::vector<jack_nframes_t> clock_offsets() const {
        std::vector<jack_nframes_t> offsets;
        for (uint32_t k = 0; k < out->count; k++) {
            EXPECT_EQ(out->events[k].size, 1u);
            EXPECT_EQ(out->data[out->events[k].offset], MIDI_TIMING_CLOCK);
            EXPECT_EQ(out->events[k].origin, MIDI_ORIGIN_CLOCK);
            offsets.push_back(out->events[k].time);
        }
        return offsets;
    }
    // The atomic copies must equal the plain fields once a period has ended.
    void expect_mirrors() {
        EXPECT_EQ(transport.state_atomic.load(), transport.state);
        EXPECT_EQ(transport.clock_count_atomic.load(), transport.clock_count);
        EXPECT_EQ(transport.beat_position_atomic.load(), transport.beat_position);
        EXPECT_EQ(transport.bar_position_atomic.load(), transport.bar_position);
        EXPECT_EQ(transport.sample_position_atomic.load(), transport.sample_position);
    }
};

TEST(TransportClock, NullRecordReturnsMinusOne) {
    EXPECT_EQ(transport_process(nullptr, 256, nullptr, nullptr), -1);
}

// At 120 BPM a beat is 24000 frames and a tick 1000. A tick falls on the last frame of its
// interval: run frames 999, 1999 and 2999, which less the period starts 0, 1024 and 2048 give
// these offsets.
TEST_F(ClockFixture, TickOffsetsAt48kHz) {
    start(48000);
    const jack_nframes_t expected[] = {999, 975, 951};
    for (jack_nframes_t offset : expected) {
        EXPECT_EQ(run(1024), 1);
        EXPECT_EQ(clock_offsets(), std::vector<jack_nframes_t>{offset});
    }
    EXPECT_EQ(transport.clock_count, 3u);
    expect_mirrors();
}

// The interval is 22050 / 24 = 918.75 frames. The second tick is due at 1837.5, so it falls on run
// frame 1837, or 1837 - 1024 = 813 in its period. Dropping the fraction after the first tick would
// shift it.
TEST_F(ClockFixture, TickOffsetsAt44kHzCarryTheFraction) {
    start(44100);
    EXPECT_EQ(run(1024), 1);
    EXPECT_EQ(clock_offsets(), std::vector<jack_nframes_t>{918});
    EXPECT_EQ(run(1024), 1);
    EXPECT_EQ(clock_offsets(), std::vector<jack_nframes_t>{813});
}

TEST_F(ClockFixture, TickSpacingDoesNotDependOnThePeriodSize) {
    // The k-th tick falls on frame ceil(k * 918.75) - 1 of the run, whatever the period size.
    for (jack_nframes_t period : {64u, 100u, 1000u, 2048u}) {
        start(44100);
        std::vector<uint64_t> frames;
        uint64_t base = 0;
        // A long period can bring in more than 40 ticks; the surplus is not compared.
        while (frames.size() < 40) {
            run(period);
            for (jack_nframes_t t : clock_offsets()) frames.push_back(base + t);
            base += period;
        }
        for (uint64_t k = 1; k <= 40; k++)
            EXPECT_EQ(frames[k - 1], static_cast<uint64_t>(std::ceil(k * 918.75)) - 1)
                << period << " tick " << k;
    }
}

TEST_F(ClockFixture, StoppedOrPausedInternalClockDoesNothing) {
    for (bool paused : {false, true}) {
        transport_init(&transport, 48000);
        if (paused) {
            transport_play(&transport);
            // The 500 frames left in the accumulator must survive the pause, neither growing nor
            // being cleared. The 48000 frames that follow would hold 48 ticks if the transport
            // were playing.
            run(1500);  // one tick and half an interval counted
            transport_pause(&transport);
        }
        uint32_t count = transport.clock_count, position = transport.sample_position;
        double accumulator = transport.sample_accumulator;
        EXPECT_EQ(run(48000), 0);
        EXPECT_EQ(out->count, 0u);
        EXPECT_EQ(transport.clock_count, count);
        EXPECT_EQ(transport.sample_position, position);
        EXPECT_EQ(transport.sample_accumulator, accumulator);
    }
}

TEST_F(ClockFixture, BeatAndBarCounting) {
    start(48000);
    run(24 * 1000);
    EXPECT_EQ(transport.clock_count, 24u);
    EXPECT_EQ(transport.beat_position, 1u);
    EXPECT_EQ(transport.bar_position, 0u);
    // With the first 24 ticks this makes 96, which is four beats of 24: the beat wraps to 0 and
    // the bar goes up.
    run(72 * 1000);
    EXPECT_EQ(transport.clock_count, 96u);
    EXPECT_EQ(transport.beat_position, 0u);
    EXPECT_EQ(transport.bar_position, 1u);
    expect_mirrors();
}

TEST_F(ClockFixture, SharpTempoRiseSendsOneTickPerFrameUntilCaughtUp) {
    start(48000);
    transport_set_bpm(&transport, 60.0);  // interval 2000 frames
    run(1999);                            // one frame short of the first tick
    EXPECT_EQ(transport.clock_count, 0u);
    transport_set_bpm(&transport, 999.0);  // interval ~120.12 frames
    // The accumulator starts at 1999. Each frame adds 1 and each tick takes off about 120.12, so
    // 16 frames leave about 93, below the new interval. The backlog is paid off at one tick a
    // frame, so no two ticks share a frame.
    EXPECT_EQ(run(16), 16);
    std::vector<jack_nframes_t> expected;
    for (jack_nframes_t i = 0; i < 16; i++) expected.push_back(i);
    EXPECT_EQ(clock_offsets(), expected);
    EXPECT_EQ(run(1), 0);  // caught up: the accumulator is below the new interval
}

TEST_F(ClockFixture, FullCollectorCountsOneFailurePerTickAndTheTickStillCounts) {
    start(48000);
    const uint8_t filler = 0xFE;
    // The loop ends at the first add that is refused. The filler has the event origin, so refused
    // ticks show up separately in failed_clock.
    while (midi_out_add(out.get(), 0, &filler, 1, MIDI_ORIGIN_EVENT) == 0) {
    }
    out->failed_event = 0;
    MidiInputView none{nullptr, 0};
    // Called directly because run() would empty the collector first.
    EXPECT_EQ(transport_process(&transport, 3000, &none, out.get()), 3);
    EXPECT_EQ(out->failed_clock, 3u);
    EXPECT_EQ(transport.clock_count, 3u);
}

TEST_F(ClockFixture, NullOutputStillAdvances) {
    start(48000);
    EXPECT_EQ(transport_process(&transport, 2000, nullptr, nullptr), 2);
    EXPECT_EQ(transport.clock_count, 2u);
}

// The position in frames: each tick sets it to count x interval; between ticks it runs on by
// one per frame but stays below the next tick's position.
TEST_F(ClockFixture, SamplePositionFollowsTicksAndFrames) {
    start(48000);
    run(500);
    EXPECT_EQ(transport.sample_position, 500u);
    // 500 + 499 reaches 999, the highest value allowed before the tick at 1000.
    run(499);  // frame 998 of the run: one below the first tick
    EXPECT_EQ(transport.sample_position, 999u);
    run(1);  // the tick
    EXPECT_EQ(transport.sample_position, 1000u);
    run(24 * 1000 - 1000);
    EXPECT_EQ(transport.sample_position, 24000u);  // the first beat, exactly on its boundary
    expect_mirrors();

    start(44100);  // interval 918.75: the position never reaches a tick before the tick
    for (int i = 0; i < 2000; i++) {
        uint32_t count = transport.clock_count;
        run(7);
        // Periods that held a tick are skipped, since the tick itself moves the position. Before
        // the first tick the bound is 918, the whole part of 918.75.
        if (transport.clock_count == count) {
            EXPECT_LT(transport.sample_position, static_cast<uint32_t>((count + 1) * 918.75));
        }
    }
}

TEST_F(ClockFixture, MidiStartAndTicksPlayAndCountWithoutSending) {
    transport_init(&transport, 48000);
    transport_set_clock_source(&transport, CLOCK_SOURCE_MIDI);
    // Start and the first tick share frame 0, so their order in the list decides: Start zeroes the
    // count, then all 24 ticks are counted.
    add(0, MIDI_START);
    for (jack_nframes_t i = 0; i < 24; i++) add(i, MIDI_TIMING_CLOCK);
    // The return value stays 0 even though clock_count rises by 24: ticks received from outside
    // are not reported there.
    EXPECT_EQ(run(256), 0);
    EXPECT_EQ(transport.state, TRANSPORT_PLAYING);
    EXPECT_EQ(transport.clock_count, 24u);
    EXPECT_EQ(transport.beat_position, 1u);
    EXPECT_EQ(out->count, 0u);
    expect_mirrors();
}

TEST_F(ClockFixture, MidiStopContinueKeepPositionAndStartZeroesIt) {
    transport_init(&transport, 48000);
    transport_set_clock_source(&transport, CLOCK_SOURCE_MIDI);
    add(0, MIDI_START);
    for (jack_nframes_t i = 0; i < 30; i++) add(i, MIDI_TIMING_CLOCK);
    add(40, MIDI_STOP);
    run(256);
    EXPECT_EQ(transport.state, TRANSPORT_STOPPED);
    EXPECT_EQ(transport.clock_count, 30u);
    uint32_t position = transport.sample_position;
    run(256);  // stopped: the position waits
    EXPECT_EQ(transport.sample_position, position);

    add(0, MIDI_TIMING_CLOCK);  // still counted while stopped
    run(256);
    EXPECT_EQ(transport.clock_count, 31u);
    add(0, MIDI_CONTINUE);
    add(10, MIDI_TIMING_CLOCK);
    run(256);
    EXPECT_EQ(transport.state, TRANSPORT_PLAYING);
    EXPECT_EQ(transport.clock_count, 32u);
    expect_mirrors();

    add(0, MIDI_START);
    run(256);
    EXPECT_EQ(transport.clock_count, 0u);
    EXPECT_EQ(transport.beat_position, 0u);
    EXPECT_EQ(transport.bar_position, 0u);
    EXPECT_EQ(transport.state, TRANSPORT_PLAYING);
    expect_mirrors();
}

TEST_F(ClockFixture, MidiIgnoresOtherMessages) {
    transport_init(&transport, 48000);
    transport_set_clock_source(&transport, CLOCK_SOURCE_MIDI);
    add(0, 0xF2);  // Song Position Pointer
    add(1, 0xFE);  // Active Sensing
    add(2, 0x90);
    // With size 0 and a null pointer there is no status byte to read, so the size has to be looked
    // at first.
    events.push_back(MidiEventView{3, 0, nullptr});  // an event without bytes
    EXPECT_EQ(run(256), 0);
    EXPECT_EQ(transport.state, TRANSPORT_STOPPED);
    EXPECT_EQ(transport.clock_count, 0u);
    EXPECT_EQ(transport.sample_position, 0u);
}

TEST_F(ClockFixture, MidiClockAtTheSetTempoMovesThePositionLikeTheInternalClock) {
    // Ticks every 1000 frames at 48 kHz and 120 BPM: the position matches the internal clock's
    // at every period end.
    Transport internal;
    transport_init(&internal, 48000);
    transport_play(&internal);
    transport_init(&transport, 48000);
    transport_set_clock_source(&transport, CLOCK_SOURCE_MIDI);
    add(0, MIDI_START);
    uint64_t base = 0, next_tick = 999;
    for (int period = 0; period < 400; period++) {
        // A period of 256 frames holds one tick at most. The first is in the fourth period, at 999
        // - 768 = 231.
        for (; next_tick < base + 256; next_tick += 1000)
            add(static_cast<jack_nframes_t>(next_tick - base), MIDI_TIMING_CLOCK);
        run(256);
        transport_process(&internal, 256, nullptr, nullptr);
        ASSERT_EQ(transport.sample_position, internal.sample_position) << period;
        ASSERT_EQ(transport.clock_count, internal.clock_count);
        base += 256;
    }
}

TEST_F(ClockFixture, MidiClockSlowerThanTheTempoWaitsBelowTheNextTick) {
    transport_init(&transport, 48000);
    transport_set_clock_source(&transport, CLOCK_SOURCE_MIDI);
    add(0, MIDI_START);
    run(256);
    // 5376 frames pass in all without a tick, yet the position is held at 999, one below the first
    // tick's 1000.
    for (int i = 0; i < 20; i++) run(256);
    EXPECT_EQ(transport.sample_position, 999u);
    // The tick on frame 5 sets the position to 1000, and the 250 frames after it, 6 to 255, add
    // one each.
    add(5, MIDI_TIMING_CLOCK);
    run(256);
    EXPECT_EQ(transport.sample_position, 1000u + 250u);
}

}  // namespace
