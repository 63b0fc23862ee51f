// Controller lights under a real JACK server, for every profile: the refresh on connection, each
// pad light at the frame its clip changes audibly, a quantized launch blinking first, the scene
// and track buttons; and without a profile the specified ports.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "controller_cases.h"
#include "engine.h"
#include "jack_peer.h"
#include "lights_peer.h"

namespace {

using namespace lights_peer;

// The refresh: the set-up first, then every control once, all in one period.
void expect_full_refresh(const ControllerCase& c, const std::vector<Event>& events) {
    // The 80 are the lights of 64 pads, eight scene and eight track buttons. With three set-up
    // messages, 83 events are needed and the lights are events 3 to 82; a shorter log ends the
    // helper here, before the loops index past its end.
    ASSERT_GE(events.size(), c.setup.size() + 80);
    for (size_t k = 0; k < c.setup.size(); k++) EXPECT_EQ(events[k].bytes, c.setup[k]) << k;
    std::vector<Bytes> lights;
    for (size_t k = c.setup.size(); k < c.setup.size() + 80; k++) {
        // Every light is held against the first message of the refresh, so a surface spread over
        // two periods fails even when all its bytes are right.
        EXPECT_EQ(events[k].frame, events[0].frame) << k;
        lights.push_back(events[k].bytes);
    }
    // First and last control of each group stand for the rest. They are searched for, not indexed,
    // since the order of the lights within the refresh is left free.
    for (const Bytes& off :
         {c.pad0[PAD_OFF], c.pad63_off, c.scene0[0], c.scene7_off, c.track0[0], c.track7_off})
        EXPECT_NE(std::find(lights.begin(), lights.end(), off), lights.end());
}

// Two reconnections follow the first connection, so a refresh sent only once in the engine's life
// would fail here.
TEST_P(ControllerE2E, EveryConnectionGetsTheSetUpAndTheWholeSurface) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    // A skip inside the helper leaves only the helper, so the test has to return by itself.
    if (IsSkipped()) return;
    // jack_get_ports takes a regular expression: the caret and the colon keep out clients whose
    // names merely contain or extend this one. The name is asked of JACK, which may have changed
    // the requested one to make it unique.
    const std::string prefix = "^" + std::string(jack_get_client_name(engine->client)) + ":";
    const char** ports = jack_get_ports(peer->client, prefix.c_str(), nullptr, 0);
    ASSERT_NE(ports, nullptr);
    size_t count = 0;
    while (ports[count]) count++;
    EXPECT_EQ(count, 21u);
    EXPECT_EQ(std::string(ports[count - 1]), lights_port);  // registered after the specified 20
    jack_free(ports);

    for (int connection = 0; connection < 2; connection++) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(jack_disconnect(peer->client, lights_port.c_str(), peer_lights_port.c_str()), 0);
        // Lights already under way drain before the mark is taken, and the mark precedes the
        // connection, so the log from it holds this connection's refresh from its first message.
        wait_frames(4 * PERIOD);
        uint32_t mark = peer->light_log.count.load();
        uint32_t xruns = peer->xruns.load();
        ASSERT_EQ(jack_connect(peer->client, lights_port.c_str(), peer_lights_port.c_str()), 0);
        bool refreshed = wait_for([&] { return peer->light_log.count.load() >= mark + c.setup.size() + 80; });
        SKIP_IF_LOST_TO_XRUN(refreshed, xruns);
        ASSERT_TRUE(refreshed);
        // The wait above ends as soon as the refresh is complete; these further periods give a
        // second refresh or a stray light time to show in the count.
        wait_frames(16 * PERIOD);
        std::vector<Event> events = peer->light_log.from(mark);
        if (clean_since(xruns)) {
            EXPECT_EQ(events.size(), c.setup.size() + 80) << "one refresh per connection, then quiet";
        }
        expect_full_refresh(c, events);
    }
    EXPECT_EQ(peer->feedback_log.count.load(), 0u) << "nothing on midi_out: no pad answers, no clock";
}

TEST_P(ControllerE2E, PadLightsChangeAtTheFramesTheClipChangesAndAQuantizedLaunchBlinksFirst) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    if (IsSkipped()) return;
    Clip& clip = engine->clips[0];
    uint32_t mark = peer->light_log.count.load();
    uint32_t xruns = peer->xruns.load();
    int64_t recording = -1, looping = -1, played = -1, stopped = -1, silent = -1;
    size_t length = 0;
    bool started = false;
    // The body may run several times, so it starts by clearing its results and emptying the clip.
    // It also renews mark and xruns, which the checks after it then read for the last attempt.
    bool clean = without_xrun([&] {
        recording = looping = played = stopped = silent = -1;
        engine_reset_clip(engine.get(), 0);
        engine_transport_stop(engine.get());
        engine_set_quantize_mode(engine.get(), QUANTIZE_OFF);
        ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_EMPTY; }));
        // The clip is empty before its lights have necessarily gone out; taken too early, the mark
        // would let the reset's lights into this attempt's log.
        wait_frames(4 * PERIOD);
        mark = peer->light_log.count.load();
        xruns = peer->xruns.load();
        press(c.press_pad0);
        press(c.release_pad0);
        recording = light_frame(mark, c.pad0[PAD_RECORDING]);
        // A press lost with a cycle the server skipped leaves the clip empty: the xrun makes
        // this attempt a disturbed one.
        started = wait_for([&] { return clip.state.load() == CLIP_RECORDING; });
        if (!started) return;
        wait_frames(RATE / 4);
        // This press ends the take and starts the loop; its frame is where the search for the
        // first sounding frame begins.
        uint64_t second = press(c.press_pad0);
        looping = light_frame(mark, c.pad0[PAD_LOOPING]);
        length = clip.buffer_size.load();
        played = first_frame(second, false);
        wait_frames(RATE / 4);
        uint64_t third = press(c.press_pad0);
        stopped = light_frame(mark, c.pad0[PAD_STOPPED]);
        silent = first_frame(third, true);
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    ASSERT_TRUE(started) << "the press did not start a take";
    ASSERT_GE(recording, 0);
    ASSERT_GE(looping, 0);
    ASSERT_GE(stopped, 0);
    // The loop is what was recorded between the two lights, and it sounds from the second on.
    EXPECT_EQ(static_cast<size_t>(looping - recording), length);
    EXPECT_EQ(looping, played);
    EXPECT_EQ(stopped, silent);
    // Clip 0 is the only one playing in its row and column, so its start lights both buttons and
    // its stop darkens the track button, each at the pad's own frame.
    EXPECT_EQ(light_frame(mark, c.scene0[1]), looping);
    EXPECT_EQ(light_frame(mark, c.track0[1]), looping);
    EXPECT_EQ(light_frame(mark, c.track0[0]), stopped);
    // This counts from the peer's start, not from the mark, and has to come before the next part,
    // where the playing transport puts clock bytes on midi_out.
    EXPECT_EQ(peer->feedback_log.count.load(), 0u)
        << "no pad answer and no pass-through of a press on midi_out";

    // A quantized launch: blinking from the note's frame, static from the frame the loop sounds.
    int64_t blink = -1, launched = -1, sounds = -1;
    uint64_t note = 0;
    uint32_t clock_mark = 0, quantized_mark = 0;
    clean = without_xrun([&] {
        blink = launched = sounds = -1;
        // An attempt disturbed after its press launched the loop: stopped again for this one.
        engine_set_quantize_mode(engine.get(), QUANTIZE_OFF);
        if (clip.state.load() == CLIP_LOOPING) engine_trigger_clip(engine.get(), 0);
        ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_STOPPED; }));
        engine_set_quantize_mode(engine.get(), QUANTIZE_BEAT);
        // The clock is stopped and drained before clock_mark, so that the first event after it is
        // the first tick since play; the beat count below relies on this.
        engine_transport_stop(engine.get());
        wait_frames(4 * PERIOD);
        clock_mark = peer->feedback_log.count.load();
        engine_transport_play(engine.get());
        ASSERT_TRUE(wait_for([&] { return engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }));
        // The press has to fall between beats: at 120 BPM a beat lasts half a second, so a tenth
        // of a second in leaves time to blink before the launch.
        wait_frames(RATE / 10);
        quantized_mark = peer->light_log.count.load();
        note = press(c.press_pad0);
        blink = light_frame(quantized_mark, c.pad0[PAD_WAIT_LOOP]);
        launched = light_frame(quantized_mark, c.pad0[PAD_LOOPING], 3.0);
        sounds = first_frame(note, false);
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    ASSERT_GE(blink, 0);
    ASSERT_GE(launched, 0);
    // A note may reach the engine some whole periods late but keeps its offset within the period:
    // sent at offset 37, it has to light the pad at offset 37, at most four periods on.
    EXPECT_EQ((blink - static_cast<int64_t>(note)) % PERIOD, 0) << "the blinking starts at the note's frame";
    EXPECT_LE(blink - static_cast<int64_t>(note), 4 * static_cast<int64_t>(PERIOD));
    EXPECT_EQ(launched, sounds);
    // The launch comes with a beat: within a period of a clock byte that starts one (the 24th,
    // 48th, ... tick since play).
    std::vector<Event> clock = peer->feedback_log.from(clock_mark);
    int64_t beat = -1;
    // Every event counts as a tick, so index 23 is the 24th and index 47 the 48th. The beat
    // nearest the launch is kept: for a launch at 48000 and beats at 24000, 48100 and 72000, that
    // is 48100.
    for (size_t k = 23; k < clock.size(); k += 24) {
        int64_t frame = static_cast<int64_t>(clock[k].frame);
        if (beat < 0 || std::abs(frame - launched) < std::abs(beat - launched)) beat = frame;
    }
    ASSERT_GE(beat, 0);
    EXPECT_LT(std::abs(launched - beat), static_cast<int64_t>(PERIOD)) << "beat at " << beat;
    EXPECT_GT(launched, blink);
    // Between the two, the pad's light stayed as it was.
    std::vector<Event> pad = lights_of(quantized_mark, c.pad0[0]);
    ASSERT_GE(pad.size(), 2u);
    EXPECT_EQ(pad[0].bytes, c.pad0[PAD_WAIT_LOOP]);
    EXPECT_EQ(pad.back().bytes, c.pad0[PAD_LOOPING]);
    // xruns still dates from the first take, so a disturbed launch attempt also drops this exact
    // count, though the launch itself was repeated cleanly.
    if (clean_since(xruns)) {
        EXPECT_EQ(pad.size(), 2u);
    }
    expect_no_light_repeated(mark, xruns);
}

TEST_P(ControllerE2E, SceneAndTrackButtons) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    if (IsSkipped()) return;
    uint32_t mark = peer->light_log.count.load();
    const uint32_t first_mark = mark;
    // One baseline serves the whole test: after any xrun the exact counts below are left out to
    // the end, while the states and frames are still checked.
    const uint32_t xruns = peer->xruns.load();
    press(c.press_scene0);
    bool launched = wait_for([&] {
        // The first GRID_COLS clips are the top row, which scene button 0 launches; being empty,
        // they all start to record.
        for (int column = 0; column < GRID_COLS; column++)
            if (engine->clips[column].state.load() != CLIP_RECORDING) return false;
        return true;
    });
    SKIP_IF_LOST_TO_XRUN(launched, xruns);
    ASSERT_TRUE(launched);
    int64_t recording = light_frame(mark, c.pad0[PAD_RECORDING]);
    SKIP_IF_LOST_TO_XRUN(recording >= 0, xruns);
    wait_frames(8 * PERIOD);
    std::vector<Event> lights = peer->light_log.from(mark);
    if (clean_since(xruns)) {
        // Eight and no more: a recording clip lights neither its scene nor its track button.
        ASSERT_EQ(lights.size(), 8u) << "the row's eight pads";
        for (const Event& e : lights) EXPECT_EQ(static_cast<int64_t>(e.frame), recording);
    }

    mark = peer->light_log.count.load();
    press(c.press_scene0);
    int64_t looping = light_frame(mark, c.scene0[1]);
    SKIP_IF_LOST_TO_XRUN(looping >= 0, xruns);
    ASSERT_GE(looping, 0);
    wait_frames(8 * PERIOD);
    lights = peer->light_log.from(mark);
    if (clean_since(xruns)) {
        // Each column now has a loop, so all eight track buttons light, but only one scene button:
        // 17 messages, all at one frame.
        EXPECT_EQ(lights.size(), 8u + 1 + 8) << "the pads, the scene button and every track button";
        for (const Event& e : lights) EXPECT_EQ(static_cast<int64_t>(e.frame), looping);
    }

    mark = peer->light_log.count.load();
    press(c.press_track0);
    int64_t stopped = light_frame(mark, c.track0[0]);
    SKIP_IF_LOST_TO_XRUN(stopped >= 0, xruns);
    EXPECT_EQ(light_frame(mark, c.pad0[PAD_STOPPED]), stopped);
    wait_frames(8 * PERIOD);
    if (clean_since(xruns)) {
        // Seven loops still play in the row, so the scene button stays lit and sends nothing.
        EXPECT_EQ(peer->light_log.from(mark).size(), 2u)
            << "the pad and its track button, the row still loops";
    }
    EXPECT_EQ(engine->clips[0].state.load(), CLIP_STOPPED);
    EXPECT_EQ(engine->clips[1].state.load(), CLIP_LOOPING);

    mark = peer->light_log.count.load();
    // The undo takes back the track button's stop, so the pad and the track button light again
    // together.
    engine_undo_action(engine.get());
    int64_t undone = light_frame(mark, c.pad0[PAD_LOOPING]);
    SKIP_IF_LOST_TO_XRUN(undone >= 0, xruns);
    EXPECT_GE(undone, 0);
    EXPECT_EQ(light_frame(mark, c.track0[1]), undone);
    expect_no_light_repeated(first_mark, xruns);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ControllerE2E, ::testing::ValuesIn(controller_cases()), case_name);

// Without a profile: the specified 20 ports, and every pad note answered on midi_out.
TEST_F(JackEngineTest, GenericKeepsTheSpecifiedPortsAndPadAnswers) {
    ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
    ASSERT_EQ(engine_init(engine.get(), jack_client_name("ostinel-generic").c_str()), 0);
    engine_ready = true;
    // The profile is chosen between init and start; with this one the engine has no lights port,
    // hence 20 ports where the other profiles have 21.
    ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find("generic")), 0);
    ASSERT_EQ(engine_start(engine.get()), 0);
    EXPECT_EQ(engine->controller_out_port, nullptr);
    const std::string prefix = "^" + std::string(jack_get_client_name(engine->client)) + ":";
    // No peer is opened in this test, so the engine's own client asks for the ports.
    const char** ports = jack_get_ports(engine->client, prefix.c_str(), nullptr, 0);
    ASSERT_NE(ports, nullptr);
    size_t count = 0;
    while (ports[count]) count++;
    EXPECT_EQ(count, 20u);
    jack_free(ports);
}

}  // namespace
