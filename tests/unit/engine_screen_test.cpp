// What the period publishes for the screens, run without a server: column peaks taken by the
// reader, clip positions, waiting launches, the bar and beat; and the message sink that a front
// end can hold.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "clip_values.h"
#include "period_harness.h"

namespace {

// The expected numbers below are worked out from this period size, for example a position of 100
// moving to 356 after one run, so changing it means recomputing them.
constexpr jack_nframes_t FRAMES = 256;

// A fresh harness is built for each test, with the screen already watched, so peaks and positions
// are published from the first period. Periods run on the test's own thread, which makes every
// value here exact and repeatable.
class ScreenMirrors : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use h.engine
        // without checking it again.
        ASSERT_NE(h.engine, nullptr);
        engine_watch_screen(h.engine, true);
    }

    // The samples stay in the input buffer across runs until overwritten, so one fill feeds any
    // number of periods.
    void fill_input(int column, float value) {
        for (jack_nframes_t i = 0; i < FRAMES; i++) h.in[column][i] = value;
    }

    // A clip looping `size` samples of `value` from `read`.
    void loop(int clip, size_t size, float value, size_t read = 0) {
        Clip& c = h.engine->clips[clip];
        for (size_t i = 0; i < size; i++) c.buffer[i] = value;
        clip_set_values(&c, {CLIP_LOOPING, size, size, read});
    }

    PeriodHarness h;
};

struct PeakCase {
    const char* name;
    // Each entry is one call to run, so two entries mean that two periods pass before the peak is
    // read.
    std::vector<float> periods;  // column 2's input, constant over each period, before one read
    float peak;
};

// The rising and falling pair belong together: keeping just the last period's peak would pass
// {0.3, 0.8} but give 0.3 for {0.8, 0.3}. The 1.5 case shows that peaks are not clamped at full
// scale, and the NaN case that a whole period of NaN leaves the earlier 0.25 in place.
const PeakCase PEAK_CASES[] = {
    {"silence", {0.0f}, 0.0f},
    {"half scale", {0.5f}, 0.5f},
    {"negative samples count by magnitude", {-0.7f}, 0.7f},
    {"the largest of several periods, rising", {0.3f, 0.8f}, 0.8f},
    {"the largest of several periods, falling", {0.8f, 0.3f}, 0.8f},
    {"full scale", {1.0f}, 1.0f},
    {"beyond full scale", {-1.5f}, 1.5f},
    {"NaN is left out", {0.25f, std::numeric_limits<float>::quiet_NaN()}, 0.25f},
};

// One harness serves all the cases, so each relies on the reads of the one before having put the
// peak back to zero.
TEST_F(ScreenMirrors, InputPeakIsTheMaximumSinceTheLastRead) {
    for (const PeakCase& c : PEAK_CASES) {
        SCOPED_TRACE(c.name);
        for (float value : c.periods) {
            fill_input(2, value);
            h.run(FRAMES);
        }
        EXPECT_EQ(engine_take_input_peak(h.engine, 2), c.peak);
        // No period runs between the two reads, so the second finds zero: reading a peak also
        // resets it, and a second reader would miss what the first one took.
        EXPECT_EQ(engine_take_input_peak(h.engine, 2), 0.0f) << "the read took the peak";
        for (int column : {0, 1, 3, 7}) EXPECT_EQ(engine_take_input_peak(h.engine, column), 0.0f) << column;
        fill_input(2, 0.0f);
    }
}

TEST_F(ScreenMirrors, PeakOfOneSampleInThePeriod) {
    // The sample sits at the last index, 255, so a scan that stops short of the period's end would
    // miss it.
    h.in[5][FRAMES - 1] = -0.9f;
    h.run(FRAMES);
    EXPECT_EQ(engine_take_input_peak(h.engine, 5), 0.9f);
}

// The output's peak is that of the column's sum; the input is never monitored.
TEST_F(ScreenMirrors, OutputPeakIsThatOfTheColumnsSum) {
    // Clips are laid out eight to a row, so clips 3 and 11 (8 + 3) both play into column 3. Their
    // sum, 0.25 + 0.5 = 0.75, is exact in binary, which allows the plain equality check.
    loop(3, 1000, 0.25f);
    loop(11, 1000, 0.5f);
    fill_input(3, 0.9f);
    h.run(FRAMES);
    EXPECT_EQ(engine_take_output_peak(h.engine, 3), 0.75f);
    EXPECT_EQ(engine_take_input_peak(h.engine, 3), 0.9f);
    EXPECT_EQ(engine_take_output_peak(h.engine, 4), 0.0f);
}

TEST_F(ScreenMirrors, OutOfRangeColumnsReadZero) {
    // These are the nearest indices outside the valid range on either side, 0 to NUM_CHANNELS - 1.
    for (int column : {-1, NUM_CHANNELS}) {
        EXPECT_EQ(engine_take_input_peak(h.engine, column), 0.0f);
        EXPECT_EQ(engine_take_output_peak(h.engine, column), 0.0f);
    }
}

TEST_F(ScreenMirrors, LoopingClipPublishesItsPlayPositionEachPeriod) {
    loop(9, 1000, 0.1f, 100);
    // Each step adds 256. From 868 the sum is 1124, which passes the loop's end and becomes 1124 -
    // 1000 = 124.
    const size_t expected[] = {356, 612, 868, 124, 380};  // wraps at 1000
    for (size_t position : expected) {
        h.run(FRAMES);
        EXPECT_EQ(engine_clip_play_position(h.engine, 9), position);
    }
}

TEST_F(ScreenMirrors, RecordingClipPublishesItsLengthSoFar) {
    // The trigger comes before the first run and the whole of that period is recorded, so the
    // length reads 256, 512, then 768.
    engine_trigger_clip(h.engine, 20);
    for (size_t n = 1; n <= 3; n++) {
        h.run(FRAMES);
        EXPECT_EQ(engine_clip_recorded_length(h.engine, 20), n * FRAMES);
    }
    // A stopped clip keeps what it showed last; nothing moves it.
    engine_trigger_clip(h.engine, 20);
    // Two triggers with no period between them take the clip from recording to stopped. One period
    // then runs before the position is sampled, so the comparison is between two periods in which
    // the clip is already at rest.
    engine_trigger_clip(h.engine, 20);
    h.run(FRAMES);
    size_t position = engine_clip_play_position(h.engine, 20);
    h.run(FRAMES);
    EXPECT_EQ(h.engine->clips[20].state.load(), CLIP_STOPPED);
    EXPECT_EQ(engine_clip_play_position(h.engine, 20), position);
}

TEST_F(ScreenMirrors, WaitingLaunchesAreMarkedUntilTheyFire) {
    // Launches wait for a bar line just when quantizing is on and the transport plays, so both are
    // set up before the notes are sent.
    h.set_quantize(QUANTIZE_BAR);
    engine_transport_play(h.engine);
    h.run(FRAMES);
    h.control.add(0, {0x90, 5, 100});  // clip 5
    h.scene.add(0, {0x90, 3, 100});    // scene 3: clips 24 to 31
    h.run(FRAMES);
    // The scene launch counts as one trigger though it covers eight clips (3 * 8 = 24 up to 31),
    // so two triggers mark nine clips as waiting.
    ASSERT_EQ(h.pending_triggers(), 2u);
    for (int clip = 0; clip < NUM_CLIPS; clip++) {
        bool waiting = clip == 5 || (clip >= 24 && clip <= 31);
        EXPECT_EQ(engine_clip_pending(h.engine, clip), waiting) << "clip " << clip;
    }
    // A bar at 120 BPM is 96000 frames; the launches fire at its boundary.
    for (int n = 0; n < 96000 / static_cast<int>(FRAMES) + 2 && h.pending_triggers() > 0; n++) h.run(FRAMES);
    // The loop above is capped at 96000 / 256 + 2 = 377 periods, so a launch that never fires
    // fails here instead of hanging the test.
    ASSERT_EQ(h.pending_triggers(), 0u);
    for (int clip = 0; clip < NUM_CLIPS; clip++) EXPECT_FALSE(engine_clip_pending(h.engine, clip)) << clip;
    EXPECT_FALSE(engine_clip_pending(h.engine, -1));
    EXPECT_FALSE(engine_clip_pending(h.engine, NUM_CLIPS));
}

// ---------------------------------------------------------------------------------------------
// The grid's wake: an eventfd the period writes to when something the grid shows changed.

bool readable(int fd) {
    pollfd wait = {fd, POLLIN, 0};
    // A timeout of zero makes poll return at once, and polling does not consume the eventfd's
    // count, so this can be asked repeatedly without disturbing the wake.
    return poll(&wait, 1, 0) == 1;
}

// The change is made between two periods, and the next run is what notices it and writes the wake.
// It has to alter a value the grid shows, or that run has nothing to report.
struct WakeCase {
    const char* name;
    void (*change)(PeriodHarness& h);
};

const WakeCase WAKE_CASES[] = {
    {"a clip starts recording", [](PeriodHarness& h) { engine_trigger_clip(h.engine, 9); }},
    {"the transport plays", [](PeriodHarness& h) { engine_transport_play(h.engine); }},
    {"the tempo", [](PeriodHarness& h) { engine_set_bpm(h.engine, 97.0); }},
    {"the clock source", [](PeriodHarness& h) { engine_set_clock_source(h.engine, CLOCK_SOURCE_MIDI); }},
    {"the quantize mode", [](PeriodHarness& h) { engine_set_quantize_mode(h.engine, QUANTIZE_BEAT); }},
    {"the quantize threshold", [](PeriodHarness& h) { engine_set_quantize_threshold(h.engine, 1000); }},
    // As a MIDI-map binding sets it: no front end's call follows.
    {"the record length", [](PeriodHarness& h) { engine_store_record_length(h.engine, 4, true); }},
    {"a launch that waits", [](PeriodHarness& h) {
         h.set_quantize(QUANTIZE_BAR);
         engine_transport_play(h.engine);
         h.run(FRAMES);
         int fd = engine_screen_wake_fd(h.engine);
         engine_take_screen_wake(h.engine);
         EXPECT_FALSE(readable(fd));
         h.control.add(0, {0x90, 5, 100});
     }},
};

TEST(ScreenWake, EachShownChangeWakesOnceAndAQuietPeriodDoesNot) {
    for (const WakeCase& c : WAKE_CASES) {
        SCOPED_TRACE(c.name);
        PeriodHarness h;
        ASSERT_NE(h.engine, nullptr);
        // The descriptor is fetched before any period runs, because the first run after it is made
        // counts everything as new and that wake has to be cleared first.
        int fd = engine_screen_wake_fd(h.engine);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(engine_screen_wake_fd(h.engine), fd) << "one descriptor";
        // The first look after the descriptor is made finds the values new.
        h.run(FRAMES);
        engine_take_screen_wake(h.engine);
        h.run(FRAMES);
        EXPECT_FALSE(readable(fd)) << "a period with nothing new";
        EXPECT_FALSE(engine_take_screen_wake(h.engine));
        c.change(h);
        h.run(FRAMES);
        ASSERT_TRUE(readable(fd));
        // Until the front end takes it, further changes write nothing more.
        engine_set_bpm(h.engine, 131.0);
        h.run(FRAMES);
        uint64_t count = 0;
        // Reading an eventfd takes an 8-byte counter and sets it back to zero. A count of 1 after
        // two periods with changes shows that the second wrote nothing.
        ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
        EXPECT_EQ(count, 1u);
        // The direct read emptied the descriptor but left the posted flag set, and the flag alone
        // is enough for the take to report a wake. Clearing it lets the next change write again.
        EXPECT_TRUE(engine_take_screen_wake(h.engine));
        h.run(FRAMES);
        EXPECT_FALSE(readable(fd));
    }
}

// A front end whose poll found the descriptor not readable takes the wake without reading it,
// unless the period's flag says its write is coming; a write that comes after such a take stays
// in the descriptor, so the next poll finds it and the take after that drains it.
TEST(ScreenWake, ATakeAfterAQuietPollReadsOnlyWhatTheFlagAnnounces) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    int fd = engine_screen_wake_fd(h.engine);
    h.run(FRAMES);
    engine_take_screen_wake(h.engine);
    EXPECT_FALSE(engine_take_screen_wake(h.engine, false)) << "nothing came";
    h.engine->screen_wake_posted.store(true);  // the period's flag, its write still to come
    EXPECT_TRUE(engine_take_screen_wake(h.engine, false));
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));  // the late write
    EXPECT_FALSE(engine_take_screen_wake(h.engine, false)) << "not known readable: left for the poll";
    ASSERT_TRUE(readable(fd));
    EXPECT_TRUE(engine_take_screen_wake(h.engine, true));
    EXPECT_FALSE(readable(fd));
}

// A load into a looping clip leaves it looping with another length, which the selected-clip line
// shows: the period wakes the screen for it as for a change of state.
TEST(ScreenWake, ALoadThatKeepsTheClipsStateWakesAllTheSame) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    int fd = engine_screen_wake_fd(h.engine);
    clip_set_values(&h.engine->clips[4], {CLIP_LOOPING, 1000, 1000, 0});
    h.run(FRAMES);
    engine_take_screen_wake(h.engine);
    h.run(FRAMES);
    ASSERT_FALSE(readable(fd));
    auto* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
    ASSERT_NE(buffer, nullptr);
    load_mailbox_post(h.engine, 4, buffer, 2000);
    h.run(FRAMES);
    EXPECT_EQ(h.engine->clips[4].state.load(), CLIP_LOOPING);
    EXPECT_EQ(h.engine->clips[4].buffer_size.load(), 2000u);
    EXPECT_TRUE(readable(fd));
    // The replaced buffer goes back to the worker, which frees it.
    float* retired = nullptr;
    while (ring_pop(&h.engine->load_mailbox.retired, &retired)) free(retired);
}

// The period sets the flag and writes a moment later; a front end that cleared the flag in
// between must still drain that write at its next take, or the descriptor stays readable and
// wakes it without end.
TEST(ScreenWake, AWriteThatCameAfterTheFlagWasClearedIsTakenNextTime) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    int fd = engine_screen_wake_fd(h.engine);
    // Setting the flag by hand puts the engine halfway through the period's two steps, which a
    // real thread would reach just by chance of timing.
    h.engine->screen_wake_posted.store(true);  // the period's flag, its write still to come
    EXPECT_TRUE(engine_take_screen_wake(h.engine));
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));  // the late write
    ASSERT_TRUE(readable(fd));
    // The flag is already clear, so this take succeeds on the strength of the pending write, which
    // it must also drain.
    EXPECT_TRUE(engine_take_screen_wake(h.engine));
    EXPECT_FALSE(readable(fd));
}

// A view that sleeps while its meters show silence arms the level wake: the first period with a
// level the meters show (on an input, or on an output its loops sound on) wakes it, once; a level
// below the meters' floor does not, nor one that comes while the wake is not armed.
TEST(LevelWake, ComesWithTheFirstLevelTheMetersShow) {
    struct LevelCase {
        const char* name;
        int column;
        float input;   // on the column's input
        float looped;  // the samples of a loop on the column, already playing
        bool wakes;
    };
    const LevelCase cases[] = {
        {"silence", 2, 0.0f, 0.0f, false},
        {"below the meters' floor", 5, 0.0009f, 0.0f, false},
        {"an input at -60 dBFS", 5, ENGINE_LEVEL_WAKE, 0.0f, true},
        {"a negative input", 0, -0.5f, 0.0f, true},
        {"a loop on an output", 3, 0.0f, 0.25f, true},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        PeriodHarness h;
        ASSERT_NE(h.engine, nullptr);
        engine_watch_screen(h.engine, true);
        int fd = engine_screen_wake_fd(h.engine);
        ASSERT_GE(fd, 0);
        Clip& clip = h.engine->clips[8 + c.column];
        clip_set_values(&clip, {CLIP_LOOPING, 1000, 1000, 0});
        h.run(FRAMES);
        engine_take_screen_wake(h.engine);
        auto take_peaks = [&] {
            for (int column = 0; column < NUM_CHANNELS; column++) {
                engine_take_input_peak(h.engine, column);
                engine_take_output_peak(h.engine, column);
            }
        };
        take_peaks();
        for (jack_nframes_t i = 0; i < FRAMES; i++) h.in[c.column][i] = c.input;
        for (size_t i = 0; i < 1000; i++) clip.buffer[i] = c.looped;
        // Not armed: the level waits for the next look, and wakes nobody.
        h.run(FRAMES);
        EXPECT_FALSE(readable(fd));
        EXPECT_EQ(engine_level_waiting(h.engine), c.wakes);
        take_peaks();
        engine_arm_level_wake(h.engine);
        EXPECT_FALSE(engine_level_waiting(h.engine));
        h.run(FRAMES);
        EXPECT_EQ(readable(fd), c.wakes);
        EXPECT_EQ(engine_take_screen_wake(h.engine), c.wakes);
        // Once per arming.
        h.run(FRAMES);
        EXPECT_FALSE(readable(fd));
    }
}

// Nobody looks: the period does not look at the samples, nor store the positions; waiting
// launches are published all the same (the controller's lights use them too).
TEST_F(ScreenMirrors, UnwatchedOnlyWaitingLaunchesArePublished) {
    engine_watch_screen(h.engine, false);
    fill_input(2, 0.5f);
    loop(3, 1000, 0.25f, 100);
    h.set_quantize(QUANTIZE_BEAT);
    engine_transport_play(h.engine);
    h.run(FRAMES);
    h.control.add(0, {0x90, 7, 100});
    h.run(FRAMES);
    EXPECT_EQ(engine_take_input_peak(h.engine, 2), 0.0f);
    EXPECT_EQ(engine_take_output_peak(h.engine, 3), 0.0f);
    // The clip has in fact advanced two periods to 100 + 512 = 612; the mirror still shows zero
    // because nothing was stored.
    EXPECT_EQ(engine_clip_play_position(h.engine, 3), 0u);
    EXPECT_TRUE(engine_clip_pending(h.engine, 7));
    engine_watch_screen(h.engine, true);
    h.run(FRAMES);
    EXPECT_EQ(engine_take_input_peak(h.engine, 2), 0.5f);
    EXPECT_EQ(engine_take_output_peak(h.engine, 3), 0.25f);
    // All three periods count, including the two unwatched ones: 100 + 768 = 868, still short of
    // the wrap at 1000.
    EXPECT_EQ(engine_clip_play_position(h.engine, 3), 100u + 3 * FRAMES);
}

struct BarBeatCase {
    uint32_t clock_count;
    uint32_t bar;
    uint32_t beat;
};

// There are 24 ticks to a beat and 96 to a bar, so the pairs 23/24 and 95/96 sit on either side of
// a boundary. The last case is 221 ticks: two bars take 192, and the remaining 29 fall in beat 1.
// Bars and beats count from zero.
const BarBeatCase BAR_BEAT_CASES[] = {
    {0, 0, 0}, {23, 0, 0}, {24, 0, 1}, {95, 0, 3}, {96, 1, 0}, {24 * 9 + 5, 2, 1},
};

TEST_F(ScreenMirrors, BarAndBeatComeFromTheTickCount) {
    for (const BarBeatCase& c : BAR_BEAT_CASES) {
        SCOPED_TRACE(c.clock_count);
        transport_set_position(h.transport(), c.clock_count, c.beat, c.bar, 0);
        // No case expects 99, so an output that is left unwritten fails the comparison.
        uint32_t bar = 99, beat = 99;
        engine_transport_bar_beat(h.engine, &bar, &beat);
        EXPECT_EQ(bar, c.bar);
        EXPECT_EQ(beat, c.beat);
    }
}

TEST_F(ScreenMirrors, BarAndBeatFollowTheClock) {
    engine_transport_play(h.engine);
    // Two beats and a bit at 120 BPM: 24000 frames a beat.
    for (int n = 0; n < 2 * 24000 / static_cast<int>(FRAMES) + 1; n++) h.run(FRAMES);
    // The loop ran 48000 / 256 + 1 = 188 periods, or 48128 frames, which is 128 past the start of
    // beat 2 and well inside the first bar.
    uint32_t bar = 99, beat = 99;
    engine_transport_bar_beat(h.engine, &bar, &beat);
    EXPECT_EQ(bar, 0u);
    EXPECT_EQ(beat, 2u);
    EXPECT_EQ(beat, h.transport()->beat_position_atomic.load());
}

// ---------------------------------------------------------------------------------------------
// The message sink

class MessageSinkTest : public ::testing::Test {
protected:
    // The hold belongs to the process and not to an engine, so it must end here or the next test
    // would start with its lines held. Releasing prints whatever still waits, and the captures
    // keep that out of the test run's own output.
    void TearDown() override {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        engine_release_messages();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }

    // Takes until the store is empty, so a second call returns nothing unless more was reported.
    // The line buffer is reused, and each pair keeps its own copy of the text with its error flag.
    std::vector<std::pair<std::string, bool>> take_all() {
        std::vector<std::pair<std::string, bool>> taken;
        char line[ENGINE_MESSAGE_SIZE];
        bool is_error = false;
        while (engine_take_message(line, sizeof line, &is_error)) taken.push_back({line, is_error});
        return taken;
    }
};

TEST_F(MessageSinkTest, LinesArePrintedUnlessHeld) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The formats carry no newline; the sink adds it when printing. The flag picks the stream:
    // false goes to stdout, true to stderr.
    engine_report(false, "Saved clip %d to %s (%zu samples)", 0, "samples/clip_0.wav", size_t{120576});
    engine_report(true, "Failed to load %s into clip %d", "x.wav", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Saved clip 0 to samples/clip_0.wav (120576 samples)\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to load x.wav into clip 3\n");
    // With nothing held the take returns false, and null arguments are accepted in that case.
    EXPECT_FALSE(engine_take_message(nullptr, 0, nullptr));
}

TEST_F(MessageSinkTest, HeldLinesWaitInOrderForTheFrontEnd) {
    engine_hold_messages();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    engine_report(false, "first");
    engine_report(true, "second");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto taken = take_all();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], std::make_pair(std::string("first"), false));
    // Ordinary lines and errors share one queue, so their relative order survives and the flag
    // travels with the text.
    EXPECT_EQ(taken[1], std::make_pair(std::string("second"), true));
}

TEST_F(MessageSinkTest, AFullStoreKeepsTheNewestLines) {
    engine_hold_messages();
    for (int n = 0; n < ENGINE_HELD_MESSAGES + 10; n++) engine_report(false, "line %d", n);
    auto taken = take_all();
    ASSERT_EQ(taken.size(), static_cast<size_t>(ENGINE_HELD_MESSAGES));
    EXPECT_EQ(taken.front().first, "line 10");
    EXPECT_EQ(taken.back().first, "line " + std::to_string(ENGINE_HELD_MESSAGES + 9));
}

TEST_F(MessageSinkTest, ReleasePrintsWhatStillWaits) {
    engine_hold_messages();
    engine_report(false, "taken");
    engine_report(false, "waiting %d", 1);
    engine_report(true, "waiting %d", 2);
    char line[16];
    ASSERT_TRUE(engine_take_message(line, sizeof line, nullptr));
    EXPECT_STREQ(line, "taken");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Release prints the remaining lines in order, each to its own stream, without repeating the
    // one already taken. It also ends the hold, so the report that follows is printed directly.
    engine_release_messages();
    engine_report(false, "after");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "waiting 1\nafter\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "waiting 2\n");
}

// While held, each line also wakes the descriptor given for it (the stage view's wake); once
// released, or with none given, lines wake nothing.
TEST_F(MessageSinkTest, HeldLinesWakeTheGivenDescriptor) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    int fd = engine_screen_wake_fd(h.engine);
    ASSERT_GE(fd, 0);
    engine_hold_messages();
    engine_report(false, "before any wake");
    EXPECT_FALSE(readable(fd));
    engine_set_message_wake(fd);
    engine_report(true, "Failed to load %s into clip %d", "x.wav", 3);
    EXPECT_TRUE(readable(fd));
    EXPECT_TRUE(engine_take_screen_wake(h.engine));
    EXPECT_FALSE(readable(fd));
    engine_set_message_wake(-1);
    engine_report(false, "after");
    EXPECT_FALSE(readable(fd));
}

TEST_F(MessageSinkTest, ALongLineIsCutToTheCallersBuffer) {
    engine_hold_messages();
    std::string name(255, 'n');
    engine_report(true, "Failed to load %s into clip %d", name.c_str(), 7);
    char small[8];
    ASSERT_TRUE(engine_take_message(small, sizeof small, nullptr));
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ(small, "Failed ");
    // The line is reported again because a cut take removes it whole; the part that did not fit is
    // not kept for the next call.
    engine_report(true, "Failed to load %s into clip %d", name.c_str(), 7);
    // The full text is 15 + 255 + 12 = 282 characters, so ENGINE_MESSAGE_SIZE has to be at least
    // 283 for this to pass.
    char full[ENGINE_MESSAGE_SIZE];
    ASSERT_TRUE(engine_take_message(full, sizeof full, nullptr));
    EXPECT_EQ(std::string(full), "Failed to load " + name + " into clip 7");
}

}  // namespace
