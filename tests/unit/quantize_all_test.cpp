// --quantize-all: a front end's clip or scene trigger waits for its boundary as a pad note does,
// while quantize is on and the transport plays, and acts at once otherwise; without the option it
// acts at the next period's start, as ever.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "period_harness.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t BAR = 4 * 24000;  // 120 BPM at 48 kHz

// Runs the engine on a ramp input (each sample its own frame number), so that a take's first
// sample tells the frame it began on, and notes the frames of the beat and bar ticks.
struct QuantizeAllRun {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;
    uint64_t frame = 0;
    std::vector<uint64_t> beats, bars;

    void start(bool quantize_all, QuantizeMode mode, bool play) {
        engine_set_quantize_all(e, quantize_all);
        h->set_quantize(mode);
        if (play) engine_transport_play(e);
        run_until(PERIOD);
    }

    void run_until(uint64_t until) {
        while (frame < until) {
            for (jack_nframes_t i = 0; i < PERIOD; i++)
                for (int c = 0; c < NUM_CHANNELS; c++) h->in[c][i] = static_cast<float>(frame + i);
            h->run(PERIOD);
            const Transport* t = e->transport;
            for (uint32_t k = 0; k < t->beat_count; k++) {
                if (!t->beats[k].playing) continue;
                beats.push_back(frame + t->beats[k].frame);
                if (t->beats[k].clock_count % (4 * TRANSPORT_TICKS_PER_BEAT) == 0) bars.push_back(frame + t->beats[k].frame);
            }
            frame += PERIOD;
        }
    }

    // The first of `ticks` after `frame`.
    static uint64_t first_after(const std::vector<uint64_t>& ticks, uint64_t frame) {
        for (uint64_t tick : ticks)
            if (tick > frame) return tick;
        return 0;
    }

    float first_sample(int clip) const { return e->clips[clip].buffer[0]; }
};

TEST(QuantizeAll, FrontEndTakesStartAndEndOnTheBarFrames) {
    enum Start { ON_BAR, ON_BEAT, AT_ONCE };
    struct Case {
        bool quantize_all;
        QuantizeMode mode;
        bool play;
        Start start;
        uint64_t bars;  // the take's length when ended by a second trigger mid-bar (0: not ended)
    } cases[] = {
        {true, QUANTIZE_BAR, true, ON_BAR, 2},
        {true, QUANTIZE_BEAT, true, ON_BEAT, 0},
        // Without the option, or without a boundary to wait for: at the next period's start.
        {false, QUANTIZE_BAR, true, AT_ONCE, 0},
        {true, QUANTIZE_OFF, true, AT_ONCE, 0},
        {true, QUANTIZE_BAR, false, AT_ONCE, 0},
    };
    const uint64_t launch = 52 * 1024;  // a period's first frame, mid-bar
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quantize_all << " " << c.mode << " " << c.play);
        QuantizeAllRun run;
        run.start(c.quantize_all, c.mode, c.play);
        run.run_until(launch);
        engine_trigger_clip(run.e, 3);  // from the test's thread, as from a front end
        run.run_until(launch + PERIOD);
        EXPECT_EQ(engine_clip_pending(run.e, 3), c.start != AT_ONCE);
        EXPECT_EQ(run.e->clips[3].state.load(), c.start == AT_ONCE ? CLIP_RECORDING : CLIP_EMPTY);
        run.run_until(launch + 2 * BAR);
        uint64_t start = c.start == ON_BAR    ? QuantizeAllRun::first_after(run.bars, launch)
                         : c.start == ON_BEAT ? QuantizeAllRun::first_after(run.beats, launch)
                                              : launch;
        ASSERT_NE(start, 0u);
        ASSERT_EQ(run.e->clips[3].state.load(), CLIP_RECORDING);
        EXPECT_EQ(run.first_sample(3), static_cast<float>(start));
        if (c.bars == 0) continue;
        // Ended mid-bar too: on the bar tick that follows, exactly whole bars long.
        uint64_t end = start + c.bars * BAR;
        run.run_until(end - 30000);
        engine_trigger_clip(run.e, 3);
        run.run_until(end + 2 * PERIOD);
        EXPECT_EQ(QuantizeAllRun::first_after(run.bars, end - 30000), end);
        EXPECT_EQ(run.e->clips[3].state.load(), CLIP_LOOPING);
        EXPECT_EQ(run.e->clips[3].buffer_size.load(), c.bars * BAR);
    }
}

// A scene launched from a front end starts every clip of its row on the bar; a launch that waits
// at the end of a session does not hold the session's end back (the take is ended at once).
TEST(QuantizeAll, SceneLaunchWaitsAndTheSessionsEndDoesNot) {
    QuantizeAllRun run;
    run.start(true, QUANTIZE_BAR, true);
    run.run_until(10240);
    engine_trigger_scene(run.e, 2);
    run.run_until(BAR + 2 * PERIOD);
    uint64_t bar = QuantizeAllRun::first_after(run.bars, 10240);
    for (int c = 0; c < GRID_COLS; c++) {
        ASSERT_EQ(run.e->clips[2 * GRID_COLS + c].state.load(), CLIP_RECORDING) << c;
        EXPECT_EQ(run.first_sample(2 * GRID_COLS + c), static_cast<float>(bar)) << c;
    }
    engine_trigger_clip_at_once(run.e, 2 * GRID_COLS);
    run.run_until(BAR + 4 * PERIOD);
    EXPECT_EQ(run.e->clips[2 * GRID_COLS].state.load(), CLIP_LOOPING);
}

}  // namespace
