// Overdub under a real server, heard by our own peer sample for sample: a one-bar loop of the
// peer's ramp, overdubbed for one pass from a bar's tick by MIDI notes (--overdub-notes) or the
// APC mini's SHIFT held with a pad; every pass after plays feedback x loop + input; an undo in a
// later pass gives the loop back, in phase, from a period's start; redo the overdubbed one; the
// take file equals the clip after each. With a single spare layer, the oldest record gives it
// up, and a reset ends a running overdub.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "midi_map.h"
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
// Undo, redo and a reset come as notes through a MIDI map, so that each acts on a frame the peer
// chose, also while the server runs in freewheel far ahead of the test thread.
constexpr uint8_t UNDO_NOTE = 120, REDO_NOTE = 121, RESET_NOTE = 122;
const char* const MAP = "1 note 120 undo\n1 note 121 redo\n1 note 122 reset clip 1\n";

struct OverdubCase {
    const char* name;
    double feedback;
    bool apc_mini;  // toggled by SHIFT held with the pad instead of note 64
};

struct OverdubE2E : PeriodE2E {
    ScopedWorkDir work_dir;

    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    void start(const OverdubCase& c, int layers = OVERDUB_DEFAULT_LAYERS, int columns = 1) {
        // Run in freewheel (no cycle passed over, no xrun), which runs ahead of the test thread:
        // a log long enough for the wait between hearing a bar and the undo acting.
        peer = std::make_unique<Peer>(columns, 4 * PEER_LOG_FRAMES);
        ASSERT_TRUE(jack_server_start(&server, 48000, PERIOD));
        ASSERT_EQ(engine_init(engine.get(), jack_client_name("ostinel-e2e").c_str()), 0);
        engine_ready = true;
        if (c.apc_mini) {
            ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find("apcmini")), 0);
        }
        ASSERT_EQ(engine_set_feedback(engine.get(), c.feedback), 0);
        ASSERT_EQ(engine_set_overdub_layers(engine.get(), layers), 0);
        MidiMap map;
        ASSERT_TRUE(midi_map_parse(MAP, strlen(MAP), "overdub.map", &map, nullptr));
        ASSERT_EQ(engine_set_midi_map(engine.get(), &map, nullptr), 0);
        engine_set_overdub_notes(engine.get(), true);
        ASSERT_EQ(engine_start(engine.get()), 0);
        open_peer();
        ASSERT_TRUE(freewheel(true));
    }

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        PeriodE2E::TearDown();
        engine_release_messages();  // held by a test that reads them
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
    bool file_holds(const std::vector<float>& expected, int clip = 0) {
        std::string path = "samples/clip_" + std::to_string(clip) + ".wav";
        return wait_for([&] {
            std::error_code ignored;
            if (!std::filesystem::exists(path, ignored)) return false;
            WavContents file = read_wav(path);
            return file.ok && file.samples == expected;
        });
    }

    // A line of the message sink, once it has come (the engine's lines are held for the test).
    bool said(const std::string& text) {
        return wait_for([&] {
            char line[ENGINE_MESSAGE_SIZE];
            bool is_error = false;
            while (engine_take_message(line, sizeof line, &is_error)) heard_lines.push_back(line);
            for (const std::string& l : heard_lines)
                if (l == text) return true;
            return false;
        });
    }
    std::vector<std::string> heard_lines;
};

std::vector<float> clip_samples(const Engine* e, int clip = 0) {
    const Clip& c = e->clips[clip];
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
        // The undo in the middle of bar 5 (a later pass), the redo in the middle of bar 7.
        notes.push_back({at(5.43), false, UNDO_NOTE});
        notes.push_back({at(7.61), false, REDO_NOTE});
        peer->anchor.store(0);
        peer->anchor_armed.store(true);
        schedule(notes);
        engine_transport_play(e);
        ASSERT_TRUE(wait_for([&] { return peer->anchor.load() != 0; }));
        const uint64_t first = peer->anchor.load();
        // Tick k comes 500 k frames after the first; bar m's is tick 96 m - 1.
        auto bar_tick = [&](int m) { return first + static_cast<uint64_t>(m) * BAR - 500; };

        ASSERT_TRUE(heard_up_to(bar_tick(9)));
        ASSERT_EQ(peer->missed_notes.load(), 0u);
        ASSERT_EQ(e->clips[0].state.load(), CLIP_LOOPING);
        // The redo put the layer back: the clip and its file hold it.
        const std::vector<float> layer = clip_samples(e);
        ASSERT_EQ(layer.size(), BAR);
        EXPECT_TRUE(file_holds(layer)) << "the take file after the redo";
        if (peer->xruns.load() + peer->skipped.load() != calm)
            GTEST_SKIP() << "the server was disturbed (xruns or skipped cycles) during the run";

        // The loop before is the ramp of bar 1; the layer adds the ramp of bar 3, exactly two
        // bars later, at the same positions.
        auto heard = [&](uint64_t frame) { return peer->received_at(frame); };
        const int64_t a0 = ramp_frame(heard(bar_tick(3)));
        std::vector<float> before(BAR);
        for (uint64_t k = 0; k < BAR; k++) {
            before[k] = ramp(a0 + k);
            ASSERT_EQ(layer[k], before[k] * static_cast<float>(c.feedback) + ramp(a0 + 2 * BAR + k)) << k;
        }
        // The loop's first sample sounds on each bar's tick; the overdub's pass plays the loop as it
        // was, the passes after it the layer.
        int offset = 99;
        for (int d : {0, -1, 1})
            if (offset == 99 && heard(bar_tick(2) + d) == before[0]) offset = d;
        ASSERT_EQ(offset, 0) << "the loop is not on bar 2's tick";
        for (uint64_t k = 0; k < BAR; k++) ASSERT_EQ(heard(bar_tick(3) + k), before[k]) << k;
        for (uint64_t k = 0; k < BAR; k++) ASSERT_EQ(heard(bar_tick(4) + k), layer[k]) << k;

        // The undo: from one period's start on, the loop before, in phase with the ticks; the redo
        // likewise brings the layer back.
        auto position = [&](uint64_t frame) { return (frame - bar_tick(3)) % BAR; };
        uint64_t f = bar_tick(5);
        while (f < bar_tick(6) && heard(f) == layer[position(f)]) f++;
        ASSERT_LT(f, bar_tick(6)) << "the undo did not act";
        EXPECT_EQ((f - peer->log_from.load()) % PERIOD, 0u) << "the undo acted inside a period";
        EXPECT_GE(f, first + at(5.43));
        EXPECT_LE(f, first + at(5.43) + 2 * PERIOD);
        uint64_t r = f;
        while (r < bar_tick(8) && heard(r) == before[position(r)]) r++;
        ASSERT_LT(r, bar_tick(8)) << "the redo did not act";
        EXPECT_GE(r, first + at(7.61));
        EXPECT_EQ((r - peer->log_from.load()) % PERIOD, 0u) << "the redo acted inside a period";
        for (uint64_t g = r; g < bar_tick(9); g++) ASSERT_EQ(heard(g), layer[position(g)]) << g - r;
    }
}

// With one spare layer: clip 0's overdub holds it in its record; clip 1's overdub takes it from
// there (the oldest record dropped, its message); a reset during clip 1's overdub silences it from
// a period's start; its undo brings back what was overdubbed up to the reset, saved; the next
// undo gives back clip 1's loop; clip 0's overdub can no longer be undone.
TEST_F(OverdubE2E, TheOnlyLayerMovesOnAndAResetEndsAnOverdub) {
    ASSERT_NO_FATAL_FAILURE(start({"one layer", 1.0, false}, 1, 2));
    Engine* e = engine.get();
    engine_hold_messages();
    engine_set_bpm(e, BPM);
    engine_set_quantize_mode(e, QUANTIZE_BAR);
    engine_wait_for_submitted_commands(e);
    const uint32_t calm = peer->xruns.load() + peer->skipped.load();
    auto at = [](double bars) { return static_cast<uint64_t>(bars * BAR) - 499; };
    peer->anchor.store(0);
    peer->anchor_armed.store(true);
    // Both clips take bar 1; clip 0 overdubs bar 3, clip 1 from bar 5 until the reset in bar 5.
    // Then: undo (the reset), undo (clip 1's overdub), undo (nothing: clip 0's was dropped), redo
    // (clip 1's overdub again).
    schedule({{at(0.5), false, 0},
              {at(0.5) + 1, false, 1},
              {at(1.5), false, 0},
              {at(1.5) + 1, false, 1},
              {at(2.5), false, 64},
              {at(3.5), false, 64},
              {at(4.5), false, 65},
              {at(5.37), false, RESET_NOTE},
              {at(7.1), false, UNDO_NOTE},
              {at(7.3), false, UNDO_NOTE},
              {at(7.5), false, UNDO_NOTE},
              {at(7.7), false, REDO_NOTE}});
    engine_transport_play(e);
    ASSERT_TRUE(wait_for([&] { return peer->anchor.load() != 0; }));
    const uint64_t first = peer->anchor.load();
    auto bar_tick = [&](int m) { return first + static_cast<uint64_t>(m) * BAR - 500; };

    ASSERT_TRUE(heard_up_to(bar_tick(9)));
    ASSERT_EQ(peer->missed_notes.load(), 0u);
    EXPECT_TRUE(said("Undo of the oldest overdub of clip 0 dropped: no free layer"));
    ASSERT_EQ(e->clips[1].state.load(), CLIP_LOOPING);
    ASSERT_TRUE(wait_for([&] { return engine_clip_copyable(e, 1); }));
    const std::vector<float> layer1 = clip_samples(e, 1);
    const std::vector<float> layer0 = clip_samples(e, 0);
    EXPECT_TRUE(file_holds(layer1, 1)) << "the take file after the redo";
    if (peer->xruns.load() + peer->skipped.load() != calm)
        GTEST_SKIP() << "the server was disturbed (xruns or skipped cycles) during the run";

    auto heard = [&](uint64_t frame, int column) { return peer->received_at(frame, column); };
    const int64_t a0 = ramp_frame(heard(bar_tick(3), 1));
    // Clip 0 keeps its overdub: the third undo stopped at its dropped record.
    for (uint64_t k = 0; k < BAR; k++) ASSERT_EQ(layer0[k], ramp(a0 + k) + ramp(a0 + 2 * BAR + k)) << k;
    // Clip 1 went silent from the reset's period on...
    uint64_t f = bar_tick(5);
    while (f < bar_tick(6) && heard(f, 1) != 0.0f) f++;
    ASSERT_LT(f, bar_tick(6)) << "clip 1 did not go silent";
    EXPECT_EQ((f - peer->log_from.load()) % PERIOD, 0u) << "the reset acted inside a period";
    EXPECT_GE(f, first + at(5.37));
    EXPECT_LE(f, first + at(5.37) + 2 * PERIOD);
    for (uint64_t g = f; g < bar_tick(7); g++) ASSERT_EQ(heard(g, 1), 0.0f) << g - f;
    // ... and what it overdubbed up to there is its layer, back after the undos and the redo.
    const uint64_t overdubbed = f - bar_tick(5);
    for (uint64_t k = 0; k < BAR; k++) {
        float expected = ramp(a0 + k) + (k < overdubbed ? ramp(a0 + 4 * BAR + k) : 0.0f);
        ASSERT_EQ(layer1[k], expected) << k;
    }
    // Between the second undo and the redo it played its loop as before.
    bool plain = true;
    for (uint64_t g = first + at(7.3) + 2 * PERIOD; g < first + at(7.5); g++) {
        float sample = heard(g, 1);
        bool in_loop = sample != 0.0f && ramp_frame(sample) >= a0 && ramp_frame(sample) < a0 + static_cast<int64_t>(BAR);
        plain = plain && in_loop;
    }
    EXPECT_TRUE(plain) << "clip 1 did not play its loop before the overdub between the undo and the redo";
}

}  // namespace
