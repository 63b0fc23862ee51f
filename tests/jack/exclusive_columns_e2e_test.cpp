// --exclusive-columns under a real server, heard by our own peer: a pad launching clip 8 while
// clip 0 loops stops clip 0 on the very frame clip 8 starts, at once or on the bar tick of
// Ostinel's own clock; undo brings clip 0 back in phase; a scene launch switches every column on
// one frame; without the option both loops play.
//
// Clip 0 plays a ramp (sample i is i + 1), so every frame heard tells its phase; the other loops
// play a constant far above it, so a frame with both shows as more than that constant.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "period_peer.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr size_t LOOP = 24000;
constexpr float OTHER = 1000000.0f;

void put_loop(Engine* engine, int clip_index, bool ramp, ClipState state) {
    Clip& clip = engine->clips[clip_index];
    size_t size = ramp ? LOOP : LOOP / 2;
    for (size_t i = 0; i < size; i++) clip.buffer[i] = ramp ? static_cast<float>(i + 1) : OTHER;
    clip.buffer_size.store(size);
    clip.write_position = size;
    clip.read_position = 0;
    clip.state.store(state);
}

// Before the engine starts: columns 0 and 1 loop their ramps in row 0, and row 1 holds a stopped
// loop in each; column 2 loops in row 0 and row 1's cell is empty.
void prepare(Engine* engine) {
    put_loop(engine, 0, true, CLIP_LOOPING);
    put_loop(engine, 1, true, CLIP_LOOPING);
    put_loop(engine, 8, false, CLIP_STOPPED);
    put_loop(engine, 9, false, CLIP_STOPPED);
    put_loop(engine, 2, false, CLIP_LOOPING);
}

void prepare_exclusive(Engine* engine) {
    ASSERT_EQ(engine_set_exclusive_columns(engine, true), 0);
    prepare(engine);
}

bool ramp_alone(float sample) { return sample >= 1.0f && sample <= static_cast<float>(LOOP); }

// Where the ramp's loop would be at its first sample, from what is heard at `frame`.
uint64_t phase_origin(uint64_t frame, float sample) {
    return (frame + 1000 * LOOP - (static_cast<uint64_t>(sample) - 1)) % LOOP;
}

struct ExclusiveColumnsE2E : PeriodE2E {
    ScopedWorkDir work_dir;  // the automatic saves of the takes a scene starts

    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    void start(bool exclusive) {
        configure_engine = exclusive ? prepare_exclusive : prepare;
        ASSERT_NO_FATAL_FAILURE(start_all(48000, PERIOD, false, 3));
        wait_frames(4 * PERIOD);
        peer->restart_log.store(true);
        ASSERT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
        // The new connections may take a few cycles to carry the loops: wait until both are heard.
        ASSERT_TRUE(wait_for([&] {
            uint64_t heard = peer->received_frames.load(std::memory_order_acquire);
            return heard > peer->log_from.load() && ramp_alone(peer->received_at(heard - 1, 0)) &&
                   ramp_alone(peer->received_at(heard - 1, 1));
        }));
    }

    uint32_t disturbances() const { return peer->xruns.load() + peer->skipped.load(); }

    // The first frame heard from `from` on where `column` no longer plays its ramp alone.
    uint64_t ramp_ends(uint64_t from, int column = 0) {
        uint64_t heard = peer->received_frames.load(std::memory_order_acquire);
        for (uint64_t f = from; f < heard; f++)
            if (!ramp_alone(peer->received_at(f, column))) return f;
        return 0;
    }

    // The first frame heard from `from` on where `column` plays its ramp alone again.
    uint64_t ramp_returns(uint64_t from, int column = 0) {
        uint64_t heard = peer->received_frames.load(std::memory_order_acquire);
        for (uint64_t f = from; f < heard; f++)
            if (ramp_alone(peer->received_at(f, column))) return f;
        return 0;
    }

    // Every frame heard in [from, to) of `column` plays the ramp at the phase `origin`.
    bool in_phase(uint64_t from, uint64_t to, uint64_t origin, int column = 0) {
        for (uint64_t f = from; f < to; f++) {
            float sample = peer->received_at(f, column);
            if (!ramp_alone(sample) || phase_origin(f, sample) != origin) {
                ADD_FAILURE() << "column " << column << " frame " << f << " plays " << sample;
                return false;
            }
        }
        return true;
    }

    void launch_and_undo(bool quantized);

    std::vector<uint64_t> ticks_since(uint32_t mark) {
        std::vector<uint64_t> ticks;
        for (const ReceivedEvent& e : events_from(mark))
            if (e.size == 1 && e.bytes[0] == 0xF8) ticks.push_back(e.frame);
        return ticks;
    }
};

// The pad of clip 8, at once or quantized to the bar: clip 0 is heard up to the frame before, clip
// 8 alone from that frame on. Undo: clip 0 plays again at the phase it would have had.
void ExclusiveColumnsE2E::launch_and_undo(bool quantized) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    uint32_t disturbed = disturbances();
    uint32_t mark = peer->event_count.load();
    if (quantized) {
        engine_set_quantize_mode(engine.get(), QUANTIZE_BAR);
        engine_transport_play(engine.get());
        wait_frames(12000);  // a quarter into the first bar
    }
    uint64_t pressed = press(8);
    ASSERT_TRUE(wait_for([&] { return engine->clips[8].state.load() == CLIP_LOOPING; }, 10.0));
    EXPECT_EQ(engine->clips[0].state.load(), CLIP_STOPPED);
    wait_frames(8 * PERIOD);
    uint64_t switched = ramp_ends(pressed);
    ASSERT_GT(switched, pressed);
    EXPECT_TRUE(ramp_alone(peer->received_at(switched - 1)));
    EXPECT_EQ(peer->received_at(switched), OTHER) << "clip 0 did not stop on clip 8's first frame";
    EXPECT_EQ(peer->received_at(switched + 4 * PERIOD), OTHER);
    if (quantized) {
        // On a bar tick: the first tick completes the transport's first interval, so a bar's is
        // every 96th from there.
        std::vector<uint64_t> ticks = ticks_since(mark);
        size_t k = 0;
        while (k < ticks.size() && ticks[k] != switched) k++;
        ASSERT_LT(k, ticks.size()) << "the launch is on no tick";
        EXPECT_EQ((k + 1) % 96, 0u) << "tick " << k;
    } else {
        EXPECT_EQ((switched - pressed) % PERIOD, 0u);
    }
    const uint64_t origin = phase_origin(switched - 1, peer->received_at(switched - 1));

    wait_frames(LOOP / 3);  // not a whole loop: a restart from where it stopped would show
    engine_undo_action(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine->clips[0].state.load() == CLIP_LOOPING; }));
    EXPECT_EQ(engine->clips[8].state.load(), CLIP_STOPPED);
    wait_frames(2 * LOOP);
    uint64_t back = ramp_returns(switched);
    ASSERT_GT(back, switched);
    EXPECT_TRUE(in_phase(back, back + 2 * LOOP - 8 * PERIOD, origin));
    if (disturbances() != disturbed) GTEST_SKIP() << "the server was disturbed (xrun) during the run";
}

TEST_F(ExclusiveColumnsE2E, ALaunchStopsTheColumnOnItsFrameAndUndoBringsItBackInPhase) { launch_and_undo(false); }

TEST_F(ExclusiveColumnsE2E, AQuantizedLaunchStopsTheColumnOnTheBarTickAndUndoBringsItBackInPhase) {
    launch_and_undo(true);
}

// A scene launch: row 1's loops start in columns 0 and 1 and its empty cell records in column 2;
// each column's row-0 loop stops on that same frame. One undo brings all three back in phase.
TEST_F(ExclusiveColumnsE2E, ASceneLaunchSwitchesEveryColumnOnOneFrame) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    uint32_t disturbed = disturbances();
    uint64_t before = peer->received_frames.load(std::memory_order_acquire);
    engine_trigger_scene(engine.get(), 1);
    ASSERT_TRUE(wait_for([&] { return engine->clips[10].state.load() == CLIP_RECORDING; }));
    wait_frames(8 * PERIOD);
    for (int clip : {0, 1, 2}) EXPECT_EQ(engine->clips[clip].state.load(), CLIP_STOPPED) << clip;
    for (int clip : {8, 9}) EXPECT_EQ(engine->clips[clip].state.load(), CLIP_LOOPING) << clip;
    uint64_t switched = ramp_ends(before, 0);
    // The command acts in the engine's next period, which may be the first the peer hears after
    // `before`: the switch can fall on that very frame.
    ASSERT_GE(switched, before);
    ASSERT_GT(switched, 0u);
    EXPECT_EQ(ramp_ends(before, 1), switched);
    EXPECT_EQ(peer->received_at(switched, 0), OTHER);
    EXPECT_EQ(peer->received_at(switched, 1), OTHER);
    EXPECT_EQ(peer->received_at(switched - 1, 2), OTHER);
    EXPECT_EQ(peer->received_at(switched, 2), 0.0f) << "column 2 still plays its loop";
    const uint64_t origin0 = phase_origin(switched - 1, peer->received_at(switched - 1, 0));
    const uint64_t origin1 = phase_origin(switched - 1, peer->received_at(switched - 1, 1));

    engine_undo_action(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine->clips[10].state.load() == CLIP_EMPTY; }));
    wait_frames(LOOP);
    for (int clip : {0, 1, 2}) EXPECT_EQ(engine->clips[clip].state.load(), CLIP_LOOPING) << clip;
    for (int clip : {8, 9}) EXPECT_EQ(engine->clips[clip].state.load(), CLIP_STOPPED) << clip;
    uint64_t back = ramp_returns(switched, 0);
    ASSERT_GT(back, switched);
    EXPECT_EQ(ramp_returns(switched, 1), back);
    EXPECT_TRUE(in_phase(back, back + LOOP - 8 * PERIOD, origin0, 0));
    EXPECT_TRUE(in_phase(back, back + LOOP - 8 * PERIOD, origin1, 1));
    EXPECT_EQ(peer->received_at(back, 2), OTHER);
    if (disturbances() != disturbed) GTEST_SKIP() << "the server was disturbed (xrun) during the run";
}

// Without the option the launch adds clip 8 to the column: both play, as ever.
TEST_F(ExclusiveColumnsE2E, WithoutTheOptionBothLoopsPlay) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    uint64_t pressed = press(8);
    ASSERT_TRUE(wait_for([&] { return engine->clips[8].state.load() == CLIP_LOOPING; }));
    wait_frames(8 * PERIOD);
    EXPECT_EQ(engine->clips[0].state.load(), CLIP_LOOPING);
    uint64_t switched = ramp_ends(pressed);
    ASSERT_GT(switched, pressed);
    EXPECT_GT(peer->received_at(switched), OTHER);
    EXPECT_GT(peer->received_at(switched + 4 * PERIOD), OTHER);
}

}  // namespace
