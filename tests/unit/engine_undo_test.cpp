// Undo history: the ring and its bound, and the undo and redo of every recorded change, driven
// through the command queue as the front ends drive it.

#include <gtest/gtest.h>

#include <string>

#include "clip_values.h"
#include "engine_internal.h"
#include "offline_engine.h"

namespace {

// Drives the engine's undo history on the test thread and checks the state that each step leaves.
// A change, an undo or a redo goes in as a command and is processed before the helper returns, so
// the next line can read its effect. Starting states for clips and transport are written straight
// into the engine instead, which adds no record, so the positions a test counts come from its own
// commands or direct pushes. The tests first pin down the ring's counters and bound, then take
// clips, quantize settings and transport through change, undo and redo.
class UndoTest : public OfflineEngineTest {
protected:
    // ASSERT_EQ returns only from this helper: after a refused submission nothing is processed,
    // but the calling test carries on.
    void run(CommandType type, int index = 0, jack_nframes_t value = 0) {
        ASSERT_EQ(engine_submit_command(e, type, index, value), 0);
        engine_process_commands(e);
    }
    void undo() { run(CMD_UNDO); }
    void redo() { run(CMD_REDO); }

    // Positions are not wrapped at the ring's size: they run on past 256, and a record's slot is
    // its position modulo 256.
    int32_t undo_index() const { return e->undo_history.undo_index.load(); }
    int32_t redo_index() const { return e->undo_history.redo_index.load(); }

    void set_clip(int index, const ClipValues& v) { clip_set_values(&e->clips[index], v); }
    void expect_clip(int index, const ClipValues& v, const std::string& where) {
        ::expect_clip(e->clips[index], v, where + ", clip " + std::to_string(index));
    }

    // Counting empties the queue, so a second call in the same test sees only the requests made
    // since the first.
    int saves_queued() {
        int n = 0;
        SaveLoadRequest req;
        while (save_load_queue_pop(&e->save_load_queue, &req) == 1) n++;
        return n;
    }

    void set_transport(TransportState state, uint32_t clock, uint32_t beat, uint32_t bar, uint32_t sample) {
        // The transport keeps a plain and an atomic copy of its state. Both are set here because
        // expect_transport compares both.
        e->transport->state = state;
        e->transport->state_atomic.store(state);
        transport_set_position(e->transport, clock, beat, bar, sample);
    }
    void expect_transport(TransportState state, uint32_t clock, uint32_t beat, uint32_t bar, uint32_t sample,
                          const std::string& where) {
        SCOPED_TRACE(where);
        const Transport* t = e->transport;
        EXPECT_EQ(t->state, state);
        EXPECT_EQ(t->clock_count, clock);
        EXPECT_EQ(t->beat_position, beat);
        EXPECT_EQ(t->bar_position, bar);
        EXPECT_EQ(t->sample_position, sample);
        EXPECT_EQ(t->state_atomic.load(), state);
        EXPECT_EQ(t->clock_count_atomic.load(), clock);
        EXPECT_EQ(t->beat_position_atomic.load(), beat);
        EXPECT_EQ(t->bar_position_atomic.load(), bar);
        EXPECT_EQ(t->sample_position_atomic.load(), sample);
    }
};

// ---------------------------------------------------------------------------------------------
// The ring

TEST_F(UndoTest, CountersOfPushUndoRedoAndDiscardedRedo) {
    run(CMD_SET_QUANTIZE_THRESHOLD, 0, 100);
    EXPECT_EQ(undo_index(), 1);
    EXPECT_EQ(redo_index(), 1);
    EXPECT_EQ(e->undo_history.count.load(), 1);

    undo();
    // Undo moves only undo_index. The gap up to redo_index is what can still be redone, here one
    // record.
    EXPECT_EQ(undo_index(), 0);
    EXPECT_EQ(redo_index(), 1);
    EXPECT_EQ(e->quantize_threshold, 0u);
    undo();  // nothing to undo
    EXPECT_EQ(undo_index(), 0);

    redo();
    EXPECT_EQ(undo_index(), 1);
    EXPECT_EQ(e->quantize_threshold, 100u);
    redo();  // nothing to redo
    EXPECT_EQ(undo_index(), 1);
    EXPECT_EQ(e->quantize_threshold, 100u);

    undo();
    // The push lands on position 0, where the undone change to 100 was, and pulls redo_index back
    // to 1. The redo that follows therefore finds nothing and the threshold stays 200.
    run(CMD_SET_QUANTIZE_THRESHOLD, 0, 200);
    EXPECT_EQ(undo_index(), 1);
    EXPECT_EQ(redo_index(), 1);
    redo();
    EXPECT_EQ(e->quantize_threshold, 200u);
    // Discarding a redo record does not lower count: both pushes are counted, although only the
    // second can still be reached.
    EXPECT_EQ(e->undo_history.count.load(), 2);
}

TEST_F(UndoTest, NullPointersDoNothing) {
    UndoAction a{};
    engine_push_undo_action(nullptr, &a);
    engine_push_undo_action(e, nullptr);
    engine_undo(nullptr);
    engine_redo(nullptr);
    EXPECT_EQ(undo_index(), 0);
    EXPECT_EQ(e->undo_history.count.load(), 0);
}

// Pushes threshold changes 1..n directly, each recording the one before it.
void push_thresholds(Engine* e, jack_nframes_t first, jack_nframes_t last) {
    for (jack_nframes_t v = first; v <= last; v++) {
        ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, v), 0);
        engine_process_commands(e);
    }
}

TEST_F(UndoTest, ThreeHundredPushesKeepTheNewest256AndUndoStopsAtTheOldestHeld) {
    push_thresholds(e, 1, 300);
    EXPECT_EQ(e->undo_history.count.load(), 256);
    EXPECT_EQ(undo_index(), 300);
    EXPECT_EQ(redo_index(), 300);
    // Push v sits at position v - 1, so push 257 wraps to slot 0 and push 300 to slot 43. Slot 44
    // is the first one not overwritten and still holds push 45.
    for (int slot = 0; slot <= 43; slot++)
        EXPECT_EQ(e->undo_history.actions[slot].value, 257u + slot) << slot;
    EXPECT_EQ(e->undo_history.actions[44].value, 45u);

    // Only 256 of these undos find a record, 300 - 256 = 44. The last one reverses the change from
    // 44 to 45, which leaves the threshold at 44.
    for (int i = 0; i < 300; i++) undo();
    // Positions 0..43 were overwritten by pushes 257..300: the oldest still held is 44.
    EXPECT_EQ(undo_index(), 44);
    EXPECT_EQ(e->quantize_threshold, 44u);
    EXPECT_EQ(e->quantize_threshold_atomic.load(), 44u);

    for (int i = 0; i < 300; i++) redo();
    EXPECT_EQ(undo_index(), 300);
    EXPECT_EQ(e->quantize_threshold, 300u);
}

TEST_F(UndoTest, BoundHoldsAfterDiscardedRedoRecords) {
    push_thresholds(e, 1, 300);
    for (int i = 0; i < 100; i++) undo();
    EXPECT_EQ(e->quantize_threshold, 200u);
    // Slots 0..43 still hold the discarded records of positions 256..299; they must never be
    // undone as if they were positions 0..43.
    push_thresholds(e, 1000, 1000);
    // The new record took position 200, after the 100 undos had gone back from 300. Counting 256
    // back from 201 would wrongly allow position 0, so the bound has to remember how far the ring
    // was once filled. Only 157 of the next undos take effect, 201 - 44.
    EXPECT_EQ(undo_index(), 201);
    for (int i = 0; i < 300; i++) undo();
    EXPECT_EQ(undo_index(), 44);
    EXPECT_EQ(e->quantize_threshold, 44u);
}

TEST_F(UndoTest, RecordsWithBadIndexOrTypeOnlyMoveThePosition) {
    // A clip with distinctive values shows up a bad record that gets applied to some clip after
    // all.
    set_clip(5, {CLIP_LOOPING, 10, 10, 3});
    UndoAction records[4]{};
    records[0].type = ACTION_TRIGGER_CLIP;
    records[0].index = 64;
    records[1].type = ACTION_TRIGGER_SCENE;
    records[1].index = 8;
    records[2].type = static_cast<ActionType>(99);
    records[3].type = ACTION_RESET_CLIP;
    records[3].index = -1;
    // Pushed directly, to put into the history indexes and a type that do not name a real clip,
    // scene or action.
    for (UndoAction& a : records) engine_push_undo_action(e, &a);
    // A record that cannot be applied still uses up its position. If it did not, undo would stick
    // on it and never reach the older ones.
    for (int i = 0; i < 4; i++) undo();
    EXPECT_EQ(undo_index(), 0);
    for (int i = 0; i < 4; i++) redo();
    EXPECT_EQ(undo_index(), 4);
    expect_clip(5, {CLIP_LOOPING, 10, 10, 3}, "untouched");
    for (int i = 0; i < NUM_CLIPS; i++) {
        if (i == 5) continue;
        EXPECT_EQ(e->clips[i].state.load(), CLIP_EMPTY) << i;
    }
}

TEST_F(UndoTest, ClipWithoutBufferIsNotRestoredButThePositionMoves) {
    run(CMD_TRIGGER_CLIP, 2);
    // Kept so that the engine gets its own buffer back at the end of the test.
    float* buffer = e->clips[2].buffer;
    e->clips[2].buffer = nullptr;
    undo();
    EXPECT_EQ(undo_index(), 0);
    EXPECT_EQ(e->clips[2].state.load(), CLIP_RECORDING);
    redo();
    EXPECT_EQ(undo_index(), 1);
    EXPECT_EQ(e->clips[2].state.load(), CLIP_RECORDING);
    e->clips[2].buffer = buffer;
}

// ---------------------------------------------------------------------------------------------
// Clips

TEST_F(UndoTest, TriggerThatStartedARecording) {
    set_clip(4, {CLIP_EMPTY, 0, 0, 0});
    run(CMD_TRIGGER_CLIP, 4);
    // A non-zero position proves that undo clears it and that the redo records from 0 rather than
    // from 500.
    e->clips[4].write_position = 500;  // recorded meanwhile
    undo();
    expect_clip(4, {CLIP_EMPTY, 0, 0, 0}, "undone");
    redo();
    expect_clip(4, {CLIP_RECORDING, 0, 0, 0}, "redone");
    EXPECT_EQ(e->clips[4].take_count.load(), 2u);  // the redo starts a new take
    EXPECT_EQ(saves_queued(), 0);
}

TEST_F(UndoTest, TriggerThatEndedARecording) {
    set_clip(4, {CLIP_RECORDING, 0, 500, 0});
    run(CMD_TRIGGER_CLIP, 4);
    expect_clip(4, {CLIP_LOOPING, 500, 500, 0}, "ended");
    EXPECT_EQ(saves_queued(), 1);
    undo();
    expect_clip(4, {CLIP_RECORDING, 0, 500, 0}, "undone");
    // Moving on from 500 to 800 tells a redo that ends the take afresh from one that copies back
    // the old length of 500.
    e->clips[4].write_position = 800;  // recording went on
    redo();
    expect_clip(4, {CLIP_LOOPING, 800, 800, 0}, "redone");
    EXPECT_EQ(saves_queued(), 1);  // the take as it ends now is saved, as the first ending was
}

// A take whose end lies past what is recorded (its input compensated by the column's latency) is
// saved once its last frame is in: so is the take a redo ends, not at once with frames missing.
TEST_F(UndoTest, RedoOfATakeEndWaitsForItsTailAsTheEndDid) {
    set_clip(4, {CLIP_RECORDING, 0, 500, 0});
    e->timing.clips[4].take_latency = 100;  // as begin_take sets it under --compensate-latency
    run(CMD_TRIGGER_CLIP, 4);
    // The loop is 600 long: 500 frames recorded plus the 100 of latency still to come in.
    expect_clip(4, {CLIP_LOOPING, 600, 600, 0}, "ended");
    EXPECT_EQ(saves_queued(), 0);
    EXPECT_TRUE(e->timing.clips[4].save_when_recorded);
    undo();
    e->clips[4].write_position = 800;  // recording went on
    // Latency and flag are set by hand so that the redo starts from known values, and a true flag
    // afterwards can only come from the redo. The take then ends at 800 + 100 = 900.
    e->timing.clips[4].take_latency = 100;
    e->timing.clips[4].save_when_recorded = false;
    redo();
    expect_clip(4, {CLIP_LOOPING, 900, 900, 0}, "redone");
    EXPECT_EQ(saves_queued(), 0) << "saved before its last 100 frames were recorded";
    EXPECT_TRUE(e->timing.clips[4].save_when_recorded);
    // The missing tail begins at the write position the redo found, 800, and runs to the loop's
    // end at 900.
    EXPECT_EQ(e->timing.clips[4].tail_at, 800u);
}

TEST_F(UndoTest, ResetUndoneBringsBackTheLoopAndRedoEmptiesItAgain) {
    set_clip(9, {CLIP_LOOPING, 1000, 1000, 300});
    // Each frame gets its own value, so the later checks can tell kept audio from cleared or
    // shifted audio.
    for (size_t i = 0; i < 1000; i++) e->clips[9].buffer[i] = static_cast<float>(i) / 1000.0f;
    run(CMD_RESET_CLIP, 9);
    expect_clip(9, {CLIP_EMPTY, 0, 0, 0}, "reset");
    undo();
    expect_clip(9, {CLIP_LOOPING, 1000, 1000, 300}, "undone");
    for (size_t i = 0; i < 1000; i += 111)
        EXPECT_EQ(e->clips[9].buffer[i], static_cast<float>(i) / 1000.0f) << i;
    redo();
    expect_clip(9, {CLIP_EMPTY, 0, 0, 0}, "redone");
    // Emptying a clip leaves its samples in the buffer. The second undo depends on this, since it
    // would otherwise bring back a loop without its audio.
    EXPECT_EQ(e->clips[9].buffer[999], 0.999f);
    undo();
    expect_clip(9, {CLIP_LOOPING, 1000, 1000, 300}, "undone again");
}

TEST_F(UndoTest, SceneTriggerUndoneRestoresEveryClipOfTheRowToItsOwnState) {
    for (int ch = 0; ch < GRID_COLS; ch++) set_clip(16 + ch, SCENE_ROW_BEFORE[ch]);
    // Scene 2 covers clips 16 to 23, so clip 24 is the first one beyond the row and would show an
    // overrun.
    set_clip(24, {CLIP_LOOPING, 5, 5, 2});
    run(CMD_TRIGGER_SCENE, 2);
    EXPECT_EQ(saves_queued(), 2);

    // The whole row is one record, so a single undo restores its clips together.
    undo();
    for (int ch = 0; ch < GRID_COLS; ch++) expect_clip(16 + ch, SCENE_ROW_BEFORE[ch], "undone");
    expect_clip(24, {CLIP_LOOPING, 5, 5, 2}, "other row");
    redo();
    for (int ch = 0; ch < GRID_COLS; ch++) expect_clip(16 + ch, SCENE_ROW_AFTER[ch], "redone");
    EXPECT_EQ(saves_queued(), 2);  // each take the redo ends again
}

// ---------------------------------------------------------------------------------------------
// Quantize settings

TEST_F(UndoTest, QuantizeModeAndThresholdBothCopies) {
    // Both settings are queued before one processing call, yet each gets its own record, in the
    // order submitted. With the bar mode that makes three steps to undo.
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    engine_set_quantize_threshold(e, 256);
    engine_process_commands(e);
    engine_set_quantize_mode(e, QUANTIZE_BAR);
    engine_process_commands(e);

    undo();
    EXPECT_EQ(e->quantize_mode, QUANTIZE_BEAT);
    EXPECT_EQ(e->quantize_mode_atomic.load(), QUANTIZE_BEAT);
    undo();
    EXPECT_EQ(e->quantize_threshold, 0u);
    EXPECT_EQ(e->quantize_threshold_atomic.load(), 0u);
    undo();
    EXPECT_EQ(e->quantize_mode, QUANTIZE_OFF);
    EXPECT_EQ(e->quantize_mode_atomic.load(), QUANTIZE_OFF);

    redo();
    redo();
    EXPECT_EQ(e->quantize_threshold_atomic.load(), 256u);
    redo();
    EXPECT_EQ(e->quantize_mode, QUANTIZE_BAR);
    EXPECT_EQ(e->quantize_mode_atomic.load(), QUANTIZE_BAR);
}

// ---------------------------------------------------------------------------------------------
// Transport

TEST_F(UndoTest, TransportResetUndoneWhilePausedStopsAtTheFormerPositionAndRedoPlaysFromZero) {
    set_transport(TRANSPORT_PAUSED, 50, 2, 0, 25000);
    run(CMD_RESET_TRANSPORT);
    expect_transport(TRANSPORT_PAUSED, 0, 0, 0, 0, "reset");
    undo();
    // Undo brings back the position but not the pause: a transport that was not playing comes back
    // stopped. The redo likewise starts playback, although the reset itself had left the transport
    // paused.
    expect_transport(TRANSPORT_STOPPED, 50, 2, 0, 25000, "undone");
    redo();
    expect_transport(TRANSPORT_PLAYING, 0, 0, 0, 0, "redone");

    set_transport(TRANSPORT_PLAYING, 200, 0, 2, 100000);
    run(CMD_RESET_TRANSPORT);
    undo();
    expect_transport(TRANSPORT_PLAYING, 200, 0, 2, 100000, "undone while playing");
}

TEST_F(UndoTest, TransportStateChangesUndoneAndRedoneWithTheirOwnCommand) {
    struct Case {
        const char* name;
        TransportState before;
        CommandType command;
        TransportState after;
        // True for the commands that also return the position to zero, whose undo must restore the
        // position as well as the state.
        bool zeroes;
    };
    const Case cases[] = {
        {"play from stopped", TRANSPORT_STOPPED, CMD_TRANSPORT_PLAY, TRANSPORT_PLAYING, false},
        {"play from paused", TRANSPORT_PAUSED, CMD_TRANSPORT_PLAY, TRANSPORT_PLAYING, false},
        {"pause while playing", TRANSPORT_PLAYING, CMD_TRANSPORT_PAUSE, TRANSPORT_PAUSED, false},
        {"pause while stopped", TRANSPORT_STOPPED, CMD_TRANSPORT_PAUSE, TRANSPORT_PAUSED, false},
        {"stop while playing", TRANSPORT_PLAYING, CMD_TRANSPORT_STOP, TRANSPORT_STOPPED, true},
        {"stop while paused", TRANSPORT_PAUSED, CMD_TRANSPORT_STOP, TRANSPORT_STOPPED, true},
    };
    for (const Case& c : cases) {
        // Overwrites what the previous case's redo left. The history is not cleared, but each case
        // ends with its record redone, so the next one is pushed on top of it.
        set_transport(c.before, 75, 3, 1, 37500);
        // A factor for the expected position: 75 * 1 stays 75 and 75 * 0 is 0. The bar starts at
        // 1, so the factor alone stands for it.
        const uint32_t kept = c.zeroes ? 0 : 1;
        run(c.command);
        expect_transport(c.after, 75 * kept, 3 * kept, kept, 37500 * kept, std::string(c.name) + ": done");
        undo();
        expect_transport(c.before, 75, 3, 1, 37500, std::string(c.name) + ": undone");
        redo();
        expect_transport(c.after, 75 * kept, 3 * kept, kept, 37500 * kept, std::string(c.name) + ": redone");
    }
}

TEST_F(UndoTest, ToggleIsNotUndoableSoUndoReversesTheChangeBeforeIt) {
    run(CMD_SET_QUANTIZE_THRESHOLD, 0, 64);
    run(CMD_TRANSPORT_TOGGLE_PLAY);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
    undo();
    EXPECT_EQ(e->quantize_threshold, 0u);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
    // Had the toggle been recorded, this one undo would have stopped at 1 and left the threshold
    // at 64.
    EXPECT_EQ(undo_index(), 0);
}

}  // namespace
