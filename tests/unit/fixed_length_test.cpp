// Fixed-length takes: a take begun on a boundary ends by itself on the tick that completes its
// length, counted in ticks (internal clock, a jittered MIDI clock), and loops from there locked to
// the ticks; a trigger before then ends it early on its boundary; a take begun anywhere else
// records free and says why once; a length that cannot fit in a clip at the tempo is refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "period_harness.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr uint8_t NOTE_ON = 0x90;

struct FixedLengthRun {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;
    uint64_t frame = 0;
    std::vector<uint64_t> beat_frames;  // with their clock counts
    std::vector<uint32_t> beat_counts;
    // MIDI clock to send: the frames of the ticks still to come.
    std::vector<uint64_t> clock_ticks;
    size_t next_tick = 0;

    FixedLengthRun() { EXPECT_NE(e, nullptr); }

    // Sets the length, its confirmation taken.
    int set_length(uint32_t count, bool bars) {
        CaptureStdout();
        int result = engine_set_record_length(e, count, bars);
        GetCapturedStdout();
        return result;
    }

    void period() {
        for (jack_nframes_t i = 0; i < PERIOD; i++)
            for (int c = 0; c < NUM_CHANNELS; c++) h->in[c][i] = static_cast<float>(frame + i);
        while (next_tick < clock_ticks.size() && clock_ticks[next_tick] < frame + PERIOD)
            h->clock.add(static_cast<jack_nframes_t>(clock_ticks[next_tick++] - frame), {0xF8});
        h->run(PERIOD);
        const Transport* t = e->transport;
        for (uint32_t k = 0; k < t->beat_count; k++) {
            if (!t->beats[k].playing) continue;
            beat_frames.push_back(frame + t->beats[k].frame);
            beat_counts.push_back(t->beats[k].clock_count);
        }
        frame += PERIOD;
    }
    void run_until(uint64_t until) {
        while (frame < until) period();
    }
    void pad(int clip) { h->control.add(10, {NOTE_ON, static_cast<uint8_t>(clip), 100}); }
    // The frame of the beat tick with clock count `count`, 0 if none came.
    uint64_t beat_at(uint32_t count) const {
        for (size_t k = 0; k < beat_counts.size(); k++)
            if (beat_counts[k] == count) return beat_frames[k];
        return 0;
    }
};

// At 128 BPM and 48 kHz a beat is 22500 frames: four bars are exactly 360000, a tick 937.5.
TEST(FixedLength, FourBarsAt128BpmAreExactly360000SamplesAndLoopOnTheTick) {
    FixedLengthRun run;
    transport_set_bpm(run.e->transport, 128.0);
    run.h->set_quantize(QUANTIZE_BAR);
    ASSERT_EQ(run.set_length(4, true), 0);
    engine_transport_play(run.e);
    run.run_until(30000);
    int32_t records = run.e->undo_history.count.load();
    run.pad(0);
    run.run_until(30000 + 5 * 90000);
    const Clip& clip = run.e->clips[0];
    ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_EQ(clip.buffer_size.load(), 360000u);
    uint64_t start = static_cast<uint64_t>(clip.buffer[0]);
    // Begun on the bar's tick and ended on the tick 16 beats later.
    ASSERT_NE(run.beat_at(96), 0u);
    EXPECT_EQ(start, run.beat_at(96));
    EXPECT_EQ(run.beat_at(96 + 384) - start, 360000u);
    // The end is an undo record as a trigger's is, and the loop is locked to the ticks.
    EXPECT_EQ(run.e->undo_history.count.load(), records + 2);
    EXPECT_EQ(run.e->timing.clips[0].lock_ticks, 384u);
}

// Under MIDI clock the ticks come when they come: the take ends on the one that completes it.
TEST(FixedLength, JitteredMidiClockEndsTheTakeOnItsTick) {
    FixedLengthRun run;
    transport_set_clock_source(run.e->transport, CLOCK_SOURCE_MIDI);
    run.h->set_quantize(QUANTIZE_BEAT);
    ASSERT_EQ(run.set_length(2, true), 0);
    uint64_t at = 1000;
    uint32_t seed = 7;
    for (int k = 0; k < 24 * 4 * 4; k++) {
        seed = seed * 1103515245u + 12345u;
        at += 1000 + (seed >> 16) % 161 - 80;  // 120 BPM, up to 80 frames early or late
        run.clock_ticks.push_back(at);
    }
    run.h->clock.add(0, {0xFA});  // Start
    run.period();
    run.run_until(5000);
    run.pad(3);
    run.run_until(at);
    const Clip& clip = run.e->clips[3];
    ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
    uint64_t start = static_cast<uint64_t>(clip.buffer[0]);
    size_t k = 0;
    while (k < run.beat_frames.size() && run.beat_frames[k] != start) k++;
    ASSERT_LT(k, run.beat_frames.size()) << "the take did not begin on a beat tick";
    uint64_t end = run.beat_at(run.beat_counts[k] + 2 * 96);
    ASSERT_NE(end, 0u);
    EXPECT_EQ(clip.buffer_size.load(), end - start);
}

TEST(FixedLength, TriggerBeforeTheEndEndsTheTakeOnItsBoundary) {
    FixedLengthRun run;
    run.h->set_quantize(QUANTIZE_BAR);
    ASSERT_EQ(run.set_length(4, true), 0);
    engine_transport_play(run.e);
    run.run_until(10000);
    run.pad(1);
    run.run_until(96000 + 96000 + 50000);  // begun on bar 1, now in bar 2
    run.pad(1);
    run.run_until(4 * 96000);
    const Clip& clip = run.e->clips[1];
    ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_EQ(clip.buffer_size.load(), run.beat_at(3 * 96) - run.beat_at(96));
    EXPECT_EQ(run.beat_at(3 * 96) - run.beat_at(96), 2 * 96000u);
}

TEST(FixedLength, TakeBegunOffTheTicksRecordsFreeAndSaysSoOnce) {
    FixedLengthRun run;
    CaptureStdout();
    ASSERT_EQ(engine_set_record_length(run.e, 1, true), 0);
    run.pad(0);  // quantize off: at once
    run.pad(1);
    run.run_until(96000 + 10000);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(run.e->clips[0].state.load(), CLIP_RECORDING);
    EXPECT_EQ(out, "Record length: 1 bar\nFixed length needs quantize and a playing transport\n");
}

TEST(FixedLength, LengthsAreReportedAndOneThatCannotFitIsRefused) {
    FixedLengthRun run;
    transport_set_bpm(run.e->transport, 40.0);
    struct Case {
        uint32_t count;
        bool bars;
        int result;
        const char* out;
        const char* err;
    } cases[] = {
        {2, false, 0, "Record length: 2 beats\n", ""},
        {1, false, 0, "Record length: 1 beat\n", ""},
        {1, true, 0, "Record length: 1 bar\n", ""},
        // 40 BPM: 72000 frames a beat; 8 bars need 2304000.
        {8, true, -1, "", "A take of 8 bars needs 2304000 samples; a clip holds 441000\n"},
        {7, false, -1, "", "A take of 7 beats needs 504000 samples; a clip holds 441000\n"},
        {0, true, 0, "Record length: off\n", ""},
    };
    bool bars = false;
    for (const Case& c : cases) {
        uint32_t before = engine_record_length(run.e, &bars);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(engine_set_record_length(run.e, c.count, c.bars), c.result);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(engine_record_length(run.e, &bars), c.result == 0 ? c.count : before);
    }
}

}  // namespace
