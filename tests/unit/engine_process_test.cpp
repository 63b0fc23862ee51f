// The period body without a server: recording and looping, column sums, the capacity end, the
// pad note mapping with its feedback and pass-through, scene notes, and randomized comparisons
// of the audio with the plain frame-by-frame algorithm, also under commands and loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "period_harness.h"

namespace {

std::unique_ptr<PeriodHarness> make_harness(jack_nframes_t rate = 48000) {
    auto h = std::make_unique<PeriodHarness>(rate);
    EXPECT_NE(h->engine, nullptr);
    return h;
}

void set_looping(Clip& clip, size_t size, size_t read_position = 0) {
    clip.state.store(CLIP_LOOPING);
    clip.buffer_size.store(size);
    clip.write_position = size;
    clip.read_position = read_position;
}

void set_recording(Clip& clip, size_t write_position) {
    clip.state.store(CLIP_RECORDING);
    clip.buffer_size.store(0);
    clip.write_position = write_position;
    clip.read_position = 0;
}

uint32_t saves_queued(const Engine* engine) {
    return engine->save_load_queue.write_index.load() - engine->save_load_queue.read_index.load();
}

// A distinct, exactly representable value per input frame.
float ramp(uint64_t frame) { return static_cast<float>(frame + 1) / 1048576.0f; }

TEST(EngineProcess, RecordedRampLoopsSampleForSample) {
    auto h = make_harness();
    Clip& clip = h->engine->clips[2 * GRID_COLS + 3];  // row 2, column 3
    set_recording(clip, 0);
    const jack_nframes_t period = 256;
    uint64_t frame = 0;
    for (int p = 0; p < 10; p++) {
        for (jack_nframes_t i = 0; i < period; i++) h->in[3][i] = ramp(frame++);
        h->run(period);
        for (int c = 0; c < NUM_CHANNELS; c++)
            for (jack_nframes_t i = 0; i < period; i++) ASSERT_EQ(h->out[c][i], 0.0f);  // no monitoring
    }
    ASSERT_EQ(clip.write_position, 10u * period);
    // What the trigger that ends a recording does to the clip.
    set_looping(clip, clip.write_position);

    const size_t length = clip.buffer_size.load();
    uint64_t played = 0;
    for (int p = 0; p < 25; p++) {
        for (jack_nframes_t i = 0; i < period; i++) h->in[3][i] = -1.0f;  // not recorded any more
        h->run(period);
        for (jack_nframes_t i = 0; i < period; i++, played++)
            ASSERT_EQ(h->out[3][i], ramp(played % length)) << played;
        for (int c = 0; c < NUM_CHANNELS; c++) {
            if (c == 3) continue;
            ASSERT_EQ(h->out[c][0], 0.0f);
        }
    }
}

TEST(EngineProcess, LoopsOfOneColumnAddUp) {
    auto h = make_harness();
    Engine* e = h->engine;
    Clip& a = e->clips[0 * GRID_COLS + 5];
    Clip& b = e->clips[3 * GRID_COLS + 5];
    Clip& empty_loop = e->clips[6 * GRID_COLS + 5];
    for (size_t i = 0; i < 1000; i++) {
        a.buffer[i] = 0.25f;
        b.buffer[i] = 0.5f;
        empty_loop.buffer[i] = 100.0f;
    }
    set_looping(a, 1000);
    set_looping(b, 1000);
    set_looping(empty_loop, 0);  // length 0 adds nothing
    e->clips[7 * GRID_COLS + 5].state.store(CLIP_STOPPED);
    for (int c = 0; c < NUM_CHANNELS; c++)
        for (jack_nframes_t i = 0; i < 512; i++) h->in[c][i] = 9.0f;
    for (int p = 0; p < 4; p++) {
        h->run(512);
        for (jack_nframes_t i = 0; i < 512; i++) {
            ASSERT_EQ(h->out[5][i], 0.75f);
            ASSERT_EQ(h->out[4][i], 0.0f);
        }
    }
}

TEST(EngineProcess, CapacityEndTurnsTheTakeIntoTheLoopInTheSameFrame) {
    auto h = make_harness();
    Engine* e = h->engine;
    const int index = 1 * GRID_COLS + 2;
    Clip& clip = e->clips[index];
    for (size_t i = 0; i < 300; i++) clip.buffer[i] = ramp(i);
    set_recording(clip, CLIP_CAPACITY - 100);
    for (jack_nframes_t i = 0; i < 256; i++) h->in[2][i] = -ramp(i);
    h->run(256);

    EXPECT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_EQ(clip.buffer_size.load(), CLIP_CAPACITY);
    EXPECT_EQ(clip.write_position, CLIP_CAPACITY);
    for (size_t i = 0; i < 100; i++) ASSERT_EQ(clip.buffer[CLIP_CAPACITY - 100 + i], -ramp(i));
    for (jack_nframes_t i = 0; i < 100; i++) ASSERT_EQ(h->out[2][i], 0.0f);
    for (jack_nframes_t i = 100; i < 256; i++)
        ASSERT_EQ(h->out[2][i], ramp(i - 100)) << i;  // frame 100 plays sample 0
    EXPECT_EQ(clip.read_position, 156u);

    // The full take is saved once, like one that a trigger ends.
    ASSERT_EQ(saves_queued(e), 1u);
    const SaveLoadRequest& request = e->save_load_queue.buffer[0];
    EXPECT_EQ(request.type, REQ_SAVE_CLIP);
    EXPECT_EQ(request.clip_index, index);
    EXPECT_TRUE(request.has_take);
    EXPECT_EQ(request.take, clip.take_count.load());
    h->run(256);
    h->run(256);
    EXPECT_EQ(saves_queued(e), 1u);
}

TEST(EngineProcess, CapacityReachedAtAPeriodEndPlaysSampleZeroFirstNext) {
    auto h = make_harness();
    Clip& clip = h->engine->clips[0];
    clip.buffer[0] = 0.125f;
    set_recording(clip, CLIP_CAPACITY - 64);
    h->run(64);
    EXPECT_EQ(clip.state.load(), CLIP_RECORDING);
    EXPECT_EQ(clip.write_position, CLIP_CAPACITY);
    h->run(64);
    EXPECT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_EQ(clip.buffer_size.load(), CLIP_CAPACITY);
    EXPECT_EQ(h->out[0][0], 0.125f);
    EXPECT_EQ(saves_queued(h->engine), 1u);
}

TEST(EngineProcess, LoopKeepsItsPhaseAcrossPeriodsOfDifferentSizes) {
    auto h = make_harness();
    Clip& clip = h->engine->clips[7];
    for (size_t i = 0; i < 1000; i++) clip.buffer[i] = static_cast<float>(i);
    set_looping(clip, 1000);
    uint64_t played = 0;
    for (jack_nframes_t period : {1u, 7u, 64u, 999u, 1000u, 1001u, 2048u, 3u, 4096u, 256u}) {
        h->run(period);
        for (jack_nframes_t i = 0; i < period; i++, played++)
            ASSERT_EQ(h->out[7][i], static_cast<float>(played % 1000)) << period << " " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// MIDI note inputs

struct ControlCase {
    const char* name;
    std::vector<uint8_t> bytes;
    ClipState clip_state;  // of the clip that note AND 63 selects
    bool is_pad;
    uint8_t velocity;  // of the answer, for pads
};

TEST(EngineProcess, ControlInputTriggersPadsAnswersAndPassesEverythingElse) {
    const ControlCase cases[] = {
        {"pad of an empty clip", {0x90, 5, 100}, CLIP_EMPTY, true, 0},
        {"pad of a recording clip", {0x90, 5, 1}, CLIP_RECORDING, true, 64},
        {"pad of a looping clip", {0x90, 5, 127}, CLIP_LOOPING, true, 127},
        {"pad of a stopped clip", {0x90, 5, 64}, CLIP_STOPPED, true, 32},
        {"note 64 selects clip 0", {0x90, 64, 100}, CLIP_LOOPING, true, 127},
        {"note 127 selects clip 63", {0x90, 127, 100}, CLIP_STOPPED, true, 32},
        {"velocity 0 passes through", {0x90, 5, 0}, CLIP_EMPTY, false, 0},
        {"note-off passes through", {0x80, 5, 100}, CLIP_EMPTY, false, 0},
        {"another channel passes through", {0x93, 5, 100}, CLIP_EMPTY, false, 0},
        {"controller passes through", {0xB0, 7, 100}, CLIP_EMPTY, false, 0},
        {"two bytes pass through", {0xC0, 5}, CLIP_EMPTY, false, 0},
        {"one byte passes through", {0xF8}, CLIP_EMPTY, false, 0},
        // Malformed note-ons: a data byte with the top bit set is a status byte, not a note.
        {"note byte 0xC5 passes through", {0x90, 0xC5, 0x40}, CLIP_EMPTY, false, 0},
        {"note byte 0x80 passes through", {0x90, 0x80, 0x40}, CLIP_EMPTY, false, 0},
        {"velocity byte 0x80 passes through", {0x90, 5, 0x80}, CLIP_EMPTY, false, 0},
        {"velocity byte 0xFF passes through", {0x90, 5, 0xFF}, CLIP_EMPTY, false, 0},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_harness();
        Engine* e = h->engine;
        int clip_index = c.bytes.size() >= 2 ? c.bytes[1] & 0x3F : 0;
        e->clips[clip_index].state.store(c.clip_state);
        h->control.views[0] = MidiEventView{77, c.bytes.size(), c.bytes.data()};
        h->control.count = 1;
        uint32_t before = e->command_queue.write_index.load();
        h->run(256);

        ASSERT_EQ(h->midi_out.count, 1u);
        EXPECT_EQ(h->midi_out.events[0].time, 77u);
        EXPECT_EQ(h->midi_out.events[0].origin, MIDI_ORIGIN_EVENT);
        std::vector<Command> submitted = commands_since(e, before);
        if (c.is_pad) {
            std::vector<uint8_t> answer = {c.bytes[0], c.bytes[1], c.velocity};
            EXPECT_EQ(h->out_bytes(0), answer);
            ASSERT_EQ(submitted.size(), 1u);
            EXPECT_EQ(submitted[0].type, CMD_TRIGGER_CLIP);
            EXPECT_EQ(submitted[0].index, clip_index);
        } else {
            EXPECT_EQ(h->out_bytes(0), c.bytes);
            EXPECT_TRUE(submitted.empty());
        }
    }
}

TEST(EngineProcess, PadsOnTheConfiguredChannelOnly) {
    auto h = make_harness();
    Engine* e = h->engine;
    e->control_channel = 9;
    h->control.add(3, {0x99, 12, 100});
    h->control.add(4, {0x90, 12, 100});
    uint32_t before = e->command_queue.write_index.load();
    h->run(256);
    ASSERT_EQ(h->midi_out.count, 2u);
    EXPECT_EQ(h->out_bytes(0), (std::vector<uint8_t>{0x99, 12, 0}));    // answered
    EXPECT_EQ(h->out_bytes(1), (std::vector<uint8_t>{0x90, 12, 100}));  // passed through
    EXPECT_EQ(commands_since(e, before).size(), 1u);
}

TEST(EngineProcess, SceneNotesOnAnyChannelTriggerTheirRow) {
    auto h = make_harness();
    Engine* e = h->engine;
    h->scene.add(0, {0x95, 9, 1});      // scene 1
    h->scene.add(1, {0x90, 3, 0});      // velocity 0: nothing
    h->scene.add(2, {0x80, 4, 100});    // note-off: nothing
    h->scene.add(3, {0x90, 7});         // too short: nothing
    h->scene.add(4, {0x9F, 126, 50});   // scene 6
    h->scene.add(5, {0x90, 0xC1, 50});  // malformed note byte: nothing
    h->scene.add(6, {0x90, 2, 0x90});   // malformed velocity byte: nothing
    uint32_t before = e->command_queue.write_index.load();
    h->run(256);
    EXPECT_EQ(h->midi_out.count, 0u);
    std::vector<Command> submitted = commands_since(e, before);
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].type, CMD_TRIGGER_SCENE);
    EXPECT_EQ(submitted[0].index, 1);
    EXPECT_EQ(submitted[1].type, CMD_TRIGGER_SCENE);
    EXPECT_EQ(submitted[1].index, 6);
}

TEST(EngineProcess, QuantizedTriggersWaitOnlyWhilePlaying) {
    for (TransportState state : {TRANSPORT_STOPPED, TRANSPORT_PAUSED, TRANSPORT_PLAYING}) {
        SCOPED_TRACE(transport_state_to_string(state));
        auto h = make_harness();
        Engine* e = h->engine;
        h->set_quantize(QUANTIZE_BAR);
        if (state == TRANSPORT_PLAYING) transport_play(h->transport());
        if (state == TRANSPORT_PAUSED) transport_pause(h->transport());
        h->control.add(10, {0x90, 4, 100});
        h->scene.add(20, {0x90, 2, 100});
        uint32_t before = e->command_queue.write_index.load();
        h->run(256);
        ASSERT_EQ(h->midi_out.count, 1u);  // answered at once either way
        EXPECT_EQ(h->out_bytes(0), (std::vector<uint8_t>{0x90, 4, 0}));
        if (state == TRANSPORT_PLAYING) {
            EXPECT_TRUE(commands_since(e, before).empty());
            ASSERT_EQ(h->pending_triggers(), 2u);
            EXPECT_EQ(e->queued_triggers->clip_index, 4);
            EXPECT_FALSE(e->queued_triggers->is_scene);
            EXPECT_EQ(e->queued_triggers->trigger_time, 10u);
            EXPECT_EQ(e->queued_triggers->next->clip_index, 2);
            EXPECT_TRUE(e->queued_triggers->next->is_scene);
        } else {
            EXPECT_EQ(commands_since(e, before).size(), 2u);
            EXPECT_EQ(h->pending_triggers(), 0u);
        }
    }
}

// The whole road of pad presses: the answer shows the state before the trigger, and the
// trigger acts at the start of the next period.
TEST(EngineProcess, PadPressesRecordThenLoop) {
    auto h = make_harness();
    Engine* e = h->engine;
    Clip& clip = e->clips[0];
    auto press = [&](jack_nframes_t time) {
        h->control.add(time, {0x90, 0, 100});
        h->run(256);
        EXPECT_EQ(h->midi_out.count, 1u);
        return h->out_bytes(0)[2];
    };
    for (jack_nframes_t i = 0; i < 256; i++) h->in[0][i] = 0.5f;
    EXPECT_EQ(press(0), 0);  // empty
    EXPECT_EQ(clip.state.load(), CLIP_EMPTY);
    h->run(256);  // the trigger executes: recording from this period on
    EXPECT_EQ(clip.state.load(), CLIP_RECORDING);
    EXPECT_EQ(clip.write_position, 256u);
    EXPECT_EQ(press(100), 64);             // recording
    EXPECT_EQ(clip.write_position, 512u);  // this period still records
    h->run(256);
    EXPECT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_EQ(clip.buffer_size.load(), 512u);
    EXPECT_EQ(h->out[0][0], 0.5f);
    EXPECT_EQ(press(0), 127);  // looping
}

// ---------------------------------------------------------------------------------------------
// The audio against the plain algorithm: every frame, every row, state read per frame.

void reference_period(Engine* e, const float* const* in, float* const* out, jack_nframes_t nframes,
                      int* saves) {
    for (int c = 0; c < NUM_CHANNELS; c++) {
        for (jack_nframes_t i = 0; i < nframes; i++) out[c][i] = 0.0f;
        for (jack_nframes_t i = 0; i < nframes; i++) {
            for (int r = 0; r < GRID_ROWS; r++) {
                Clip& clip = e->clips[r * GRID_COLS + c];
                if (clip.state.load() == CLIP_RECORDING) {
                    if (clip.write_position >= CLIP_CAPACITY) {
                        clip.state.store(CLIP_LOOPING);
                        clip.buffer_size.store(clip.write_position);
                        clip.read_position = 0;
                        (*saves)++;
                    } else {
                        clip.buffer[clip.write_position++] = in[c][i];
                    }
                }
                if (clip.state.load() == CLIP_LOOPING && clip.buffer_size.load() != 0) {
                    out[c][i] += clip.buffer[clip.read_position];
                    clip.read_position = (clip.read_position + 1) % clip.buffer_size.load();
                }
            }
        }
    }
}

void randomize_clip(std::mt19937& rng, Clip& a, Clip& b) {
    std::uniform_int_distribution<int> pick(0, 9);
    int kind = pick(rng);
    size_t size = 0;
    if (kind <= 1) {
        a.state.store(CLIP_EMPTY);
    } else if (kind <= 4) {  // recording, often close to the capacity
        std::uniform_int_distribution<size_t> near(0, 3000);
        size_t wp = pick(rng) < 6 ? CLIP_CAPACITY - near(rng) : near(rng);
        set_recording(a, wp);
        size = wp;
    } else if (kind <= 8) {
        std::uniform_int_distribution<size_t> lengths(0, 5000);
        size = pick(rng) == 0 ? CLIP_CAPACITY : lengths(rng);
        std::uniform_int_distribution<size_t> positions(0, size ? size - 1 : 0);
        set_looping(a, size, positions(rng));
    } else {
        a.state.store(CLIP_STOPPED);
        a.buffer_size.store(100);
        a.write_position = 100;
        size = 100;
    }
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < size; i++) a.buffer[i] = value(rng);
    b.state.store(a.state.load());
    b.buffer_size.store(a.buffer_size.load());
    b.write_position = a.write_position;
    b.read_position = a.read_position;
    memcpy(b.buffer, a.buffer, size * sizeof(float));
}

// Far more MIDI triggers in one period than the command queue holds (64 loops, 200 pad notes,
// 100 scene notes): none is lost, and each clip takes its triggers in the order they came, as its
// undo records show; quantized, they all wait and act on the boundary in that order.
TEST(EngineProcess, AFloodOfMidiTriggersInOnePeriodLosesNone) {
    for (bool quantized : {false, true}) {
        SCOPED_TRACE(quantized ? "quantized" : "at once");
        auto h = make_harness();
        Engine* e = h->engine;
        for (int c = 0; c < NUM_CLIPS; c++) set_looping(e->clips[c], 1000);
        if (quantized) {
            h->set_quantize(QUANTIZE_BEAT);
            transport_play(h->transport());
            h->run(256);
        }
        std::vector<int> sent;  // the clip each trigger acts on, in arrival order
        int toggles[NUM_CLIPS] = {};
        for (int k = 0; k < 200; k++) {
            int clip = (k * 7) % NUM_CLIPS;
            h->control.add(static_cast<jack_nframes_t>(k), {0x90, static_cast<uint8_t>(clip), 100});
            sent.push_back(clip);
            toggles[clip]++;
        }
        for (int k = 0; k < 100; k++) {
            h->scene.add(static_cast<jack_nframes_t>(k), {0x90, static_cast<uint8_t>(k % GRID_ROWS), 100});
            for (int column = 0; column < GRID_COLS; column++) toggles[(k % GRID_ROWS) * GRID_COLS + column]++;
        }
        testing::internal::CaptureStderr();
        int32_t undo_before = e->undo_history.undo_index.load();
        h->run(256);
        if (quantized) {
            EXPECT_EQ(h->pending_triggers(), 300u);
            for (int k = 0; k < 400 && h->pending_triggers() > 0; k++) h->run(256);
        }
        h->run(256);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        for (int c = 0; c < NUM_CLIPS; c++) {
            SCOPED_TRACE(c);
            EXPECT_EQ(e->clips[c].state.load(), toggles[c] % 2 ? CLIP_STOPPED : CLIP_LOOPING);
        }
        // The pads' 200 records, oldest first, then the scenes': the history holds the newest 256.
        int32_t undo_after = e->undo_history.undo_index.load();
        ASSERT_EQ(undo_after - undo_before, 300);
        std::vector<int> acted;
        for (int32_t p = undo_after - 256; p < undo_after - 100; p++) {
            const UndoAction& a = e->undo_history.actions[p % UNDO_HISTORY_SIZE];
            EXPECT_EQ(a.type, ACTION_TRIGGER_CLIP);
            acted.push_back(a.index);
        }
        EXPECT_EQ(acted, std::vector<int>(sent.begin() + 44, sent.end()));
        for (int32_t p = undo_after - 100; p < undo_after; p++) {
            const UndoAction& a = e->undo_history.actions[p % UNDO_HISTORY_SIZE];
            EXPECT_EQ(a.type, ACTION_TRIGGER_SCENE);
            EXPECT_EQ(a.index, (p - (undo_after - 100)) % GRID_ROWS);
        }
    }
}


// A second engine beside the real one whose periods run the plain algorithm on the real
// harness's input.
struct ReferenceEngine {
    std::unique_ptr<PeriodHarness> harness = make_harness();
    const float* in[NUM_CHANNELS];
    float* out[NUM_CHANNELS];

    explicit ReferenceEngine(const PeriodHarness& real) {
        for (int c = 0; c < NUM_CHANNELS; c++) {
            in[c] = real.in[c];
            out[c] = harness->out[c];
        }
    }
    Engine* engine() const { return harness->engine; }

    // One period of `nframes`; returns how many takes it ended at their capacity.
    int period(jack_nframes_t nframes) {
        int saves = 0;
        reference_period(engine(), in, out, nframes, &saves);
        return saves;
    }
};

// The period's output equals the reference's, column by column.
void assert_same_output(const PeriodHarness& real, const ReferenceEngine& ref, jack_nframes_t nframes) {
    for (int c = 0; c < NUM_CHANNELS; c++)
        ASSERT_EQ(memcmp(real.out[c], ref.out[c], nframes * sizeof(float)), 0) << "column " << c;
}

// What the clips of both engines must share: state, length and positions, and the samples written
// so far; with WHOLE_CLIPS also the take count and every sample of the capacity.
enum ClipComparison { WRITTEN_SAMPLES, WHOLE_CLIPS };

void assert_same_clips(const Engine* a, const Engine* b, ClipComparison compared) {
    for (int k = 0; k < NUM_CLIPS; k++) {
        const Clip& x = a->clips[k];
        const Clip& y = b->clips[k];
        ASSERT_EQ(x.state.load(), y.state.load()) << k;
        ASSERT_EQ(x.buffer_size.load(), y.buffer_size.load()) << k;
        ASSERT_EQ(x.write_position, y.write_position) << k;
        ASSERT_EQ(x.read_position, y.read_position) << k;
        if (compared == WHOLE_CLIPS) {
            ASSERT_EQ(x.take_count.load(), y.take_count.load()) << k;
        }
        size_t samples = compared == WHOLE_CLIPS ? CLIP_CAPACITY : x.write_position;
        ASSERT_EQ(memcmp(x.buffer, y.buffer, samples * sizeof(float)), 0) << k;
    }
}

TEST(EngineProcess, AudioEqualsTheFrameByFrameAlgorithm) {
    auto h = make_harness();
    ReferenceEngine ref(*h);
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<jack_nframes_t> periods(1, 2048);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int scenario = 0; scenario < 12; scenario++) {
        SCOPED_TRACE(scenario);
        for (int k = 0; k < NUM_CLIPS; k++) randomize_clip(rng, h->engine->clips[k], ref.engine()->clips[k]);
        uint32_t saves_before = saves_queued(h->engine);
        int ref_saves = 0;
        for (int p = 0; p < 20; p++) {
            SCOPED_TRACE(testing::Message() << "period " << p);
            jack_nframes_t n = periods(rng);
            for (int c = 0; c < NUM_CHANNELS; c++)
                for (jack_nframes_t i = 0; i < n; i++) h->in[c][i] = value(rng);
            h->run(n);
            ref_saves += ref.period(n);
            ASSERT_NO_FATAL_FAILURE(assert_same_output(*h, ref, n));
        }
        ASSERT_NO_FATAL_FAILURE(assert_same_clips(h->engine, ref.engine(), WRITTEN_SAMPLES));
        EXPECT_EQ(saves_queued(h->engine) - saves_before, static_cast<uint32_t>(ref_saves));
        // Empty the save queue for the next scenario, as the worker would.
        SaveLoadRequest request;
        while (save_load_queue_pop(&h->engine->save_load_queue, &request) == 1) {
        }
    }
}

// A column's loops are summed in one pass, cut where a loop wraps; the edges of that cut, all in
// one column so that the additions' order shows: a loop that ends exactly at the period's end; one
// whose whole length is left to play after its wrap (it wraps twice: added on its own) and one a
// frame longer (the longest rest after a single wrap); loops of one and two frames and one that
// wraps several times; a loop longer than the period whose wrap falls after its first frame and
// before its last.
TEST(EngineProcess, AColumnsLoopsWrappingAtEveryEdgeEqualTheFrameByFrameAlgorithm) {
    constexpr jack_nframes_t N = 256;
    struct Loop {
        size_t size, position;
    };
    const Loop loops[GRID_ROWS] = {{N, 0}, {200, 144}, {201, 145}, {1, 0}, {2, 1}, {100, 44}, {300, 299}, {300, 45}};
    auto h = make_harness();
    ReferenceEngine ref(*h);
    std::mt19937 rng(20261224);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int row = 0; row < GRID_ROWS; row++) {
        Clip& a = h->engine->clips[row * GRID_COLS + 2];
        Clip& b = ref.engine()->clips[row * GRID_COLS + 2];
        for (size_t i = 0; i < loops[row].size; i++) a.buffer[i] = b.buffer[i] = value(rng);
        set_looping(a, loops[row].size, loops[row].position);
        set_looping(b, loops[row].size, loops[row].position);
    }
    for (int p = 0; p < 6; p++) {
        SCOPED_TRACE(testing::Message() << "period " << p);
        h->run(N);
        ref.period(N);
        ASSERT_NO_FATAL_FAILURE(assert_same_output(*h, ref, N));
    }
    ASSERT_NO_FATAL_FAILURE(assert_same_clips(h->engine, ref.engine(), WRITTEN_SAMPLES));
}

// ---------------------------------------------------------------------------------------------
// The same comparison while commands, loads and capacity ends arrive in random order. Commands
// run through the real executor on both engines (their effects are tested on their own); loads
// reach the period through the mailbox as the worker hands them over, while the reference applies
// the plain install at the same point of its period: after the commands, before the audio.

struct ModelLoad {
    int clip_index;
    float* buffer;  // the reference's copy
    size_t length;
    uint32_t ticket;
    bool cancelled;
};

struct LoadModel {
    std::deque<ModelLoad> pending;  // handed over, not yet installed or skipped
    size_t retired_unfreed = 0;     // old buffers the "worker" has not freed yet

    // The installer takes installs in order while the returned-buffer ring has room.
    void install(Engine* ref) {
        while (!pending.empty() && retired_unfreed < LOAD_MAILBOX_SIZE) {
            ModelLoad load = pending.front();
            pending.pop_front();
            if (load.cancelled) continue;
            Clip& clip = ref->clips[load.clip_index];
            free(clip.buffer);
            clip.buffer = load.buffer;
            clip.state.store(CLIP_LOOPING);
            clip.buffer_size.store(load.length);
            clip.write_position = load.length;
            clip.read_position = 0;
            clip.take_count.fetch_add(1);
            retired_unfreed++;
        }
    }
};

float* random_clip_buffer(std::mt19937& rng, size_t length) {
    float* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < length; i++) buffer[i] = value(rng);
    return buffer;
}

// A filled buffer handed to the period as the worker does it; the reference gets a copy.
void hand_over_load(std::mt19937& rng, Engine* engine, LoadModel* model) {
    if (!load_mailbox_has_room(engine)) return;
    std::uniform_int_distribution<int> clips(0, NUM_CLIPS - 1);
    std::uniform_int_distribution<size_t> lengths(1, 5000);
    std::uniform_int_distribution<int> pick(0, 9);
    size_t length = pick(rng) == 0 ? CLIP_CAPACITY - lengths(rng) / 2 : lengths(rng);
    int clip_index = clips(rng);
    float* buffer = random_clip_buffer(rng, length);
    float* copy = static_cast<float*>(malloc(CLIP_CAPACITY * sizeof(float)));
    memcpy(copy, buffer, CLIP_CAPACITY * sizeof(float));
    uint32_t ticket = load_mailbox_post(engine, clip_index, buffer, length);
    model->pending.push_back(ModelLoad{clip_index, copy, length, ticket, false});
}

// The worker gives up on the oldest load still waiting, as when no period took it in time;
// returns whether there was one. The period must not have taken it yet.
bool cancel_oldest_load(Engine* engine, LoadModel* model) {
    for (ModelLoad& load : model->pending) {
        if (load.cancelled) continue;
        LoadInstall& slot = engine->load_mailbox.installs.buffer[load.ticket % LOAD_MAILBOX_SIZE];
        int32_t expected = LOAD_PENDING;
        EXPECT_TRUE(slot.status.compare_exchange_strong(expected, LOAD_CANCELLED)) << load.ticket;
        free(slot.buffer);
        free(load.buffer);
        load.cancelled = true;
        return true;
    }
    return false;
}

// Frees what the period returned, as the worker does; the reference forgets as many.
void free_returned_buffers(Engine* engine, LoadModel* model) {
    LoadMailbox* mb = &engine->load_mailbox;
    uint32_t r = mb->retired.read_index.load();
    for (; r != mb->retired.write_index.load(); r++) {
        free(mb->retired.buffer[r % LOAD_MAILBOX_SIZE]);
        mb->retired.read_index.store(r + 1);
        model->retired_unfreed--;
    }
}

// Submits the same random commands to both engines.
void submit_random_commands(std::mt19937& rng, Engine* a, Engine* b) {
    std::uniform_int_distribution<int> counts(0, 6), kinds(0, 9), clips(0, NUM_CLIPS - 1),
        rows(0, GRID_ROWS - 1);
    for (int n = counts(rng); n > 0; n--) {
        int kind = kinds(rng);
        int clip = clips(rng), row = rows(rng);
        for (Engine* e : {a, b}) {
            if (kind <= 3)
                engine_trigger_clip(e, clip);
            else if (kind == 4)
                engine_trigger_scene(e, row);
            else if (kind <= 6)
                engine_reset_clip(e, clip);
            else if (kind == 7)
                engine_undo_action(e);
            else
                engine_redo_action(e);
        }
    }
}

// Sends a recording clip towards its capacity, on both engines, so that it ends by itself soon.
void near_capacity(std::mt19937& rng, Engine* a, Engine* b) {
    std::uniform_int_distribution<int> clips(0, NUM_CLIPS - 1);
    std::uniform_int_distribution<size_t> left(0, 3000);
    int k = clips(rng);
    if (a->clips[k].state.load() != CLIP_RECORDING) return;
    size_t wp = CLIP_CAPACITY - left(rng);
    if (wp <= a->clips[k].write_position) return;
    a->clips[k].write_position = wp;
    b->clips[k].write_position = wp;
}

uint32_t drain_saves(Engine* engine) {
    uint32_t n = 0;
    SaveLoadRequest request;
    while (save_load_queue_pop(&engine->save_load_queue, &request) == 1) n++;
    return n;
}

TEST(EngineProcess, AudioEqualsTheFrameByFrameAlgorithmUnderCommandsAndLoads) {
    auto h = make_harness();
    ReferenceEngine ref(*h);
    Engine* e = h->engine;
    std::mt19937 rng(61222026);
    std::uniform_int_distribution<jack_nframes_t> periods(1, 2048);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    LoadModel model;
    uint32_t installs_seen = 0, cancels_seen = 0, capacity_ends = 0;
    for (int scenario = 0; scenario < 16; scenario++) {
        SCOPED_TRACE(scenario);
        for (int k = 0; k < NUM_CLIPS; k++) randomize_clip(rng, e->clips[k], ref.engine()->clips[k]);
        for (int p = 0; p < 40; p++) {
            SCOPED_TRACE(p);
            submit_random_commands(rng, e, ref.engine());
            for (int n = pick(rng) < 5 ? pick(rng) % 4 : 0; n > 0; n--) hand_over_load(rng, e, &model);
            if (pick(rng) == 0 && cancel_oldest_load(e, &model)) cancels_seen++;
            if (pick(rng) < 3) near_capacity(rng, e, ref.engine());
            jack_nframes_t n = periods(rng);
            for (int c = 0; c < NUM_CHANNELS; c++)
                for (jack_nframes_t i = 0; i < n; i++) h->in[c][i] = value(rng);

            uint32_t installed_before = e->load_mailbox.retired.write_index.load();
            h->run(n);
            engine_process_commands(ref.engine());
            model.install(ref.engine());
            int ref_saves = ref.period(n);
            installs_seen += e->load_mailbox.retired.write_index.load() - installed_before;
            capacity_ends += static_cast<uint32_t>(ref_saves);

            ASSERT_NO_FATAL_FAILURE(assert_same_output(*h, ref, n));
            // Every take ended by a trigger is saved on both; capacity ends only by the period.
            ASSERT_EQ(drain_saves(e), drain_saves(ref.engine()) + static_cast<uint32_t>(ref_saves));
            // Now and then the worker is slow to free the returned buffers: installs then wait.
            if (pick(rng) < 7) free_returned_buffers(e, &model);
        }
        assert_same_clips(e, ref.engine(), WHOLE_CLIPS);
    }
    free_returned_buffers(e, &model);
    EXPECT_GT(installs_seen, 50u);
    EXPECT_GT(cancels_seen, 5u);
    EXPECT_GT(capacity_ends, 20u);
    // Loads still waiting are the test's to free, in both models.
    for (ModelLoad& load : model.pending) {
        if (load.cancelled) continue;
        free(e->load_mailbox.installs.buffer[load.ticket % LOAD_MAILBOX_SIZE].buffer);
        free(load.buffer);
    }
}

// ---------------------------------------------------------------------------------------------
// --fade: loops fade in and out and their head is cross-faded with what followed the take.

// Runs a pad's take through unquantized presses on column 0 with `input(frame)` on its input and
// keeps column 0's output; marks where the loop started, first wrapped and stopped.
struct FadeRun {
    std::unique_ptr<PeriodHarness> h = make_harness();
    std::vector<float> heard;
    uint64_t frame = 0;
    static constexpr jack_nframes_t PERIOD = 256;

    template <class Input>
    void periods(int count, Input input, bool press = false) {
        for (int p = 0; p < count; p++) {
            for (jack_nframes_t i = 0; i < PERIOD; i++) h->in[0][i] = input(frame + i);
            if (press && p == 0) h->control.add(0, {0x90, 0, 100});
            h->run(PERIOD);
            heard.insert(heard.end(), h->out[0], h->out[0] + PERIOD);
            frame += PERIOD;
        }
    }
};

float largest_step(const std::vector<float>& v, uint64_t from, uint64_t to) {
    float largest = 0.0f;
    for (uint64_t k = from; k + 1 < to && k + 1 < v.size(); k++)
        largest = std::max(largest, std::fabs(v[k + 1] - v[k]));
    return largest;
}

TEST(EngineFade, FadeFramesAreChecked) {
    auto h = make_harness();
    for (long bad : {-1L, 4097L, 100000L}) EXPECT_EQ(engine_set_fade(h->engine, bad), -1) << bad;
    EXPECT_EQ(h->engine->timing.fade_frames, 0u);
    for (long good : {0L, 1L, 64L, 4096L}) EXPECT_EQ(engine_set_fade(h->engine, good), 0) << good;
    EXPECT_EQ(h->engine->timing.fade_curve[0], 0.0f);
    EXPECT_EQ(h->engine->timing.fade_curve[4096], 1.0f);
}

// A full-scale sine whose period does not divide the loop: at the start, at every wrap and at
// the stop no step between neighbouring output samples is larger than the sine's own. Without
// the fade the wrap and the stop click; the take itself stays as recorded.
TEST(EngineFade, SineLoopHasNoStepLargerThanItsOwnAtStartWrapAndStop) {
    const double period = 50.3;
    auto sine = [&](uint64_t f) { return static_cast<float>(std::sin(2 * M_PI * f / period)); };
    for (long fade : {64L, 4096L, 0L}) {
        SCOPED_TRACE(fade);
        FadeRun run;
        ASSERT_EQ(engine_set_fade(run.h->engine, fade), 0);
        // Each press acts at the start of the period after it.
        run.periods(1, sine);
        run.periods(39, sine, true);  // recording from frame 2 x 256
        run.periods(60, sine, true);  // looping from frame 41 x 256, 39 x 256 frames long
        run.periods(40, sine, true);  // stopped from frame 101 x 256
        const Clip& clip = run.h->engine->clips[0];
        const size_t length = 39 * FadeRun::PERIOD;
        ASSERT_EQ(clip.buffer_size.load(), length);
        for (size_t k = 0; k < length; k++) ASSERT_EQ(clip.buffer[k], sine(512 + k)) << k;  // unfaded
        float own = 0.0f;
        for (uint64_t f = 0; f < 2000; f++) own = std::max(own, std::fabs(sine(f + 1) - sine(f)));
        const uint64_t start = 41 * FadeRun::PERIOD, stop = 101 * FadeRun::PERIOD;
        const uint64_t margin = static_cast<uint64_t>(fade) + 2;
        std::vector<std::pair<const char*, uint64_t>> edges = {{"start", start}, {"stop", stop}};
        for (uint64_t wrap = start + length; wrap < stop; wrap += length) edges.push_back({"wrap", wrap});
        for (const auto& [name, at] : edges) {
            float step = largest_step(run.heard, at - 2, at + margin);
            if (fade > 0) {
                EXPECT_LE(step, own + 1e-6f) << name << " at " << at;
            } else if (std::string(name) != "start") {  // the sine may start anywhere without a fade
                EXPECT_GT(step, own) << name << " at " << at;
            }
        }
        if (fade > 0) {
            for (uint64_t k = stop + fade; k < run.heard.size(); k++) ASSERT_EQ(run.heard[k], 0.0f) << k;
        }
    }
}

// A loop stopped or reset on the frame it wraps fades out from its cross-faded head, not from the
// take's first sample: a quantized stop of a loop of whole bars lands there, and a loop of whole
// periods wraps where a reset acts.
TEST(EngineFade, AStopOrResetOnTheWrapFadesOutTheCrossFadedHead) {
    const double period = 50.3;
    auto sine = [&](uint64_t f) { return static_cast<float>(std::sin(2 * M_PI * f / period)); };
    float own = 0.0f;
    for (uint64_t f = 0; f < 2000; f++) own = std::max(own, std::fabs(sine(f + 1) - sine(f)));
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "stopped");
        FadeRun run;
        ASSERT_EQ(engine_set_fade(run.h->engine, 64), 0);
        run.periods(1, sine);
        run.periods(39, sine, true);  // recording from frame 2 x 256
        run.periods(39, sine, true);  // looping from frame 41 x 256, 39 x 256 frames long
        // Both act at frame 80 x 256, where it wraps: the press in the period before, the reset
        // at the start of its period.
        if (reset) {
            run.periods(1, sine);
            engine_reset_clip(run.h->engine, 0);
            run.periods(20, sine);
        } else {
            run.periods(20, sine, true);
        }
        const uint64_t stop = 80 * FadeRun::PERIOD;
        EXPECT_LE(largest_step(run.heard, stop - 2, stop + 66), own + 1e-6f);
        EXPECT_NE(run.heard[stop + 32], 0.0f);
        for (uint64_t k = stop + 64; k < run.heard.size(); k++) ASSERT_EQ(run.heard[k], 0.0f) << k;
    }
}

// A DC loop stopped ramps monotonically to 0 over the fade's frames, past the stop frame, also
// when it is reset instead; with no fade it stops dead.
TEST(EngineFade, StoppedDcRampsMonotonicallyToZero) {
    for (bool reset : {false, true}) {
        for (long fade : {64L, 1000L, 0L}) {
            SCOPED_TRACE(std::string(reset ? "reset" : "stopped") + ", fade " + std::to_string(fade));
            FadeRun run;
            ASSERT_EQ(engine_set_fade(run.h->engine, fade), 0);
            auto dc = [](uint64_t) { return 0.5f; };
            run.periods(1, dc);
            run.periods(20, dc, true);
            run.periods(20, dc, true);  // looping from frame 22 x 256
            // The reset acts at the start of the next period, the press at the one after.
            if (reset)
                engine_reset_clip(run.h->engine, 0);
            else
                run.h->control.add(0, {0x90, 0, 100});
            run.periods(11, dc);
            const uint64_t stop = (reset ? 41 : 42) * FadeRun::PERIOD;
            EXPECT_EQ(run.heard[stop - 1], 0.5f);
            for (uint64_t k = stop; k < stop + fade; k++) {
                ASSERT_LE(run.heard[k], run.heard[k - 1]) << k;
                ASSERT_GT(run.heard[k - 1], 0.0f) << k;
            }
            for (uint64_t k = stop + fade; k < run.heard.size(); k++) ASSERT_EQ(run.heard[k], 0.0f) << k;
        }
    }
}

// A loop stopped before its fade-in is through fades out from the gain it had reached: the
// output never rises after the stop.
TEST(EngineFade, AStopDuringTheFadeInFadesOutFromWhereItWas) {
    FadeRun run;
    ASSERT_EQ(engine_set_fade(run.h->engine, 1000), 0);
    auto dc = [](uint64_t) { return 0.5f; };
    run.periods(1, dc);
    run.periods(20, dc, true);
    run.periods(1, dc, true);  // looping from frame 22 x 256
    run.periods(1, dc, true);  // stopped from frame 23 x 256, a quarter into the fade-in
    run.periods(10, dc);
    const uint64_t stop = 23 * FadeRun::PERIOD;
    ASSERT_GT(run.heard[stop - 1], 0.0f);
    ASSERT_LT(run.heard[stop - 1], 0.5f);
    for (uint64_t k = stop; k < stop + 1000; k++) ASSERT_LE(run.heard[k], run.heard[k - 1]) << k;
    for (uint64_t k = stop + 1000; k < run.heard.size(); k++) ASSERT_EQ(run.heard[k], 0.0f) << k;
}

// A fade set back to 0 leaves every sample as an engine that never had one plays it, through
// recordings, loops, stops, resets and scene triggers.
TEST(EngineFade, FadeZeroIsSampleForSampleThePlainPeriod) {
    auto plain = make_harness();
    auto reset = make_harness();
    ASSERT_EQ(engine_set_fade(reset->engine, 64), 0);
    ASSERT_EQ(engine_set_fade(reset->engine, 0), 0);
    std::mt19937 rng(2412);
    std::uniform_int_distribution<int> pick(0, 9), clips(0, NUM_CLIPS - 1), rows(0, GRID_ROWS - 1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int p = 0; p < 400; p++) {
        for (int c = 0; c < NUM_CHANNELS; c++)
            for (jack_nframes_t i = 0; i < 256; i++) plain->in[c][i] = reset->in[c][i] = value(rng);
        int kind = pick(rng), clip = clips(rng), row = rows(rng);
        for (PeriodHarness* h : {plain.get(), reset.get()}) {
            if (kind < 4) engine_trigger_clip(h->engine, clip);
            if (kind == 4) engine_trigger_scene(h->engine, row);
            if (kind == 5) engine_reset_clip(h->engine, clip);
            h->run(256);
        }
        for (int c = 0; c < NUM_CHANNELS; c++)
            ASSERT_EQ(memcmp(plain->out[c], reset->out[c], 256 * sizeof(float)), 0) << "period " << p;
    }
}

}  // namespace
