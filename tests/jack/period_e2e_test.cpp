// The period under a real JACK server: a test client of our own sends pad notes, a ramp and MIDI
// clock into the engine's ports and reads back the pad answers, the looped audio and the clock.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "ramp.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint64_t MAX_RECEIVED = 20 * RATE;
constexpr uint32_t MAX_MIDI_EVENTS = 8192;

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
    std::atomic<uint32_t> xruns{0};
    // The received audio from frame `log_from` on; the test moves the start to the current frame
    // for each attempt, so that attempts repeated after xruns never run past the log's end.
    std::vector<float> received = std::vector<float>(MAX_RECEIVED);
    std::atomic<uint64_t> received_frames{0};
    std::atomic<uint64_t> log_from{0};
    std::atomic<bool> restart_log{false};  // taken by the callback at its next period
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
        if (restart_log.load()) {
            log_from.store(base);
            received_frames.store(base);
            restart_log.store(false);
        }
        uint64_t from = log_from.load();
        if (base + nframes - from <= MAX_RECEIVED) {
            for (jack_nframes_t i = 0; i < nframes; i++) received[base - from + i] = in[i];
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

    // The sample received at peer frame `frame`, which lies in the log.
    float received_at(uint64_t frame) const { return received[frame - log_from.load()]; }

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

struct PeriodE2E : JackEngineTest {
    std::unique_ptr<Peer> peer = std::make_unique<Peer>();

    void SetUp() override {
        ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
        ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-e2e"));
        open_peer();
    }

    void TearDown() override {
        jack_peer_close(peer->client);
        JackEngineTest::TearDown();
    }

    void open_peer() {
        jack_status_t status;
        peer->client =
            jack_client_open(jack_client_name("ostinel-e2e-peer").c_str(), JackNoStartServer, &status);
        ASSERT_NE(peer->client, nullptr);
        peer->send = jack_port_register(peer->client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        peer->receive =
            jack_port_register(peer->client, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        peer->pads = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->clock = jack_port_register(peer->client, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->feedback =
            jack_port_register(peer->client, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->send && peer->receive && peer->pads && peer->clock && peer->feedback);
        JackProcessCallback process = jack_peer_process<Peer, &Peer::process>;
        ASSERT_TRUE(jack_peer_activate(peer->client, process, peer.get(), &peer->xruns));
        jack_client_t* ours = peer->client;
        jack_client_t* theirs = engine->client;
        const std::pair<std::string, std::string> connections[] = {
            {jack_peer_port(ours, "send"), jack_peer_port(theirs, "audio_in_0")},
            {jack_peer_port(theirs, "audio_out_0"), jack_peer_port(ours, "receive")},
            {jack_peer_port(ours, "pads"), jack_peer_port(theirs, "midi_control_in")},
            {jack_peer_port(ours, "clock"), jack_peer_port(theirs, "midi_clock_in")},
            {jack_peer_port(theirs, "midi_out"), jack_peer_port(ours, "feedback")},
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

    // Presses a pad and returns the velocity of its answer (-1: none, or for another note).
    int press_for_answer(uint8_t note) {
        uint32_t first = peer->event_count.load();
        press(note);
        if (!wait_for([&] { return !notes_from(first).empty(); })) return -1;
        ReceivedEvent answer = notes_from(first)[0];
        return answer.bytes[1] == note ? answer.bytes[2] : -1;
    }

    // Runs `attempt` again (at most ten times) while the server reports an xrun during it: the
    // peer's and the engine's timelines may then disagree by a period. False if none ran clean.
    template <class Attempt>
    bool without_xrun(Attempt attempt) {
        for (int i = 0; i < 10; i++) {
            uint32_t xruns = peer->xruns.load();
            attempt();
            if (peer->xruns.load() == xruns) return true;
        }
        return false;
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

struct LoopRun {
    int answers[3];  // velocities answering the three presses
    uint64_t start_press, end_press;
    size_t length;
    uint64_t first_played;  // peer frame at which the loop came back
    int64_t recorded_from;  // peer frame of the loop's first sample
    int64_t mismatch;       // first loop sample that differs from what was sent, or -1
};

TEST_F(PeriodE2E, PadsRecordAndLoopTheSentAudioAndEveryPressIsAnswered) {
    wait_frames(4 * PERIOD);
    Clip& clip = engine->clips[0];
    LoopRun run{};
    bool clean = without_xrun([&] {
        run = LoopRun{};
        run.mismatch = -1;
        peer->restart_log.store(true);
        if (!wait_for([&] { return !peer->restart_log.load(); })) return;
        engine_reset_clip(engine.get(), 0);
        if (!wait_for([&] { return clip.state.load() == CLIP_EMPTY; })) return;
        run.answers[0] = press_for_answer(0);
        run.start_press = peer->pad_sent_frame.load();
        if (!wait_for([&] { return clip.state.load() == CLIP_RECORDING; })) return;
        wait_frames(RATE / 4);
        run.answers[1] = press_for_answer(0);
        run.end_press = peer->pad_sent_frame.load();
        if (!wait_for([&] { return clip.state.load() == CLIP_LOOPING; })) return;
        run.length = clip.buffer_size.load();
        wait_frames(3 * run.length);

        uint64_t available = peer->received_frames.load(std::memory_order_acquire);
        uint64_t first = run.end_press;
        while (first < available && peer->received_at(first) == 0.0f) first++;
        if (first + 2 * run.length >= available) return;
        run.first_played = first;
        run.recorded_from =
            static_cast<int64_t>(first) - ramp_distance(peer->received_at(first), ramp(first));
        for (uint64_t k = 0; k < 2 * run.length && run.mismatch < 0; k++)
            if (peer->received_at(first + k) != ramp(run.recorded_from + k % run.length))
                run.mismatch = static_cast<int64_t>(k);
        run.answers[2] = press_for_answer(0);
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";

    EXPECT_EQ(run.answers[0], 0);    // empty
    EXPECT_EQ(run.answers[1], 64);   // recording
    EXPECT_EQ(run.answers[2], 127);  // looping
    ASSERT_GT(run.length, 0u);
    EXPECT_EQ(run.length % PERIOD, 0u);
    ASSERT_GT(run.first_played, 0u) << "no looped audio came back";
    // The loop is the sent ramp, from a whole number of periods after the first press, played
    // from a whole number of periods after the second, and it repeats sample for sample.
    EXPECT_EQ(run.mismatch, -1);
    EXPECT_TRUE(whole_periods_after(run.recorded_from, static_cast<int64_t>(run.start_press), 5))
        << "recording began at " << run.recorded_from << ", press at " << run.start_press;
    EXPECT_TRUE(
        whole_periods_after(static_cast<int64_t>(run.first_played), static_cast<int64_t>(run.end_press), 5))
        << "loop began at " << run.first_played << ", press at " << run.end_press;
}

TEST_F(PeriodE2E, SendsClockAt120BpmAndAnswersPadsBeforeClockBytes) {
    // 48 clock bytes per second; pad answers that fall before a clock byte of the same period
    // still arrive.
    wait_frames(4 * PERIOD);
    engine_transport_play(engine.get());
    ASSERT_TRUE(wait_for([&] { return engine->transport->state_atomic.load() == TRANSPORT_PLAYING; }));
    const int presses = 20;
    int clock_bytes = 0, answers = 0;
    bool clean = without_xrun([&] {
        clock_bytes = answers = 0;
        uint32_t mark = peer->event_count.load();
        uint64_t from = peer->frames.load(), to = from + RATE;
        for (int i = 0; i < presses; i++) {
            press(1);
            wait_frames(RATE / 25);
        }
        wait_for([&] { return peer->frames.load() > to + 8 * PERIOD; }, 5.0);
        for (const ReceivedEvent& e : events_from(mark)) {
            if (e.size == 1 && e.bytes[0] == 0xF8 && e.frame >= from && e.frame < to) clock_bytes++;
            if (e.size == 3 && e.bytes[0] == 0x90 && e.bytes[1] == 1) answers++;
        }
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    EXPECT_NEAR(clock_bytes, 48, 1);
    EXPECT_EQ(answers, presses);
}

TEST_F(PeriodE2E, FollowsMidiClockAndSendsNone) {
    wait_frames(4 * PERIOD);
    Transport* t = engine->transport;
    struct {
        int32_t state_after_start, state_after_stop, state_after_continue;
        uint32_t count_after_start, beat_after_start, position_after_start, count_after_stop,
            count_after_continue;
        int clock_bytes_sent;
    } seen{};
    auto send = [&](uint8_t message, uint32_t ticks) {
        peer->clock_done.store(false);
        peer->ticks_to_send.store(ticks);
        peer->clock_request.store(message);
        wait_for([&] { return peer->clock_done.load(); });
        wait_frames(4 * PERIOD);
    };
    bool clean = without_xrun([&] {
        engine_set_clock_source(engine.get(), CLOCK_SOURCE_MIDI);
        engine_transport_stop(engine.get());
        wait_frames(4 * PERIOD);
        uint32_t mark = peer->event_count.load();
        send(MIDI_START, 24);
        seen.state_after_start = t->state_atomic.load();
        seen.count_after_start = t->clock_count_atomic.load();
        seen.beat_after_start = t->beat_position_atomic.load();
        seen.position_after_start = t->sample_position_atomic.load();
        send(MIDI_STOP, 0);
        seen.state_after_stop = t->state_atomic.load();
        seen.count_after_stop = t->clock_count_atomic.load();
        send(MIDI_CONTINUE, 3);
        seen.state_after_continue = t->state_atomic.load();
        seen.count_after_continue = t->clock_count_atomic.load();
        seen.clock_bytes_sent = 0;
        for (const ReceivedEvent& e : events_from(mark))
            if (e.size == 1 && e.bytes[0] == 0xF8) seen.clock_bytes_sent++;
    });
    if (!clean) GTEST_SKIP() << "every attempt was disturbed by an xrun of the server";
    EXPECT_EQ(seen.state_after_start, TRANSPORT_PLAYING);
    EXPECT_EQ(seen.count_after_start, 24u);
    EXPECT_EQ(seen.beat_after_start, 1u);
    // The position ran on from the 24th tick but waits below the 25th.
    EXPECT_GE(seen.position_after_start, 24000u);
    EXPECT_LT(seen.position_after_start, 25000u);
    EXPECT_EQ(seen.state_after_stop, TRANSPORT_STOPPED);
    EXPECT_EQ(seen.count_after_stop, 24u);  // Stop keeps the position
    EXPECT_EQ(seen.state_after_continue, TRANSPORT_PLAYING);
    EXPECT_EQ(seen.count_after_continue, 27u);
    EXPECT_EQ(seen.clock_bytes_sent, 0);  // nothing is sent while following
}

}  // namespace
