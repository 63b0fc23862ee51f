// The mixer under a real server in freewheel (no cycle passed over), heard sample for sample by
// our own peer: a gain ramp that never leaves the span between the old and the new gain, a mute
// that keeps the loop in phase, solo, monitoring that passes the input and never doubles a take,
// and the APC mini's faders with the undo of a fader move.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "period_peer.h"
#include "ramp.h"

namespace {

constexpr jack_nframes_t PERIOD = 256;
constexpr jack_nframes_t RATE = 48000;
constexpr uint64_t LOG_FRAMES = PEER_LOG_FRAMES;

float full_scale(uint64_t) { return 1.0f; }

struct MixerE2E : PeriodE2E {
    void SetUp() override {}

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        PeriodE2E::TearDown();
    }

    void start(int columns, Peer::Signal signal) {
        ASSERT_NO_FATAL_FAILURE(start_all(RATE, PERIOD, false, columns, LOG_FRAMES));
        peer->signal.store(signal);
        ASSERT_TRUE(freewheel(true));
    }

    Clip& clip(int index) { return engine->clips[index]; }

    // A take of about `frames` frames, ended into a loop.
    void record_loop(int index, uint64_t frames) {
        engine_trigger_clip(engine.get(), index);
        ASSERT_TRUE(wait_for([&] { return clip(index).state.load() == CLIP_RECORDING; }));
        wait_frames(frames);
        engine_trigger_clip(engine.get(), index);
        ASSERT_TRUE(wait_for([&] { return clip(index).state.load() == CLIP_LOOPING; }));
    }

    // Starts the log afresh; returns its first frame.
    uint64_t fresh_log() {
        peer->restart_log.store(true);
        EXPECT_TRUE(wait_for([&] { return !peer->restart_log.load(); }));
        return peer->log_from.load();
    }

    // What column `column` heard from the log's start to the newest frame heard.
    std::vector<float> heard(int column) {
        uint64_t from = peer->log_from.load();
        uint64_t to = peer->received_frames.load(std::memory_order_acquire);
        std::vector<float> v;
        for (uint64_t f = from; f < to; f++) v.push_back(peer->received_at(f, column));
        return v;
    }

    // Runs `change`, then lets `frames` more frames be heard.
    template <class Change>
    void then(Change change, uint64_t frames) {
        change();
        wait_frames(frames);
    }
};

size_t first_differing(const std::vector<float>& v, float value, size_t from = 0) {
    size_t k = from;
    while (k < v.size() && v[k] == value) k++;
    return k;
}

// ---------------------------------------------------------------------------------------------

TEST_F(MixerE2E, FullScaleLoopAtMinusSixDbReadsHalfAndEveryRampSampleLiesBetween) {
    ASSERT_NO_FATAL_FAILURE(start(1, full_scale));
    ASSERT_NO_FATAL_FAILURE(record_loop(0, 4800));
    wait_frames(4 * PERIOD);
    fresh_log();
    wait_frames(2 * PERIOD);
    then([&] { engine_set_column_gain(engine.get(), 0, -6.02f); }, 8 * PERIOD);
    std::vector<float> v = heard(0);
    // The factor the gain settles on: 10^(-6.02 / 20), to the float.
    const float target = v.back();
    ASSERT_NEAR(target, std::pow(10.0f, -6.02f / 20.0f), 1e-6f);
    size_t start = first_differing(v, 1.0f);
    ASSERT_GE(start, PERIOD) << "full scale before the change";
    ASSERT_LT(start + 4 * PERIOD, v.size());
    for (size_t k = start; k < start + MIXER_RAMP_FRAMES; k++) {
        ASSERT_LT(v[k], 1.0f) << k - start;
        ASSERT_GE(v[k], target) << k - start;
        ASSERT_LE(v[k], v[k - 1]) << k - start;
    }
    EXPECT_GT(v[start + MIXER_RAMP_FRAMES - 2], target) << "the ramp lasts its 64 frames";
    for (size_t k = start + MIXER_RAMP_FRAMES - 1; k < v.size(); k++) ASSERT_EQ(v[k], target) << k - start;
    EXPECT_NEAR(v.back(), 0.5f, 1e-4f);
}

// A loop of distinct samples, muted and unmuted 1.5 loops later: every sample heard before the
// mute and after the unmute's ramp is the take's sample where the song is, as if it never stopped.
TEST_F(MixerE2E, MuteRampsToSilenceAndUnmuteOneAndAHalfLoopsLaterIsInPhase) {
    ASSERT_NO_FATAL_FAILURE(start(2, ramp));
    ASSERT_NO_FATAL_FAILURE(record_loop(1, 6000));
    const size_t length = clip(1).buffer_size.load();
    ASSERT_GT(length, 1000u);
    std::vector<float> take(clip(1).buffer, clip(1).buffer + length);
    wait_frames(2 * length);
    fresh_log();
    wait_frames(length / 2);
    then([&] { engine_set_column_mute(engine.get(), 1, MIXER_SWITCH_ON); }, 3 * length / 2);
    then([&] { engine_set_column_mute(engine.get(), 1, MIXER_SWITCH_OFF); }, length);
    std::vector<float> v = heard(1);
    ASSERT_GT(v.size(), 3 * length);
    // Where the log begins in the take.
    size_t phase = 0;
    while (phase < length && take[phase] != v[0]) phase++;
    ASSERT_LT(phase, length) << "the log begins with the loop";
    auto expected = [&](size_t k) { return take[(phase + k) % length]; };
    size_t mute_at = 0;
    while (mute_at < v.size() && v[mute_at] == expected(mute_at)) mute_at++;
    ASSERT_LT(mute_at, v.size());
    size_t silent_from = mute_at + MIXER_RAMP_FRAMES - 1;
    for (size_t k = mute_at; k < silent_from; k++) {
        ASSERT_LE(v[k], expected(k)) << k;
        ASSERT_GE(v[k], 0.0f) << k;
    }
    size_t silent_to = first_differing(v, 0.0f, silent_from);
    EXPECT_GE(silent_to - silent_from, 3 * length / 2 - 2 * PERIOD) << "silent for the 1.5 loops muted";
    ASSERT_LT(silent_to + MIXER_RAMP_FRAMES, v.size());
    for (size_t k = silent_to; k + 1 < silent_to + MIXER_RAMP_FRAMES; k++) ASSERT_LE(v[k], expected(k)) << k;
    for (size_t k = silent_to + MIXER_RAMP_FRAMES - 1; k < v.size(); k++) ASSERT_EQ(v[k], expected(k)) << k;
}

TEST_F(MixerE2E, SoloOfTwoColumnsSilencesTheOtherSix) {
    ASSERT_NO_FATAL_FAILURE(start(NUM_CHANNELS, full_scale));
    engine_trigger_scene(engine.get(), 0);
    ASSERT_TRUE(wait_for([&] { return clip(7).state.load() == CLIP_RECORDING; }));
    wait_frames(4800);
    engine_trigger_scene(engine.get(), 0);
    ASSERT_TRUE(wait_for([&] { return clip(7).state.load() == CLIP_LOOPING; }));
    engine_set_column_solo(engine.get(), 2, MIXER_SWITCH_ON);
    engine_set_column_solo(engine.get(), 5, MIXER_SWITCH_ON);
    ASSERT_TRUE(wait_for([&] { return engine_column_soloed(engine.get(), 5); }));
    wait_frames(2 * PERIOD);
    fresh_log();
    wait_frames(4 * PERIOD);
    for (int c = 0; c < NUM_CHANNELS; c++) {
        std::vector<float> v = heard(c);
        ASSERT_GE(v.size(), 4u * PERIOD);
        float expected = c == 2 || c == 5 ? 1.0f : 0.0f;
        EXPECT_EQ(first_differing(v, expected), v.size()) << "column " << c;
    }
}

// Monitoring on passes the input as it comes (the peer's ramp, consecutive frames); auto passes
// it only while the column records; the take is the input, once.
TEST_F(MixerE2E, MonitoringOnAndAutoAndATakeMadeWhileMonitoringIsTheInput) {
    ASSERT_NO_FATAL_FAILURE(start(5, ramp));
    auto consecutive = [](const std::vector<float>& v, size_t from, size_t to) {
        for (size_t k = from + 1; k < to; k++)
            if (ramp_distance(v[k - 1], v[k]) != 1) return k;
        return to;
    };
    engine_set_column_monitor(engine.get(), 3, MONITOR_ON);
    engine_set_column_monitor(engine.get(), 4, MONITOR_AUTO);
    ASSERT_TRUE(wait_for([&] { return engine_column_monitor(engine.get(), 4) == MONITOR_AUTO; }));
    wait_frames(2 * PERIOD);
    fresh_log();
    wait_frames(4 * PERIOD);
    std::vector<float> on = heard(3);
    EXPECT_GT(on[0], 0.0f);
    EXPECT_EQ(consecutive(on, 0, on.size()), on.size());
    std::vector<float> idle = heard(4);
    EXPECT_EQ(first_differing(idle, 0.0f), idle.size()) << "auto: nothing records";

    ASSERT_NO_FATAL_FAILURE(record_loop(2 * GRID_COLS + 4, 4800));
    const Clip& take = clip(2 * GRID_COLS + 4);
    const size_t length = take.buffer_size.load();
    for (size_t k = 1; k < length; k++) ASSERT_EQ(ramp_distance(take.buffer[k - 1], take.buffer[k]), 1) << k;
    // Now it hears the loop alone, once the monitored input has ramped out.
    wait_frames(2 * PERIOD);
    fresh_log();
    wait_frames(length + 4 * PERIOD);
    std::vector<float> after = heard(4);
    size_t phase = 0;
    while (phase < length && take.buffer[phase] != after[0]) phase++;
    ASSERT_LT(phase, length) << "the loop alone, no input added";
    for (size_t k = 0; k < after.size(); k++) ASSERT_EQ(after[k], take.buffer[(phase + k) % length]) << k;
}

// With --controller apcmini --faders the first fader sets column 0's gain; a move of the fader,
// many control changes, is one undo record.
TEST_F(MixerE2E, ApcMiniFadersSetTheGainAndAnUndoPutsTheFaderMoveBack) {
    configure_engine = [](Engine* e) {
        engine_set_controller(e, controller_profile_find("apcmini"));
        engine_enable_faders(e);
    };
    ASSERT_NO_FATAL_FAILURE(start(1, full_scale));
    ASSERT_NO_FATAL_FAILURE(record_loop(0, 4800));
    wait_frames(2 * PERIOD);
    // The fader falls from 100 (0 dB) to the bottom, a control change every 64 frames.
    uint64_t at = peer->frames.load() + RATE;  // far enough ahead for a freewheeling server
    uint32_t base = peer->scheduled.load();
    uint32_t count = 0;
    for (int value = 100; value >= 0; value -= 5, count++)
        peer->schedule[base + count] = Peer::ScheduledNote{at + 64 * count, false, 48, 0xB0, false,
                                                           static_cast<uint8_t>(value)};
    peer->scheduled.store(base + count, std::memory_order_release);
    ASSERT_TRUE(wait_for([&] { return engine_column_gain_db(engine.get(), 0) == -INFINITY; }));
    wait_frames(2 * PERIOD);
    fresh_log();
    wait_frames(2 * PERIOD);
    std::vector<float> down = heard(0);
    EXPECT_EQ(first_differing(down, 0.0f), down.size()) << "the fader's bottom is silence";
    EXPECT_EQ(peer->missed_notes.load(), 0u);

    engine_undo_action(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine_column_gain_db(engine.get(), 0) == 0.0f; }));
    wait_frames(2 * PERIOD);
    fresh_log();
    wait_frames(2 * PERIOD);
    std::vector<float> back = heard(0);
    EXPECT_EQ(first_differing(back, 1.0f), back.size()) << "one undo: the gain before the whole move";
    // The faders' control changes were the mixer's: none went out on midi_out.
    for (const ReceivedEvent& e : events_from(0)) EXPECT_NE(e.bytes[0] & 0xF0, 0xB0);
}

// The ports the engine's client has, by short name.
std::set<std::string> ports_of(jack_client_t* client, const char* name) {
    std::set<std::string> names;
    const char** ports = jack_get_ports(client, (std::string("^") + name + ":").c_str(), nullptr, 0);
    for (const char** p = ports; p && *p; p++) names.insert(std::string(*p).substr(strlen(name) + 1));
    jack_free(ports);
    return names;
}

std::set<std::string> specified_ports() {
    std::set<std::string> names = {"midi_control_in", "midi_scene_in", "midi_clock_in", "midi_out"};
    for (int c = 0; c < NUM_CHANNELS; c++) {
        names.insert("audio_in_" + std::to_string(c));
        names.insert("audio_out_" + std::to_string(c));
    }
    return names;
}

TEST_F(MixerE2E, WithoutMasterTheClientHasTheSpecifiedPortsOnly) {
    ASSERT_NO_FATAL_FAILURE(start(1, full_scale));
    EXPECT_EQ(ports_of(peer->client, engine->client_name), specified_ports());
}

// --master: two more outputs with the columns after gain and mute, panned with equal power: the
// peer listens to them instead of the columns.
TEST_F(MixerE2E, PanPutsAColumnIntoTheMasterOutputsWithEqualPower) {
    configure_engine = [](Engine* e) { ASSERT_EQ(engine_enable_master(e), 0); };
    ASSERT_NO_FATAL_FAILURE(start(2, full_scale));
    std::set<std::string> expected = specified_ports();
    expected.insert("master_out_l");
    expected.insert("master_out_r");
    EXPECT_EQ(ports_of(peer->client, engine->client_name), expected);
    const char* sides[] = {"master_out_l", "master_out_r"};
    for (int side = 0; side < 2; side++) {
        std::string column = jack_peer_port(engine->client, ("audio_out_" + std::to_string(side)).c_str());
        ASSERT_EQ(jack_disconnect(peer->client, column.c_str(), jack_port_name(peer->receive[side])), 0);
        ASSERT_EQ(jack_connect(peer->client, jack_peer_port(engine->client, sides[side]).c_str(),
                               jack_port_name(peer->receive[side])),
                  0);
    }
    ASSERT_NO_FATAL_FAILURE(record_loop(0, 4800));
    engine_set_column_gain(engine.get(), 1, -INFINITY);  // column 1 silent: it records nothing anyway
    struct Case {
        float pan, left, right;
    };
    const float centre = std::sqrt(0.5f);
    for (Case c : {Case{-1.0f, 1.0f, 0.0f}, Case{0.0f, centre, centre}, Case{1.0f, 0.0f, 1.0f}}) {
        SCOPED_TRACE(c.pan);
        engine_set_column_pan(engine.get(), 0, c.pan);
        ASSERT_TRUE(wait_for([&] { return engine_column_pan(engine.get(), 0) == c.pan; }));
        wait_frames(4 * PERIOD);
        fresh_log();
        wait_frames(2 * PERIOD);
        std::vector<float> left = heard(0), right = heard(1);
        ASSERT_GE(left.size(), PERIOD);
        for (size_t k = 0; k < left.size() && k < right.size(); k++) {
            ASSERT_NEAR(left[k], c.left, 1e-6f) << k;
            ASSERT_NEAR(right[k], c.right, 1e-6f) << k;
            ASSERT_NEAR(left[k] * left[k] + right[k] * right[k], 1.0f, 1e-5f) << k;
        }
    }
}

}  // namespace
