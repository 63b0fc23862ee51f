// The mixer without a server: gain ramps that stay between the old and the new gain, mutes that
// keep the loop's phase, solo, equal-power pan into the master outputs, input monitoring (on and
// while recording) that never reaches a take, undo records (a gain's moves within a second are
// one), the faders' control changes, and the arguments refused.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine_internal.h"
#include "period_harness.h"

namespace {

// Several tests need a ramp of MIXER_RAMP_FRAMES to end inside one period of this length: they
// check samples from MIXER_RAMP_FRAMES - 1 up to PERIOD, or treat the second period after a change
// as settled.
constexpr jack_nframes_t PERIOD = 256;

// A distinct value per loop frame, so that a phase error shows.
float loop_sample(size_t frame) { return 0.25f + static_cast<float>(frame % 1000) / 2000.0f; }

// Settings are submitted as commands and read back after run(), which plays one period. Nothing
// here runs on its own, so a test decides exactly how many changes fall into the same period.
struct Mixing : ::testing::Test {
    std::unique_ptr<PeriodHarness> h = std::make_unique<PeriodHarness>();
    float master_l[HARNESS_MAX_FRAMES] = {};
    float master_r[HARNESS_MAX_FRAMES] = {};
    // While this is false, run() leaves the master outputs of PeriodIo at their defaults, so only
    // the tests that set it get anything in master_l and master_r.
    bool with_master = false;
    uint64_t periods = 0;

    // Looked up through h on each call because the gain test replaces h for every case; a stored
    // pointer would still refer to the previous harness's engine.
    Engine* e() { return h->engine; }

    // Clip (row 0, `column`) loops `size` frames of `value` (or of loop_sample when value < 0).
    void loop_in(int column, size_t size, float value = -1.0f) {
        Clip& clip = e()->clips[column];
        // The pattern gives 0.25 at frame 0, 0.5 at frame 500 and 0.25 again at frame 1000, so a
        // loop of up to 1000 frames holds no value twice.
        for (size_t k = 0; k < size; k++) clip.buffer[k] = value < 0.0f ? loop_sample(k) : value;
        clip.buffer_size.store(size);
        clip.write_position = size;
        // Playback starts at loop frame 0 with the next period, which lets a test work out the
        // phase from the number of periods it has run.
        clip.read_position = 0;
        clip.state.store(CLIP_LOOPING);
    }

    // Tests of settled levels call this twice after a change: the ramp falls into the first
    // period, and the second overwrites the buffers with steady samples.
    void run(jack_nframes_t nframes = PERIOD) {
        PeriodIo io;
        for (int c = 0; c < NUM_CHANNELS; c++) {
            io.audio_in[c] = h->in[c];
            io.audio_out[c] = h->out[c];
        }
        io.control_in = h->control.view();
        io.scene_in = h->scene.view();
        io.clock_in = h->clock.view();
        io.midi_out = &h->midi_out;
        io.controller_out = &h->controller_out;
        if (with_master) {
            io.master_out[0] = master_l;
            io.master_out[1] = master_r;
        }
        engine_process_period(e(), nframes, &io);
        // Events are delivered to one period only. The audio inputs are not cleared, so an input
        // filled once is heard again, sample for sample, in each later period.
        h->control.count = h->scene.count = h->clock.count = 0;
        periods++;
    }

    // Returns a copy, so the samples outlive the next run(), which writes into the same harness
    // buffer.
    std::vector<float> column(int c, jack_nframes_t nframes = PERIOD) {
        return std::vector<float>(h->out[c], h->out[c] + nframes);
    }
};

// ---------------------------------------------------------------------------------------------
// Gain

TEST_F(Mixing, GainRampsBetweenTheOldAndTheNewGainAndSettles) {
    struct Case {
        long fade;
        uint32_t ramp;
    };
    // A fade of 0 or 32 frames leaves the ramp at MIXER_RAMP_FRAMES, while 300 frames lengthens it
    // to 300 and so carries it across a period boundary.
    for (Case c : {Case{0, MIXER_RAMP_FRAMES}, Case{32, MIXER_RAMP_FRAMES}, Case{300, 300}}) {
        h = std::make_unique<PeriodHarness>();
        ASSERT_EQ(engine_set_fade(e(), c.fade), 0);
        // With a constant loop of 1.0 each output sample is the gain factor itself, so the ramp
        // can be read straight from the output.
        loop_in(0, 48000, 1.0f);  // full scale
        run();
        run();  // past --fade's fade-in
        ASSERT_EQ(h->out[0][PERIOD - 1], 1.0f);
        ASSERT_EQ(engine_set_column_gain(e(), 0, -6.02f), 0);
        std::vector<float> heard;
        // Three periods are 768 frames, enough to hold the longest ramp of 300 and a settled
        // stretch after it, from which the target is taken.
        for (int p = 0; p < 3; p++) {
            run();
            std::vector<float> v = column(0);
            heard.insert(heard.end(), v.begin(), v.end());
        }
        // The factor the gain settles on: 10^(-6.02 / 20), to the float.
        const float target = heard.back();
        ASSERT_NEAR(target, std::pow(10.0f, -6.02f / 20.0f), 1e-6f);
        for (size_t k = 0; k < heard.size(); k++) {
            ASSERT_LE(heard[k], 1.0f) << k;
            ASSERT_GE(heard[k], target) << k;
            // The first sample has no predecessor. Comparing across the joined periods also
            // catches a ramp that starts over at a period boundary.
            if (k > 0) {
                ASSERT_LE(heard[k], heard[k - 1]) << k;  // no step back up
            }
        }
        EXPECT_LT(heard[c.ramp - 2], heard[0]) << "the ramp moves from its first frame, fade " << c.fade;
        EXPECT_GT(heard[c.ramp - 2], target) << "still ramping just before its end, fade " << c.fade;
        // The last frame of the ramp already has the target: with a fade of 300, heard[298] is
        // still above it and heard[299] equals it exactly.
        for (size_t k = c.ramp - 1; k < heard.size(); k++) ASSERT_EQ(heard[k], target) << k;
        EXPECT_NEAR(heard.back(), 0.5f, 1e-4f);
        EXPECT_FLOAT_EQ(engine_column_gain_db(e(), 0), -6.02f);
        for (int other = 1; other < NUM_CHANNELS; other++) EXPECT_EQ(engine_column_gain_db(e(), other), 0.0f);
    }
}

TEST_F(Mixing, UnityGainAfterARampIsBitExact) {
    loop_in(3, 777);  // a loop of values that a multiply by a near-1 factor would change
    engine_set_column_gain(e(), 3, -12.0f);
    for (int p = 0; p < 3; p++) run();
    engine_set_column_gain(e(), 3, 0.0f);
    for (int p = 0; p < 3; p++) run();
    // Read before the period, this is the loop frame of its first sample. Six periods have played,
    // so it stands at 1536 % 777 = 759 and the loop wraps after 18 samples, which the modulo below
    // accounts for.
    size_t position = e()->clips[3].read_position;
    run();
    for (jack_nframes_t i = 0; i < PERIOD; i++)
        ASSERT_EQ(h->out[3][i], loop_sample((position + i) % 777)) << i;
}

TEST_F(Mixing, SilentGainIsSilenceAndStepsFollowTheRange) {
    loop_in(2, 48000, 1.0f);
    engine_set_column_gain(e(), 2, -INFINITY);
    // The first period ramps down from unity; only the second has to be exact zeros from its first
    // sample.
    run();
    run();
    for (float s : column(2)) ASSERT_EQ(s, 0.0f);
    // Steps act on the gain the command finds, so quick presses add up.
    struct Step {
        float from, step, to;
    };
    // The range ends at 6 dB and -60 dB, with silence one step below: 5.5 + 1 stops at 6, -59.5 -
    // 1 stops at -60, a further step down gives -INFINITY, and one step up from there returns to
    // -60.
    for (Step s : {Step{0.0f, 1.0f, 1.0f}, Step{5.5f, 1.0f, 6.0f}, Step{-3.0f, -1.0f, -4.0f},
                   Step{-59.5f, -1.0f, -60.0f}, Step{-60.0f, -1.0f, -INFINITY}, Step{-INFINITY, 1.0f, -60.0f},
                   Step{-INFINITY, -1.0f, -INFINITY}}) {
        // The set and the step are queued together and applied in the same period, in that order,
        // so the step must start from the gain just set and not from the one before.
        engine_set_column_gain(e(), 2, s.from);
        engine_step_column_gain(e(), 2, s.step);
        run();
        EXPECT_EQ(engine_column_gain_db(e(), 2), s.to) << s.from << " " << s.step;
    }
    engine_set_column_gain(e(), 2, 0.0f);
    // No period runs between the three steps. If each were worked out from the gain at the time of
    // submission, the result would be -1 dB and not -3 dB.
    for (int k = 0; k < 3; k++) engine_step_column_gain(e(), 2, -1.0f);
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 2), -3.0f);
}

// ---------------------------------------------------------------------------------------------
// Mute and solo

TEST_F(Mixing, MuteRampsToSilenceAndUnmuteComesBackInPhase) {
    const size_t LOOP = 1000;
    loop_in(1, LOOP);
    run();
    engine_set_column_mute(e(), 1, MIXER_SWITCH_ON);
    run();
    EXPECT_TRUE(engine_column_muted(e(), 1));
    for (jack_nframes_t i = MIXER_RAMP_FRAMES - 1; i < PERIOD; i++) ASSERT_EQ(h->out[1][i], 0.0f) << i;
    // The loop's values start at 0.25, so a zero here could only mean that the mute cut in without
    // a ramp.
    EXPECT_GT(h->out[1][0], 0.0f);  // it ramps down
    // 1.5 loops later (in whole periods) the loop comes back where the song is.
    const jack_nframes_t muted_periods = (LOOP * 3 / 2) / PERIOD;
    for (jack_nframes_t p = 0; p < muted_periods; p++) run();
    for (float s : column(1)) ASSERT_EQ(s, 0.0f);
    engine_set_column_mute(e(), 1, MIXER_SWITCH_TOGGLE);
    run();
    EXPECT_FALSE(engine_column_muted(e(), 1));
    // Periods so far: 1 before the mute, 1 muting, muted_periods, this one.
    const size_t first = (PERIOD * (2 + muted_periods)) % LOOP;
    // Here muted_periods is 1500 / 256 = 5, so first is 256 * 7 % 1000 = 792. A loop held still
    // during those five periods would come back at 512 instead.
    for (jack_nframes_t i = 0; i < PERIOD; i++) {
        float expected = loop_sample((first + i) % LOOP);
        // From the last frame of the ramp the samples must match exactly; before it the factor is
        // still rising, so they may only stay at or below the loop's own value.
        if (i >= MIXER_RAMP_FRAMES - 1)
            ASSERT_EQ(h->out[1][i], expected) << i;
        else
            ASSERT_LE(h->out[1][i], expected) << i;
    }
}

TEST_F(Mixing, SoloSilencesEveryColumnNotSoloedAndMuteWinsOverSolo) {
    for (int c = 0; c < NUM_CHANNELS; c++) loop_in(c, 48000, 0.5f);
    engine_set_column_solo(e(), 2, MIXER_SWITCH_ON);
    engine_set_column_solo(e(), 5, MIXER_SWITCH_TOGGLE);
    run();
    run();
    for (int c = 0; c < NUM_CHANNELS; c++) {
        float expected = c == 2 || c == 5 ? 0.5f : 0.0f;
        for (float s : column(c)) ASSERT_EQ(s, expected) << "column " << c;
    }
    // Column 5 is soloed at this point, so its mute and its solo disagree. Column 2 must go on
    // sounding, and the solo of column 5 is still set when the mute arrives.
    engine_set_column_mute(e(), 5, MIXER_SWITCH_ON);
    run();
    run();
    for (float s : column(5)) ASSERT_EQ(s, 0.0f);
    for (float s : column(2)) ASSERT_EQ(s, 0.5f);
    // The last solo off: every unmuted column sounds again.
    engine_set_column_solo(e(), 2, MIXER_SWITCH_OFF);
    engine_set_column_solo(e(), 5, MIXER_SWITCH_OFF);
    run();
    run();
    // Mute and solo are separate settings: clearing the solo of column 5 leaves its mute in place,
    // so it alone stays silent.
    for (int c = 0; c < NUM_CHANNELS; c++)
        for (float s : column(c)) ASSERT_EQ(s, c == 5 ? 0.0f : 0.5f) << "column " << c;
}

// ---------------------------------------------------------------------------------------------
// Pan into the master outputs

TEST_F(Mixing, PanSplitsAColumnIntoTheMasterWithEqualPower) {
    with_master = true;
    struct Case {
        float pan;
        float left, right;
    };
    const float centre = std::sqrt(0.5f);
    // The pan range maps to a quarter circle, with angle (pan + 1) * pi / 4, left as its cosine
    // and right as its sine. A pan of -0.5 gives pi / 8, so about 0.924 left and 0.383 right.
    for (Case c : {Case{-1.0f, 1.0f, 0.0f}, Case{0.0f, centre, centre}, Case{1.0f, 0.0f, 1.0f},
                   Case{-0.5f, std::cos(static_cast<float>(M_PI) / 8), std::sin(static_cast<float>(M_PI) / 8)}}) {
        loop_in(4, 48000, 0.8f);
        engine_set_column_pan(e(), 4, c.pan);
        run();
        run();
        for (jack_nframes_t i = 0; i < PERIOD; i++) {
            ASSERT_NEAR(master_l[i], 0.8f * c.left, 1e-6f) << c.pan;
            ASSERT_NEAR(master_r[i], 0.8f * c.right, 1e-6f) << c.pan;
            // Equal power means the squares add up to the same sum at every pan: 0.8 * 0.8 = 0.64.
            // A linear pan would give half of that at the centre.
            ASSERT_NEAR(master_l[i] * master_l[i] + master_r[i] * master_r[i], 0.64f, 1e-5f) << c.pan;
            ASSERT_EQ(h->out[4][i], 0.8f) << "the column's own output is not panned";
        }
        EXPECT_EQ(engine_column_pan(e(), 4), c.pan);
    }
}

TEST_F(Mixing, MasterSumsTheColumnsAfterGainAndMuteAndTakesTheMasterGain) {
    with_master = true;
    // The three levels differ so that a wrong sum shows which column caused it: column 1 leaking
    // past its silent gain would raise the left side from 0.5 to 0.75 before the master gain.
    loop_in(0, 48000, 0.5f);
    loop_in(1, 48000, 0.25f);
    loop_in(2, 48000, 0.125f);
    engine_set_column_pan(e(), 0, -1.0f);
    engine_set_column_pan(e(), 1, -1.0f);
    engine_set_column_pan(e(), 2, 1.0f);
    engine_set_column_gain(e(), 1, -INFINITY);
    engine_set_master_gain(e(), -6.0f);
    run();
    run();
    const float master = std::pow(10.0f, -6.0f / 20.0f);
    for (jack_nframes_t i = 0; i < PERIOD; i++) {
        ASSERT_NEAR(master_l[i], 0.5f * master, 1e-6f) << i;
        ASSERT_NEAR(master_r[i], 0.125f * master, 1e-6f) << i;
    }
    EXPECT_EQ(engine_master_gain_db(e()), -6.0f);
}

// ---------------------------------------------------------------------------------------------
// Monitoring

TEST_F(Mixing, MonitorPassesTheInputAfterGainAndAutoOnlyWhileRecording) {
    // The values differ from frame to frame and are never zero, so an offset or a missing input
    // shows. They stay in the buffer for the whole test, and every period records the same 256
    // samples.
    for (jack_nframes_t i = 0; i < PERIOD; i++) h->in[6][i] = 0.001f * static_cast<float>(i + 1);
    run();
    for (float s : column(6)) ASSERT_EQ(s, 0.0f) << "off by default";
    engine_set_column_monitor(e(), 6, MONITOR_ON);
    run();
    run();
    for (jack_nframes_t i = 0; i < PERIOD; i++) ASSERT_EQ(h->out[6][i], h->in[6][i]) << i;
    engine_set_column_gain(e(), 6, -INFINITY);
    run();
    run();
    for (float s : column(6)) ASSERT_EQ(s, 0.0f) << "monitoring goes through the column's gain";
    engine_set_column_gain(e(), 6, 0.0f);
    engine_set_column_monitor(e(), 6, MONITOR_AUTO);
    run();
    run();
    for (float s : column(6)) ASSERT_EQ(s, 0.0f) << "auto: nothing records";
    // This is the clip of row 2 in column 6, so a recording outside the first row has to open the
    // column's input as well.
    engine_trigger_clip(e(), 2 * GRID_COLS + 6);
    run();  // recording from this period on, its input heard as it ramps in
    run();
    for (jack_nframes_t i = 0; i < PERIOD; i++) ASSERT_EQ(h->out[6][i], h->in[6][i]) << i;
    // The second trigger ends the take after two periods, 512 frames, and starts it looping.
    engine_trigger_clip(e(), 2 * GRID_COLS + 6);
    run();
    run();
    // Now the take loops, and the input is no longer heard: the output is the take alone.
    const Clip& clip = e()->clips[2 * GRID_COLS + 6];
    ASSERT_EQ(clip.state.load(), CLIP_LOOPING);
    ASSERT_EQ(clip.buffer_size.load(), 2 * PERIOD);
    // Both halves of the take hold the same input, so whichever half plays equals h->in. Input
    // still heard on top of it would double each sample.
    for (jack_nframes_t i = 0; i < PERIOD; i++) ASSERT_EQ(h->out[6][i], h->in[6][i]) << i;
    // The take is the input as it came: the monitored input was not recorded on top.
    for (size_t k = 0; k < clip.buffer_size.load(); k++) ASSERT_EQ(clip.buffer[k], h->in[6][k % PERIOD]) << k;
}

TEST_F(Mixing, MonitorOnRecordsTheInputOnce) {
    for (jack_nframes_t i = 0; i < PERIOD; i++) h->in[0][i] = 0.5f;
    engine_set_column_monitor(e(), 0, MONITOR_ON);
    engine_trigger_clip(e(), 0);
    for (int p = 0; p < 4; p++) run();
    engine_trigger_clip(e(), 0);
    run();
    const Clip& clip = e()->clips[0];
    ASSERT_EQ(clip.buffer_size.load(), 4 * PERIOD);
    // A take that picked up the monitored signal as well as the input would hold 1.0 here.
    for (size_t k = 0; k < clip.buffer_size.load(); k++) ASSERT_EQ(clip.buffer[k], 0.5f) << k;
    // Loop and monitored input both sound: 0.5 + 0.5.
    run();
    for (float s : column(0)) ASSERT_EQ(s, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Undo

TEST_F(Mixing, EveryChangeIsUndoneAndRedone) {
    engine_set_column_mute(e(), 0, MIXER_SWITCH_ON);
    engine_set_column_solo(e(), 1, MIXER_SWITCH_ON);
    engine_set_column_pan(e(), 2, 0.5f);
    engine_set_column_monitor(e(), 3, MONITOR_AUTO);
    engine_set_column_gain(e(), 4, -10.0f);
    run();
    engine_set_column_mute(e(), 0, MIXER_SWITCH_ON);  // no change: no record
    run();
    // Comparing raw bytes covers the whole struct, including fields no test names. It relies on
    // every byte being determined: padding added to MixerSettings could make equal settings
    // compare unequal.
    auto settings = [this] {
        MixerSettings s;
        engine_mixer_read(e(), &s);
        return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s + 1));
    };
    std::vector<std::vector<uint8_t>> seen = {settings()};
    // Five undos for five changes. Had the repeated mute made a record, the first undo would be
    // spent on it and column 0 would still be muted after the fifth.
    for (int k = 0; k < 5; k++) {
        engine_undo_action(e());
        run();
        seen.push_back(settings());
    }
    MixerSettings defaults;
    engine_mixer_defaults(&defaults);
    EXPECT_EQ(0, memcmp(seen.back().data(), &defaults, sizeof defaults));
    EXPECT_EQ(engine_column_gain_db(e(), 4), 0.0f);
    engine_undo_action(e());  // nothing more to undo
    run();
    // Entry k of seen is the state after k undos, so the redos walk it backwards: the first must
    // give seen[4] and the last seen[0]. The surplus undo before must not have disturbed the redo
    // records.
    for (int k = 4; k >= 0; k--) {
        engine_redo_action(e());
        run();
        EXPECT_EQ(settings(), seen[k]) << "after redo " << 5 - k;
    }
    EXPECT_TRUE(engine_column_muted(e(), 0));
    EXPECT_TRUE(engine_column_soloed(e(), 1));
    EXPECT_EQ(engine_column_pan(e(), 2), 0.5f);
    EXPECT_EQ(engine_column_monitor(e(), 3), MONITOR_AUTO);
    EXPECT_EQ(engine_column_gain_db(e(), 4), -10.0f);
}

TEST_F(Mixing, GainMovesWithinASecondAreOneRecord) {
    // A fader move: 40 steps, one a period (5 ms apart), is undone as one.
    engine_set_column_gain(e(), 0, -20.0f);
    run();
    // In whole numbers 48000 / 256 is 187, so the added one makes 188 periods, or 48128 frames,
    // just over a second at 48 kHz. Without that wait the first setting could merge with the fader
    // move.
    const uint64_t second = 48000 / PERIOD + 1;
    for (uint64_t p = 0; p < second; p++) run();
    for (int k = 1; k <= 40; k++) {
        engine_set_column_gain(e(), 0, -20.0f + 0.5f * k);
        run();
    }
    EXPECT_EQ(engine_column_gain_db(e(), 0), 0.0f);
    engine_undo_action(e());
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 0), -20.0f) << "the whole move undone at once";
    engine_undo_action(e());
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 0), 0.0f) << "the first setting was a second before: its own record";
    // Redo brings the move back whole, and a move right after the redo is a record of its own.
    engine_redo_action(e());
    engine_redo_action(e());
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 0), 0.0f);
    // This comes well within a second of the redone move, so only the redo keeps the two apart.
    // Merged with that move, it would be undone to -20 dB and not to 0.
    engine_set_column_gain(e(), 0, -2.0f);
    run();
    engine_undo_action(e());
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 0), 0.0f);
}

// Faders moved together interleave their moves: each fader's move is still one record, until
// something else is recorded in between.
TEST_F(Mixing, FadersMovedTogetherAreOneRecordEach) {
    for (int k = 1; k <= 20; k++) {
        for (int c = 0; c < NUM_CHANNELS; c++) engine_set_column_gain(e(), c, -1.0f * k);
        engine_set_master_gain(e(), -0.5f * k);
        run();
    }
    // Twenty rounds leave one record per fader, not one per move, even though other faders' moves
    // come between any two moves of the same one.
    EXPECT_EQ(e()->undo_history.undo_index.load(), MIXER_FADERS);
    engine_set_column_mute(e(), 7, MIXER_SWITCH_ON);
    run();
    // The last move of this fader was two periods ago, so time alone would still allow a merge.
    // The two extra records are the mute and this gain.
    engine_set_column_gain(e(), 0, -30.0f);
    run();
    EXPECT_EQ(e()->undo_history.undo_index.load(), MIXER_FADERS + 2) << "a mute in between ends the merge";
    // The two undos take back the -30 dB and the mute, leaving column 0 at -20 dB, where the
    // twentieth round put it.
    engine_undo_action(e());
    engine_undo_action(e());
    run();
    EXPECT_EQ(engine_column_gain_db(e(), 0), -20.0f);
    for (int k = 0; k < MIXER_FADERS; k++) engine_undo_action(e());
    run();
    MixerSettings now, defaults;
    engine_mixer_read(e(), &now);
    engine_mixer_defaults(&defaults);
    EXPECT_EQ(0, memcmp(&now, &defaults, sizeof now)) << "each fader back where its move began";
}

// ---------------------------------------------------------------------------------------------
// Faders

struct Faders : Mixing {
    // The controller profile has to be set first, because engine_enable_faders refuses when the
    // chosen profile has no faders.
    void SetUp() override {
        ASSERT_EQ(engine_set_controller(e(), controller_profile_find("apcmini")), 0);
        ASSERT_EQ(engine_enable_faders(e()), 0);
    }
    void fader(jack_nframes_t time, uint8_t number, uint8_t value, uint8_t channel = 0) {
        // A control change is status 0xB0 with the channel in its low four bits, counted from
        // zero.
        h->control.add(time, {static_cast<uint8_t>(0xB0 | channel), number, value});
    }
    bool passed_through(uint8_t number) const {
        for (uint32_t k = 0; k < h->midi_out.count; k++) {
            // Masking the status byte drops the channel, so a control change with this number is
            // found whichever channel it was sent on.
            std::vector<uint8_t> b = h->out_bytes(k);
            if (b.size() == 3 && (b[0] & 0xF0) == 0xB0 && b[1] == number) return true;
        }
        return false;
    }
};

TEST_F(Faders, FadersSetTheGainsAndPassNothingThrough) {
    struct Case {
        uint8_t number;
        uint8_t value;
        float db;
    };
    // Controls 48 to 55 are columns 0 to 7 and 56 is the master, so number - 48 gives the fader
    // index used below.
    for (Case c : {Case{48, 0, -INFINITY}, Case{49, 100, 0.0f}, Case{50, 127, 6.0f}, Case{55, 1, -60.0f},
                   Case{56, 127, 6.0f}}) {
        fader(0, c.number, 64);
        fader(10, c.number, c.value);  // a move: the last value counts
        // The index is taken after the events are added but before the period: adding them queues
        // nothing, and the command appears only when the engine handles them.
        uint32_t commands = e()->command_queue.write_index.load();
        run();
        EXPECT_EQ(e()->command_queue.write_index.load() - commands, 1u) << "one command per fader and period";
        EXPECT_FALSE(passed_through(c.number));
        // The command is queued while the period above runs, so another period gives the engine
        // the chance to apply it before the gain is read.
        run();
        int index = c.number - 48;
        float db = index == MIXER_MASTER ? engine_master_gain_db(e()) : engine_column_gain_db(e(), index);
        EXPECT_EQ(db, c.db) << int(c.number);
    }
    // Other channels and other controls pass through, as without faders.
    fader(0, 48, 10, 3);
    fader(0, 47, 10);
    run();
    // Control 48 was sent on channel 0 in the loop above and found not to pass, so a match here is
    // the one sent on channel 3.
    EXPECT_TRUE(passed_through(48));
    EXPECT_TRUE(passed_through(47));
}

TEST(FaderCurve, RisesFromSilenceThroughUnityAtAHundredToTheTop) {
    EXPECT_EQ(mixer_fader_gain_db(0), -INFINITY);
    EXPECT_EQ(mixer_fader_gain_db(1), MIXER_MIN_GAIN_DB);
    EXPECT_EQ(mixer_fader_gain_db(100), 0.0f);
    EXPECT_EQ(mixer_fader_gain_db(127), MIXER_MAX_GAIN_DB);
    // Comparing neighbours from 1 to 127 shows that no two of these positions share a gain.
    // Position 0 is left out because it is silence, checked above.
    for (int v = 1; v < 127; v++) {
        EXPECT_LT(mixer_fader_gain_db(v), mixer_fader_gain_db(v + 1)) << v;
        EXPECT_TRUE(engine_valid_gain_db(mixer_fader_gain_db(v))) << v;
    }
}

TEST_F(Mixing, WithoutTheOptionFadersPassThrough) {
    // The profile has faders, but without engine_enable_faders control 48 is an ordinary message
    // that must come out byte for byte and leave the gain alone.
    ASSERT_EQ(engine_set_controller(e(), controller_profile_find("apcmini")), 0);
    h->control.add(0, {0xB0, 48, 10});
    run();
    ASSERT_EQ(h->midi_out.count, 1u);
    EXPECT_EQ(h->out_bytes(0), (std::vector<uint8_t>{0xB0, 48, 10}));
    EXPECT_EQ(engine_column_gain_db(e(), 0), 0.0f);
    // A profile without faders refuses the option.
    ASSERT_EQ(engine_set_controller(e(), controller_profile_find("launchpad")), 0);
    EXPECT_EQ(engine_enable_faders(e()), -1);
}

// ---------------------------------------------------------------------------------------------
// Arguments

TEST_F(Mixing, BadArgumentsSubmitNothing) {
    // The setters must refuse before queueing anything, so the write index has to be the same
    // after all of these calls.
    uint32_t before = e()->command_queue.write_index.load();
    EXPECT_EQ(engine_set_column_gain(e(), -1, 0.0f), -1);
    EXPECT_EQ(engine_set_column_gain(e(), 8, 0.0f), -1);
    // NaN needs a case of its own: it compares false with both bounds, so a check for values below
    // the minimum or above the maximum would let it through.
    for (float db : {-60.5f, 6.01f, INFINITY, NAN}) EXPECT_EQ(engine_set_column_gain(e(), 0, db), -1) << db;
    EXPECT_EQ(engine_set_master_gain(e(), NAN), -1);
    EXPECT_EQ(engine_step_column_gain(e(), 0, NAN), -1);
    for (float pan : {-1.01f, 1.01f, NAN}) EXPECT_EQ(engine_set_column_pan(e(), 0, pan), -1) << pan;
    EXPECT_EQ(engine_set_column_mute(e(), 0, static_cast<MixerSwitch>(3)), -1);
    EXPECT_EQ(engine_set_column_solo(e(), 9, MIXER_SWITCH_ON), -1);
    EXPECT_EQ(engine_set_column_monitor(e(), 0, static_cast<MonitorMode>(-1)), -1);
    EXPECT_EQ(e()->command_queue.write_index.load(), before);
    // Commands out of range that reach the queue by another way change nothing.
    engine_submit_command(e(), CMD_SET_GAIN, 0, std::bit_cast<uint32_t>(NAN));
    // Gains and pans travel as the bits of a float in the command's integer value. These commands
    // bypass the setters' checks, so the engine has to test the range again when it applies them.
    engine_submit_command(e(), CMD_SET_PAN, 0, std::bit_cast<uint32_t>(2.0f));
    engine_submit_command(e(), CMD_SET_MUTE, 9, 1);
    engine_submit_command(e(), CMD_SET_MONITOR, 0, 7);
    run();
    MixerSettings now, defaults;
    engine_mixer_read(e(), &now);
    engine_mixer_defaults(&defaults);
    EXPECT_EQ(0, memcmp(&now, &defaults, sizeof now));
    // A command that changes nothing must leave no undo record either, or the next undo would
    // appear to do nothing.
    EXPECT_EQ(e()->undo_history.undo_index.load(), 0);
    // Both ends of the range are included, silence is accepted although it lies below -60, and 7
    // is the last valid column.
    for (float db : {-60.0f, 6.0f, 0.0f, -INFINITY}) EXPECT_EQ(engine_set_column_gain(e(), 7, db), 0) << db;
}

}  // namespace
