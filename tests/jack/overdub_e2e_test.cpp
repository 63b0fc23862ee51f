// Overdub under a real server, heard by our own peer sample for sample: a one-bar loop of the
// peer's ramp, overdubbed for one pass from a bar's tick by MIDI notes (--overdub-notes) or the
// APC mini's SHIFT held with a pad; every pass after plays feedback x loop + input; an undo in a
// later pass gives the loop back, in phase, from a period's start; redo the overdubbed one; the
// take file equals the clip after each.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "period_peer.h"
#include "ramp.h"
#include "wav_files.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr double BPM = 240.0;  // a bar is 48000 frames exactly at 48 kHz, its ticks 500 apart
constexpr uint64_t BAR = 48000;
constexpr uint8_t APC_SHIFT = 98;
constexpr uint8_t APC_CLIP_0 = 56;  // the APC mini's bottom-left pad is clip 0 of the top row

struct OverdubCase {
    const char* name;
    double feedback;
    bool apc_mini;  // toggled by SHIFT held with the pad instead of note 64
};

struct OverdubE2E : PeriodE2E {
    ScopedWorkDir work_dir;

    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    void start(const OverdubCase& c) {
        // Run in freewheel (no cycle passed over, no xrun), which runs ahead of the test thread:
        // a log long enough for the wait between hearing a bar and the undo acting.
        peer = std::make_unique<Peer>(1, 4 * PEER_LOG_FRAMES);
        ASSERT_TRUE(jack_server_start(&server, 48000, PERIOD));
        ASSERT_EQ(engine_init(engine.get(), jack_client_name("ostinel-e2e").c_str()), 0);
        engine_ready = true;
        if (c.apc_mini) {
            ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find("apcmini")), 0);
        }
        ASSERT_EQ(engine_set_feedback(engine.get(), c.feedback), 0);
        engine_set_overdub_notes(engine.get(), true);
        ASSERT_EQ(engine_start(engine.get()), 0);
        open_peer();
        ASSERT_TRUE(freewheel(true));
    }

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        PeriodE2E::TearDown();
    }

    void schedule(std::vector<Peer::ScheduledNote> notes) {
        uint32_t base = peer->scheduled.load();
        for (size_t k = 0; k < notes.size(); k++) {
            peer->schedule[base + k] = notes[k];
            peer->schedule[base + k].from_anchor = true;
        }
        peer->scheduled.store(base + static_cast<uint32_t>(notes.size()), std::memory_order_release);
    }

    bool heard_up_to(uint64_t frame) {
        return wait_for([&] { return peer->received_frames.load(std::memory_order_acquire) > frame; },
                        60.0);
    }

    // The take file once it holds `expected` (the saves are the worker's, a little later).
    bool file_holds(const std::vector<float>& expected) {
        return wait_for([&] {
            std::error_code ignored;
            if (!std::filesystem::exists("samples/clip_0.wav", ignored)) return false;
            WavContents file = read_wav("samples/clip_0.wav");
            return file.ok && file.samples == expected;
        });
    }
};

std::vector<float> clip_samples(const Engine* e) {
    const Clip& c = e->clips[0];
    return std::vector<float>(c.buffer, c.buffer + c.buffer_size.load());
}

TEST_F(OverdubE2E, OnePassFromABarsTickThenUndoAndRedo) {
    const OverdubCase cases[] = {
        {"note 64, feedback 1", 1.0, false},
        {"note 64, feedback 0.5", 0.5, false},
        {"APC mini SHIFT and pad", 1.0, true},
    };
    for (const OverdubCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (engine_ready) {
            if (peer->freewheeling.load()) freewheel(false);
            jack_peer_close(peer->client);
            peer->client = nullptr;
            engine_stop(engine.get());
            engine_cleanup(engine.get());
            engine_ready = false;
            jack_server_stop(&server);
            std::error_code ignored;
            std::filesystem::remove("samples/clip_0.wav", ignored);
        }
        ASSERT_NO_FATAL_FAILURE(start(c));
        Engine* e = engine.get();
        engine_set_bpm(e, BPM);
        engine_set_quantize_mode(e, QUANTIZE_BAR);
        engine_wait_for_submitted_commands(e);
        const uint32_t calm = peer->xruns.load() + peer->skipped.load();

        // From the first tick (which completes the first 24th of a beat): the take over bar 1, the
        // overdub over bar 3.
        auto at = [](double bars) { return static_cast<uint64_t>(bars * BAR) - 499; };
        const uint8_t pad = c.apc_mini ? APC_CLIP_0 : 0;
        std::vector<Peer::ScheduledNote> notes = {{at(0.5), false, pad}, {at(1.5), false, pad}};
        for (double bar : {2.5, 3.5}) {
            if (c.apc_mini) {
                notes.push_back({at(bar), false, APC_SHIFT});
                notes.push_back({at(bar) + 1, false, pad});
                notes.push_back({at(bar) + 2, false, APC_SHIFT, 0x80});
            } else {
                notes.push_back({at(bar), false, 64});
            }
        }
        peer->anchor.store(0);
        peer->anchor_armed.store(true);
        schedule(notes);
        engine_transport_play(e);
        ASSERT_TRUE(wait_for([&] { return peer->anchor.load() != 0; }));
        const uint64_t first = peer->anchor.load();
        // Tick k comes 500 k frames after the first; bar m's is tick 96 m - 1.
        auto bar_tick = [&](int m) { return first + static_cast<uint64_t>(m) * BAR - 500; };

        // Through bar 5 the clip plays the overdubbed layer; the undo comes in bar 5.
        ASSERT_TRUE(heard_up_to(bar_tick(5) + BAR / 2));
        ASSERT_EQ(peer->missed_notes.load(), 0u);
        ASSERT_EQ(e->clips[0].state.load(), CLIP_LOOPING);
        const std::vector<float> layer = clip_samples(e);
        ASSERT_EQ(layer.size(), BAR);
        EXPECT_TRUE(file_holds(layer)) << "the take file after the overdub";
        engine_undo_action(e);
        engine_wait_for_submitted_commands(e);
        const std::vector<float> before = clip_samples(e);
        EXPECT_TRUE(file_holds(before)) << "the take file after the undo";
        const uint64_t undone_by = peer->received_frames.load() + 4 * PERIOD;
        ASSERT_TRUE(heard_up_to(undone_by + BAR));
        engine_redo_action(e);
        engine_wait_for_submitted_commands(e);
        EXPECT_TRUE(file_holds(layer)) << "the take file after the redo";
        const uint64_t redone_by = peer->received_frames.load() + 4 * PERIOD;
        ASSERT_TRUE(heard_up_to(redone_by + BAR));
        if (peer->xruns.load() + peer->skipped.load() != calm)
            GTEST_SKIP() << "the server was disturbed (xruns or skipped cycles) during the run";

        // The loop before is the ramp of bar 1; the layer adds the ramp of bar 3, exactly two
        // bars later, at the same positions.
        const int64_t a0 = ramp_frame(before[0]);
        for (uint64_t k = 0; k < BAR; k++) {
            ASSERT_EQ(before[k], ramp(a0 + k)) << k;
            ASSERT_EQ(layer[k], before[k] * static_cast<float>(c.feedback) + ramp(a0 + 2 * BAR + k)) << k;
        }
        auto heard = [&](uint64_t frame) { return peer->received_at(frame); };
        // The loop's first sample sounds on each bar's tick; the overdub's pass plays the loop as
        // it was, the passes after it the layer.
        int offset = 99;
        for (int d : {0, -1, 1})
            if (offset == 99 && heard(bar_tick(3) + d) == before[0]) offset = d;
        ASSERT_EQ(offset, 0) << "the loop is not on bar 3's tick";
        for (uint64_t k = 0; k < BAR; k++) ASSERT_EQ(heard(bar_tick(3) + k), before[k]) << k;
        for (uint64_t k = 0; k < BAR; k++) ASSERT_EQ(heard(bar_tick(4) + k), layer[k]) << k;

        // The undo: from one period's start on, the loop before, in phase with the ticks.
        auto position = [&](uint64_t frame) { return (frame - bar_tick(3)) % BAR; };
        uint64_t f = bar_tick(5);
        while (f < undone_by && heard(f) == layer[position(f)]) f++;
        EXPECT_EQ((f - peer->log_from.load()) % PERIOD, 0u) << "the undo acted inside a period";
        for (uint64_t g = f; g < f + BAR; g++) ASSERT_EQ(heard(g), before[position(g)]) << g - f;
        uint64_t r = f + BAR;
        while (r < redone_by && heard(r) == before[position(r)]) r++;
        EXPECT_EQ((r - peer->log_from.load()) % PERIOD, 0u) << "the redo acted inside a period";
        for (uint64_t g = r; g < r + BAR; g++) ASSERT_EQ(heard(g), layer[position(g)]) << g - r;
    }
}

}  // namespace
