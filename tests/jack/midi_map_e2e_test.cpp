// The MIDI map under a real server with our own peer: a mapped note, controller and program change
// each start and end a quantized take on the beat ticks, a gate take lasts as long as its note is
// held (rounded to the beats when quantized, exact when not), unbound events pass through byte for
// byte, and a pedal's toggle, a tempo and a gain controller, transport and undo act from MIDI.
//
// Frames are the peer's, as it hears the engine (see launch_timing_e2e_test.cpp): a tick and a
// loop's output come back at the frames the engine wrote them plus the same delay.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "midi_map.h"
#include "period_peer.h"
#include "wav_files.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t BEAT = 24000;  // 120 BPM at 48 kHz
constexpr uint64_t TICK = 1000;

struct MidiMapE2E : PeriodE2E {
    ScopedWorkDir work_dir;  // the takes' automatic saves

    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        PeriodE2E::TearDown();
    }

    void use_map(const std::string& text) {
        MidiMap map;
        MidiMapErrors errors;
        ASSERT_TRUE(midi_map_parse(text.data(), text.size(), "test.map", &map, &errors)) << errors[0];
        ASSERT_EQ(engine_set_midi_map(engine.get(), &map, nullptr), 0);
    }

    // Events for the peer to send, `frame` counted from the anchor (the engine's first tick), from
    // a few periods from now, or the peer's own.
    // What a scheduled event's `frame` counts from.
    enum Timeline { FROM_NOW, FROM_ANCHOR, PEER_FRAMES };

    void schedule(std::vector<Peer::ScheduledNote> notes, Timeline timeline) {
        std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
        uint32_t base = peer->scheduled.load();
        ASSERT_LE(base + notes.size(), Peer::MAX_SCHEDULED);
        // From now: far enough ahead that a test thread a loaded machine holds up plans in time.
        uint64_t now = timeline == FROM_NOW ? peer->frames.load() + 16 * PERIOD : 0;
        for (size_t k = 0; k < notes.size(); k++) {
            peer->schedule[base + k] = notes[k];
            peer->schedule[base + k].frame += now;
            peer->schedule[base + k].from_anchor = timeline == FROM_ANCHOR;
        }
        peer->scheduled.store(base + static_cast<uint32_t>(notes.size()), std::memory_order_release);
    }

    std::vector<uint64_t> ticks_since(uint32_t mark) {
        std::vector<uint64_t> ticks;
        for (const ReceivedEvent& e : events_from(mark))
            if (e.size == 1 && e.bytes[0] == 0xF8) ticks.push_back(e.frame);
        return ticks;
    }

    WavContents saved_take(int clip) {
        std::string path = "samples/clip_" + std::to_string(clip) + ".wav";
        wait_for([&] { return std::filesystem::exists(path); }, 30.0);
        return read_wav(path);
    }

    ClipState e_state(int clip) { return static_cast<ClipState>(engine->clips[clip].state.load()); }

    bool heard_up_to(uint64_t frame) {
        return wait_for([&] { return peer->received_frames.load(std::memory_order_acquire) > frame; }, 60.0);
    }
};

Peer::ScheduledNote event(uint64_t frame, uint8_t status, uint8_t number, uint8_t value = 100) {
    Peer::ScheduledNote n{frame, false, number, status};
    n.value = value;
    n.size = (status & 0xF0) == 0xC0 ? 2 : 3;
    return n;
}

// Quantized to the beat: a note, a controller and a program change on channel 2 each start a take
// before beat 1's tick and end it before beat 3's; a gate's note is let go between beats 1 and 2.
// Each take runs exactly from its boundary tick to the next one's, and its loop starts on the
// tick that ended it.
TEST_F(MidiMapE2E, MappedTriggersFromNotesControllersAndProgramChangesActOnTheBeatTicks) {
    ASSERT_NO_FATAL_FAILURE(start_all(48000, PERIOD, false, 4, 8 * BEAT));
    ASSERT_TRUE(freewheel(true));
    Engine* e = engine.get();
    ASSERT_NO_FATAL_FAILURE(use_map("2 note 36 trigger clip 0\n"
                                    "2 cc 20 trigger clip 1\n"
                                    "2 pc 5 trigger clip 2\n"
                                    "2 note 37 trigger clip 3 gate\n"));
    engine_set_bpm(e, 120.0);
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    engine_wait_for_submitted_commands(e);
    peer->restart_log.store(true);
    ASSERT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
    const uint32_t calm = peer->xruns.load() + peer->skipped.load();
    peer->anchor.store(0);
    peer->anchor_armed.store(true);
    ASSERT_NO_FATAL_FAILURE(schedule({event(BEAT / 2, 0x91, 36), event(BEAT / 2, 0xB1, 20, 127),
                                      event(BEAT / 2, 0xC1, 5), event(BEAT / 2, 0x91, 37),
                                      event(BEAT + BEAT / 4, 0x81, 37, 0),  // the gate's release
                                      event(2 * BEAT + BEAT / 2, 0x91, 36), event(2 * BEAT + BEAT / 2, 0xB1, 20, 127),
                                      event(2 * BEAT + BEAT / 2, 0xC1, 5)},
                                     FROM_ANCHOR));
    const uint32_t mark = peer->event_count.load();
    engine_transport_play(e);
    ASSERT_TRUE(wait_for([&] { return peer->anchor.load() != 0; }, 30.0));
    const uint64_t anchor = peer->anchor.load();
    ASSERT_TRUE(heard_up_to(anchor + 5 * BEAT));
    WavContents takes[4];
    for (int clip = 0; clip < 4; clip++) takes[clip] = saved_take(clip);
    if (peer->xruns.load() + peer->skipped.load() != calm) GTEST_SKIP() << "the server was disturbed";
    ASSERT_EQ(peer->missed_notes.load(), 0u);
    const std::vector<uint64_t> ticks = ticks_since(mark);
    ASSERT_GE(ticks.size(), 4 * BEAT / TICK);
    auto beat_tick = [&](size_t k) { return ticks.at(24 * k - 1); };
    const size_t ends[4] = {3, 3, 3, 2};
    for (int clip = 0; clip < 4; clip++) {
        SCOPED_TRACE("clip " + std::to_string(clip));
        ASSERT_TRUE(takes[clip].ok);
        EXPECT_EQ(e->clips[clip].state.load(), CLIP_LOOPING);
        ASSERT_EQ(takes[clip].samples.size(), beat_tick(ends[clip]) - beat_tick(1));
        // The loop's first sample comes back on the tick that ended the take.
        EXPECT_EQ(peer->received_at(beat_tick(ends[clip]), clip), takes[clip].samples[0]);
        EXPECT_EQ(peer->received_at(beat_tick(ends[clip]) - 1, clip), 0.0f);
    }
}

// Unquantized, a gate's take lasts exactly as long as its note was held: pressed on one period's
// first frame and let go on another's, it records every frame between them.
TEST_F(MidiMapE2E, AnUnquantizedGateTakeIsAsLongAsTheNoteWasHeld) {
    // In real time: a freewheeling server could run past the planned frames before the plan is in.
    ASSERT_NO_FATAL_FAILURE(start_all(48000, PERIOD));
    ASSERT_NO_FATAL_FAILURE(use_map("3 note 60 trigger clip 9 gate\n3 note 61 trigger clip 10 gate\n"
                                    "3 note 62 trigger clip 11 gate\n3 note 63 trigger clip 12 gate\n"));
    // A cycle the server skips loses what was sent in it: such an attempt is made again on the
    // next clip.
    bool judged = false;
    for (int attempt = 0; attempt < 4 && !judged; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const uint32_t calm = peer->xruns.load() + peer->skipped.load(), missed = peer->missed_notes.load();
        const uint8_t note = static_cast<uint8_t>(60 + attempt);
        // The peer's frames count from its first period: whole periods from there start a period.
        uint64_t start = (peer->frames.load() / PERIOD + 64) * PERIOD;
        ASSERT_NO_FATAL_FAILURE(
            schedule({event(start, 0x92, note), event(start + 37 * PERIOD, 0x82, note, 0)}, PEER_FRAMES));
        WavContents take = saved_take(9 + attempt);
        if (peer->xruns.load() + peer->skipped.load() != calm || peer->missed_notes.load() != missed) continue;
        judged = true;
        ASSERT_TRUE(take.ok);
        EXPECT_EQ(take.samples.size(), 37u * PERIOD);
    }
    if (!judged) GTEST_SKIP() << "every attempt was disturbed by the server";
}


// Unquantized, the bound events act and vanish from the pass-through, which carries every other
// event with its bytes and its frame.
TEST_F(MidiMapE2E, UnboundEventsPassThroughByteForByteAndBoundOnesAct) {
    ASSERT_NO_FATAL_FAILURE(start_all(48000, PERIOD));
    ASSERT_NO_FATAL_FAILURE(use_map("2 note 36 trigger clip 0\n2 pc 5 trigger clip 2\n1 cc 7 trigger clip 3\n"));
    const uint32_t mark = peer->event_count.load();
    const uint32_t calm = peer->xruns.load() + peer->skipped.load();
    ASSERT_NO_FATAL_FAILURE(schedule({event(0, 0x91, 36),         // bound
                                      event(3, 0x92, 36, 99),     // another channel: unbound
                                      event(5, 0xB0, 8, 12),      // another controller
                                      event(5, 0xB0, 7, 127),     // bound
                                      event(9, 0xC1, 5),          // bound
                                      event(9, 0xC1, 6),          // another program
                                      event(300, 0x81, 36, 0)},   // the bound note's release
                                     FROM_NOW));
    bool acted = wait_for([&] { return e_state(0) == CLIP_RECORDING && e_state(2) == CLIP_RECORDING; });
    wait_frames(16 * PERIOD);
    if (peer->xruns.load() + peer->skipped.load() != calm || peer->missed_notes.load() != 0)
        GTEST_SKIP() << "the server was disturbed";
    ASSERT_TRUE(acted);
    EXPECT_EQ(e_state(3), CLIP_RECORDING);
    std::vector<ReceivedEvent> passed;
    for (const ReceivedEvent& e : events_from(mark))
        if (e.bytes[0] != 0xF8) passed.push_back(e);
    ASSERT_EQ(passed.size(), 3u);
    const std::vector<std::vector<uint8_t>> bytes = {{0x92, 36, 99}, {0xB0, 8, 12}, {0xC1, 6}};
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(std::vector<uint8_t>(passed[k].bytes, passed[k].bytes + passed[k].size), bytes[k]) << k;
    EXPECT_EQ(passed[1].frame - passed[0].frame, 2u);
    EXPECT_EQ(passed[2].frame - passed[0].frame, 6u);
}

// A sustain pedal plays the transport only when it goes down, a program change stops it, a
// controller sweeps the tempo and a gain, and notes trigger and undo.
TEST_F(MidiMapE2E, PedalToggleTempoControllerTransportAndUndoFromMidi) {
    ASSERT_NO_FATAL_FAILURE(start_all(48000, PERIOD));
    ASSERT_NO_FATAL_FAILURE(use_map("1 cc 64 play toggle\n1 pc 3 stop\n1 cc 21 bpm 60-180\n"
                                    "1 note 50 trigger clip 9\n1 note 51 undo\n1 cc 7 gain column 2\n"));
    Transport* t = engine->transport;
    // Sends a step's events and waits for what they lead to. A server that skipped a cycle or a
    // test thread held up past the planned frame may have lost them: then, and only then, the
    // step is sent again (each step below leads to the same state when sent twice).
    auto step = [&](const std::vector<Peer::ScheduledNote>& events, auto reached) {
        for (int attempt = 0; attempt < 5; attempt++) {
            const uint32_t calm = peer->xruns.load() + peer->skipped.load(), missed = peer->missed_notes.load();
            schedule(events, FROM_NOW);
            if (wait_for(reached, 3.0)) {
                wait_frames(8 * PERIOD);  // and it stays so
                if (reached()) return true;
            }
            if (peer->xruns.load() + peer->skipped.load() == calm && peer->missed_notes.load() == missed) return false;
        }
        return false;
    };
    auto transport_is = [&](TransportState state) { return [t, state] { return t->state_atomic.load() == state; }; };
    EXPECT_TRUE(step({event(0, 0xB0, 64, 127)}, transport_is(TRANSPORT_PLAYING)));
    EXPECT_TRUE(step({event(0, 0xC0, 3), event(1, 0xB0, 64, 100)}, transport_is(TRANSPORT_STOPPED)))
        << "the pedal was still down: no new press";
    EXPECT_TRUE(step({event(0, 0xB0, 64, 0), event(1, 0xB0, 64, 127)}, transport_is(TRANSPORT_PLAYING)));
    EXPECT_TRUE(step({event(0, 0xB0, 21, 0), event(1, 0xB0, 21, 127), event(2, 0xB0, 21, 32)},
                     [t] { return t->bpm_atomic_raw.load() == 9023u; }))
        << "60 + 120 x 32 / 127, the period's last value: " << t->bpm_atomic_raw.load();
    EXPECT_TRUE(step({event(0, 0xC0, 3), event(1, 0x90, 50)}, [&] { return e_state(9) == CLIP_RECORDING; }));
    EXPECT_TRUE(step({event(0, 0x90, 51)}, [&] { return e_state(9) == CLIP_EMPTY; }));
    EXPECT_TRUE(step({event(0, 0xB0, 7, 127), event(1, 0xB0, 7, 100)},
                     [&] { return engine_column_gain_db(engine.get(), 2) == 0.0f; }));
    EXPECT_TRUE(step({event(0, 0xB0, 7, 0)}, [&] { return std::isinf(engine_column_gain_db(engine.get(), 2)); }));
}


}  // namespace
