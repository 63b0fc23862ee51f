// Controller lights on the JACK-free period: the full refresh, each light at the frame its clip
// changes, waiting triggers blinking, scene and track buttons, and nothing sent twice; for every
// profile, against the bytes the devices document.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controller_cases.h"
#include "engine.h"
#include "period_harness.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Equality covers frame and bytes, so a whole vector of these can be compared at once; such a
// comparison also fixes the order and rules out extra messages.
struct Sent {
    jack_nframes_t time;
    Bytes bytes;
    bool operator==(const Sent& other) const { return time == other.time && bytes == other.bytes; }
};

// GoogleTest finds this by argument-dependent lookup when an assertion fails. The cast prints each
// byte as a number; streamed as it is, a uint8_t would come out as a character.
void PrintTo(const Sent& s, std::ostream* os) {
    *os << "@" << s.time << " [";
    for (uint8_t b : s.bytes) *os << " " << static_cast<int>(b);
    *os << " ]";
}

// The order of the members matters: e is initialised from h, so h has to be declared first. A new
// harness is built for each test, so lights already sent in one test do not count in the next.
struct LightsTest : ::testing::TestWithParam<ControllerCase> {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>(48000);
    Engine* e = h->engine;
    const ControllerCase& c = GetParam();

    void SetUp() override {
        ASSERT_NE(e, nullptr);
        // The lookup has to give a real profile here. A null one would mean a controller without
        // lights, so the check stops the test before its body runs.
        const ControllerProfile* profile = controller_profile_find(c.name);
        ASSERT_NE(profile, nullptr);
        ASSERT_EQ(engine_set_controller(e, profile), 0);
    }

    // One period; the lights it sent in the order the port receives them.
    std::vector<Sent> period(jack_nframes_t nframes = 256) {
        h->run(nframes);
        // Sorting by frame must keep messages of equal time in the order they were queued: the
        // first-period test expects the set-up messages in sequence, all at frame 0.
        midi_out_sort(&h->controller_out);
        std::vector<Sent> sent;
        for (uint32_t k = 0; k < h->controller_out.count; k++)
            sent.push_back({h->controller_out.events[k].time, h->light_bytes(k)});
        return sent;
    }

    // Queues a three-byte message for the next period, so a release goes through here as well.
    // Nothing reacts until period() runs, and the frame is an offset inside that period.
    void press(const Bytes& bytes, jack_nframes_t time) {
        h->control.add(time, {bytes[0], bytes[1], bytes[2]});
    }

    // Past the first period's full refresh.
    void settle() {
        period();
        // The second period must be silent, or a test that follows would take leftover refresh
        // messages for its own. A fatal failure here returns only from settle(), so the test body
        // still goes on, though it is already marked failed.
        ASSERT_TRUE(period().empty());
    }

    // With a mode set and the transport playing, a trigger waits for the next beat or bar instead
    // of acting at the next period's start, which gives the waiting looks time to show.
    void play_quantized(QuantizeMode mode) {
        h->set_quantize(mode);
        transport_play(h->transport());
    }
};

// GoogleTest allows only letters, digits and underscores in a parameter's name, so launchpad-rgb,
// for example, has to become launchpad_rgb.
std::string case_name(const ::testing::TestParamInfo<ControllerCase>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool contains(const std::vector<Sent>& sent, const Sent& one) {
    return std::find(sent.begin(), sent.end(), one) != sent.end();
}

TEST_P(LightsTest, FirstPeriodSendsTheSetUpThenTheWholeSurface) {
    std::vector<Sent> sent = period();
    // The 80 are 64 pads, 8 scene buttons and 8 track buttons, one message each, after the
    // profile's own set-up messages.
    ASSERT_EQ(sent.size(), c.setup.size() + 80);
    for (size_t k = 0; k < c.setup.size(); k++) EXPECT_EQ(sent[k], (Sent{0, c.setup[k]})) << k;
    for (const Sent& s : sent) EXPECT_EQ(s.time, 0u);
    // The first and last control of each kind stand for the whole surface; a wrong row or column
    // step in a layout would show at the last one.
    for (const Bytes& off :
         {c.pad0[PAD_OFF], c.pad63_off, c.scene0[0], c.scene7_off, c.track0[0], c.track7_off})
        EXPECT_TRUE(contains(sent, {0, off}));
    // No control is lit twice.
    std::vector<Bytes> addresses;
    // A control's address is its message type and number. The channel bits are masked out, so 0x90
    // 5 and 0x95 5 count as one control. Sorting then puts equal addresses side by side, as
    // adjacent_find needs.
    for (size_t k = c.setup.size(); k < sent.size(); k++)
        addresses.push_back({static_cast<uint8_t>(sent[k].bytes[0] & 0xF0), sent[k].bytes[1]});
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
    EXPECT_TRUE(period().empty());
    // Lights belong on the controller's own output; the ordinary MIDI output has to stay empty.
    EXPECT_EQ(h->midi_out.count, 0u);
}

TEST_P(LightsTest, RefreshResendsEverythingAsItIsNow) {
    settle();
    // The state is stored directly, without a command. The light logic therefore has to notice the
    // difference from what it last sent, not rely on being told of a change.
    e->clips[0].state.store(CLIP_LOOPING);
    e->clips[0].buffer_size.store(100);
    // Sends the change by itself first. The next period then has nothing new to report, and what
    // it sends comes from the refresh alone.
    period();
    lights_request_refresh(&e->lights);
    std::vector<Sent> sent = period();
    ASSERT_EQ(sent.size(), c.setup.size() + 80);
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_LOOPING]}));
    EXPECT_TRUE(contains(sent, {0, c.scene0[1]}));
    EXPECT_TRUE(contains(sent, {0, c.track0[1]}));
    EXPECT_TRUE(contains(sent, {0, c.pad63_off}));
    EXPECT_TRUE(period().empty());
}

TEST_P(LightsTest, RefreshSendsEveryLightAtThePeriodStartWhateverFrameItLastChangedAt) {
    settle();
    e->clips[0].state.store(CLIP_RECORDING);
    // Leaves room for 100 frames, so the recording fills up at frame 100 of the 256-frame period
    // and turns into a loop there.
    e->clips[0].write_position = CLIP_CAPACITY - 100;
    EXPECT_TRUE(contains(period(), {100, c.pad0[PAD_LOOPING]}));
    lights_request_refresh(&e->lights);
    std::vector<Sent> sent = period();
    ASSERT_EQ(sent.size(), c.setup.size() + 80);
    // Frame 100 from the previous period must not be carried into the refresh, where it would
    // delay the light and break the set-up-first order.
    for (const Sent& s : sent) EXPECT_EQ(s.time, 0u);
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_LOOPING]}));
}

TEST_P(LightsTest, PadThroughRecordLoopStopLoopLightsWhenEachTriggerActs) {
    settle();
    struct Step {
        ClipState state;
        std::vector<Bytes> lights;  // sent at frame 0 of the period whose commands act
    };
    // The pad goes from empty through recording, looping and stopped to looping again. Recording
    // lights the pad alone; a clip that starts or stops looping also switches its scene and track
    // buttons, hence three messages in the later steps.
    const Step steps[] = {
        {CLIP_RECORDING, {c.pad0[PAD_RECORDING]}},
        {CLIP_LOOPING, {c.pad0[PAD_LOOPING], c.scene0[1], c.track0[1]}},
        {CLIP_STOPPED, {c.pad0[PAD_STOPPED], c.scene0[0], c.track0[0]}},
        {CLIP_LOOPING, {c.pad0[PAD_LOOPING], c.scene0[1], c.track0[1]}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(clip_state_to_string(step.state));
        press(c.press_pad0, 40);
        // The release is sent too, because it must neither add a second trigger nor be passed on.
        press(c.release_pad0, 90);
        EXPECT_TRUE(period().empty());  // the trigger acts at the next period's start
        EXPECT_EQ(h->midi_out.count, 0u) << "no answer and no pass-through of the pad's own notes";
        std::vector<Sent> sent = period();
        EXPECT_EQ(e->clips[0].state.load(), step.state);
        // Together with the count, the contains checks below make the set of messages exact while
        // leaving their order free.
        ASSERT_EQ(sent.size(), step.lights.size());
        for (const Bytes& light : step.lights) EXPECT_TRUE(contains(sent, {0, light}));
    }
}

TEST_P(LightsTest, PadsAndButtonsFollowTheProfilesLayout) {
    settle();
    // The last pad is the one most likely to expose a wrong mapping from notes to clips. The first
    // period queues its trigger and the second carries it out.
    press(c.press_pad63, 0);
    period();
    period();
    EXPECT_EQ(e->clips[63].state.load(), CLIP_RECORDING);
    for (int i = 0; i < 63; i++) ASSERT_EQ(e->clips[i].state.load(), CLIP_EMPTY) << i;
    // Events that are no control of the profile pass through, as without one.
    const Bytes others[] = {{0xB0, 7, 100}, {0x90, 125, 100}};
    press(others[0], 3);
    press(others[1], 4);
    Bytes other_channel = c.press_pad0;
    // Sets the channel bits to 5, so the note is pad 0's but the channel is not. It has to be
    // treated as an ordinary note and come out unchanged, third after the two at frames 3 and 4.
    other_channel[0] |= 0x05;
    press(other_channel, 5);
    period();
    ASSERT_EQ(h->midi_out.count, 3u);
    EXPECT_EQ(h->out_bytes(0), others[0]);
    EXPECT_EQ(h->out_bytes(1), others[1]);
    EXPECT_EQ(h->out_bytes(2), other_channel);
    EXPECT_EQ(e->clips[0].state.load(), CLIP_EMPTY);
}

TEST_P(LightsTest, QuantizedLaunchBlinksFromTheNoteUntilItActs) {
    settle();
    play_quantized(QUANTIZE_BEAT);
    press(c.press_pad0, 100);
    std::vector<Sent> sent = period();
    // One message, at the press's own frame and in the same period. Scene and track buttons stay
    // silent, since nothing loops yet.
    ASSERT_EQ(sent, (std::vector<Sent>{{100, c.pad0[PAD_WAIT_RECORD]}}));
    int periods = 0;
    // The limit ends the loop if the launch never acts: 1000 periods of 256 frames are about 5.3
    // seconds at 48000. While the trigger waits nothing is sent, so the single message at frame
    // 100 has to keep the pad blinking by itself.
    while (e->clips[0].state.load() == CLIP_EMPTY && periods < 1000) {
        sent = period();
        periods++;
        if (e->clips[0].state.load() == CLIP_EMPTY) {
            ASSERT_TRUE(sent.empty()) << "period " << periods;
        }
    }
    ASSERT_EQ(e->clips[0].state.load(), CLIP_RECORDING);
    // The launch acted on the beat's tick inside that period: the static light lands on its frame.
    const Transport* t = h->transport();
    // Looks for the first beat of this period that falls while playing; -1 means none was found.
    // The transport still holds the beats of the period just run, so this has to come before the
    // next period().
    int64_t boundary = -1;
    for (uint32_t k = 0; k < t->beat_count && boundary < 0; k++)
        if (t->beats[k].playing) boundary = t->beats[k].frame;
    ASSERT_GE(boundary, 0);
    EXPECT_EQ(sent, (std::vector<Sent>{{static_cast<jack_nframes_t>(boundary), c.pad0[PAD_RECORDING]}}));
    EXPECT_TRUE(period().empty());

    // Two waiting triggers on one pad show where both lead: stopped, then looping again.
    e->clips[0].state.store(CLIP_LOOPING);
    // Uses up the lights for the state set by hand, so that the next period holds only what the
    // two presses cause.
    period();
    press(c.press_pad0, 10);
    press(c.press_pad0, 20);
    // Looping, the first press leads to stopped and the second back to looping. Only the final
    // look is sent, at frame 20; the stop look of frame 10 is not sent at all.
    EXPECT_EQ(period(), (std::vector<Sent>{{20, c.pad0[PAD_WAIT_LOOP]}}));
}

TEST_P(LightsTest, WaitingTriggersShowTheStateAllOfThemLeadTo) {
    struct Case {
        ClipState state;
        int presses;
        PadLook shown;
    };
    // Each press moves the expected state one step: empty to recording, recording to looping,
    // looping to stopped, stopped to looping. Four presses from empty therefore end at looping,
    // and three or five from looping end at stopped.
    const Case cases[] = {
        {CLIP_EMPTY, 1, PAD_WAIT_RECORD},   {CLIP_EMPTY, 2, PAD_WAIT_LOOP},
        {CLIP_EMPTY, 3, PAD_WAIT_STOP},     {CLIP_EMPTY, 4, PAD_WAIT_LOOP},
        {CLIP_RECORDING, 1, PAD_WAIT_LOOP}, {CLIP_RECORDING, 2, PAD_WAIT_STOP},
        {CLIP_STOPPED, 1, PAD_WAIT_LOOP},   {CLIP_STOPPED, 2, PAD_WAIT_STOP},
        {CLIP_LOOPING, 3, PAD_WAIT_STOP},   {CLIP_LOOPING, 5, PAD_WAIT_STOP},
    };
    // The ten cases take 20 periods, 5120 frames or about 0.11 seconds. That has to stay shorter
    // than a bar, or a trigger would act and the pad would show its static look.
    play_quantized(QUANTIZE_BAR);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(clip_state_to_string(k.state)) + " x" + std::to_string(k.presses));
        e->clips[0].state.store(k.state);
        period();
        for (int i = 0; i < k.presses; i++) press(c.press_pad0, static_cast<jack_nframes_t>(i));
        std::vector<Sent> sent = period();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().bytes, c.pad0[k.shown]);
        // A fresh, empty pending list for the next case.
        engine_triggers_cleanup(e);
        ASSERT_EQ(engine_triggers_init(e), 0);
    }
}

// Many launches of one row in a period: each pad shows where all of them lead, from the frame of
// the launch that last changed its look, whichever input and order they came in.
TEST_P(LightsTest, ManySceneLaunchesInAPeriodLightEachPadFromTheLastChange) {
    // If pad is set, scene_input is not looked at. The frame is the message's offset in the
    // period, and the order in the list need not follow it.
    struct Launch {
        bool pad;          // pad 0 pressed instead of the row's scene
        bool scene_input;  // the scene input's note instead of the controller's button
        jack_nframes_t frame;
    };
    struct Case {
        const char* name;
        ClipState state;
        std::vector<Launch> launches;
        PadLook shown;
        jack_nframes_t at;
    };
    // In "three notes" the loop leads to stop, loop and stop, so the last change is at 30. In
    // "pad, then earlier notes" the pad at 50 is taken first, then the notes at 10 and 20; the
    // last change is the one at 20, though 50 is the later frame.
    const Case cases[] = {
        {"three notes",
         CLIP_LOOPING,
         {{false, true, 10}, {false, true, 20}, {false, true, 30}},
         PAD_WAIT_STOP,
         30},
        {"two notes", CLIP_LOOPING, {{false, true, 10}, {false, true, 20}}, PAD_WAIT_LOOP, 20},
        {"four notes from empty",
         CLIP_EMPTY,
         {{false, true, 5}, {false, true, 6}, {false, true, 7}, {false, true, 8}},
         PAD_WAIT_LOOP,
         8},
        {"buttons, then the pad",
         CLIP_STOPPED,
         {{false, false, 10}, {false, false, 20}, {true, false, 40}},
         PAD_WAIT_LOOP,
         40},
        // The controller's input is taken before the scene input: its later press comes first.
        {"pad, then earlier notes",
         CLIP_LOOPING,
         {{true, false, 50}, {false, true, 10}, {false, true, 20}},
         PAD_WAIT_STOP,
         20},
        {"button and notes", CLIP_RECORDING, {{false, false, 90}, {false, true, 3}}, PAD_WAIT_STOP, 3},
    };
    play_quantized(QUANTIZE_BAR);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (int column = 0; column < GRID_COLS; column++) e->clips[column].state.store(k.state);
        period();
        for (const Launch& launch : k.launches) {
            if (launch.pad)
                press(c.press_pad0, launch.frame);
            else if (launch.scene_input)
                h->scene.add(launch.frame, {0x90, 0, 100});
            else
                press(c.press_scene0, launch.frame);
        }
        // The other seven pads and the scene button light in this period too, so pad 0's messages
        // are picked out by comparing with each of its looks. This needs the looks to differ: two
        // with the same bytes would count one message twice.
        std::vector<Sent> sent = period();
        std::vector<Sent> pad0;
        for (const Sent& s : sent)
            for (const Bytes& look : c.pad0)
                if (s.bytes == look) pad0.push_back(s);
        EXPECT_EQ(pad0, (std::vector<Sent>{{k.at, c.pad0[k.shown]}}));
        // The scene button begins to wait at the first scene launch taken, and later ones leave
        // its look alone. In "button and notes" that is frame 90, though a note came at 3. Where
        // the pad leads the list, the second launch is the first for the scene.
        EXPECT_TRUE(
            contains(sent, {k.launches[0].pad ? k.launches[1].frame : k.launches[0].frame, c.scene0[2]}));
        engine_triggers_cleanup(e);
        ASSERT_EQ(engine_triggers_init(e), 0);
    }
}

TEST_P(LightsTest, SceneButtonLaunchesTheRowAndShowsAWaitingLaunch) {
    settle();
    press(c.press_scene0, 8);
    period();
    std::vector<Sent> sent = period();
    // Recording lights neither the scene nor a track button, so eight messages is the whole
    // answer.
    EXPECT_EQ(sent.size(), 8u);  // the row's pads start recording
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_RECORDING]}));
    for (int column = 0; column < GRID_COLS; column++)
        ASSERT_EQ(e->clips[column].state.load(), CLIP_RECORDING);
    press(c.press_scene0, 8);
    period();
    sent = period();
    EXPECT_EQ(sent.size(), 8u + 1 + 8);  // the pads loop, the scene and every track button light
    EXPECT_TRUE(contains(sent, {0, c.scene0[1]}));
    EXPECT_TRUE(contains(sent, {0, c.track0[1]}));

    play_quantized(QUANTIZE_BAR);
    press(c.press_scene0, 30);
    sent = period();
    // Eight pads and the scene button. The track buttons send nothing, since their loops still
    // play until the bar.
    EXPECT_EQ(sent.size(), 8u + 1);
    EXPECT_TRUE(contains(sent, {30, c.scene0[2]}));
    EXPECT_TRUE(contains(sent, {30, c.pad0[PAD_WAIT_STOP]}));
    // A scene note on the scene input shows the same.
    h->scene.add(50, {0x90, 7, 100});
    sent = period();
    EXPECT_EQ(sent.size(), 8u + 1);  // row 7's pads are empty and wait to record; its button waits
    // Row 0 is still waiting, but its lights were sent a period ago and must not be repeated at
    // frame 0.
    for (const Sent& s : sent) EXPECT_EQ(s.time, 50u);
}

TEST_P(LightsTest, TrackButtonStopsEachLoopOfItsColumnUndoableOneByOne) {
    // Rows 0, 1 and 5 of the first column are clips 0, 8 and 40, the indexes expected from the
    // commands below.
    for (int row : {0, 1, 5}) {
        Clip& clip = e->clips[row * GRID_COLS];
        clip.state.store(CLIP_LOOPING);
        clip.buffer_size.store(100);
    }
    e->clips[2 * GRID_COLS].state.store(CLIP_STOPPED);
    e->clips[1].state.store(CLIP_LOOPING);  // another column
    settle();
    // Remembers where the queue stands, so that commands_since returns only what the two button
    // presses add.
    uint32_t before = e->command_queue.write_index.load();
    press(c.press_track0, 12);
    press(c.press_track7, 13);  // nothing loops in column 7
    period();
    std::vector<Command> commands = commands_since(e, before);
    // One trigger per loop, in row order. The stopped clip 16 must get none, because a trigger
    // would start it again.
    ASSERT_EQ(commands.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(commands[k].type, CMD_TRIGGER_CLIP);
        EXPECT_EQ(commands[k].index, std::vector<int>({0, 8, 40})[k]);
    }
    std::vector<Sent> sent = period();
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_STOPPED]}));
    EXPECT_TRUE(contains(sent, {0, c.track0[0]}));
    EXPECT_EQ(e->clips[1].state.load(), CLIP_LOOPING);
    EXPECT_EQ(e->clips[2 * GRID_COLS].state.load(), CLIP_STOPPED);

    // Undo works backwards, so clip 40, the last one triggered, returns first. The next two undos
    // bring back clips 8 and 0, which leaves three loops for the quantized press below.
    engine_undo_action(e);  // clip 40 loops again, and with it the column
    sent = period();
    EXPECT_EQ(e->clips[40].state.load(), CLIP_LOOPING);
    EXPECT_TRUE(contains(sent, {0, c.track0[1]}));
    engine_undo_action(e);
    engine_undo_action(e);
    sent = period();
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_LOOPING]}));

    // Quantized, each loop waits as its pad's trigger would.
    play_quantized(QUANTIZE_BEAT);
    press(c.press_track0, 77);
    sent = period();
    EXPECT_TRUE(contains(sent, {77, c.pad0[PAD_WAIT_STOP]}));
    EXPECT_EQ(h->pending_triggers(), 3u);
}

// A track button stops its column and is no toggle: every track button pressed four times in one
// period (64 loops) leaves every column stopped, at once or on the boundary; pressed again after
// that it changes nothing. A pad pressed after the buttons in the same period is not lost: its
// loop starts again after the stop.
TEST_P(LightsTest, TrackButtonsPressedAgainLeaveTheirColumnsStopped) {
    const ControllerProfile* profile = e->lights.profile;
    if (profile->tracks.kind == CONTROL_NONE) GTEST_SKIP() << "no track buttons";
    auto press_track = [&](int column, jack_nframes_t time) {
        h->control.add(time, {c.press_track0[0], profile->tracks.numbers[column], c.press_track0[2]});
    };
    for (bool quantized : {false, true}) {
        SCOPED_TRACE(quantized ? "quantized" : "at once");
        for (int k = 0; k < NUM_CLIPS; k++) {
            e->clips[k].state.store(CLIP_LOOPING);
            e->clips[k].buffer_size.store(100);
        }
        settle();
        if (quantized) play_quantized(QUANTIZE_BAR);
        for (int round = 0; round < 4; round++)
            for (int column = 0; column < GRID_COLS; column++)
                press_track(column, static_cast<jack_nframes_t>(round * GRID_COLS + column));
        press(c.press_pad0, 40);  // clip 0: stopped by its button, then started again by its pad
        CaptureStderr();
        period();
        if (quantized) {
            EXPECT_EQ(h->pending_triggers(), static_cast<uint32_t>(NUM_CLIPS + 1));
            for (int k = 0; k < 1000 && h->pending_triggers() > 0; k++) period();
        }
        period();
        EXPECT_EQ(GetCapturedStderr(), "");
        for (int k = 0; k < NUM_CLIPS; k++)
            EXPECT_EQ(e->clips[k].state.load(), k == 0 ? CLIP_LOOPING : CLIP_STOPPED) << k;

        for (int column = 1; column < GRID_COLS; column++) press_track(column, 3);
        period();
        if (quantized) {
            EXPECT_EQ(h->pending_triggers(), 0u);
        }
        period();
        for (int k = 1; k < NUM_CLIPS; k++) EXPECT_EQ(e->clips[k].state.load(), CLIP_STOPPED) << k;
        if (quantized) {
            h->set_quantize(QUANTIZE_OFF);
            transport_stop(h->transport());
        }
    }
}


TEST_P(LightsTest, CapacityEndLightsAtItsFrame) {
    settle();
    Clip& clip = e->clips[0];
    clip.state.store(CLIP_RECORDING);
    // The loop begins where the buffer is full, 100 frames into the period. The pad, scene and
    // track lights all have to carry that frame, not the period's start.
    clip.write_position = CLIP_CAPACITY - 100;
    std::vector<Sent> sent = period();
    EXPECT_EQ(clip.state.load(), CLIP_LOOPING);
    EXPECT_TRUE(contains(sent, {100, c.pad0[PAD_LOOPING]}));
    EXPECT_TRUE(contains(sent, {100, c.scene0[1]}));
    EXPECT_TRUE(contains(sent, {100, c.track0[1]}));
    EXPECT_TRUE(period().empty());
}

TEST_P(LightsTest, LoadResetAndUndoLightThePad) {
    settle();
    // Comes from calloc because it is later released with free. Posting hands it to the engine, so
    // the test must not free it directly; it takes back what the retired ring returns.
    float* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
    load_mailbox_post(e, 0, buffer, 1000);
    std::vector<Sent> sent = period();
    // An exact comparison, so this also fixes the order at equal frames: pad, scene, track.
    EXPECT_EQ(sent, (std::vector<Sent>{{0, c.pad0[PAD_LOOPING]}, {0, c.scene0[1]}, {0, c.track0[1]}}));
    engine_reset_clip(e, 0);
    sent = period();
    EXPECT_EQ(sent, (std::vector<Sent>{{0, c.pad0[PAD_OFF]}, {0, c.scene0[0]}, {0, c.track0[0]}}));
    engine_undo_action(e);
    sent = period();
    EXPECT_EQ(sent, (std::vector<Sent>{{0, c.pad0[PAD_LOOPING]}, {0, c.scene0[1]}, {0, c.track0[1]}}));
    engine_redo_action(e);
    sent = period();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(contains(sent, {0, c.pad0[PAD_OFF]}));
    // A change that comes back within one period sends nothing.
    engine_trigger_clip(e, 0);
    // Both commands run in the next period: clip 0 goes from empty to recording and back. Lights
    // follow the state that results, which equals the one last sent.
    engine_undo_action(e);
    EXPECT_TRUE(period().empty());
    // The retired buffer goes back to the worker, which frees it.
    float* retired = nullptr;
    while (ring_pop(&e->load_mailbox.retired, &retired)) free(retired);
}

TEST_P(LightsTest, ControlsAnswerOnTheControlChannelAndLightOnTheDevicesOwn) {
    // The value counts from 0, so 3 matches status bytes ending in 3, which musicians call channel
    // 4.
    e->control_channel = 3;
    settle();
    press(c.press_pad0, 5);  // channel 1: not the control channel, passed through
    Bytes on_channel_4 = c.press_pad0;
    on_channel_4[0] |= 3;
    press(on_channel_4, 6);
    period();
    ASSERT_EQ(h->midi_out.count, 1u);
    EXPECT_EQ(h->out_bytes(0), c.press_pad0);
    // The light keeps the bytes of the profile, without the control channel mixed in; otherwise
    // the device would not recognise it.
    EXPECT_EQ(period(), (std::vector<Sent>{{0, c.pad0[PAD_RECORDING]}}));
}

TEST_P(LightsTest, ATriggerLostToAFullPoolDoesNotBlink) {
    settle();
    play_quantized(QUANTIZE_BAR);
    // Spends the whole trigger pool on clip 63, so the press on pad 0 finds no free entry. A
    // blinking pad would then announce a launch that can never come.
    for (uint32_t k = 0; k < TRIGGER_POOL_SIZE; k++) queue_trigger(e, 63, false, 0);
    ASSERT_EQ(e->trigger_free_list, nullptr);
    press(c.press_pad0, 9);
    for (const Sent& s : period()) EXPECT_NE(s.bytes, c.pad0[PAD_WAIT_RECORD]);
}

TEST_P(LightsTest, CommandsExecutedWhileNoPeriodRanLightAtTheNextPeriodStart) {
    settle();
    engine_trigger_clip(e, 0);
    engine_process_commands(e);  // as the line front end does while the client is not active
    // The state changed outside a period, so there is no frame to report. Comparing with what was
    // last sent still finds the change, and it goes out at frame 0.
    EXPECT_EQ(period(), (std::vector<Sent>{{0, c.pad0[PAD_RECORDING]}}));
}

// Runs each LightsTest once for every entry of controller_cases(), with case_name supplying the
// suffix.
INSTANTIATE_TEST_SUITE_P(Profiles, LightsTest, ::testing::ValuesIn(controller_cases()), case_name);

// ---------------------------------------------------------------------------------------------

TEST(Lights, GenericSendsNoLightAndKeepsThePadAnswer) {
    PeriodHarness h(48000);
    // The lookup gives null for "generic", and setting that must succeed: it selects plain note
    // handling, where note 5 is clip 5.
    ASSERT_EQ(engine_set_controller(h.engine, controller_profile_find("generic")), 0);
    h.control.add(10, {0x90, 5, 100});
    h.run(256);
    ASSERT_EQ(h.midi_out.count, 1u);
    // The answer is the pad's own note with velocity 0, in the same period; the recording starts
    // only in the next one.
    EXPECT_EQ(h.out_bytes(0), (Bytes{0x90, 5, 0}));
    h.run(256);
    EXPECT_EQ(h.engine->clips[5].state.load(), CLIP_RECORDING);
    EXPECT_EQ(h.controller_out.count, 0u);
}

TEST(Lights, ProfileNames) {
    for (const char* name : {"generic", "apcmini", "launchpad", "launchpad-rgb"})
        EXPECT_TRUE(controller_profile_known(name)) << name;
    for (const char* name : {"", "APCMINI", "launchpad-", "rgb"})
        EXPECT_FALSE(controller_profile_known(name)) << name;
    // Null is also the result for the valid name "generic", so a caller has to ask
    // controller_profile_known to tell it from a misspelt name.
    EXPECT_EQ(controller_profile_find("generic"), nullptr);
    EXPECT_STREQ(controller_profile_names(), "generic, apcmini, launchpad, launchpad-rgb");
}

}  // namespace
