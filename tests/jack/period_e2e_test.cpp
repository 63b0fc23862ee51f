// The period under a real JACK server: a test client of our own sends pad notes, a ramp and MIDI
// clock into the engine's ports and reads back the pad answers, the looped audio and the clock.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "jack_server.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t MAX_RECEIVED = 20 * RATE;
constexpr uint32_t MAX_MIDI_EVENTS = 8192;

// A distinct, exactly representable value per frame the peer sends.
float ramp(uint64_t frame) { return static_cast<float>(frame % 1000000 + 1) / 1048576.0f; }
int64_t ramp_frame(float value) { return static_cast<int64_t>(std::lround(value * 1048576.0f)) - 1; }

struct ReceivedEvent {
    uint64_t frame;  // absolute frame of the peer's timeline
    uint8_t size;
    uint8_t bytes[3];
};

// The test client. Its process callback publishes what it received through release stores of
// the counts, so the test thread reads only what is complete.
struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* receive = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* clock = nullptr;
    jack_port_t* feedback = nullptr;

    std::atomic<uint64_t> frames{0};
    std::vector<float> received = std::vector<float>(MAX_RECEIVED);
    std::atomic<uint64_t> received_frames{0};
    ReceivedEvent events[MAX_MIDI_EVENTS];
    std::atomic<uint32_t> event_count{0};

    std::atomic<uint32_t> pad_request{0};  // 0x10000 | note, taken by the callback
    std::atomic<uint64_t> pad_sent_frame{0};
    std::atomic<uint32_t> pads_sent{0};

    std::atomic<uint32_t> clock_request{0};  // a clock message to send, then `ticks_to_send` ticks
    std::atomic<uint32_t> ticks_to_send{0};
    std::atomic<bool> clock_done{false};
    uint64_t next_tick_frame = 0;
    uint32_t ticks_left = 0;

    void process(jack_nframes_t nframes) {
        uint64_t base = frames.load();
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++) out[i] = ramp(base + i);
        const float* in = static_cast<const float*>(jack_port_get_buffer(receive, nframes));
        if (base + nframes <= MAX_RECEIVED) {
            for (jack_nframes_t i = 0; i < nframes; i++) received[base + i] = in[i];
            received_frames.store(base + nframes, std::memory_order_release);
        }
        send_pad(nframes, base);
        send_clock(nframes, base);
        read_feedback(nframes, base);
        frames.store(base + nframes);
    }

    void send_pad(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(buffer);
        uint32_t request = pad_request.exchange(0);
        if (!request) return;
        const uint8_t note_on[3] = {0x90, static_cast<uint8_t>(request & 0x7F), 100};
        jack_midi_event_write(buffer, 0, note_on, 3);
        pad_sent_frame.store(base);
        pads_sent.fetch_add(1);
    }

    void send_clock(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(clock, nframes);
        jack_midi_clear_buffer(buffer);
        uint32_t request = clock_request.exchange(0);
        if (request) {
            const uint8_t byte = static_cast<uint8_t>(request);
            jack_midi_event_write(buffer, 0, &byte, 1);
            ticks_left = ticks_to_send.exchange(0);
            next_tick_frame = base + 1000;
            if (ticks_left == 0) clock_done.store(true);
        }
        while (ticks_left > 0 && next_tick_frame < base + nframes) {
            const uint8_t tick = 0xF8;
            jack_midi_event_write(buffer, static_cast<jack_nframes_t>(next_tick_frame - base), &tick, 1);
            next_tick_frame += 1000;  // 120 BPM at 48 kHz
            if (--ticks_left == 0) clock_done.store(true);
        }
    }

    void read_feedback(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(feedback, nframes);
        uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, k) != 0) break;
            uint32_t n = event_count.load();
            if (n >= MAX_MIDI_EVENTS) break;
            ReceivedEvent& r = events[n];
            r.frame = base + event.time;
            r.size = static_cast<uint8_t>(event.size < 3 ? event.size : 3);
            for (uint8_t b = 0; b < r.size; b++) r.bytes[b] = event.buffer[b];
            event_count.store(n + 1, std::memory_order_release);
        }
    }
};

int peer_process(jack_nframes_t nframes, void* arg) {
    static_cast<Peer*>(arg)->process(nframes);
    return 0;
}

bool wait_for(const std::function<bool()>& condition, double seconds = 3.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

struct PeriodE2E : ::testing::Test {
    JackServer server;
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
    bool engine_ready = false;

    void SetUp() override {
        ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
        ASSERT_EQ(engine_init(engine.get(), "ostinel-e2e"), 0);
        engine_ready = true;
        ASSERT_EQ(engine_start(engine.get()), 0);
        open_peer();
    }

    void TearDown() override {
        if (peer->client) {
            jack_deactivate(peer->client);
            jack_client_close(peer->client);
        }
        if (engine_ready) {
            engine_stop(engine.get());
            engine_cleanup(engine.get());
        }
        jack_server_stop(&server);
    }

    void open_peer() {
        jack_status_t status;
        peer->client = jack_client_open("ostinel-e2e-peer", JackNoStartServer, &status);
        ASSERT_NE(peer->client, nullptr);
        peer->send = jack_port_register(peer->client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        peer->receive = jack_port_register(peer->client, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        peer->pads = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->clock = jack_port_register(peer->client, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->feedback = jack_port_register(peer->client, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->send && peer->receive && peer->pads && peer->clock && peer->feedback);
        jack_set_process_callback(peer->client, peer_process, peer.get());
        ASSERT_EQ(jack_activate(peer->client), 0);
        std::string ours = jack_get_client_name(peer->client);
        std::string engine_name = jack_get_client_name(engine->client);
        const std::pair<std::string, std::string> connections[] = {
            {ours + ":send", engine_name + ":audio_in_0"},
            {engine_name + ":audio_out_0", ours + ":receive"},
            {ours + ":pads", engine_name + ":midi_control_in"},
            {ours + ":clock", engine_name + ":midi_clock_in"},
            {engine_name + ":midi_out", ours + ":feedback"},
        };
        for (const auto& [from, to] : connections)
            ASSERT_EQ(jack_connect(peer->client, from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }

    // Presses a pad and returns the frame at which the note went out.
    uint64_t press(uint8_t note) {
        uint32_t sent = peer->pads_sent.load();
        peer->pad_request.store(0x10000u | note);
        EXPECT_TRUE(wait_for([&] { return peer->pads_sent.load() > sent; }));
        return peer->pad_sent_frame.load();
    }

    std::vector<ReceivedEvent> events_from(uint32_t first) {
        uint32_t n = peer->event_count.load(std::memory_order_acquire);
        return std::vector<ReceivedEvent>(peer->events + first, peer->events + n);
    }

    std::vector<ReceivedEvent> notes_from(uint32_t first) {
        std::vector<ReceivedEvent> notes;
        for (const ReceivedEvent& e : events_from(first))
            if (e.size == 3 && (e.bytes[0] & 0xF0) == 0x90) notes.push_back(e);
        return notes;
    }

    // Waits for the answer to the pad press made after event `first` and returns its velocity.
    int answer_velocity(uint32_t first, uint8_t note) {
        bool answered = wait_for([&] { return !notes_from(first).empty(); });
        EXPECT_TRUE(answered) << "no answer to pad " << int(note);
        if (!answered) return -1;
        ReceivedEvent answer = notes_from(first)[0];
        EXPECT_EQ(answer.bytes[1], note);
        return answer.bytes[2];
    }

    void wait_frames(uint64_t count) {
        uint64_t until = peer->frames.load() + count;
        EXPECT_TRUE(wait_for([&] { return peer->frames.load() >= until; }, 10.0 + count / double(RATE)));
    }
};

bool whole_periods_after(int64_t later, int64_t earlier, int max_periods) {
    int64_t gap = later - earlier;
    return gap >= 0 && gap % PERIOD == 0 && gap <= max_periods * static_cast<int64_t>(PERIOD);
}

TEST_F(PeriodE2E, PadsRecordAndLoopTheSentAudioAndEveryPressIsAnswered) {
    wait_frames(4 * PERIOD);
    Clip& clip = engine->clips[0];

    uint32_t mark = peer->event_count.load();
    uint64_t start_press = press(0);
    EXPECT_EQ(answer_velocity(mark, 0), 0);  // empty
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_RECORDING; }));
    wait_frames(RATE / 2);

    mark = peer->event_count.load();
    uint64_t end_press = press(0);
    EXPECT_EQ(answer_velocity(mark, 0), 64);  // recording
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_LOOPING; }));
    const size_t length = clip.buffer_size.load();
    EXPECT_EQ(length % PERIOD, 0u);
    wait_frames(3 * length);

    // The loop is the sent ramp, from a whole number of periods after the first press, played
    // from a whole number of periods after the second.
    uint64_t available = peer->received_frames.load(std::memory_order_acquire);
    uint64_t first = end_press;
    while (first < available && peer->received[first] == 0.0f) first++;
    ASSERT_LT(first + 2 * length, available) << "no looped audio came back";
    int64_t recorded_from = ramp_frame(peer->received[first]);
    EXPECT_TRUE(whole_periods_after(recorded_from, static_cast<int64_t>(start_press), 4))
        << "recording began at " << recorded_from << ", press at " << start_press;
    EXPECT_TRUE(whole_periods_after(static_cast<int64_t>(first), static_cast<int64_t>(end_press), 4))
        << "loop began at " << first << ", press at " << end_press;
    for (uint64_t k = 0; k < 2 * length; k++)
        ASSERT_EQ(peer->received[first + k], ramp(recorded_from + k % length)) << "loop sample " << k;

    mark = peer->event_count.load();
    press(0);
    EXPECT_EQ(answer_velocity(mark, 0), 127);  // looping

    // The internal clock at 120 BPM: 48 clock bytes per second, and pad answers that fall before
    // a clock byte of the same period still arrive.
    engine_transport_play(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }));
    mark = peer->event_count.load();
    const int presses = 20;
    for (int i = 0; i < presses; i++) {
        press(1);
        wait_frames(RATE / 20);
    }
    ASSERT_TRUE(wait_for([&] { return !events_from(mark).empty(); }));
    uint64_t from = events_from(mark).front().frame, to = from + RATE;
    ASSERT_TRUE(wait_for([&] { return peer->frames.load() > to + 4 * PERIOD; }, 5.0));
    std::vector<ReceivedEvent> during_clock = events_from(mark);
    int clock_bytes = 0, answers = 0;
    for (const ReceivedEvent& e : during_clock) {
        if (e.size == 1 && e.bytes[0] == 0xF8 && e.frame >= from && e.frame < to) clock_bytes++;
        if (e.size == 3 && e.bytes[0] == 0x90 && e.bytes[1] == 1) answers++;
    }
    EXPECT_NEAR(clock_bytes, 48, 1);
    EXPECT_EQ(answers, presses);
}

TEST_F(PeriodE2E, FollowsMidiClockAndSendsNone) {
    wait_frames(4 * PERIOD);
    engine_set_clock_source(engine.get(), CLOCK_SOURCE_MIDI);
    Transport* t = engine->transport;
    ASSERT_TRUE(wait_for([&] { return t->clock_source_atomic.load() == CLOCK_SOURCE_MIDI; }));
    uint32_t mark = peer->event_count.load();

    peer->ticks_to_send.store(24);
    peer->clock_request.store(MIDI_START);
    ASSERT_TRUE(wait_for([&] { return peer->clock_done.load(); }));
    wait_frames(4 * PERIOD);
    EXPECT_EQ(t->state_atomic.load(), TRANSPORT_PLAYING);
    EXPECT_EQ(t->clock_count_atomic.load(), 24u);
    EXPECT_EQ(t->beat_position_atomic.load(), 1u);
    // The position ran on from the 24th tick but waits below the 25th.
    EXPECT_GE(t->sample_position_atomic.load(), 24000u);
    EXPECT_LT(t->sample_position_atomic.load(), 25000u);

    peer->clock_done.store(false);
    peer->clock_request.store(MIDI_STOP);
    ASSERT_TRUE(wait_for([&] { return peer->clock_done.load(); }));
    ASSERT_TRUE(wait_for([&] { return t->state_atomic.load() == TRANSPORT_STOPPED; }));
    EXPECT_EQ(t->clock_count_atomic.load(), 24u);  // Stop keeps the position

    peer->clock_done.store(false);
    peer->ticks_to_send.store(3);
    peer->clock_request.store(MIDI_CONTINUE);
    ASSERT_TRUE(wait_for([&] { return peer->clock_done.load(); }));
    wait_frames(4 * PERIOD);
    EXPECT_EQ(t->state_atomic.load(), TRANSPORT_PLAYING);
    EXPECT_EQ(t->clock_count_atomic.load(), 27u);

    for (const ReceivedEvent& e : events_from(mark)) EXPECT_FALSE(e.size == 1 && e.bytes[0] == 0xF8);
}

}  // namespace
