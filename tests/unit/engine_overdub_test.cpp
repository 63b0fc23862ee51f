// Overdub, period by period without a server: what a pass over a loop writes, sample for sample,
// how the layer is handed over, undone and redone, what ends an overdub, the spare layers running
// out, and the toggles from MIDI notes on their boundary.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "period_harness.h"

namespace {

constexpr size_t LOOP = 1024;
constexpr jack_nframes_t PERIOD = 256;

// Small dyadic values: every sum and half of them is exact in float.
float loop_a(size_t position) { return static_cast<float>(position % 97 + 1) / 128.0f; }
float input_b(uint64_t frame) { return static_cast<float>((frame * 7) % 31 + 1) / 64.0f; }
float silence(uint64_t) { return 0.0f; }

struct Rig {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>();
    Engine* e = h->engine;
    uint64_t frame = 0;  // frames run so far
    std::vector<float> out;  // column 0's output, every frame run
    std::vector<std::string> messages;

    Rig() { engine_hold_messages(); }
    ~Rig() {
        take_messages();
        engine_release_messages();
    }

    void loop(int clip, size_t size = LOOP, float (*a)(size_t) = loop_a) {
        Clip& c = e->clips[clip];
        for (size_t i = 0; i < size; i++) c.buffer[i] = a(i);
        c.state.store(CLIP_LOOPING);
        c.buffer_size.store(size);
        c.write_position = size;
        c.read_position = 0;
    }

    // Runs `frames` frames in periods of `period`, with `input` on every column.
    void run(uint64_t frames, float (*input)(uint64_t) = silence, jack_nframes_t period = PERIOD) {
        while (frames > 0) {
            jack_nframes_t n = frames < period ? static_cast<jack_nframes_t>(frames) : period;
            for (int c = 0; c < NUM_CHANNELS; c++)
                for (jack_nframes_t i = 0; i < n; i++) h->in[c][i] = input(frame + i);
            h->run(n);
            out.insert(out.end(), h->out[0], h->out[0] + n);
            frame += n;
            frames -= n;
        }
    }

    void command(CommandType type, int index = 0) { engine_submit_command(e, type, index, 0); }
    void toggle(int clip) { command(CMD_TOGGLE_OVERDUB, clip); }

    ClipState state(int clip) const { return static_cast<ClipState>(e->clips[clip].state.load()); }
    int spares() const { return e->overdub->spare_count; }

    uint32_t saves_queued() const {
        return e->save_load_queue.write_index.load() - e->save_load_queue.read_index.load();
    }

    void take_messages() {
        char line[ENGINE_MESSAGE_SIZE];
        bool is_error = false;
        while (engine_take_message(line, sizeof line, &is_error)) messages.push_back(line);
    }
    bool said(const std::string& text) {
        take_messages();
        for (const auto& m : messages)
            if (m == text) return true;
        return false;
    }
};

// The clip's loop as it plays now, from position 0.
std::vector<float> loop_samples(const Engine* e, int clip) {
    const Clip& c = e->clips[clip];
    return std::vector<float>(c.buffer, c.buffer + c.buffer_size.load());
}

// ---------------------------------------------------------------------------------------------

// One pass overdubbed from position 0, with the feedback of the case: the pass itself plays the
// loop as it was; every pass after plays feedback x a + b, and that is what the clip holds.
TEST(Overdub, OnePassWritesFeedbackTimesTheLoopPlusTheInput) {
    struct Case {
        double feedback;
        jack_nframes_t period;
    } cases[] = {{1.0, 256}, {0.5, 256}, {1.0, 100}, {0.0, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feedback);
        SCOPED_TRACE(c.period);
        Rig rig;
        ASSERT_EQ(engine_set_feedback(rig.e, c.feedback), 0);
        rig.loop(0);
        rig.toggle(0);
        rig.run(LOOP, input_b, c.period);
        EXPECT_EQ(rig.state(0), CLIP_OVERDUBBING);
        rig.toggle(0);
        rig.run(3 * LOOP, silence, c.period);
        EXPECT_EQ(rig.state(0), CLIP_LOOPING);
        const float f = static_cast<float>(c.feedback);
        for (size_t i = 0; i < LOOP; i++) ASSERT_EQ(rig.out[i], loop_a(i)) << i;
        for (size_t i = LOOP; i < 4 * LOOP; i++)
            ASSERT_EQ(rig.out[i], loop_a(i % LOOP) * f + input_b(i % LOOP)) << i;
        std::vector<float> held = loop_samples(rig.e, 0);
        for (size_t i = 0; i < LOOP; i++) ASSERT_EQ(held[i], loop_a(i) * f + input_b(i)) << i;
        EXPECT_FALSE(engine_clip_layering(rig.e, 0));
    }
}

// The toggle ends a period later than a whole pass: the part of the second pass is overdubbed
// again in place, and a shorter overdub leaves the rest of the loop as it was.
TEST(Overdub, LongerAndShorterThanAPass) {
    {
        Rig rig;
        rig.loop(0);
        rig.toggle(0);
        rig.run(LOOP + PERIOD, input_b);
        rig.toggle(0);
        rig.run(LOOP);
        for (size_t i = LOOP; i < LOOP + PERIOD; i++) ASSERT_EQ(rig.out[i], loop_a(i % LOOP) + input_b(i % LOOP));
        for (size_t i = LOOP + PERIOD; i < 2 * LOOP + PERIOD; i++) {
            size_t p = i % LOOP;
            float expected = loop_a(p) + input_b(p) + (p < PERIOD ? input_b(p + LOOP) : 0.0f);
            ASSERT_EQ(rig.out[i], expected) << i;
        }
    }
    {
        Rig rig;
        rig.loop(0);
        rig.toggle(0);
        rig.run(PERIOD, input_b);
        rig.toggle(0);
        // Not whole yet: the clip plays the loop as it was while the rest is copied through.
        rig.run(PERIOD);
        EXPECT_TRUE(engine_clip_layering(rig.e, 0));
        EXPECT_FALSE(engine_clip_copyable(rig.e, 0));
        rig.run(2 * LOOP);
        EXPECT_TRUE(engine_clip_copyable(rig.e, 0));
        for (size_t i = LOOP; i < rig.out.size(); i++) {
            size_t p = i % LOOP;
            ASSERT_EQ(rig.out[i], loop_a(p) + (p < PERIOD ? input_b(p) : 0.0f)) << i;
        }
    }
}

// Undo in the middle of a later pass gives back the loop before, in phase, from the next period;
// redo the overdubbed one. Each saves what the clip then holds, as a new take.
TEST(Overdub, UndoAndRedoSwapTheLayersInPhaseAndSave) {
    Rig rig;
    rig.loop(0);
    rig.toggle(0);
    rig.run(LOOP, input_b);
    rig.toggle(0);
    rig.run(LOOP + 300, silence, 100);
    uint32_t take = rig.e->clips[0].take_count.load();
    uint32_t saves = rig.saves_queued();
    EXPECT_EQ(saves, 1u);  // the overdub's own save, once whole

    size_t at = rig.out.size();
    rig.command(CMD_UNDO);
    rig.run(LOOP, silence, 100);
    for (size_t i = at; i < at + LOOP; i++) ASSERT_EQ(rig.out[i], loop_a(i % LOOP)) << i;
    EXPECT_EQ(rig.e->clips[0].take_count.load(), take + 1);
    EXPECT_EQ(rig.saves_queued(), saves + 1);
    EXPECT_EQ(loop_samples(rig.e, 0)[5], loop_a(5));

    at = rig.out.size();
    rig.command(CMD_REDO);
    rig.run(LOOP, silence, 100);
    for (size_t i = at; i < at + LOOP; i++) ASSERT_EQ(rig.out[i], loop_a(i % LOOP) + input_b(i % LOOP)) << i;
    EXPECT_EQ(rig.e->clips[0].take_count.load(), take + 2);
    EXPECT_EQ(rig.saves_queued(), saves + 2);
    // One layer is played, one kept by the record: the others are spare.
    EXPECT_EQ(rig.spares(), OVERDUB_DEFAULT_LAYERS - 1);
}

// Undo while the overdub runs ends it at once and plays the loop before; redo, once the layer is
// whole, brings back what was overdubbed up to the undo.
TEST(Overdub, UndoDuringTheOverdubEndsItAndRedoKeepsWhatWasPlayed) {
    Rig rig;
    rig.loop(0);
    rig.toggle(0);
    rig.run(2 * PERIOD, input_b);
    rig.command(CMD_UNDO);
    rig.run(2 * LOOP, input_b);
    EXPECT_EQ(rig.state(0), CLIP_LOOPING);
    for (size_t i = 2 * PERIOD; i < 2 * LOOP; i++) ASSERT_EQ(rig.out[i], loop_a(i % LOOP)) << i;
    rig.command(CMD_REDO);
    rig.run(LOOP);
    size_t from = rig.out.size() - LOOP;
    for (size_t i = from; i < rig.out.size(); i++) {
        size_t p = i % LOOP;
        ASSERT_EQ(rig.out[i], loop_a(p) + (p < 2 * PERIOD ? input_b(p) : 0.0f)) << i;
    }
}

// A stop, a reset and a scene stop end a running overdub on their frame; what it wrote stays,
// and the stop or reset is undone on its own.
TEST(Overdub, StopResetAndSceneStopEndItFirst) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> act;
        ClipState after;
    } cases[] = {
        {"stop", [](Rig& r) { r.command(CMD_TRIGGER_CLIP, 0); }, CLIP_STOPPED},
        {"reset", [](Rig& r) { r.command(CMD_RESET_CLIP, 0); }, CLIP_EMPTY},
        {"scene", [](Rig& r) { r.command(CMD_TRIGGER_SCENE, 0); }, CLIP_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.loop(0);
        rig.toggle(0);
        rig.run(PERIOD, input_b);
        c.act(rig);
        rig.run(2 * LOOP, input_b);
        EXPECT_EQ(rig.state(0), c.after);
        EXPECT_FALSE(engine_clip_layering(rig.e, 0));
        // Undoing the stop or reset plays the overdubbed loop from where it was; the file is made
        // to hold it once more (a reset's emptied clip had nothing to save).
        uint32_t saves = rig.saves_queued();
        EXPECT_EQ(saves, c.after == CLIP_EMPTY ? 0u : 1u);
        rig.command(CMD_UNDO);
        rig.run(1);
        EXPECT_EQ(rig.state(0), CLIP_LOOPING);
        EXPECT_EQ(rig.saves_queued(), 1u);
        std::vector<float> held = loop_samples(rig.e, 0);
        ASSERT_EQ(held.size(), LOOP);
        for (size_t p = 0; p < LOOP; p++) ASSERT_EQ(held[p], loop_a(p) + (p < PERIOD ? input_b(p) : 0.0f)) << p;
    }
}

// Stopped and started again before the layer is whole, the clip plays what was overdubbed where
// it was, and the loop as it was elsewhere.
TEST(Overdub, ARestartBeforeTheLayerIsWholePlaysBothParts) {
    Rig rig;
    rig.loop(0);
    rig.e->clips[0].read_position = 512;
    rig.toggle(0);
    rig.run(PERIOD, input_b);  // positions 512-767
    rig.command(CMD_TRIGGER_CLIP, 0);
    rig.run(PERIOD);
    rig.command(CMD_TRIGGER_CLIP, 0);  // from position 0 again, the layer not yet whole
    rig.run(LOOP);
    EXPECT_TRUE(rig.e->clips[0].state.load() == CLIP_LOOPING);
    size_t from = rig.out.size() - LOOP;
    for (size_t p = 0; p < LOOP; p++) {
        float expected = loop_a(p) + (p >= 512 && p < 768 ? input_b(p - 512) : 0.0f);
        ASSERT_EQ(rig.out[from + p], expected) << p;
    }
}

// Started again within the pass of its end, while the clip still plays the position the layer is
// written at, the overdub goes on into the same layer.
TEST(Overdub, AToggleBackOnWithinThePassGoesOnInTheSameLayer) {
    Rig rig;
    rig.loop(0);
    rig.toggle(0);
    rig.run(PERIOD, input_b);
    rig.toggle(0);
    rig.run(PERIOD, input_b);
    rig.toggle(0);
    rig.run(PERIOD, input_b);
    rig.toggle(0);
    rig.run(2 * LOOP);
    std::vector<float> held = loop_samples(rig.e, 0);
    for (size_t p = 0; p < LOOP; p++) {
        bool overdubbed = p < PERIOD || (p >= 2 * PERIOD && p < 3 * PERIOD);
        ASSERT_EQ(held[p], loop_a(p) + (overdubbed ? input_b(p) : 0.0f)) << p;
    }
}

// With every spare held by undo records, the oldest overdub gives its layer back and can no
// longer be undone; with every layer in use by running overdubs, a new one is refused.
TEST(Overdub, TheOldestRecordGivesItsLayerWhenNoneIsFree) {
    Rig rig;
    ASSERT_EQ(engine_set_overdub_layers(rig.e, 1), 0);
    rig.loop(0);
    rig.loop(1);
    rig.toggle(0);
    rig.run(LOOP, input_b);
    rig.toggle(0);
    rig.run(PERIOD);
    EXPECT_EQ(rig.spares(), 0);
    rig.toggle(1);
    rig.run(PERIOD, input_b);
    EXPECT_EQ(rig.state(1), CLIP_OVERDUBBING);
    EXPECT_TRUE(rig.said("Undo of the oldest overdub of clip 0 dropped: no free layer"));
    // The second clip's overdub is the only one left to undo.
    rig.command(CMD_UNDO);
    rig.command(CMD_UNDO);
    rig.run(2 * LOOP);
    EXPECT_EQ(loop_samples(rig.e, 1)[3], loop_a(3));
    EXPECT_EQ(loop_samples(rig.e, 0)[3], loop_a(3) + input_b(3));

    rig.loop(2);
    rig.loop(3);
    rig.toggle(2);
    rig.toggle(3);
    rig.run(PERIOD, input_b);
    EXPECT_EQ(rig.state(2), CLIP_OVERDUBBING);
    EXPECT_EQ(rig.state(3), CLIP_LOOPING);
    EXPECT_TRUE(rig.said("No free layer for an overdub of clip 3"));
}

// No spare layers: overdub is refused before anything is submitted, as is a clip that is not
// looping or does not exist.
TEST(Overdub, RefusedToggles) {
    Rig rig;
    rig.loop(1);
    uint32_t before = rig.e->command_queue.write_index.load();
    EXPECT_EQ(engine_toggle_overdub(rig.e, 0), -1);
    EXPECT_TRUE(rig.said("Clip 0 is not looping, cannot overdub"));
    EXPECT_EQ(engine_toggle_overdub(rig.e, 64), -1);
    EXPECT_TRUE(rig.said("Clip index must be 0-63"));
    ASSERT_EQ(engine_set_overdub_layers(rig.e, 0), 0);
    EXPECT_EQ(engine_toggle_overdub(rig.e, 1), -1);
    EXPECT_TRUE(rig.said("Overdub is off (--overdub-layers 0)"));
    EXPECT_EQ(rig.e->command_queue.write_index.load(), before);
    EXPECT_EQ(engine_set_overdub_layers(rig.e, 65), -1);
    EXPECT_EQ(engine_set_feedback(rig.e, 1.01), -1);
    EXPECT_EQ(engine_set_feedback(rig.e, -0.1), -1);
    EXPECT_EQ(engine_set_feedback(rig.e, 0.0 / 0.0), -1);
}

// A load into the clip ends its overdub; its layer and the layers its records keep go back to the
// spares, and undo no longer swaps the loaded audio away.
TEST(Overdub, ALoadEndsItAndGivesTheLayersBack) {
    Rig rig;
    rig.loop(0);
    rig.toggle(0);
    rig.run(LOOP, input_b);
    rig.toggle(0);
    rig.run(PERIOD);
    rig.toggle(0);
    rig.run(PERIOD, input_b);
    EXPECT_EQ(rig.spares(), OVERDUB_DEFAULT_LAYERS - 2);
    float* loaded = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
    for (size_t i = 0; i < 100; i++) loaded[i] = 0.25f;
    load_mailbox_post(rig.e, 0, loaded, 100);
    rig.run(PERIOD);
    EXPECT_EQ(rig.state(0), CLIP_LOOPING);
    EXPECT_EQ(rig.spares(), OVERDUB_DEFAULT_LAYERS);
    rig.command(CMD_UNDO);
    rig.command(CMD_UNDO);
    rig.run(PERIOD);
    EXPECT_EQ(rig.e->clips[0].buffer, loaded);
    ring_drain(&rig.e->load_mailbox.retired, [](float* b) {
        free(b);
        return true;
    });
}

// --overdub-notes: a note of the upper half waits for its boundary and toggles the overdub of its
// clip on the boundary's frame; an undo before the boundary cancels it. Without the option the
// note triggers its clip as always.
TEST(Overdub, NotesToggleOnTheBoundaryFrame) {
    Rig rig;
    engine_set_overdub_notes(rig.e, true);
    rig.loop(5, 48000);
    rig.h->set_quantize(QUANTIZE_BEAT);
    transport_set_bpm(rig.h->transport(), 120.0);
    transport_play(rig.h->transport());
    rig.run(PERIOD);
    rig.h->control.add(10, {0x90, 64 + 5, 100});
    rig.run(PERIOD);
    EXPECT_EQ(rig.h->pending_triggers(), 1u);
    EXPECT_TRUE(engine_clip_pending(rig.e, 5));
    rig.command(CMD_UNDO);
    rig.run(PERIOD);
    EXPECT_EQ(rig.h->pending_triggers(), 0u);

    rig.h->control.add(10, {0x90, 64 + 5, 100});
    // The loop started with the transport, so its position is the frame. The overdub starts on the
    // frame of the next beat tick.
    uint64_t boundary = 0;
    while (rig.state(5) != CLIP_OVERDUBBING && rig.frame < 48000) {
        const Transport* t = rig.h->transport();
        rig.run(PERIOD, input_b);
        for (uint32_t k = 0; k < t->beat_count; k++)
            if (t->beats[k].playing) boundary = rig.frame - PERIOD + t->beats[k].frame;
    }
    ASSERT_EQ(rig.state(5), CLIP_OVERDUBBING);
    EXPECT_NEAR(static_cast<double>(boundary), 24000.0, 2.0);
    EXPECT_EQ(rig.e->overdub->clips[5].start, boundary);
    rig.toggle(5);
    rig.run(48000);
    std::vector<float> held = loop_samples(rig.e, 5);
    EXPECT_EQ(held[boundary - 1], loop_a(boundary - 1));
    EXPECT_EQ(held[boundary], loop_a(boundary) + input_b(boundary));
    EXPECT_EQ(held[boundary + 1], loop_a(boundary + 1) + input_b(boundary + 1));

    Rig plain;
    plain.loop(5, 48000);
    plain.h->control.add(0, {0x90, 64 + 5, 100});
    plain.run(PERIOD);
    plain.run(PERIOD);
    EXPECT_EQ(plain.state(5), CLIP_STOPPED);
}

// The layers have the clips' capacity, whatever it was chosen to be: a loop that fills a small
// clip is overdubbed to its last frame.
TEST(Overdub, LayersHaveTheClipsCapacity) {
    auto e = std::make_unique<Engine>();
    ASSERT_EQ(engine_init_state_with_capacity(e.get(), 48000, 4800), 0);
    ASSERT_EQ(engine_overdub_layers(e.get()), OVERDUB_DEFAULT_LAYERS);
    ASSERT_EQ(engine_set_overdub_layers(e.get(), 2), 0);
    Clip& c = e->clips[0];
    for (size_t i = 0; i < 4800; i++) c.buffer[i] = loop_a(i);
    c.buffer_size.store(4800);
    c.write_position = 4800;
    c.state.store(CLIP_LOOPING);
    std::vector<float> in(PERIOD, 0.5f), out[NUM_CHANNELS];
    PeriodIo io;
    for (int k = 0; k < NUM_CHANNELS; k++) {
        out[k].assign(PERIOD, 0.0f);
        io.audio_in[k] = in.data();
        io.audio_out[k] = out[k].data();
    }
    HarnessEvents none;
    io.control_in = io.scene_in = io.clock_in = none.view();
    MidiOutCollector midi;
    io.midi_out = &midi;
    engine_submit_command(e.get(), CMD_TOGGLE_OVERDUB, 0, 0);
    for (uint32_t k = 0; k < 4800 / PERIOD + 1; k++) engine_process_period(e.get(), PERIOD, &io);
    engine_submit_command(e.get(), CMD_TOGGLE_OVERDUB, 0, 0);
    for (uint32_t k = 0; k < 2 * 4800 / PERIOD; k++) engine_process_period(e.get(), PERIOD, &io);
    EXPECT_FALSE(engine_clip_layering(e.get(), 0));
    EXPECT_EQ(c.buffer[4799], loop_a(4799) + 0.5f);
    EXPECT_EQ(engine_set_overdub_layers(e.get(), 65), -1);
    engine_cleanup(e.get());
}

}  // namespace
