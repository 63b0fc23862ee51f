// --exclusive-columns: a clip that starts recording or looping stops the rest of its column on the
// same frame (a take ends as a trigger ends it, saved; an overdub ends), quantized with its launch;
// one undo record takes back the launch and its stops, the loops coming back in phase; a scene
// launch leaves one clip per column. Without the option the column's loops sum, as ever.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "period_harness.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr size_t LOOP = 4800;       // clip 0's loop: sample i is i + 1, so its phase shows
constexpr float OTHER = 1000000.0f;  // every sample of the other loops: a sum shows above it

struct ExclusiveRun {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;
    uint64_t frame = 0;
    std::vector<float> heard[NUM_CHANNELS];
    std::vector<uint64_t> bars;

    explicit ExclusiveRun(bool exclusive) { EXPECT_EQ(engine_set_exclusive_columns(e, exclusive), 0); }

    void loop(int clip_index, ClipState state) {
        Clip& clip = e->clips[clip_index];
        size_t size = clip_index == 0 ? LOOP : LOOP / 2 + static_cast<size_t>(clip_index);
        for (size_t i = 0; i < size; i++) clip.buffer[i] = clip_index == 0 ? static_cast<float>(i + 1) : OTHER;
        clip.buffer_size.store(size);
        clip.write_position = size;
        clip.read_position = 0;
        clip.state.store(state);
    }

    void run_until(uint64_t until) {
        while (frame < until) {
            for (int c = 0; c < NUM_CHANNELS; c++)
                for (jack_nframes_t i = 0; i < PERIOD; i++) h->in[c][i] = 0.5f;
            h->run(PERIOD);
            for (int c = 0; c < NUM_CHANNELS; c++) heard[c].insert(heard[c].end(), h->out[c], h->out[c] + PERIOD);
            const Transport* t = e->transport;
            for (uint32_t k = 0; k < t->beat_count; k++)
                if (t->beats[k].playing && t->beats[k].clock_count % (4 * TRANSPORT_TICKS_PER_BEAT) == 0)
                    bars.push_back(frame + t->beats[k].frame);
            frame += PERIOD;
        }
    }

    // The first frame from `from` on where column 0 plays something other than clip 0 alone.
    uint64_t change_from(uint64_t from) const {
        for (uint64_t f = from; f < heard[0].size(); f++)
            if (heard[0][f] < 1.0f || heard[0][f] > static_cast<float>(LOOP)) return f;
        return heard[0].size();
    }

    // Where clip 0's loop would be at position 0, from what column 0 plays at `f`.
    static uint64_t phase_origin(uint64_t f, float sample) {
        return (f + LOOP * 1000 - (static_cast<uint64_t>(sample) - 1)) % LOOP;
    }

    ClipState state(int clip_index) const { return static_cast<ClipState>(e->clips[clip_index].state.load()); }
};

// Launching clip 8 while clip 0 loops: clip 0 stops on the frame clip 8 starts, at the period's
// start or on the bar that the quantized pad note waits for; without the option both play.
TEST(ExclusiveColumns, ALaunchStopsTheColumnsLoopOnItsFrame) {
    struct Case {
        bool exclusive;
        bool quantized;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exclusive " << c.exclusive << " quantized " << c.quantized);
        ExclusiveRun run(c.exclusive);
        run.loop(0, CLIP_LOOPING);
        run.loop(8, CLIP_STOPPED);
        run.loop(1, CLIP_LOOPING);  // another column's loop plays on
        if (c.quantized) {
            run.h->set_quantize(QUANTIZE_BAR);
            engine_transport_play(run.e);
        }
        run.run_until(20 * PERIOD);
        const uint64_t launch = run.frame;
        if (c.quantized)
            run.h->control.add(100, {0x90, 8, 100});  // a pad note mid-period, mid-bar
        else
            engine_trigger_clip(run.e, 8);
        run.run_until(launch + 100000);
        uint64_t changed = run.change_from(launch);
        ASSERT_LT(changed, run.heard[0].size());
        if (c.quantized) {
            uint64_t bar = 0;
            for (uint64_t b : run.bars)
                if (b > launch + 100) {
                    bar = b;
                    break;
                }
            EXPECT_EQ(changed, bar);
        } else {
            EXPECT_EQ(changed, launch);
        }
        EXPECT_EQ(run.state(8), CLIP_LOOPING);
        EXPECT_EQ(run.state(1), CLIP_LOOPING);
        if (c.exclusive) {
            // Clip 8 alone from that frame on: never both, never neither.
            EXPECT_EQ(run.state(0), CLIP_STOPPED);
            EXPECT_EQ(run.heard[0][changed], OTHER);
            EXPECT_EQ(run.heard[0].back(), OTHER);
        } else {
            EXPECT_EQ(run.state(0), CLIP_LOOPING);
            EXPECT_GT(run.heard[0][changed], OTHER);
        }
        EXPECT_EQ(run.heard[1].back(), OTHER);
    }
}

// A flood of launches on one boundary, more than the history keeps: each still stops its column.
// Clip 16's launch comes first, so the history drops its record; clip 0 stops all the same.
TEST(ExclusiveColumns, AFloodOnOneBoundaryStopsEveryColumnItLaunches) {
    ExclusiveRun run(true);
    run.loop(0, CLIP_LOOPING);
    run.loop(16, CLIP_STOPPED);
    run.loop(1, CLIP_LOOPING);
    run.loop(9, CLIP_STOPPED);
    run.h->set_quantize(QUANTIZE_BAR);
    engine_transport_play(run.e);
    run.run_until(4 * PERIOD);
    const int launches = 2 * UNDO_HISTORY_SIZE + 2;  // 16, then 9, 1, 9, ... 9
    for (int k = 0; k < launches;) {
        for (int n = 0; n < 100 && k < launches; n++, k++) {
            uint8_t note = k == 0 ? 16 : k % 2 ? 9 : 1;
            run.h->control.add(static_cast<jack_nframes_t>(n), {0x90, note, 100});
        }
        run.run_until(run.frame + PERIOD);
    }
    ASSERT_EQ(run.h->pending_triggers(), static_cast<uint32_t>(launches));
    run.run_until(100000);
    EXPECT_EQ(run.state(16), CLIP_LOOPING);
    EXPECT_EQ(run.state(0), CLIP_STOPPED);
    EXPECT_EQ(run.state(9), CLIP_LOOPING);
    EXPECT_EQ(run.state(1), CLIP_STOPPED);
}

// The stopped clip's pad lights in the launch's period, with the launched one's (an APC mini:
// clip 0 is note 56, clip 8 note 48; velocity 1 looping, 5 stopped).
TEST(ExclusiveColumns, TheStoppedPadLightsInTheLaunchsPeriod) {
    ExclusiveRun run(true);
    ASSERT_EQ(engine_set_controller(run.e, controller_profile_find("apcmini")), 0);
    run.loop(0, CLIP_LOOPING);
    run.loop(8, CLIP_STOPPED);
    run.run_until(4 * PERIOD);
    engine_trigger_clip(run.e, 8);
    run.run_until(5 * PERIOD);
    std::vector<std::vector<uint8_t>> lights;
    for (uint32_t k = 0; k < run.h->controller_out.count; k++) lights.push_back(run.h->light_bytes(k));
    EXPECT_NE(std::find(lights.begin(), lights.end(), std::vector<uint8_t>{0x90, 56, 5}), lights.end());
    EXPECT_NE(std::find(lights.begin(), lights.end(), std::vector<uint8_t>{0x90, 48, 1}), lights.end());
}

// What a launch stops, by the state the column's other clip is in, and what starting means.
TEST(ExclusiveColumns, WhatALaunchStopsAndWhatStartsOne) {
    struct Case {
        const char* what;
        ClipState launched_before;  // clip 8's state as it is triggered
        ClipState other_before;     // clip 16's
        ClipState other_after;
    } cases[] = {
        {"a loop that starts stops a loop", CLIP_STOPPED, CLIP_LOOPING, CLIP_STOPPED},
        {"a take that starts stops a loop", CLIP_EMPTY, CLIP_LOOPING, CLIP_STOPPED},
        {"a take that ends into its loop stops a loop", CLIP_RECORDING, CLIP_LOOPING, CLIP_STOPPED},
        {"a launch stops a take in progress", CLIP_STOPPED, CLIP_RECORDING, CLIP_STOPPED},
        {"an empty clip stays empty", CLIP_STOPPED, CLIP_EMPTY, CLIP_EMPTY},
        {"a stop starts nothing", CLIP_LOOPING, CLIP_LOOPING, CLIP_LOOPING},
        {"a stopped clip stays so", CLIP_STOPPED, CLIP_STOPPED, CLIP_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExclusiveRun run(true);
        if (c.launched_before == CLIP_EMPTY || c.launched_before == CLIP_RECORDING) {
            run.e->clips[8].state.store(c.launched_before);
            run.e->clips[8].write_position = 1000;
        } else {
            run.loop(8, c.launched_before);
        }
        if (c.other_before == CLIP_RECORDING) {
            run.e->clips[16].state.store(CLIP_RECORDING);
            run.e->clips[16].write_position = 0;
        } else if (c.other_before != CLIP_EMPTY) {
            run.loop(16, c.other_before);
        }
        run.run_until(4 * PERIOD);
        SaveLoadRequest request;
        while (save_load_queue_pop(&run.e->save_load_queue, &request) == 1) {
        }
        engine_trigger_clip(run.e, 8);
        run.run_until(5 * PERIOD);
        EXPECT_EQ(run.state(16), c.other_after);
        if (c.other_before == CLIP_RECORDING) {
            // Ended as a trigger ends a take: its frames are the loop, saved, and it stays silent.
            EXPECT_EQ(run.e->clips[16].buffer_size.load(), 4 * PERIOD);
            bool saved = false;
            while (save_load_queue_pop(&run.e->save_load_queue, &request) == 1)
                saved = saved || (request.type == REQ_SAVE_CLIP && request.clip_index == 16);
            EXPECT_TRUE(saved);
        }
    }
}

// An overdub in the column ends, as a stop of the clip ends it, and the clip stops.
TEST(ExclusiveColumns, ALaunchEndsAnOverdubOfTheColumn) {
    ExclusiveRun run(true);
    run.loop(0, CLIP_LOOPING);
    run.loop(8, CLIP_STOPPED);
    engine_submit_command(run.e, CMD_TOGGLE_OVERDUB, 0, 0);
    run.run_until(4 * PERIOD);
    ASSERT_EQ(run.state(0), CLIP_OVERDUBBING);
    engine_trigger_clip(run.e, 8);
    run.run_until(5 * PERIOD);
    EXPECT_EQ(run.state(0), CLIP_STOPPED);
    EXPECT_EQ(run.state(8), CLIP_LOOPING);
}

// One undo takes back the launch and its stop: clip 0 plays again where it would be had it never
// stopped, clip 8 is stopped again; redo stops clip 0 once more, and a second undo brings it back
// in phase again. The record is one: the undo before it is what came before the launch.
TEST(ExclusiveColumns, UndoBringsTheStoppedLoopBackInPhase) {
    ExclusiveRun run(true);
    run.loop(0, CLIP_LOOPING);
    run.loop(8, CLIP_STOPPED);
    run.run_until(7 * PERIOD + 0);
    const uint64_t origin = ExclusiveRun::phase_origin(PERIOD, run.heard[0][PERIOD]);
    int32_t records = run.e->undo_history.undo_index.load();
    engine_trigger_clip(run.e, 8);
    run.run_until(40 * PERIOD);  // past a whole loop and a bit: the phase cannot be by chance
    ASSERT_EQ(run.state(0), CLIP_STOPPED);
    EXPECT_EQ(run.e->undo_history.undo_index.load(), records + 1);
    const uint64_t undone = run.frame;
    engine_undo_action(run.e);
    run.run_until(undone + 30 * PERIOD);
    EXPECT_EQ(run.e->undo_history.undo_index.load(), records);
    EXPECT_EQ(run.state(0), CLIP_LOOPING);
    EXPECT_EQ(run.state(8), CLIP_STOPPED);
    for (uint64_t f = undone; f < run.frame; f += 97) {
        ASSERT_GE(run.heard[0][f], 1.0f) << f;
        ASSERT_LE(run.heard[0][f], static_cast<float>(LOOP)) << f;
        EXPECT_EQ(ExclusiveRun::phase_origin(f, run.heard[0][f]), origin) << f;
    }
    engine_redo_action(run.e);
    run.run_until(run.frame + 10 * PERIOD);
    EXPECT_EQ(run.state(0), CLIP_STOPPED);
    EXPECT_EQ(run.state(8), CLIP_LOOPING);
    const uint64_t again = run.frame;
    engine_undo_action(run.e);
    run.run_until(again + 30 * PERIOD);
    EXPECT_EQ(run.state(0), CLIP_LOOPING);
    EXPECT_EQ(run.state(8), CLIP_STOPPED);
    EXPECT_EQ(ExclusiveRun::phase_origin(run.frame - 1, run.heard[0].back()), origin);
}

// A scene launch leaves one clip per column: the scene's clip where it starts (an empty cell starts
// a take, as a scene launch always does, and so stops its column too); a cell whose loop the
// launch stops leaves its column silent. One undo brings every column back.
TEST(ExclusiveColumns, ASceneLaunchLeavesOneClipPerColumn) {
    ExclusiveRun run(true);
    run.loop(0, CLIP_LOOPING);   // column 0: stopped by scene 1's loop
    run.loop(8, CLIP_STOPPED);
    run.loop(2, CLIP_LOOPING);   // column 2: stopped by scene 1's empty cell, which records
    run.loop(9, CLIP_LOOPING);   // column 1: scene 1's own loop, which the launch stops
    run.loop(17, CLIP_STOPPED);  // stays stopped: nothing started in column 1
    for (int column = 3; column < GRID_COLS; column++) run.loop(8 + column, CLIP_STOPPED);
    run.run_until(4 * PERIOD);
    int32_t records = run.e->undo_history.undo_index.load();
    engine_trigger_scene(run.e, 1);
    run.run_until(5 * PERIOD);
    EXPECT_EQ(run.e->undo_history.undo_index.load(), records + 1);
    EXPECT_EQ(run.state(0), CLIP_STOPPED);
    EXPECT_EQ(run.state(8), CLIP_LOOPING);
    EXPECT_EQ(run.state(9), CLIP_STOPPED);
    EXPECT_EQ(run.state(17), CLIP_STOPPED);
    EXPECT_EQ(run.state(2), CLIP_STOPPED);
    EXPECT_EQ(run.state(10), CLIP_RECORDING);
    EXPECT_EQ(run.heard[0][4 * PERIOD], OTHER);
    EXPECT_EQ(run.heard[2][4 * PERIOD], 0.0f);
    engine_undo_action(run.e);
    run.run_until(6 * PERIOD);
    EXPECT_EQ(run.state(0), CLIP_LOOPING);
    EXPECT_EQ(run.state(2), CLIP_LOOPING);
    EXPECT_EQ(run.state(9), CLIP_LOOPING);
    EXPECT_EQ(run.state(8), CLIP_STOPPED);
    EXPECT_EQ(run.state(10), CLIP_EMPTY);
}

}  // namespace
