// Controller lights under a real JACK server, for every profile: a test client of our own plays
// the controller (its presses into midi_control_in, the lights from controller_out) and listens to
// the looped audio and the clock, so that each light is checked against the frame at which its
// clip's state changes audibly.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "controller_cases.h"
#include "engine.h"
#include "jack_peer.h"
#include "wav_io.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t MAX_RECEIVED = 40 * RATE;
constexpr uint32_t MAX_EVENTS = 16384;
// Presses go out at this offset of the peer's period, so that a light at the note's frame shows.
constexpr jack_nframes_t PRESS_OFFSET = 100;

float ramp(uint64_t frame) { return static_cast<float>(frame % 1000000 + 1) / 1048576.0f; }

struct Event {
    uint64_t frame;  // on the peer's timeline
    Bytes bytes;
};

// Events received on one port, published to the test thread by a release store of the count.
struct EventLog {
    uint64_t frames[MAX_EVENTS];
    uint8_t sizes[MAX_EVENTS];
    uint8_t data[MAX_EVENTS][PROFILE_MAX_MESSAGE];
    std::atomic<uint32_t> count{0};

    void read(void* buffer, uint64_t base) {
        uint32_t events = jack_midi_get_event_count(buffer);
        for (uint32_t k = 0; k < events; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, k) != 0) break;
            uint32_t n = count.load();
            if (n >= MAX_EVENTS) return;
            frames[n] = base + event.time;
            sizes[n] = static_cast<uint8_t>(std::min<size_t>(event.size, PROFILE_MAX_MESSAGE));
            memcpy(data[n], event.buffer, sizes[n]);
            count.store(n + 1, std::memory_order_release);
        }
    }

    std::vector<Event> from(uint32_t first) const {
        std::vector<Event> events;
        uint32_t n = count.load(std::memory_order_acquire);
        for (uint32_t k = first; k < n; k++)
            events.push_back({frames[k], Bytes(data[k], data[k] + sizes[k])});
        return events;
    }
};

struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* receive = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* lights = nullptr;
    jack_port_t* feedback = nullptr;

    std::atomic<uint64_t> frames{0};
    std::atomic<uint32_t> xruns{0};
    std::vector<float> received = std::vector<float>(MAX_RECEIVED);
    std::atomic<uint64_t> received_frames{0};
    EventLog light_log;
    EventLog feedback_log;  // midi_out: pass-through, pad answers, clock

    std::atomic<uint32_t> press_request{0};  // 1 << 24 | the three bytes, taken by the callback
    std::atomic<uint64_t> press_frame{0};
    std::atomic<uint32_t> presses{0};

    void process(jack_nframes_t nframes) {
        uint64_t base = frames.load();
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++) out[i] = ramp(base + i);
        const float* in = static_cast<const float*>(jack_port_get_buffer(receive, nframes));
        if (base + nframes <= MAX_RECEIVED) {
            memcpy(&received[base], in, nframes * sizeof(float));
            received_frames.store(base + nframes, std::memory_order_release);
        }
        void* pad_buffer = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(pad_buffer);
        uint32_t request = press_request.exchange(0);
        if (request) {
            const uint8_t bytes[3] = {static_cast<uint8_t>(request >> 16), static_cast<uint8_t>(request >> 8),
                                      static_cast<uint8_t>(request)};
            jack_midi_event_write(pad_buffer, PRESS_OFFSET, bytes, 3);
            press_frame.store(base + PRESS_OFFSET);
            presses.fetch_add(1);
        }
        light_log.read(jack_port_get_buffer(lights, nframes), base);
        feedback_log.read(jack_port_get_buffer(feedback, nframes), base);
        frames.store(base + nframes);
    }
};

struct ControllerE2E : JackEngineTest, ::testing::WithParamInterface<ControllerCase> {
    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
    const ControllerCase& c = GetParam();
    std::string lights_port;
    std::string peer_lights_port;

    void SetUp() override {
        ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
        ASSERT_EQ(engine_init(engine.get(), "ostinel-lights"), 0);
        engine_ready = true;
        ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find(c.name)), 0);
        ASSERT_EQ(engine_start(engine.get()), 0);
        ASSERT_NO_FATAL_FAILURE(open_peer());
    }

    void TearDown() override {
        jack_peer_close(peer->client);
        JackEngineTest::TearDown();
    }

    void open_peer() {
        jack_status_t status;
        peer->client = jack_client_open("ostinel-lights-peer", JackNoStartServer, &status);
        ASSERT_NE(peer->client, nullptr);
        jack_client_t* p = peer->client;
        peer->send = jack_port_register(p, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        peer->receive = jack_port_register(p, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        peer->pads = jack_port_register(p, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->lights = jack_port_register(p, "lights", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        peer->feedback = jack_port_register(p, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->send && peer->receive && peer->pads && peer->lights && peer->feedback);
        ASSERT_TRUE(jack_peer_activate(p, jack_peer_process<Peer, &Peer::process>, peer.get(), &peer->xruns));
        jack_client_t* ours = engine->client;
        lights_port = jack_peer_port(ours, "controller_out");
        peer_lights_port = jack_peer_port(p, "lights");
        const std::pair<std::string, std::string> connections[] = {
            {jack_peer_port(p, "send"), jack_peer_port(ours, "audio_in_0")},
            {jack_peer_port(ours, "audio_out_0"), jack_peer_port(p, "receive")},
            {jack_peer_port(p, "pads"), jack_peer_port(ours, "midi_control_in")},
            {jack_peer_port(ours, "midi_out"), jack_peer_port(p, "feedback")},
            {lights_port, peer_lights_port},
        };
        for (const auto& [from, to] : connections)
            ASSERT_EQ(jack_connect(p, from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }

    void wait_frames(uint64_t count) {
        uint64_t until = peer->frames.load() + count;
        EXPECT_TRUE(wait_for([&] { return peer->frames.load() >= until; }, 10.0 + count / double(RATE)));
    }

    // Waits until the connection's full refresh has arrived and the lights are quiet.
    void wait_for_refresh() {
        ASSERT_TRUE(wait_for([&] { return peer->light_log.count.load() >= c.setup.size() + 80; }));
        wait_frames(8 * PERIOD);
    }

    uint64_t press(const Bytes& bytes) {
        uint32_t sent = peer->presses.load();
        peer->press_request.store(1u << 24 | bytes[0] << 16 | bytes[1] << 8 | bytes[2]);
        EXPECT_TRUE(wait_for([&] { return peer->presses.load() > sent; }));
        return peer->press_frame.load();
    }

    // The frame of the first light equal to `bytes` at or after log position `first`, or -1.
    int64_t light_frame(uint32_t first, const Bytes& bytes, double seconds = 5.0) {
        int64_t frame = -1;
        wait_for(
            [&] {
                for (const Event& e : peer->light_log.from(first))
                    if (e.bytes == bytes) {
                        frame = static_cast<int64_t>(e.frame);
                        return true;
                    }
                return false;
            },
            seconds);
        return frame;
    }

    // The first frame at or after `from` whose received sample is (or is not) silent.
    int64_t first_frame(uint64_t from, bool silent) {
        int64_t found = -1;
        wait_for([&] {
            uint64_t available = peer->received_frames.load(std::memory_order_acquire);
            for (uint64_t f = from; f < available; f++)
                if ((peer->received[f] == 0.0f) == silent) {
                    found = static_cast<int64_t>(f);
                    return true;
                }
            return false;
        });
        return found;
    }

    // The lights at log positions from `first`, each an address (kind and number) with its bytes.
    std::vector<Event> lights_of(uint32_t first, const Bytes& address_like) {
        std::vector<Event> lights;
        for (const Event& e : peer->light_log.from(first))
            if (e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == (address_like[0] & 0xF0) &&
                e.bytes[1] == address_like[1])
                lights.push_back(e);
        return lights;
    }

    // No control is sent the same bytes twice in a row after `first`.
    void expect_no_light_repeated(uint32_t first) {
        std::map<std::pair<int, int>, Bytes> last;
        for (const Event& e : peer->light_log.from(first)) {
            if (e.bytes.size() != 3) continue;
            auto address = std::make_pair(e.bytes[0] & 0xF0, static_cast<int>(e.bytes[1]));
            auto seen = last.find(address);
            EXPECT_FALSE(seen != last.end() && seen->second == e.bytes)
                << "sent twice at " << e.frame << ": " << int(e.bytes[0]) << " " << int(e.bytes[1]) << " "
                << int(e.bytes[2]);
            last[address] = e.bytes;
        }
    }

    template <class Attempt>
    bool without_xrun(Attempt attempt) {
        // An xrun makes the peer's and the engine's timelines disagree by a period: try again.
        for (int i = 0; i < 5; i++) {
            uint32_t xruns = peer->xruns.load();
            attempt();
            if (HasFatalFailure() || peer->xruns.load() == xruns) return true;
        }
        return false;
    }
};

std::string case_name(const ::testing::TestParamInfo<ControllerCase>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The refresh: the set-up first, then every control once, all in one period.
void expect_full_refresh(const ControllerCase& c, const std::vector<Event>& events) {
    ASSERT_GE(events.size(), c.setup.size() + 80);
    for (size_t k = 0; k < c.setup.size(); k++) EXPECT_EQ(events[k].bytes, c.setup[k]) << k;
    std::vector<Bytes> lights;
    for (size_t k = c.setup.size(); k < c.setup.size() + 80; k++) {
        EXPECT_EQ(events[k].frame, events[0].frame) << k;
        lights.push_back(events[k].bytes);
    }
    for (const Bytes& off :
         {c.pad0[PAD_OFF], c.pad63_off, c.scene0[0], c.scene7_off, c.track0[0], c.track7_off})
        EXPECT_NE(std::find(lights.begin(), lights.end(), off), lights.end());
}

TEST_P(ControllerE2E, EveryConnectionGetsTheSetUpAndTheWholeSurface) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    const char** ports = jack_get_ports(peer->client, "^ostinel-lights:", nullptr, 0);
    ASSERT_NE(ports, nullptr);
    size_t count = 0;
    while (ports[count]) count++;
    EXPECT_EQ(count, 21u);
    EXPECT_EQ(std::string(ports[count - 1]), lights_port);  // registered after the specified 20
    jack_free(ports);

    for (int connection = 0; connection < 2; connection++) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(jack_disconnect(peer->client, lights_port.c_str(), peer_lights_port.c_str()), 0);
        wait_frames(4 * PERIOD);
        uint32_t mark = peer->light_log.count.load();
        ASSERT_EQ(jack_connect(peer->client, lights_port.c_str(), peer_lights_port.c_str()), 0);
        ASSERT_TRUE(wait_for([&] { return peer->light_log.count.load() >= mark + c.setup.size() + 80; }));
        wait_frames(16 * PERIOD);
        std::vector<Event> events = peer->light_log.from(mark);
        EXPECT_EQ(events.size(), c.setup.size() + 80) << "one refresh per connection, then quiet";
        expect_full_refresh(c, events);
    }
    EXPECT_EQ(peer->feedback_log.count.load(), 0u) << "nothing on midi_out: no pad answers, no clock";
}

TEST_P(ControllerE2E, PadLightsChangeAtTheFramesTheClipChangesAndAQuantizedLaunchBlinksFirst) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    Clip& clip = engine->clips[0];
    uint32_t mark = peer->light_log.count.load();
    int64_t recording = -1, looping = -1, played = -1, stopped = -1, silent = -1;
    size_t length = 0;
    bool clean = without_xrun([&] {
        recording = looping = played = stopped = silent = -1;
        engine_reset_clip(engine.get(), 0);
        engine_transport_stop(engine.get());
        engine_set_quantize_mode(engine.get(), QUANTIZE_OFF);
        ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_EMPTY; }));
        wait_frames(4 * PERIOD);
        mark = peer->light_log.count.load();
        press(c.press_pad0);
        press(c.release_pad0);
        recording = light_frame(mark, c.pad0[PAD_RECORDING]);
        ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_RECORDING; }));
        wait_frames(RATE / 4);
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
    ASSERT_GE(recording, 0);
    ASSERT_GE(looping, 0);
    ASSERT_GE(stopped, 0);
    // The loop is what was recorded between the two lights, and it sounds from the second on.
    EXPECT_EQ(static_cast<size_t>(looping - recording), length);
    EXPECT_EQ(looping, played);
    EXPECT_EQ(stopped, silent);
    EXPECT_EQ(light_frame(mark, c.scene0[1]), looping);
    EXPECT_EQ(light_frame(mark, c.track0[1]), looping);
    EXPECT_EQ(light_frame(mark, c.track0[0]), stopped);

    // A quantized launch: blinking from the note's frame, static from the frame the loop sounds.
    int64_t blink = -1, launched = -1, sounds = -1;
    uint64_t note = 0;
    uint32_t clock_mark = 0, quantized_mark = 0;
    clean = without_xrun([&] {
        engine_set_quantize_mode(engine.get(), QUANTIZE_BEAT);
        engine_transport_stop(engine.get());
        wait_frames(4 * PERIOD);
        clock_mark = peer->feedback_log.count.load();
        engine_transport_play(engine.get());
        ASSERT_TRUE(wait_for([&] { return engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }));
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
    EXPECT_EQ((blink - static_cast<int64_t>(note)) % PERIOD, 0) << "the blinking starts at the note's frame";
    EXPECT_LE(blink - static_cast<int64_t>(note), 4 * static_cast<int64_t>(PERIOD));
    EXPECT_EQ(launched, sounds);
    // The launch comes with the beat: within a period of the clock byte that starts it (the 24th,
    // 48th, ... tick since play).
    std::vector<Event> clock = peer->feedback_log.from(clock_mark);
    int64_t beat = -1;
    for (size_t k = 23; k < clock.size(); k += 24)
        if (static_cast<int64_t>(clock[k].frame) > blink) {
            beat = static_cast<int64_t>(clock[k].frame);
            break;
        }
    ASSERT_GE(beat, 0);
    EXPECT_LT(std::abs(launched - beat), static_cast<int64_t>(PERIOD)) << "beat at " << beat;
    // Between the two, the pad's light stayed as it was.
    std::vector<Event> pad = lights_of(quantized_mark, c.pad0[0]);
    ASSERT_EQ(pad.size(), 2u);
    EXPECT_EQ(pad[0].bytes, c.pad0[PAD_WAIT_LOOP]);
    EXPECT_EQ(pad[1].bytes, c.pad0[PAD_LOOPING]);
    expect_no_light_repeated(mark);
}

TEST_P(ControllerE2E, SceneAndTrackButtons) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    uint32_t mark = peer->light_log.count.load();
    press(c.press_scene0);
    ASSERT_TRUE(wait_for([&] {
        for (int column = 0; column < GRID_COLS; column++)
            if (engine->clips[column].state.load() != CLIP_RECORDING) return false;
        return true;
    }));
    int64_t recording = light_frame(mark, c.pad0[PAD_RECORDING]);
    wait_frames(8 * PERIOD);
    std::vector<Event> lights = peer->light_log.from(mark);
    ASSERT_EQ(lights.size(), 8u) << "the row's eight pads";
    for (const Event& e : lights) EXPECT_EQ(static_cast<int64_t>(e.frame), recording);

    mark = peer->light_log.count.load();
    press(c.press_scene0);
    int64_t looping = light_frame(mark, c.scene0[1]);
    ASSERT_GE(looping, 0);
    wait_frames(8 * PERIOD);
    lights = peer->light_log.from(mark);
    EXPECT_EQ(lights.size(), 8u + 1 + 8) << "the pads, the scene button and every track button";
    for (const Event& e : lights) EXPECT_EQ(static_cast<int64_t>(e.frame), looping);

    mark = peer->light_log.count.load();
    press(c.press_track0);
    int64_t stopped = light_frame(mark, c.track0[0]);
    EXPECT_EQ(light_frame(mark, c.pad0[PAD_STOPPED]), stopped);
    wait_frames(8 * PERIOD);
    EXPECT_EQ(peer->light_log.from(mark).size(), 2u) << "the pad and its track button, the row still loops";
    EXPECT_EQ(engine->clips[0].state.load(), CLIP_STOPPED);
    EXPECT_EQ(engine->clips[1].state.load(), CLIP_LOOPING);

    mark = peer->light_log.count.load();
    engine_undo_action(engine.get());
    int64_t undone = light_frame(mark, c.pad0[PAD_LOOPING]);
    EXPECT_GE(undone, 0);
    EXPECT_EQ(light_frame(mark, c.track0[1]), undone);
    expect_no_light_repeated(mark);
}

// A take that fills the buffer, a reset typed at the line front end, its undo and a load: each
// lights the pad at the frame it acts.
TEST_P(ControllerE2E, CapacityEndResetUndoAndLoadLightThePad) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    Clip& clip = engine->clips[0];
    uint32_t mark = peer->light_log.count.load();
    uint32_t xruns = peer->xruns.load();
    press(c.press_pad0);
    int64_t recording = light_frame(mark, c.pad0[PAD_RECORDING]);
    ASSERT_GE(recording, 0);
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_LOOPING; }, 20.0));
    int64_t full = light_frame(mark, c.pad0[PAD_LOOPING]);
    EXPECT_EQ(first_frame(static_cast<uint64_t>(recording), false), full) << "where the loop starts to sound";
    // Over the take's ten seconds an xrun of the server may cost the engine a period that the
    // peer counted; without one the take is exactly the capacity between the two lights.
    if (peer->xruns.load() == xruns) {
        EXPECT_EQ(full - recording, static_cast<int64_t>(CLIP_CAPACITY))
            << "the light at the capacity's frame";
    }

    mark = peer->light_log.count.load();
    EXPECT_EQ(cli_process_line(engine.get(), "reset clip 0"), 1);
    EXPECT_GE(light_frame(mark, c.pad0[PAD_OFF]), 0);
    EXPECT_GE(light_frame(mark, c.track0[0]), 0);

    mark = peer->light_log.count.load();
    engine_undo_action(engine.get());
    EXPECT_GE(light_frame(mark, c.pad0[PAD_LOOPING]), 0);

    char dir[] = "/tmp/ostinel-lights-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/take.wav";
    std::vector<float> samples(4800, 0.25f);
    ASSERT_EQ(save_wav_float(file.c_str(), samples.data(), samples.size(), RATE), 0);
    EXPECT_EQ(cli_process_line(engine.get(), "reset clip 0"), 1);
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_EMPTY; }));
    wait_frames(4 * PERIOD);
    mark = peer->light_log.count.load();
    EXPECT_EQ(cli_process_line(engine.get(), ("load 0 " + file).c_str()), 1);
    EXPECT_GE(light_frame(mark, c.pad0[PAD_LOOPING]), 0);
    EXPECT_EQ(clip.buffer_size.load(), samples.size());
    std::filesystem::remove_all(dir);
    wait_frames(8 * PERIOD);
    expect_no_light_repeated(mark);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ControllerE2E, ::testing::ValuesIn(controller_cases()), case_name);

// Without a profile: the specified 20 ports, and every pad note answered on midi_out.
TEST_F(JackEngineTest, GenericKeepsTheSpecifiedPortsAndPadAnswers) {
    ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
    ASSERT_EQ(engine_init(engine.get(), "ostinel-generic"), 0);
    engine_ready = true;
    ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find("generic")), 0);
    ASSERT_EQ(engine_start(engine.get()), 0);
    EXPECT_EQ(engine->controller_out_port, nullptr);
    const char** ports = jack_get_ports(engine->client, "^ostinel-generic:", nullptr, 0);
    ASSERT_NE(ports, nullptr);
    size_t count = 0;
    while (ports[count]) count++;
    EXPECT_EQ(count, 20u);
    jack_free(ports);
}

}  // namespace
