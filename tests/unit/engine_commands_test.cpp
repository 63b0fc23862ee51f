// Command queue, control functions, conversions and command execution, without a JACK server.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "clip_values.h"
#include "engine_internal.h"
#include "offline_engine.h"

namespace {

// Drives the engine's command path from a single thread. A control function claims a slot in the
// ring and writes a Command there, engine_process_commands plays the part of the period and
// executes what is queued, and the test then reads the clips, the transport, the undo records and
// the save requests that came out. As set up by the fixture, nothing runs between submission and
// drain, so a test can look at a queued command first. The tests count on counters that start at 0
// and on an empty undo history, since they address slots and records by absolute position.
class CommandsTest : public OfflineEngineTest {
protected:
    // The counters run freely and are masked only to find a slot, so the unsigned difference stays
    // right across the wrap: write 24 minus read 0xFFFFFFF0 gives 40.
    uint32_t pending() const {
        return e->command_queue.write_index.load() - e->command_queue.read_index.load();
    }
    int32_t undo_count() const { return e->undo_history.undo_index.load(); }
    // Positions count up without limit and are folded into the history's ring here, so a position
    // can be read back only until a record UNDO_HISTORY_SIZE later takes its place.
    const UndoAction& record(int32_t position) const {
        return e->undo_history.actions[position % UNDO_HISTORY_SIZE];
    }

    // The arguments follow the field order of ClipValues: state, size, write, read. The values go
    // straight into the clip and not through a command, so the set-up adds no undo record.
    void set_clip(int index, ClipState state, size_t size, size_t write, size_t read) {
        clip_set_values(&e->clips[index], {state, size, write, read});
    }

    // Popping empties the queue, so each call returns only the saves requested since the previous
    // one. The table tests rely on this to tie a save to the case that caused it.
    std::vector<SaveLoadRequest> take_saves() {
        std::vector<SaveLoadRequest> saves;
        SaveLoadRequest req;
        while (save_load_queue_pop(&e->save_load_queue, &req) == 1) saves.push_back(req);
        return saves;
    }

    // Puts both counters at `start` as if the queue had run that long: each slot carries the
    // sequence number of the last claim made in it.
    void position_queue(uint32_t start) {
        CommandQueue& q = e->command_queue;
        q.write_index.store(start);
        q.read_index.store(start);
        for (uint32_t i = 0; i < COMMAND_QUEUE_SIZE; i++) {
            // Walks the 64 claims just before `start`, which touch each slot once. For start
            // 0xFFFFFFF0 the first is 0xFFFFFFB0, which lands in slot 48 and leaves 0xFFFFFFB1
            // there; the last is 0xFFFFFFEF in slot 47. The stored number is claim + 1, the same
            // mark that a finished submission leaves, so these slots count as written and already
            // consumed.
            uint32_t claim = start - COMMAND_QUEUE_SIZE + i;
            q.sequence[claim & (COMMAND_QUEUE_SIZE - 1)].store(claim + 1);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Queue

TEST_F(CommandsTest, SixtyFourFitTheSixtyFifthIsRefusedWithTheMessage) {
    // One command goes through first, so the fill below starts at claim 1 rather than 0. Its 64
    // claims are 1 to 64 and the last falls into slot 0, which shows that capacity depends on
    // occupancy and not on where the ring starts.
    engine_trigger_clip(e, 0);
    EXPECT_EQ(pending(), 1u);
    engine_process_commands(e);
    EXPECT_EQ(pending(), 0u);

    for (int i = 0; i < 64; i++) ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, i), 0);
    EXPECT_EQ(pending(), 64u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 99), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Command queue full, dropping command\n");
    // A refused submission must not move the write index; a claim without a written slot would
    // stop later drains at that point.
    EXPECT_EQ(pending(), 64u);

    engine_process_commands(e);
    EXPECT_EQ(pending(), 0u);
    // The last accepted value was 63. Had the refused 99 overwritten a slot or been queued, it
    // would show here.
    EXPECT_EQ(e->quantize_threshold, 63u);
    EXPECT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 7), 0);
}

TEST_F(CommandsTest, NullEngineIsRefusedSilently) {
    ::testing::internal::CaptureStderr();
    // Null is answered with -1 and without the queue-full message, so a caller can't tell the two
    // refusals apart by the return value alone. The void calls below simply have to return.
    EXPECT_EQ(engine_submit_command(nullptr, CMD_UNDO, 0, 0), -1);
    engine_process_commands(nullptr);
    engine_wait_for_submitted_commands(nullptr);
    engine_trigger_clip(nullptr, 0);
    engine_set_bpm(nullptr, 120.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CommandsTest, CountersWrapAt2To32WithoutChangingOccupancySlotOrOrder) {
    // Sixteen claims remain before the counter passes 0. They use slots 48 to 63 and the next
    // claim, number 0, uses slot 0, so the slot order carries on unbroken because 64 divides 2 to
    // the 32.
    const uint32_t start = 0xFFFFFFF0u;
    position_queue(start);
    CommandQueue& q = e->command_queue;

    for (uint32_t i = 0; i < 40; i++)
        ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, i), 0);
    // start + 40 wraps to 24, which is why the write index is now below `start`. A fullness test
    // that compared the two counters by size instead of subtracting them would go wrong here.
    EXPECT_EQ(q.write_index.load(), start + 40u);  // wrapped past 0
    EXPECT_LT(q.write_index.load(), start);
    EXPECT_EQ(pending(), 40u);
    // The slot is computed from the wrapped sum: i = 15 gives slot 63 and i = 16 gives slot 0.
    for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(q.buffer[(start + i) & 63].value, i) << i;

    // Brings occupancy from 40 to exactly 64 with the counters on opposite sides of the wrap, so
    // the refusal that follows is decided by the wrapped difference.
    for (uint32_t i = 40; i < 64; i++)
        ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, i), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 64), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Command queue full, dropping command\n");

    engine_process_commands(e);
    EXPECT_EQ(q.read_index.load(), start + 64u);
    EXPECT_EQ(pending(), 0u);
    // Each threshold command leaves one undo record, so the history doubles as a log of execution
    // order: record i must carry the value i submitted with claim start + i.
    ASSERT_EQ(undo_count(), 64);
    for (int32_t i = 0; i < 64; i++) EXPECT_EQ(record(i).value, static_cast<uint32_t>(i)) << i;

    // And the next round after the wrap behaves as the first.
    ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 500), 0);
    engine_process_commands(e);
    EXPECT_EQ(e->quantize_threshold, 500u);
}

TEST_F(CommandsTest, SecondDrainWithNothingSubmittedDoesNothing) {
    engine_trigger_clip(e, 5);
    engine_process_commands(e);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(e->clips[5].state.load(), CLIP_RECORDING);
    // Changed by hand between the drains. If the second drain took the trigger again, the
    // recording would end and the clip would no longer be in CLIP_RECORDING with 321 samples
    // written.
    e->clips[5].write_position = 321;  // recorded meanwhile

    engine_process_commands(e);
    EXPECT_EQ(e->clips[5].state.load(), CLIP_RECORDING);
    EXPECT_EQ(e->clips[5].write_position, 321u);
    EXPECT_EQ(undo_count(), 1);
}

TEST_F(CommandsTest, ClaimedButUnwrittenSlotIsLeftWithEverythingAfterIt) {
    CommandQueue& q = e->command_queue;
    ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 1), 0);
    // Takes claim 1 without writing the slot or its sequence number. The command with value 3 then
    // gets claim 2 and is complete, yet it has to wait, because running it first would break the
    // order of the claims.
    uint32_t claimed = q.write_index.fetch_add(1);  // a producer that has not written its slot yet
    ASSERT_EQ(engine_submit_command(e, CMD_SET_QUANTIZE_THRESHOLD, 0, 3), 0);

    engine_process_commands(e);
    // The drain took claim 0 and stopped at claim 1, whose sequence number is not yet claim + 1.
    // The read index stays on the gap, so a later drain resumes exactly there.
    EXPECT_EQ(q.read_index.load(), 1u);
    EXPECT_EQ(e->quantize_threshold, 1u);
    EXPECT_EQ(undo_count(), 1);

    engine_process_commands(e);  // still not written: still nothing taken
    EXPECT_EQ(q.read_index.load(), 1u);

    // The buffer is filled before the sequence number is stored with release order. In the reverse
    // order a consumer on another thread could see the slot as ready and read a half-written or
    // old command.
    q.buffer[claimed & 63] = Command{CMD_SET_QUANTIZE_THRESHOLD, 0, 2};
    q.sequence[claimed & 63].store(claimed + 1, std::memory_order_release);
    engine_process_commands(e);
    EXPECT_EQ(pending(), 0u);
    ASSERT_EQ(undo_count(), 3);
    EXPECT_EQ(record(1).value, 2u);
    EXPECT_EQ(record(2).value, 3u);
    EXPECT_EQ(e->quantize_threshold, 3u);
}

TEST_F(CommandsTest, WithoutPeriodsPendingCommandsRunOnTheCallingThread) {
    // Both commands stay queued until the wait call. With process_active false there is no period
    // to wait for, so the wait drains the queue itself, in order.
    engine_transport_play(e);
    engine_set_bpm(e, 90.0);
    engine_wait_for_submitted_commands(e);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
    EXPECT_DOUBLE_EQ(transport_get_bpm(e->transport), 90.0);
}

// ---------------------------------------------------------------------------------------------
// Control functions and conversions

TEST_F(CommandsTest, OutOfRangeControlArgumentsSubmitAndPrintNothing) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    engine_trigger_clip(e, -1);
    engine_trigger_clip(e, 64);
    engine_trigger_scene(e, -1);
    engine_trigger_scene(e, 8);
    engine_reset_clip(e, -1);
    engine_reset_clip(e, 64);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The write index and not pending() is checked: it would also reveal a command that had been
    // submitted and already consumed.
    EXPECT_EQ(e->command_queue.write_index.load(), 0u);
}

TEST_F(CommandsTest, ControlFunctionsSubmitTheirCommand) {
    // Plain function pointers are enough for the calls because none of the lambdas captures
    // anything. Each row pairs a call with the Command it must leave in the ring.
    struct Case {
        int (*call)(Engine*);
        CommandType type;
        int32_t index;
        jack_nframes_t value;
    };
    // Arguments travel in different fields: clip, scene and clock source in `index`, threshold and
    // tempo in `value`. For triggers, `value` separates a plain trigger (0) from a launch that
    // waits for its boundary (1).
    const Case cases[] = {
        {[](Engine* en) { return engine_trigger_clip(en, 63); }, CMD_TRIGGER_CLIP, 63, 0},
        {[](Engine* en) { return engine_trigger_scene(en, 7); }, CMD_TRIGGER_SCENE, 7, 0},
        {[](Engine* en) { return engine_reset_clip(en, 0); }, CMD_RESET_CLIP, 0, 0},
        {[](Engine* en) { return engine_set_quantize_threshold(en, 4410); }, CMD_SET_QUANTIZE_THRESHOLD, 0, 4410},
        {engine_transport_play, CMD_TRANSPORT_PLAY, 0, 0},
        {engine_transport_pause, CMD_TRANSPORT_PAUSE, 0, 0},
        {engine_transport_stop, CMD_TRANSPORT_STOP, 0, 0},
        {engine_transport_toggle_play, CMD_TRANSPORT_TOGGLE_PLAY, 0, 0},
        {[](Engine* en) { return engine_set_clock_source(en, CLOCK_SOURCE_MIDI); }, CMD_SET_CLOCK_SOURCE, 1, 0},
        {[](Engine* en) { return engine_set_bpm(en, 120.0); }, CMD_SET_BPM, 0, 12000},
        {engine_undo_action, CMD_UNDO, 0, 0},
        {engine_redo_action, CMD_REDO, 0, 0},
        // A launch that waits for its boundary: the trigger marked as --quantize-all marks them.
        {[](Engine* en) { return engine_launch_clip(en, 9); }, CMD_TRIGGER_CLIP, 9, 1},
        {[](Engine* en) { return engine_launch_scene(en, 3); }, CMD_TRIGGER_SCENE, 3, 1},
    };
    for (const Case& c : cases) {
        // The write index before the call is the claim the call will get, and so names the slot to
        // inspect. Nothing is drained in this loop, and the table is shorter than the ring, so the
        // slot still holds that command.
        uint32_t claim = e->command_queue.write_index.load();
        EXPECT_EQ(c.call(e), 0) << c.type;
        ASSERT_EQ(e->command_queue.write_index.load(), claim + 1) << c.type;
        const Command& cmd = e->command_queue.buffer[claim & 63];
        EXPECT_EQ(cmd.type, c.type);
        EXPECT_EQ(cmd.index, c.index) << c.type;
        EXPECT_EQ(cmd.value, c.value) << c.type;
    }
    // The atomic mirror is stored by the calling thread, while the plain field belongs to
    // execution and changes only in a drain, which this test never does.
    EXPECT_EQ(e->quantize_threshold_atomic.load(), 4410u);  // the mirror at once
    EXPECT_EQ(e->quantize_threshold, 0u);                   // the plain field on execution
}

// Whether a command was queued is told: an index out of range submits nothing, and once the queue
// is full every call says so (and the refusal is printed once for each).
TEST_F(CommandsTest, ControlFunctionsTellWhetherTheCommandWasQueued) {
    // The unary plus turns each lambda into an ordinary function pointer. Without it every lambda
    // has a type of its own and the braced list has no common element type.
    for (int (*refused)(Engine*) : {+[](Engine* en) { return engine_trigger_clip(en, 64); },
                                    +[](Engine* en) { return engine_launch_clip(en, -1); },
                                    +[](Engine* en) { return engine_launch_scene(en, 8); },
                                    +[](Engine* en) { return engine_reset_clip(en, 64); }})
        EXPECT_EQ(refused(e), -1);
    EXPECT_EQ(e->command_queue.write_index.load(), 0u);
    for (uint32_t k = 0; k < COMMAND_QUEUE_SIZE; k++) ASSERT_EQ(engine_undo_action(e), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine_launch_clip(e, 0), -1);
    EXPECT_EQ(engine_transport_play(e), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Command queue full, dropping command\nCommand queue full, dropping command\n");
}

TEST_F(CommandsTest, TempoTravelsAsTruncatedHundredths) {
    engine_set_bpm(e, 140.7);
    // 140.7 has no exact binary form; multiplied by 100 it comes out just under 14070, and
    // truncation makes that 14069. The transport therefore ends at 140.69 and not at 140.7.
    EXPECT_EQ(e->command_queue.buffer[0].value, 14069u);
    engine_process_commands(e);
    EXPECT_EQ(transport_get_bpm(e->transport), 140.69);
    EXPECT_EQ(e->transport->bpm_atomic_raw.load(), 14069u);

    ASSERT_EQ(engine_submit_command(e, CMD_SET_BPM, 0, 12000), 0);
    engine_process_commands(e);
    EXPECT_EQ(transport_get_bpm(e->transport), 120.0);

    // Values with no integer form travel as 0, which the transport refuses.
    engine_set_bpm(e, NAN);
    engine_set_bpm(e, INFINITY);
    engine_set_bpm(e, 1e30);
    // Claims 0 and 1 were the two tempo changes above, so the three unusable values sit in slots 2
    // to 4. The tempo still reads 120 after the drain, because a value of 0 leaves it as it was.
    for (uint32_t claim = 2; claim < 5; claim++) EXPECT_EQ(e->command_queue.buffer[claim].value, 0u);
    engine_process_commands(e);
    EXPECT_EQ(transport_get_bpm(e->transport), 120.0);
    EXPECT_EQ(undo_count(), 0);  // tempo changes are not recorded
}

TEST_F(CommandsTest, QuantizeModeStoresTheMirrorAndPrintsEvenWhenTheQueueIsFull) {
    ::testing::internal::CaptureStdout();
    engine_set_quantize_mode(e, QUANTIZE_BAR);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Quantize mode set to: Bar\n");
    EXPECT_EQ(e->quantize_mode_atomic.load(), QUANTIZE_BAR);
    // Until the drain, mirror and plain field disagree: the mirror already says Bar while
    // execution still works with Off. The undo record takes the old mode from the plain field when
    // the command runs.
    EXPECT_EQ(e->quantize_mode, QUANTIZE_OFF);
    engine_process_commands(e);
    EXPECT_EQ(e->quantize_mode, QUANTIZE_BAR);
    EXPECT_EQ(record(0).previous_quantize_mode, QUANTIZE_OFF);

    ::testing::internal::CaptureStdout();
    engine_set_quantize_mode(e, static_cast<QuantizeMode>(7));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Quantize mode set to: Unknown\n");
    engine_process_commands(e);
    EXPECT_EQ(e->quantize_mode, 7);  // passed on unchanged

    // Fills the ring with undos that are never drained, so the mode command below has no slot to
    // go to.
    for (int i = 0; i < 64; i++) ASSERT_EQ(engine_submit_command(e, CMD_UNDO, 0, 0), 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    engine_set_quantize_mode(e, QUANTIZE_BEAT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Command queue full, dropping command\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Quantize mode set to: Beat\n");
    // With the command refused, the mirror stays on Beat and the plain field stays on 7. A reader
    // of the mirror sees the requested mode, not the one in force.
    EXPECT_EQ(e->quantize_mode_atomic.load(), QUANTIZE_BEAT);
    EXPECT_EQ(e->quantize_mode, 7);
}

TEST(Conversions, ClipStatesAndQuantizeModes) {
    struct Case {
        int32_t state;
        const char* text;
        uint8_t velocity;
    };
    // Recording and overdubbing share velocity 64. The values 5 and -1 lie outside the enum on
    // either side and must give a text and velocity 0, not an out-of-bounds lookup.
    const Case states[] = {{CLIP_EMPTY, "Empty", 0},
                           {CLIP_RECORDING, "Recording", 64},
                           {CLIP_LOOPING, "Looping", 127},
                           {CLIP_STOPPED, "Stopped", 32},
                           {CLIP_OVERDUBBING, "Overdubbing", 64},
                           {5, "Unknown", 0},
                           {-1, "Unknown", 0}};
    for (const Case& c : states) {
        EXPECT_STREQ(clip_state_to_string(static_cast<ClipState>(c.state)), c.text);
        EXPECT_EQ(clip_state_to_velocity(static_cast<ClipState>(c.state)), c.velocity) << c.state;
    }
    EXPECT_STREQ(quantize_mode_to_string(QUANTIZE_OFF), "Off");
    EXPECT_STREQ(quantize_mode_to_string(QUANTIZE_BEAT), "Beat");
    EXPECT_STREQ(quantize_mode_to_string(QUANTIZE_BAR), "Bar");
    EXPECT_STREQ(quantize_mode_to_string(static_cast<QuantizeMode>(3)), "Unknown");
}

// ---------------------------------------------------------------------------------------------
// Execution

TEST_F(CommandsTest, SkippedCommandsLeaveNoUndoRecordAndStillEmptyTheQueue) {
    // The type is kept as a plain integer so that rows can hold numbers outside the enum; they are
    // cast only on submission. These go through engine_submit_command directly because the control
    // functions refuse a bad index before it reaches the queue.
    struct Case {
        int32_t type;
        int32_t index;
    };
    const Case cases[] = {{CMD_TRIGGER_CLIP, 64},
                          {CMD_TRIGGER_CLIP, -1},
                          {CMD_TRIGGER_SCENE, 8},
                          {CMD_TRIGGER_SCENE, -1},
                          {CMD_RESET_CLIP, 64},
                          {CMD_RESET_CLIP, -1},
                          {100, 0},
                          {-1, 0},
                          {1000, 3}};
    for (const Case& c : cases)
        ASSERT_EQ(engine_submit_command(e, static_cast<CommandType>(c.type), c.index, 0), 0);
    // A reset of a clip without a buffer is skipped too.
    float* buffer = e->clips[3].buffer;
    // The pointer must stay null until the drain has run, since the check happens on execution and
    // not on submission. It is put back right after, or the clip's buffer would be lost.
    e->clips[3].buffer = nullptr;
    set_clip(3, CLIP_LOOPING, 10, 10, 4);
    engine_reset_clip(e, 3);

    engine_process_commands(e);
    e->clips[3].buffer = buffer;
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(undo_count(), 0);
    // All four values are as set, although a reset that ran would have zeroed them.
    expect_clip(e->clips[3], {CLIP_LOOPING, 10, 10, 4}, "clip without buffer");
    for (int i = 0; i < NUM_CLIPS; i++) {
        if (i == 3) continue;
        EXPECT_EQ(e->clips[i].state.load(), CLIP_EMPTY) << i;
    }
    EXPECT_TRUE(take_saves().empty());
}

TEST_F(CommandsTest, TriggerTransitionTable) {
    // Reading the rows: ending a recording takes the loop size from the write position (1000
    // written gives size 1000), while stopping and restarting keep the size and rewind the read
    // position. A state the engine doesn't know, here 9, is left untouched, but the command is
    // still recorded.
    struct Case {
        ClipValues before;
        ClipValues after;
        bool take_started;
        bool saved;
    };
    const Case cases[] = {
        {{CLIP_EMPTY, 5, 7, 3}, {CLIP_RECORDING, 0, 0, 0}, true, false},
        {{CLIP_RECORDING, 0, 1000, 0}, {CLIP_LOOPING, 1000, 1000, 0}, false, true},
        {{CLIP_LOOPING, 1000, 1000, 500}, {CLIP_STOPPED, 1000, 1000, 0}, false, false},
        {{CLIP_STOPPED, 1000, 1000, 500}, {CLIP_LOOPING, 1000, 1000, 0}, false, false},
        {{static_cast<ClipState>(9), 4, 5, 6}, {static_cast<ClipState>(9), 4, 5, 6}, false, false},
    };
    int32_t position = 0;
    for (const Case& c : cases) {
        std::string where = std::string("from ") + clip_state_to_string(c.before.state);
        set_clip(12, c.before.state, c.before.size, c.before.write, c.before.read);
        // Read before the trigger because a save names the take by this count. Only starting a
        // recording raises it, so the trigger that ends a take asks for a save under the number
        // the take already had.
        uint32_t take = e->clips[12].take_count.load();
        engine_trigger_clip(e, 12);
        engine_process_commands(e);

        expect_clip(e->clips[12], c.after, where);
        EXPECT_EQ(e->clips[12].take_count.load(), take + (c.take_started ? 1 : 0)) << where;
        std::vector<SaveLoadRequest> saves = take_saves();
        ASSERT_EQ(saves.size(), c.saved ? 1u : 0u) << where;
        if (c.saved) {
            EXPECT_EQ(saves[0].type, REQ_SAVE_CLIP);
            EXPECT_EQ(saves[0].clip_index, 12);
            EXPECT_STREQ(saves[0].filename, "");
            EXPECT_TRUE(saves[0].has_take);
            EXPECT_EQ(saves[0].take, take);
        }
        ASSERT_EQ(undo_count(), position + 1) << where;
        // The record holds the clip as it was before the trigger, including leftovers such as
        // write 7 and read 3 of an empty clip, so undo can restore exact values.
        const UndoAction& a = record(position++);
        EXPECT_EQ(a.type, ACTION_TRIGGER_CLIP);
        EXPECT_EQ(a.index, 12);
        EXPECT_EQ(a.previous_state, c.before.state) << where;
        EXPECT_EQ(a.previous_buffer_size, c.before.size) << where;
        EXPECT_EQ(a.previous_write_position, c.before.write) << where;
        EXPECT_EQ(a.previous_read_position, c.before.read) << where;
    }
}

// A take that ends with nothing recorded leaves no loop of 0 samples: the clip is empty again and
// nothing is saved; undo brings back the recording it ended, and a third trigger records anew.
// So for two triggers of one drain, a scene launched twice (a paste of a row), and a compensated
// take ended where it began.
TEST_F(CommandsTest, TakeEndedWithNothingRecordedLeavesTheClipEmpty) {
    struct Case {
        const char* name;
        std::function<void()> twice;
        int clip;
    };
    // Clip 27 is the fourth of scene 3, whose row starts at 3 * 8 = 24. Clip 20 lies in row 2, so
    // the two cases don't touch each other's clips.
    const Case cases[] = {
        {"clip triggered twice", [&] { engine_trigger_clip(e, 20); engine_trigger_clip(e, 20); }, 20},
        {"scene launched twice", [&] { engine_trigger_scene(e, 3); engine_trigger_scene(e, 3); }, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken afresh for every case, because the case before leaves its own records in the
        // history.
        int32_t before = undo_count();
        c.twice();
        engine_process_commands(e);
        expect_clip(e->clips[c.clip], {CLIP_EMPTY, 0, 0, 0}, c.name);
        EXPECT_EQ(undo_count(), before + 2);
        EXPECT_TRUE(take_saves().empty());
        engine_undo_action(e);
        engine_process_commands(e);
        EXPECT_EQ(e->clips[c.clip].state.load(), CLIP_RECORDING);
        // The undo left the clip recording with nothing in it, so the first of these triggers
        // empties it and the second starts a new take. That is why the pair ends in CLIP_RECORDING
        // and not in CLIP_EMPTY.
        engine_trigger_clip(e, c.clip);
        engine_trigger_clip(e, c.clip);
        engine_process_commands(e);
        EXPECT_EQ(e->clips[c.clip].state.load(), CLIP_RECORDING);
    }

    // Compensated, its input due 300 frames later: ended where it began, it holds nothing either.
    e->timing.compensate_latency = true;
    e->timing.latency[5].store(300);
    engine_trigger_clip(e, 5);
    engine_process_commands(e);
    ASSERT_EQ(e->clips[5].state.load(), CLIP_RECORDING);
    engine_trigger_clip(e, 5);
    engine_process_commands(e);
    expect_clip(e->clips[5], {CLIP_EMPTY, 0, 0, 0}, "compensated");
    EXPECT_TRUE(take_saves().empty());
}

TEST_F(CommandsTest, LoopingClipTriggeredTwiceRestartsFromItsFirstSample) {
    set_clip(1, CLIP_LOOPING, 800, 800, 350);
    engine_trigger_clip(e, 1);
    engine_process_commands(e);
    EXPECT_EQ(e->clips[1].state.load(), CLIP_STOPPED);
    // Moves the read position away from the 0 that stopping left, so the 0 found at the end can
    // only come from the trigger that restarts the clip.
    e->clips[1].read_position = 17;
    engine_trigger_clip(e, 1);
    engine_process_commands(e);
    expect_clip(e->clips[1], {CLIP_LOOPING, 800, 800, 0}, "clip 1");
    EXPECT_TRUE(take_saves().empty());
}

TEST_F(CommandsTest, SceneTriggerMovesEachClipOfTheRowAndSavesItsRecordings) {
    for (int ch = 0; ch < GRID_COLS; ch++) clip_set_values(&e->clips[8 + ch], SCENE_ROW_BEFORE[ch]);
    // Clips 7 and 16 sit directly before and after the row of scene 1, clips 8 to 15. They are set
    // recording because a trigger that strayed onto them would turn them into loops of 40 samples.
    set_clip(7, CLIP_RECORDING, 0, 40, 0);
    set_clip(16, CLIP_RECORDING, 0, 40, 0);

    engine_trigger_scene(e, 1);
    engine_process_commands(e);

    for (int ch = 0; ch < GRID_COLS; ch++)
        expect_clip(e->clips[8 + ch], SCENE_ROW_AFTER[ch], "clip " + std::to_string(8 + ch));
    expect_clip(e->clips[7], {CLIP_RECORDING, 0, 40, 0}, "clip 7");
    expect_clip(e->clips[16], {CLIP_RECORDING, 0, 40, 0}, "clip 16");
    for (int i = 17; i < NUM_CLIPS; i++) EXPECT_EQ(e->clips[i].state.load(), CLIP_EMPTY) << i;

    // The whole row makes a single record with one entry per column, so one undo takes back the
    // scene launch as a unit.
    ASSERT_EQ(undo_count(), 1);
    const UndoAction& a = record(0);
    EXPECT_EQ(a.type, ACTION_TRIGGER_SCENE);
    EXPECT_EQ(a.index, 1);
    for (int ch = 0; ch < GRID_COLS; ch++) {
        EXPECT_EQ(a.previous_scene[ch].state, SCENE_ROW_BEFORE[ch].state) << ch;
        EXPECT_EQ(a.previous_scene[ch].buffer_size, SCENE_ROW_BEFORE[ch].size) << ch;
        EXPECT_EQ(a.previous_scene[ch].write_position, SCENE_ROW_BEFORE[ch].write) << ch;
        EXPECT_EQ(a.previous_scene[ch].read_position, SCENE_ROW_BEFORE[ch].read) << ch;
    }
    std::vector<SaveLoadRequest> saves = take_saves();
    // Only clips that were recording ask for a save, and the requests are queued from the first
    // column to the last.
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].clip_index, 9);
    EXPECT_EQ(saves[1].clip_index, 12);
}

TEST_F(CommandsTest, ResetEmptiesTheClipButKeepsItsSamples) {
    set_clip(30, CLIP_LOOPING, 1000, 1000, 400);
    for (size_t i = 0; i < 1000; i++) e->clips[30].buffer[i] = 0.25f;
    engine_reset_clip(e, 30);
    engine_reset_clip(e, 31);  // already empty: still recorded
    engine_process_commands(e);

    expect_clip(e->clips[30], {CLIP_EMPTY, 0, 0, 0}, "clip 30");
    // The undo record keeps only state, size and positions, as checked below. Undoing a reset can
    // give the sound back only if the reset leaves the buffer alone.
    EXPECT_EQ(e->clips[30].buffer[0], 0.25f);
    EXPECT_EQ(e->clips[30].buffer[999], 0.25f);
    ASSERT_EQ(undo_count(), 2);
    EXPECT_EQ(record(0).type, ACTION_RESET_CLIP);
    EXPECT_EQ(record(0).previous_state, CLIP_LOOPING);
    EXPECT_EQ(record(0).previous_buffer_size, 1000u);
    EXPECT_EQ(record(0).previous_read_position, 400u);
    EXPECT_EQ(record(1).index, 31);
    EXPECT_TRUE(take_saves().empty());
}

TEST_F(CommandsTest, TransportCommandsDriveTheTransportAndRecordTheirStateChange) {
    Transport* t = e->transport;
    engine_transport_play(e);
    engine_process_commands(e);
    EXPECT_EQ(t->state_atomic.load(), TRANSPORT_PLAYING);
    // Gives the transport a place to lose: pause must keep clock 30, and the reset must clear it
    // without leaving the paused state.
    transport_set_position(t, 30, 1, 2, 15000);

    engine_transport_pause(e);
    engine_process_commands(e);
    EXPECT_EQ(t->state, TRANSPORT_PAUSED);
    EXPECT_EQ(t->clock_count, 30u);

    ASSERT_EQ(engine_submit_command(e, CMD_RESET_TRANSPORT, 0, 0), 0);
    engine_process_commands(e);
    EXPECT_EQ(t->state, TRANSPORT_PAUSED);
    EXPECT_EQ(t->clock_count_atomic.load(), 0u);

    engine_transport_stop(e);
    engine_process_commands(e);
    EXPECT_EQ(t->state, TRANSPORT_STOPPED);

    ASSERT_EQ(undo_count(), 4);
    struct Expected {
        ActionType type;
        uint32_t value;
        CommandType command;
        uint32_t clock_count;
    };
    // Each row describes the transport just before its command: clock 0 before play, 30 before
    // pause and reset, and 0 before stop because the reset had cleared it. The value and command
    // columns are compared only for state changes, so those of the reset row have no effect.
    const Expected expected[] = {{ACTION_TRANSPORT_STATE_CHANGE, TRANSPORT_STOPPED, CMD_TRANSPORT_PLAY, 0},
                                 {ACTION_TRANSPORT_STATE_CHANGE, TRANSPORT_PLAYING, CMD_TRANSPORT_PAUSE, 30},
                                 {ACTION_RESET_TRANSPORT, 0, CMD_TRANSPORT_PLAY, 30},
                                 {ACTION_TRANSPORT_STATE_CHANGE, TRANSPORT_PAUSED, CMD_TRANSPORT_STOP, 0}};
    for (int32_t i = 0; i < 4; i++) {
        const UndoAction& a = record(i);
        EXPECT_EQ(a.type, expected[i].type) << i;
        EXPECT_EQ(a.previous_clock_count, expected[i].clock_count) << i;
        if (a.type == ACTION_TRANSPORT_STATE_CHANGE) {
            EXPECT_EQ(a.value, expected[i].value) << i;
            EXPECT_EQ(a.transport_command, expected[i].command) << i;
        }
    }
    // The pause came before the reset, so the record says not rolling while it still carries the
    // sample position and bar set above.
    EXPECT_FALSE(record(2).previous_rolling);
    EXPECT_EQ(record(2).previous_sample_position, 15000u);
    EXPECT_EQ(record(2).previous_bar_position, 2u);
}

TEST_F(CommandsTest, ToggleClockSourceTempoUndoAndRedoAreNotRecorded) {
    const CommandType unrecorded[] = {CMD_TRANSPORT_TOGGLE_PLAY, CMD_SET_CLOCK_SOURCE, CMD_SET_BPM, CMD_UNDO,
                                      CMD_REDO};
    // One pair of arguments serves every type: index 1 selects the MIDI clock source and value
    // 9000 is 90.00 BPM. The toggle starts the stopped transport, and undo and redo find an empty
    // history and change nothing, so it is still playing at the end.
    for (CommandType type : unrecorded) ASSERT_EQ(engine_submit_command(e, type, 1, 9000), 0);
    engine_process_commands(e);
    EXPECT_EQ(undo_count(), 0);
    EXPECT_EQ(e->undo_history.count.load(), 0);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
    EXPECT_EQ(transport_get_clock_source(e->transport), CLOCK_SOURCE_MIDI);
    EXPECT_EQ(transport_get_bpm(e->transport), 90.0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// No period runs

// A client whose periods do not run (the server went away): every front end's command executes
// at once on the submitting thread, so no queue fills up and a take can still be ended.
TEST_F(CommandsTest, WithoutPeriodsEveryControlCommandExecutesAtOnce) {
    // A client name together with process_active false is what makes a submission execute at once.
    // Without the name the same call would stay queued, as in the next test.
    snprintf(e->client_name, sizeof e->client_name, "ostinel");  // as if a client had been opened
    set_clip(5, CLIP_RECORDING, 0, 700, 0);
    engine_trigger_clip(e, 5);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(e->clips[5].state.load(), CLIP_LOOPING);
    EXPECT_EQ(e->clips[5].buffer_size.load(), 700u);
    std::vector<SaveLoadRequest> saves = take_saves();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].clip_index, 5);
    ::testing::internal::CaptureStderr();
    // Over three times the ring's capacity. Each trigger finds nothing recorded, so the clip
    // alternates between recording and empty.
    for (int i = 0; i < 200; i++) engine_trigger_clip(e, 6);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no queue fills up";
    EXPECT_EQ(pending(), 0u);
    engine_undo_action(e);
    engine_redo_action(e);
    engine_reset_clip(e, 6);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(e->clips[6].state.load(), CLIP_EMPTY);
}

// With periods running the commands wait for the period, as always; so does an engine without a
// client at all (the period is then driven by hand).
TEST_F(CommandsTest, WithPeriodsOrWithoutAClientCommandsWaitForThePeriod) {
    // No client name is set yet, so the trigger waits although no period runs. The second trigger
    // has a name and running periods and waits as well, which covers both reasons to hold a
    // command.
    engine_trigger_clip(e, 5);
    EXPECT_EQ(pending(), 1u);
    snprintf(e->client_name, sizeof e->client_name, "ostinel");
    e->process_active.store(true);
    engine_trigger_clip(e, 5);
    EXPECT_EQ(pending(), 2u);
    e->process_active.store(false);
}

// The end of a session: the commands already submitted run, then every take still recording is
// ended as a trigger would end it, each with its save queued.
TEST_F(CommandsTest, FinishingTheSessionEndsEveryTakeAndQueuesItsSave) {
    set_clip(3, CLIP_RECORDING, 0, 500, 0);
    set_clip(9, CLIP_RECORDING, 0, 100, 0);
    set_clip(12, CLIP_LOOPING, 40, 40, 3);
    // This trigger has to run before the sweep over recording clips. If the sweep ended take 9
    // first, the trigger would meet a looping clip and stop it.
    engine_trigger_clip(e, 9);  // already queued: ends take 9 itself
    engine_finish_session(e);
    EXPECT_EQ(pending(), 0u);
    for (int clip : {3, 9}) EXPECT_EQ(e->clips[clip].state.load(), CLIP_LOOPING) << clip;
    EXPECT_EQ(e->clips[3].buffer_size.load(), 500u);
    EXPECT_EQ(e->clips[9].buffer_size.load(), 100u);
    // The sweep must pick out recording clips only; a trigger sent to this one would have stopped
    // its loop.
    EXPECT_EQ(e->clips[12].state.load(), CLIP_LOOPING);
    std::vector<SaveLoadRequest> saves = take_saves();
    ASSERT_EQ(saves.size(), 2u);
    // The order shows the two steps: clip 9 is saved by its queued trigger, then clip 3 by the
    // sweep. Two saves in all also means that take 9 was not ended twice.
    EXPECT_EQ(saves[0].clip_index, 9);
    EXPECT_EQ(saves[1].clip_index, 3);
}

}  // namespace
