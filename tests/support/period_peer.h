#pragma once
// The test client of the period's tests under a real server, and their fixture: the peer sends pad
// and scene notes at chosen frames, a ramp into every column and MIDI clock, and reads back the
// pad answers, the engine's MIDI output (its clock among it) and the looped audio of some columns.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "ramp.h"

// Twenty seconds at 48 kHz of each logged column.
constexpr uint64_t PEER_LOG_FRAMES = 20 * 48000;
// A long run of the clock: 96 bytes a bar.
constexpr uint32_t PEER_MAX_MIDI_EVENTS = 16384;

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
    std::vector<jack_port_t*> receive;  // from audio_out_0, audio_out_1, ...
    jack_port_t* pads = nullptr;
    jack_port_t* clock = nullptr;
    jack_port_t* feedback = nullptr;

    std::atomic<uint64_t> frames{0};
    std::atomic<uint32_t> xruns{0};
    // The received audio of each column from frame `log_from` on; the test moves the start to the
    // current frame for each attempt, so that attempts repeated after xruns never run past the
    // log's end.
    std::vector<std::vector<float>> received;
    std::atomic<uint64_t> received_frames{0};
    std::atomic<uint64_t> log_from{0};
    std::atomic<bool> restart_log{false};  // taken by the callback at its next period
    ReceivedEvent events[PEER_MAX_MIDI_EVENTS];
    std::atomic<uint32_t> event_count{0};
    // Cycles of the server this client did not run in (its frame time jumped).
    std::atomic<uint32_t> skipped{0};
    jack_nframes_t last_cycle = 0;
    bool ran = false;

    std::atomic<uint32_t> pad_request{0};  // 0x10000 | note, taken by the callback
    std::atomic<uint64_t> pad_sent_frame{0};
    std::atomic<uint32_t> pads_sent{0};

    jack_port_t* scenes = nullptr;

    // Notes to send at chosen frames of the peer's timeline, in frame order: filled by the test
    // thread before it publishes their count.
    struct ScheduledNote {
        uint64_t frame;
        bool scene;
        uint8_t note;
        uint8_t status = 0x90;     // a note-on of channel 1, a pad's
        bool from_anchor = false;  // `frame` counts from the anchor (below)
        uint8_t value = 100;       // the velocity, or a controller's value
        uint8_t size = 3;          // 2 for a program change
    };
    static constexpr uint32_t MAX_SCHEDULED = 256;
    ScheduledNote schedule[MAX_SCHEDULED];
    std::atomic<uint32_t> scheduled{0};
    uint32_t next_scheduled = 0;
    std::atomic<uint32_t> missed_notes{0};  // scheduled for a frame already past

    // Notes and a signal planned from the first clock byte the peer hears once armed (the
    // engine's first tick after its transport starts): a server in freewheel runs far too fast
    // for the test thread to plan from a tick it has seen.
    std::atomic<bool> anchor_armed{false};
    std::atomic<uint64_t> anchor{0};  // the byte's frame; 0: not heard yet
    // When set, `signal_origin` becomes the anchor plus this as the anchor is heard.
    std::atomic<int64_t> origin_from_anchor{INT64_MIN};

    // A pass-through note (a note-on of channel 16, no pad's) to send at the next period's start,
    // which the engine echoes on its frame: the round trip through the graph.
    std::atomic<bool> echo_request{false};
    std::atomic<uint64_t> echo_sent_frame{0};
    std::atomic<bool> freewheeling{false};

    // What goes to every column: the ramp, or another signal of the frames since `signal_origin`.
    using Signal = float (*)(uint64_t);
    std::atomic<Signal> signal{ramp};
    std::atomic<uint64_t> signal_origin{0};

    // The frames of the clock ticks sent (MIDI clock), published like the received events.
    static constexpr uint32_t MAX_SENT_TICKS = 4096;
    uint64_t sent_ticks[MAX_SENT_TICKS];
    std::atomic<uint32_t> sent_tick_count{0};
    double tick_interval = 1000.0;  // frames between the ticks sent, 120 BPM at 48 kHz

    std::atomic<uint32_t> clock_request{0};  // a clock message to send, then `ticks_to_send` ticks
    std::atomic<uint32_t> ticks_to_send{0};
    std::atomic<bool> clock_done{false};
    uint64_t next_tick_frame = 0;
    uint32_t ticks_left = 0;
    uint64_t clock_start = 0;
    uint32_t ticks_sent = 0;

    // Frames from the clock's Start to its k-th tick, rounded up as a device would send them.
    uint64_t tick_frame(uint32_t k) const { return static_cast<uint64_t>(std::ceil(k * tick_interval)); }

    // `columns` engine outputs logged for `log_frames` frames each.
    explicit Peer(int columns = 1, uint64_t log_frames = PEER_LOG_FRAMES)
        : receive(columns), received(columns, std::vector<float>(log_frames)) {}

    void process(jack_nframes_t nframes) {
        jack_nframes_t cycle = jack_last_frame_time(client);
        if (ran && cycle != last_cycle + nframes) skipped.fetch_add(1);
        ran = true;
        last_cycle = cycle;
        uint64_t base = frames.load();
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        Signal send_signal = signal.load();
        uint64_t origin = signal_origin.load();
        for (jack_nframes_t i = 0; i < nframes; i++) out[i] = send_signal(base + i - origin);
        // Until the armed anchor is heard the log starts anew each period: a freewheeling server
        // runs far ahead of a test thread that a loaded machine holds up, and would fill the log
        // before the run it is for begins. Everything read from it lies after the anchor.
        const bool before_anchor = anchor_armed.load() && anchor.load() == 0;
        if (restart_log.load() || before_anchor) {
            log_from.store(base);
            received_frames.store(base);
            restart_log.store(false);
        }
        uint64_t from = log_from.load();
        const bool logged = base + nframes - from <= received[0].size();
        if (logged) {
            for (size_t c = 0; c < receive.size(); c++) {
                const float* in = static_cast<const float*>(jack_port_get_buffer(receive[c], nframes));
                for (jack_nframes_t i = 0; i < nframes; i++) received[c][base - from + i] = in[i];
            }
        }
        send_pad(nframes, base);
        send_scheduled(nframes, base);
        send_clock(nframes, base);
        read_feedback(nframes, base);
        // After the period's MIDI: audio heard up to a frame comes with every event up to it.
        if (logged) received_frames.store(base + nframes, std::memory_order_release);
        frames.store(base + nframes);
    }

    void send_pad(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(pads, nframes);
        jack_midi_clear_buffer(buffer);
        if (echo_request.exchange(false)) {
            const uint8_t echo[3] = {0x9F, 1, 100};
            jack_midi_event_write(buffer, 0, echo, 3);
            echo_sent_frame.store(base);
        }
        uint32_t request = pad_request.exchange(0);
        if (!request) return;
        const uint8_t note_on[3] = {0x90, static_cast<uint8_t>(request & 0x7F), 100};
        jack_midi_event_write(buffer, 0, note_on, 3);
        pad_sent_frame.store(base);
        pads_sent.fetch_add(1);
    }

    // After send_pad, which clears the pad buffer and may write at offset 0 only.
    void send_scheduled(jack_nframes_t nframes, uint64_t base) {
        void* pad_buffer = jack_port_get_buffer(pads, nframes);
        void* scene_buffer = jack_port_get_buffer(scenes, nframes);
        jack_midi_clear_buffer(scene_buffer);
        uint32_t count = scheduled.load(std::memory_order_acquire);
        while (next_scheduled < count) {
            const ScheduledNote& n = schedule[next_scheduled];
            uint64_t at = n.frame;
            if (n.from_anchor) {
                uint64_t from = anchor.load();
                if (from == 0) break;
                at += from;
            }
            if (at >= base + nframes) break;
            next_scheduled++;
            if (at < base) {  // scheduled too late: not sent
                missed_notes.fetch_add(1);
                continue;
            }
            const uint8_t message[3] = {n.status, n.note, n.value};
            jack_midi_event_write(n.scene ? scene_buffer : pad_buffer, static_cast<jack_nframes_t>(at - base),
                                  message, n.size == 2 ? 2 : 3);
        }
    }

    void send_clock(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(clock, nframes);
        jack_midi_clear_buffer(buffer);
        uint32_t request = clock_request.exchange(0);
        if (request) {
            const uint8_t byte = static_cast<uint8_t>(request);
            jack_midi_event_write(buffer, 0, &byte, 1);
            ticks_left = ticks_to_send.exchange(0);
            clock_start = base;
            ticks_sent = 0;
            next_tick_frame = base + tick_frame(1);
            if (ticks_left == 0) clock_done.store(true);
        }
        while (ticks_left > 0 && next_tick_frame < base + nframes) {
            const uint8_t tick = 0xF8;
            jack_midi_event_write(buffer, static_cast<jack_nframes_t>(next_tick_frame - base), &tick, 1);
            uint32_t n = sent_tick_count.load();
            if (n < MAX_SENT_TICKS) {
                sent_ticks[n] = next_tick_frame;
                sent_tick_count.store(n + 1, std::memory_order_release);
            }
            next_tick_frame = clock_start + tick_frame(++ticks_sent + 1);
            if (--ticks_left == 0) clock_done.store(true);
        }
    }

    // The sample of column `column` received at peer frame `frame`, which lies in the log.
    float received_at(uint64_t frame, int column = 0) const {
        return received[column][frame - log_from.load()];
    }

    void read_feedback(jack_nframes_t nframes, uint64_t base) {
        void* buffer = jack_port_get_buffer(feedback, nframes);
        uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, k) != 0) break;
            uint32_t n = event_count.load();
            if (n >= PEER_MAX_MIDI_EVENTS) break;
            ReceivedEvent& r = events[n];
            r.frame = base + event.time;
            r.size = static_cast<uint8_t>(event.size < 3 ? event.size : 3);
            for (uint8_t b = 0; b < r.size; b++) r.bytes[b] = event.buffer[b];
            if (r.size == 1 && r.bytes[0] == 0xF8 && anchor_armed.load() && anchor.load() == 0) {
                int64_t offset = origin_from_anchor.load();
                if (offset != INT64_MIN)
                    signal_origin.store(static_cast<uint64_t>(static_cast<int64_t>(r.frame) + offset));
                anchor.store(r.frame);
            }
            event_count.store(n + 1, std::memory_order_release);
        }
    }
};

struct PeriodE2E : JackEngineTest {
    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
    std::vector<long> engine_fades;  // set in order before the engine starts (--fade)
    // Called between engine_init and engine_start, as program entry sets its options there.
    void (*configure_engine)(Engine*) = nullptr;

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_all(48000, 256)); }

    // The server, the engine and the peer, which logs the output of `peer_columns` columns for
    // `log_frames` frames.
    void start_all(jack_nframes_t rate, jack_nframes_t period, bool compensate_latency = false,
                   int peer_columns = 1, uint64_t log_frames = PEER_LOG_FRAMES) {
        peer = std::make_unique<Peer>(peer_columns, log_frames);
        ASSERT_TRUE(jack_server_start(&server, rate, period));
        ASSERT_EQ(engine_init(engine.get(), jack_client_name("ostinel-e2e").c_str()), 0);
        engine_ready = true;
        for (long frames : engine_fades) ASSERT_EQ(engine_set_fade(engine.get(), frames), 0);
        if (configure_engine) configure_engine(engine.get());
        if (compensate_latency) {
            ASSERT_EQ(engine_enable_latency_compensation(engine.get()), 0);
        }
        ASSERT_EQ(engine_start(engine.get()), 0);
        open_peer();
    }

    // A new server at another rate or period, with a new engine and peer.
    void restart(jack_nframes_t rate, jack_nframes_t period, bool compensate_latency = false) {
        jack_peer_close(peer->client);
        peer->client = nullptr;
        if (engine_ready) {
            engine_stop(engine.get());
            engine_cleanup(engine.get());
            engine_ready = false;
        }
        jack_server_stop(&server);
        ASSERT_NO_FATAL_FAILURE(start_all(rate, period, compensate_latency));
    }

    void TearDown() override {
        if (peer->freewheeling.load()) freewheel(false);
        jack_peer_close(peer->client);
        JackEngineTest::TearDown();
    }

    void open_peer() {
        jack_status_t status;
        peer->client =
            jack_client_open(jack_client_name("ostinel-e2e-peer").c_str(), JackNoStartServer, &status);
        ASSERT_NE(peer->client, nullptr);
        peer->send = jack_port_register(peer->client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        for (size_t c = 0; c < peer->receive.size(); c++) {
            std::string name = c == 0 ? "receive" : "receive_" + std::to_string(c);
            peer->receive[c] =
                jack_port_register(peer->client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            ASSERT_NE(peer->receive[c], nullptr);
        }
        peer->pads = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->clock = jack_port_register(peer->client, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->feedback =
            jack_port_register(peer->client, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        peer->scenes =
            jack_port_register(peer->client, "scenes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ASSERT_TRUE(peer->send && peer->pads && peer->clock && peer->feedback && peer->scenes);
        jack_set_freewheel_callback(
            peer->client,
            [](int starting, void* arg) { static_cast<Peer*>(arg)->freewheeling.store(starting != 0); },
            peer.get());
        JackProcessCallback process = jack_peer_process<Peer, &Peer::process>;
        ASSERT_TRUE(jack_peer_activate(peer->client, process, peer.get(), &peer->xruns));
        jack_client_t* ours = peer->client;
        jack_client_t* theirs = engine->client;
        std::vector<std::pair<std::string, std::string>> connections = {
            {jack_peer_port(ours, "pads"), jack_peer_port(theirs, "midi_control_in")},
            {jack_peer_port(ours, "scenes"), jack_peer_port(theirs, "midi_scene_in")},
            {jack_peer_port(ours, "clock"), jack_peer_port(theirs, "midi_clock_in")},
            {jack_peer_port(theirs, "midi_out"), jack_peer_port(ours, "feedback")},
        };
        for (size_t c = 0; c < peer->receive.size(); c++)
            connections.push_back({jack_peer_port(theirs, ("audio_out_" + std::to_string(c)).c_str()),
                                   jack_port_name(peer->receive[c])});
        // The ramp goes to every column.
        for (int c = 0; c < NUM_CHANNELS; c++)
            connections.push_back({jack_peer_port(ours, "send"),
                                   jack_peer_port(theirs, ("audio_in_" + std::to_string(c)).c_str())});
        for (const auto& [from, to] : connections)
            ASSERT_EQ(jack_connect(peer->client, from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }

    // Freewheel: the server runs its cycles as fast as the clients finish them, and waits for each
    // (no cycle is passed over). Waits until the peer has been told.
    bool freewheel(bool on) {
        if (jack_set_freewheel(peer->client, on ? 1 : 0) != 0) return false;
        return wait_for([&] { return peer->freewheeling.load() == on; });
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
        EXPECT_TRUE(
            wait_for([&] { return peer->frames.load() >= until; }, 10.0 + count / double(server.rate)));
    }
};
