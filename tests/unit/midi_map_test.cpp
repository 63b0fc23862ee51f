// The MIDI map: the file's grammar and its errors, and the map acting in the JACK-free period
// (bound events act and are not passed through, unbound ones pass byte for byte, gates, pedal
// toggles, tempo from a controller and from taps, learn).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "midi_map.h"
#include "period_harness.h"

namespace {

// Checks both the return value and the error list, so a text that parses but still leaves a
// message fails too. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value; after a failure the caller goes on with whatever the map holds.
MidiMap parse_ok(const std::string& text) {
    MidiMap map;
    MidiMapErrors errors;
    EXPECT_TRUE(midi_map_parse(text.data(), text.size(), "m.map", &map, &errors)) << text;
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    return map;
}

// The result of the parse is dropped on purpose: callers compare messages only. The name "m.map"
// opens no file, it is just the text that comes back as the prefix of each message.
std::vector<std::string> parse_errors(const std::string& text) {
    MidiMap map;
    MidiMapErrors errors;
    midi_map_parse(text.data(), text.size(), "m.map", &map, &errors);
    return errors;
}

// One line of a map, without a line end, and the complete message it must give.
struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(MidiMapParse, EveryBadLineIsListedWithItsFileAndLine) {
    const ErrorCase cases[] = {
        {"1 note 36 jump", "m.map:1: unknown action: jump"},
        {"1 note 128 play", "m.map:1: number must be 0-127"},
        {"1 note -1 play", "m.map:1: number must be 0-127"},
        {"1 note x play", "m.map:1: number must be 0-127"},
        {"1 note 36 64-200 play", "m.map:1: number must be 0-127 (a value range is low-high)"},
        {"1 note 36 90-10 play", "m.map:1: number must be 0-127 (a value range is low-high)"},
        {"0 note 36 play", "m.map:1: channel must be 1-16 or any"},
        {"17 note 36 play", "m.map:1: channel must be 1-16 or any"},
        {"1 knob 36 play", "m.map:1: event must be note, cc or pc: knob"},
        {"1 note 36", "m.map:1: missing action"},
        {"1 note 36 trigger clip 64", "m.map:1: clip must be 0-63"},
        {"1 note 36 trigger scene 8", "m.map:1: scene must be 0-7"},
        {"1 note 36 trigger", "m.map:1: missing clip"},
        {"1 note 36 trigger row 2", "m.map:1: trigger needs clip or scene"},
        {"1 note 36 stop column 9", "m.map:1: column must be 0-7"},
        {"1 note 36 play twice", "m.map:1: unknown option: twice"},
        {"1 pc 3 trigger clip 0 gate", "m.map:1: gate needs a note or a cc: a program change has no release"},
        {"1 note 3 trigger clip 0 toggle", "m.map:1: toggle needs a cc"},
        {"1 note 3 bpm 60-180", "m.map:1: a range of values needs a cc"},
        {"1 cc 3 bpm 0-180", "m.map:1: bpm range must be two tempos of 1-999 (bpm 60-180)"},
        {"1 cc 3 bpm", "m.map:1: bpm needs tap or a range of tempos (bpm 60-180)"},
        {"1 cc 3 quantize half", "m.map:1: quantize needs off, beat or bar"},
        {"1 pc 3 0-10 play", "m.map:1: a program change has no value range"},
        {"1 note 3 overdub clip 64", "m.map:1: clip must be 0-63"},
        {"1 note 3 length 4x", "m.map:1: length needs <bars>, <beats>b or off"},
        {"1 note 3 gain column 2", "m.map:1: a range of values needs a cc"},
        {"1 note 3 mute column 8", "m.map:1: column must be 0-7"},
        {"1 note 3 length 0", "m.map:1: length needs <bars>, <beats>b or off"},
        {"light clip 64 note 3", "m.map:1: clip must be 0-63"},
        {"light clip 1 note 300", "m.map:1: number must be 0-127"},
        {"light clip 1 note 3 blue=4", "m.map:1: unknown look: blue (empty, recording, looping, stopped, overdubbing, queued-...)"},
        {"light clip 1 note 3 looping=128", "m.map:1: number must be 0-127"},
        {"light clip 1 note 3 looping=5/17", "m.map:1: channel must be 1-16"},
        // Words from the file are shown with their control characters escaped.
        {"1 note 36 \x1b[2J", "m.map:1: unknown action: \\e[2J"},
    };
    for (const ErrorCase& c : cases) {
        std::vector<std::string> errors = parse_errors(c.text);
        // Exactly one message per bad line: a word that is wrong must not set off further
        // complaints about the rest of its line. The fatal check also guards the index below, at
        // the price of ending the test at the first case that fails.
        ASSERT_EQ(errors.size(), 1u) << c.text;
        EXPECT_EQ(errors[0], c.error) << c.text;
    }
}

TEST(MidiMapParse, TheSecondBindingOfAnEventNamesTheFirstAndAllErrorsAreListed) {
    std::vector<std::string> errors = parse_errors(
        "# pads\n"
        "1 note 36 trigger clip 0\n"
        "\n"
        "1 note 36 play\n"
        "any note 36 stop\n"
        "2 cc 7 toggle\n"
        "any cc 7 play\n"
        "1 note 999 play\n");
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "m.map:4: event already bound at line 2");
    EXPECT_EQ(errors[1], "m.map:5: event already bound at line 2");
    EXPECT_EQ(errors[2], "m.map:7: event already bound at line 6");
    EXPECT_EQ(errors[3], "m.map:8: number must be 0-127");
}

// Each line is already in the form the writer uses: lower case, single blanks, options in a fixed
// order. That is why the text can be compared byte for byte. A new action or option needs a line
// here, or its reading and writing can drift apart unnoticed.
TEST(MidiMapParse, LinesReadBackAsTheyAreWritten) {
    const char* lines[] = {
        "1 note 36 trigger clip 0",
        "16 note 37 trigger scene 7 gate",
        "any cc 64 trigger clip 2 toggle",
        "10 pc 5 play",
        "1 cc 20 bpm 60-180.5",
        "1 cc 21 10-100 bpm 40-200",
        "1 note 40 bpm tap",
        "1 note 41 100-127 undo",
        "1 note 42 redo",
        "1 cc 1 stop column 3 gate",
        "1 note 43 stop",
        "1 note 44 pause",
        "1 note 45 toggle",
        "1 note 46 reset clip 63",
        "1 pc 0 quantize bar",
        "1 note 48 overdub clip 5 gate",
        "1 pc 1 length 4",
        "1 pc 2 length 2b",
        "1 pc 3 length off",
        "1 cc 7 gain column 2",
        "1 note 47 mute column 0 gate",
        "1 pc 9 solo column 7",
        "light clip 0 note 36",
        "light clip 5 cc 20 channel 2 looping=5 queued-looping=5/3",
        "light clip 6 note 1 overdubbing=9 queued-overdubbing=9/2",
    };
    // Every line gets a map of its own, so no two of them can clash and a failure points at one
    // line.
    for (const char* line : lines) {
        MidiMap map = parse_ok(std::string(line) + "\n");
        std::string text = midi_map_text(map);
        EXPECT_EQ(text, std::string(line) + "\n");
    }
    // Blanks, tabs, comments and CRLF line ends; names in any case.
    MidiMap map = parse_ok("\t1  NOTE 36\tTrigger Clip 0   # the kick\r\n# only a comment\n   \n");
    // Three lines go in and one binding comes out, as the comment line and the blank one bind
    // nothing. The binding keeps its line number, counted from 1, for messages about a later
    // clash; its spelling, spacing and trailing comment are not kept.
    ASSERT_EQ(map.bindings.size(), 1u);
    EXPECT_EQ(map.bindings[0].line, 1);
    EXPECT_EQ(midi_map_binding_line(map.bindings[0]), "1 note 36 trigger clip 0");
}

TEST(MidiMapRead, AFileThatCannotBeReadSaysWhy) {
    MidiMap map;
    MidiMapErrors errors;
    EXPECT_FALSE(midi_map_read_file("/nonexistent/m.map", &map, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot read MIDI map /nonexistent/m.map: No such file or directory");
    // Emptied so that the count below speaks for the second read alone, whether or not the reader
    // adds to what the list already holds.
    errors.clear();
    EXPECT_FALSE(midi_map_read_file("/tmp", &map, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot read MIDI map /tmp: is a directory");
}

// ---------------------------------------------------------------------------------------------
// The map in the period

struct MidiMapPeriod : ::testing::Test {
    // Must stay declared before the engine pointer: members are initialised in order of
    // declaration, and the pointer below is taken out of this harness, which has to outlive every
    // use of it.
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;

    void map(const std::string& text) {
        MidiMap m = parse_ok(text);
        // A fatal failure here leaves only this helper, not the test that called it, so the later
        // checks of that test still run, without the map they expect.
        ASSERT_EQ(engine_set_midi_map(e, &m, nullptr), 0);
    }
    // Runs a period and then executes what it submitted, as the next period's start would.
    void period(jack_nframes_t nframes = 256) {
        // With both steps in one call, a test sees the new clip states straight away. Tests that
        // need to look between the steps, such as at the length of a take before its release is
        // executed, call the harness's run themselves.
        h->run(nframes);
        engine_process_commands(e);
    }
    ClipState state(int clip) { return static_cast<ClipState>(e->clips[clip].state.load()); }
    // Gives the bytes in the order the engine wrote them and leaves out their frames, so
    // comparisons with it check order and content but not timing.
    std::vector<std::vector<uint8_t>> passed() {
        std::vector<std::vector<uint8_t>> out;
        for (uint32_t k = 0; k < h->midi_out.count; k++) out.push_back(h->out_bytes(k));
        return out;
    }
};

TEST_F(MidiMapPeriod, BoundEventsActAndAreNotPassedThroughUnboundOnesPassByteForByte) {
    map("1 note 36 trigger clip 5\n"
        "10 pc 7 play\n"
        "1 cc 64 trigger clip 6\n");
    // The low half of the first byte is the channel less one: 0x90 is a note on channel 1, 0x91 on
    // channel 2, and 0xC9 a program change on channel 10, which has just one data byte.
    h->control.add(0, {0x90, 36, 100});  // bound
    h->control.add(1, {0x80, 36, 0});    // its release: bound too, does nothing
    h->control.add(2, {0x91, 36, 100});  // channel 2: unbound
    h->control.add(3, {0xC9, 7});        // channel 10 program 7: bound
    h->control.add(4, {0xC9, 8});        // unbound program
    h->control.add(5, {0xB0, 64, 127});  // bound controller
    h->control.add(6, {0xB0, 65, 12});   // unbound controller
    // A pitch bend, a kind of event that a map line cannot name, since it takes note, cc or pc
    // only. It has to come out unchanged.
    h->control.add(7, {0xE0, 0x12, 0x40});
    h->run(256);
    // Pad note 36 on channel 1 would trigger clip 36 & 63; the map wins and nothing answers it.
    std::vector<std::vector<uint8_t>> expected = {{0x91, 36, 100}, {0xC9, 8}, {0xB0, 65, 12}, {0xE0, 0x12, 0x40}};
    EXPECT_EQ(passed(), expected);
    engine_process_commands(e);
    EXPECT_EQ(state(5), CLIP_RECORDING);
    EXPECT_EQ(state(6), CLIP_RECORDING);
    EXPECT_EQ(state(36), CLIP_EMPTY);
    EXPECT_EQ(e->transport->state, TRANSPORT_PLAYING);
}

TEST_F(MidiMapPeriod, WithoutAMapThePadsAndThePassThroughAreAsAlways) {
    h->control.add(0, {0x90, 36, 100});
    h->control.add(3, {0xC9, 7});
    h->run(256);
    // The pad's note is not passed on: what comes out is the answer to it, the same note with
    // velocity 0. The program change goes through as it came.
    std::vector<std::vector<uint8_t>> expected = {{0x90, 36, 0}, {0xC9, 7}};
    EXPECT_EQ(passed(), expected);
    engine_process_commands(e);
    EXPECT_EQ(state(36), CLIP_RECORDING);
}

TEST_F(MidiMapPeriod, VelocityRangeAndNoteOffs) {
    // The low end of a range belongs to it: 99 does nothing and 100 acts. Note 51 has no range, so
    // only the rule about velocity 0 can keep clip 2 empty.
    map("1 note 50 100-127 trigger clip 1\n1 note 51 trigger clip 2\n");
    h->control.add(0, {0x90, 50, 99});  // below the range: nothing
    h->control.add(1, {0x90, 51, 0});   // velocity 0 is a release
    period();
    EXPECT_EQ(state(1), CLIP_EMPTY);
    EXPECT_EQ(state(2), CLIP_EMPTY);
    h->control.add(0, {0x90, 50, 100});
    period();
    EXPECT_EQ(state(1), CLIP_RECORDING);
    EXPECT_TRUE(passed().empty());
}

TEST_F(MidiMapPeriod, APedalToggleActsOnlyWhenItCrossesUp) {
    map("1 cc 64 trigger clip 3 toggle\n");
    // Down, shaky at the top, up, down again: two crossings.
    for (uint8_t v : {0, 70, 100, 127, 90, 20, 0, 64}) h->control.add(0, {0xB0, 64, v});
    // Taken before the run, so that the commands read back are those of this period alone.
    uint32_t from = e->command_queue.write_index.load();
    h->run(256);
    std::vector<Command> commands = commands_since(e, from);
    // The values in turn: 0 is up, 70 crosses and acts, 100, 127 and 90 stay down, 20 and 0 are up
    // again, and 64 crosses for the second time, so 64 itself already counts as down. A trigger
    // for every value above 0 would have given six commands.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].type, CMD_TRIGGER_CLIP);
    EXPECT_EQ(commands[0].index, 3);
    EXPECT_TRUE(passed().empty());
}

TEST_F(MidiMapPeriod, AControllerWithoutToggleActsOnEveryValueInItsRange) {
    map("1 cc 10 play\n1 cc 11 0-63 stop\n");
    uint32_t from = e->command_queue.write_index.load();
    h->control.add(0, {0xB0, 10, 0});   // 0 is a release
    h->control.add(1, {0xB0, 10, 1});   // acts
    h->control.add(2, {0xB0, 11, 64});  // outside 0-63
    h->control.add(3, {0xB0, 11, 0});   // acts: the range names 0
    h->run(256);
    std::vector<Command> commands = commands_since(e, from);
    // The queue is checked and not the transport, because a stop right after a play would leave no
    // trace of the play in the final state.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].type, CMD_TRANSPORT_PLAY);
    EXPECT_EQ(commands[1].type, CMD_TRANSPORT_STOP);
}

TEST_F(MidiMapPeriod, AGateTakeLastsAsLongAsTheNoteIsHeld) {
    map("1 note 37 trigger clip 4 gate\n");
    // The press is executed only after this period has run, so the period adds nothing to the
    // take.
    h->control.add(0, {0x90, 37, 90});
    period();
    EXPECT_EQ(state(4), CLIP_RECORDING);
    period();
    period();
    h->control.add(0, {0x80, 37, 0});
    // Run without executing the release, so the clip is still recording and its position can be
    // read. The two periods before and this one make 3 x 256 = 768 frames, and the loop keeps just
    // that length once the release is executed.
    h->run(256);
    // Recorded from the period after the press up to the release's period, inclusive.
    EXPECT_EQ(e->clips[4].write_position, 3u * 256u);
    engine_process_commands(e);
    EXPECT_EQ(state(4), CLIP_LOOPING);
    EXPECT_EQ(e->clips[4].buffer_size.load(), 3u * 256u);
}

TEST_F(MidiMapPeriod, AQuantizedGateReleasedBeforeItsBoundaryStillTakesOneUnit) {
    map("1 note 37 trigger clip 4 gate\n1 note 38 trigger scene 6 gate\n");
    h->set_quantize(QUANTIZE_BEAT);
    transport_set_bpm(h->transport(), 120.0);  // a beat is 24000 frames
    transport_play(h->transport());
    period();
    h->control.add(10, {0x90, 37, 90});
    h->control.add(12, {0x90, 38, 90});
    h->control.add(20, {0x80, 37, 0});
    h->control.add(22, {0x80, 38, 0});
    // Four events arrived, yet two pending triggers are expected, one for the clip and one for the
    // scene. The early releases must not cancel the presses or end the takes at once.
    period();
    // Both wait: the presses for the next beat, the releases for the beat after it.
    EXPECT_EQ(h->pending_triggers(), 2u);
    size_t beat = 24000;
    // The take starts on one beat and ends on the next, so it is done within about 48000 frames,
    // or 188 periods. The limit of 400 periods turns a take that never ends into a failure instead
    // of an endless loop.
    for (int k = 0; k < 400 && state(4) != CLIP_LOOPING; k++) period();
    ASSERT_EQ(state(4), CLIP_LOOPING);
    EXPECT_EQ(e->clips[4].buffer_size.load(), beat);
    // Scene 6 is the row of clips 48 to 55. There is no further wait: the row has to close on the
    // same beat as clip 4, with the same length.
    for (int column = 0; column < GRID_COLS; column++) {
        EXPECT_EQ(state(6 * GRID_COLS + column), CLIP_LOOPING) << column;
        EXPECT_EQ(e->clips[6 * GRID_COLS + column].buffer_size.load(), beat) << column;
    }
}

TEST_F(MidiMapPeriod, TempoFromAControllerOncePerPeriodAndFromTaps) {
    map("1 cc 20 bpm 60-180\n1 note 40 bpm tap\n");
    for (uint8_t v : {0, 30, 64, 127}) h->control.add(0, {0xB0, 20, v});
    uint32_t from = e->command_queue.write_index.load();
    h->run(256);
    std::vector<Command> commands = commands_since(e, from);
    // Four values in one period make one command, and the last one counts: 127 is the top of the
    // travel, so 180 BPM, sent in hundredths as 18000.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].type, CMD_SET_BPM);
    EXPECT_EQ(commands[0].value, 18000u);
    engine_process_commands(e);
    // Taps half a second apart (24000 frames at 48 kHz): 120 BPM.
    for (int p = 0; p <= 300; p++) {
        // Periods of 240 frames are used because 100 of them are exactly 24000 frames, which 256
        // does not divide. Four taps fall at p = 0, 100, 200 and 300.
        if (p % 100 == 0) h->control.add(0, {0x90, 40, 100});
        period(240);
    }
    // The controller has left the tempo at 180, so 120 can only come from the taps and not from
    // the tempo the engine starts with.
    EXPECT_EQ(e->transport->bpm_atomic_raw.load(), 12000u);
}

TEST_F(MidiMapPeriod, GainAcrossAControllerAndMuteAndSoloFromPresses) {
    // For a gain the value range is the travel of the control and not a filter: a value below it
    // still acts and sets the bottom, where a trigger or a play would ignore it.
    map("1 cc 7 gain column 2\n1 cc 8 64-127 gain column 3\n1 note 47 mute column 0 gate\n1 pc 9 solo column 7\n");
    for (uint8_t v : {0, 127, 100}) h->control.add(0, {0xB0, 7, v});
    h->control.add(1, {0xB0, 8, 10});  // below its range: the bottom of the travel, -inf
    h->control.add(2, {0x90, 47, 100});
    h->control.add(3, {0xC0, 9});
    uint32_t from = e->command_queue.write_index.load();
    period();
    // One gain for column 2, out of three values, one gain for column 3, the mute and the solo.
    // The commands can still be read here although the period has executed them.
    EXPECT_EQ(commands_since(e, from).size(), 4u) << "one gain per column and period";
    EXPECT_FLOAT_EQ(engine_column_gain_db(e, 2), 0.0f) << "the period's last value, 100: 0 dB";
    EXPECT_TRUE(std::isinf(engine_column_gain_db(e, 3)));
    EXPECT_TRUE(engine_column_muted(e, 0));
    EXPECT_TRUE(engine_column_soloed(e, 7));
    h->control.add(0, {0x80, 47, 0});  // the gate's release unmutes
    h->control.add(1, {0xB0, 8, 127});
    period();
    EXPECT_FALSE(engine_column_muted(e, 0));
    // 127 is the top of the range 64-127 and gives the full 6 dB, while 100 on the plain
    // controller gave 0 dB.
    EXPECT_FLOAT_EQ(engine_column_gain_db(e, 3), 6.0f);
}

TEST_F(MidiMapPeriod, AColumnStopStopsItsLoopsOnceHoweverOftenItIsPressed) {
    map("1 note 60 stop column 2\n");
    // Column 2 in rows 0, 1 and 2. Clip 18 is stopped already, and a plain trigger would start it
    // again, so it shows that a column stop leaves such clips alone.
    for (int clip : {2, 10, 18}) {
        e->clips[clip].buffer_size.store(1000);
        e->clips[clip].state.store(clip == 18 ? CLIP_STOPPED : CLIP_LOOPING);
    }
    h->control.add(0, {0x90, 60, 100});
    h->control.add(9, {0x90, 60, 100});  // again in the same period: its stops already wait
    period();
    EXPECT_EQ(state(2), CLIP_STOPPED);
    EXPECT_EQ(state(10), CLIP_STOPPED);
    EXPECT_EQ(state(18), CLIP_STOPPED);
    // Quantized, the stops wait for the beat; pressed again meanwhile, nothing more is queued.
    e->clips[2].state.store(CLIP_LOOPING);
    h->set_quantize(QUANTIZE_BEAT);
    transport_play(h->transport());
    period();
    h->control.add(0, {0x90, 60, 100});
    period();
    h->control.add(0, {0x90, 60, 100});
    period();
    // Only clip 2 is looping, so one stop waits. The second press comes a period later and must
    // find that stop still pending; a second trigger would start the loop again.
    EXPECT_EQ(h->pending_triggers(), 1u);
}

TEST_F(MidiMapPeriod, WithAControllerProfileTheMapWinsWhereBothBindAnEvent) {
    ASSERT_EQ(engine_set_controller(e, controller_profile_find("apcmini")), 0);
    map("1 note 56 trigger clip 20\n");
    h->control.add(0, {0x90, 56, 127});  // the APC mini's pad of clip 0, bound by the map
    h->control.add(1, {0x90, 57, 127});  // its pad of clip 1, the profile's
    period();
    EXPECT_EQ(state(20), CLIP_RECORDING);
    // The map's action replaces the profile's and is not added to it, so the pad's own clip stays
    // empty.
    EXPECT_EQ(state(0), CLIP_EMPTY);
    EXPECT_EQ(state(1), CLIP_RECORDING);
    EXPECT_TRUE(passed().empty());
}

TEST_F(MidiMapPeriod, AnOverdubHeldForAsLongAsTheGateIsDown) {
    ASSERT_EQ(engine_set_overdub_layers(e, 2), 0);
    map("1 note 48 overdub clip 5 gate\n");
    // The clip is set up by hand as a finished loop of one second at 48 kHz, which saves recording
    // one first.
    e->clips[5].buffer_size.store(48000);
    e->clips[5].write_position = 48000;
    e->clips[5].state.store(CLIP_LOOPING);
    h->control.add(0, {0x90, 48, 100});
    period();
    EXPECT_EQ(state(5), CLIP_OVERDUBBING);
    h->control.add(0, {0x80, 48, 0});
    period();
    EXPECT_NE(state(5), CLIP_OVERDUBBING);
    EXPECT_TRUE(passed().empty());
}

TEST_F(MidiMapPeriod, ProgramChangesSetTheRecordLengthThatFits) {
    // A length of 99 is valid in the file. Whether it fits is decided when the event arrives,
    // since that depends on the tempo.
    map("1 pc 1 length 4\n1 pc 2 length 2b\n1 pc 3 length off\n1 pc 4 length 99\n");
    bool bars = false;
    h->control.add(0, {0xC0, 1});
    period();
    // The number alone does not tell bars from beats; the flag does, true for 4 bars and false for
    // the 2 beats set next.
    EXPECT_EQ(engine_record_length(e, &bars), 4u);
    EXPECT_TRUE(bars);
    h->control.add(0, {0xC0, 2});
    period();
    EXPECT_EQ(engine_record_length(e, &bars), 2u);
    EXPECT_FALSE(bars);
    // 99 bars at 120 BPM need 198 s: more than a clip holds, so the length stays.
    h->control.add(0, {0xC0, 4});
    period();
    EXPECT_EQ(engine_record_length(e, &bars), 2u);
    // Sent last, so that the refused length was tried while 2 beats were set and could be told
    // from off, which reads as 0.
    h->control.add(0, {0xC0, 3});
    period();
    EXPECT_EQ(engine_record_length(e, &bars), 0u);
}

TEST_F(MidiMapPeriod, LearnTakesTheNextControlAndBindsIt) {
    const char* words[] = {"learn", "trigger", "clip", "9"};
    std::vector<std::string> replies;
    // The lambda captures nothing, so it can serve as a plain callback; the list of replies
    // reaches it through the untyped argument instead.
    auto reply = [](void* arg, bool, const char* line) { static_cast<std::vector<std::string>*>(arg)->push_back(line); };
    ASSERT_TRUE(midi_map_command(e, words, 4, reply, &replies));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "Move a control to bind it to trigger clip 9 (learn cancel to stop)");
    h->control.add(0, {0x80, 60, 0});    // a release is not learned: passed through
    // The status 0x92 is channel 3, which is why the list below shows the binding as 3 note 60.
    // The event that is learned is used up: it is missing from what passes through.
    h->control.add(5, {0x92, 60, 100});  // learned
    h->control.add(6, {0x92, 61, 100});  // after the learn: a plain event again
    h->run(256);
    std::vector<std::vector<uint8_t>> expected = {{0x80, 60, 0}, {0x92, 61, 100}};
    EXPECT_EQ(passed(), expected);
    // Has to come before the list is asked for, because the period only catches the event and the
    // binding is made here.
    engine_midi_map_poll(e);  // the worker completes it
    replies.clear();
    const char* list[] = {"map", "list"};
    midi_map_command(e, list, 2, reply, &replies);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "1: 3 note 60 trigger clip 9");
    h->control.add(0, {0x92, 60, 100});
    period();
    EXPECT_EQ(state(9), CLIP_RECORDING);
}

TEST_F(MidiMapPeriod, LightLinesFollowTheClipAtTheFrameItChangesAndSendNothingTwice) {
    map("1 note 36 trigger clip 0\nlight clip 0 note 36 looping=21 queued=21/2\nlight clip 9 cc 20 channel 3\n");
    auto lights = [&] {
        // Sorted by frame first, as the expected lists are in the order of time.
        midi_out_sort(&h->controller_out);
        std::vector<std::pair<jack_nframes_t, std::vector<uint8_t>>> sent;
        for (uint32_t k = 0; k < h->controller_out.count; k++)
            sent.push_back({h->controller_out.events[k].time, h->light_bytes(k)});
        return sent;
    };
    using Sent = std::vector<std::pair<jack_nframes_t, std::vector<uint8_t>>>;
    h->run(256);
    // The set is sent without being asked for. The first light has no channel of its own and uses
    // channel 1; the second names channel 3, so its status is 0xB2. Both clips are empty, hence
    // the value 0.
    EXPECT_EQ(lights(), (Sent{{0, {0x90, 36, 0}}, {0, {0xB2, 20, 0}}})) << "the whole set at the start";
    h->run(256);
    EXPECT_TRUE(lights().empty());
    // Quantized: the waiting look on its own channel from the note, recording on the beat's tick.
    h->set_quantize(QUANTIZE_BEAT);
    transport_set_bpm(h->transport(), 120.0);
    transport_play(h->transport());
    h->run(256);
    h->control.add(40, {0x90, 36, 100});
    h->run(256);
    // queued=21/2 means value 21 on channel 2, so the status is 0x91, at frame 40 where the press
    // came.
    EXPECT_EQ(lights(), (Sent{{40, {0x91, 36, 21}}}));
    jack_nframes_t tick_frame = 0;
    // A beat is 24000 frames and 200 periods are 51200, so the tick must fall inside the loop. It
    // ends at the first period that sends a light; if none does, the comparison below fails on an
    // empty list.
    for (int k = 0; k < 200; k++) {
        h->run(256);
        if (h->controller_out.count > 0) {
            tick_frame = h->controller_out.events[0].time;
            break;
        }
    }
    // The light line gives no value for recording, so the default 64 is sent, back on channel 1.
    // The frame is read from the output itself: what is checked is that this one light was sent
    // and nothing else.
    EXPECT_EQ(lights(), (Sent{{tick_frame, {0x90, 36, 64}}}));
    EXPECT_EQ(state(0), CLIP_RECORDING);
    // A connection asks for the whole set again.
    lights_request_refresh(&e->lights);
    h->run(256);
    // The refresh sends the looks as they are now, recording for clip 0, and at frame 0, not at
    // the frame where the clip last changed.
    EXPECT_EQ(lights(), (Sent{{0, {0x90, 36, 64}}, {0, {0xB2, 20, 0}}}));
}

}  // namespace
