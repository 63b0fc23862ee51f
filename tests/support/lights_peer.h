#pragma once
// A test client that plays a pad controller against the engine under a private server: its presses
// go into midi_control_in, the lights come back from controller_out, and it listens to the looped
// audio of column 0 and to midi_out, so that each light can be checked against the frame at which
// its clip's state changes audibly. The fixture starts the engine with the case's profile.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller_cases.h"
#include "engine.h"
#include "jack_peer.h"
#include "ramp.h"

namespace lights_peer {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t MAX_RECEIVED = 40 * RATE;
constexpr uint32_t MAX_EVENTS = 16384;
// Presses go out at this offset of the peer's period, so that a light at the note's frame shows.
constexpr jack_nframes_t PRESS_OFFSET = 100;

// A press or a light may be lost with a cycle the server missed (an xrun under a loaded machine):
// a step whose press or light does not come after an xrun skips the test instead of failing it.
constexpr const char* LOST_TO_XRUN = "a press or a light was lost to an xrun of the server";
#define SKIP_IF_LOST_TO_XRUN(arrived, xruns) \
    if (!(arrived) && !clean_since(xruns)) GTEST_SKIP() << LOST_TO_XRUN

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
        ASSERT_EQ(engine_init(engine.get(), jack_client_name("ostinel-lights").c_str()), 0);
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
        peer->client =
            jack_client_open(jack_client_name("ostinel-lights-peer").c_str(), JackNoStartServer, &status);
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

    // Waits until the connection's full refresh has arrived and the lights are quiet; skips the
    // test when it was lost to an xrun (the caller returns when IsSkipped()).
    void wait_for_refresh() {
        bool refreshed = wait_for([&] { return peer->light_log.count.load() >= c.setup.size() + 80; });
        if (!refreshed && peer->xruns.load() > 0) GTEST_SKIP() << LOST_TO_XRUN;
        ASSERT_TRUE(refreshed) << peer->light_log.count.load() << " lights";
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

    // Whether no xrun happened since the count was `xruns`: after one the peer may read a port
    // buffer of a cycle the engine missed a second time, so exact counts of lights need a clean run.
    bool clean_since(uint32_t xruns) const { return peer->xruns.load() == xruns; }

    // No control is sent the same bytes twice in a row after `first`. After an xrun (the count was
    // `xruns` at `first`) the peer may read a port buffer of a cycle the engine missed again, so
    // the check needs a run without one.
    void expect_no_light_repeated(uint32_t first, uint32_t xruns) {
        if (!clean_since(xruns)) return;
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

inline std::string case_name(const ::testing::TestParamInfo<ControllerCase>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace lights_peer
