// 100 000 MIDI events in bursts into `midi_control_in` from a peer client: pad notes and
// pass-through events mixed, up to as many per period as the port holds. What comes back on
// `midi_out` is what was sent, in the order sent and at the frames sent, each pad note answered
// by its feedback; every event that does not come back has been reported as a refused write.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "text_lines.h"
#include "work_dir.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr jack_nframes_t PERIOD = 256;
constexpr uint32_t TOTAL_EVENTS = 100000;
constexpr uint32_t LOG_SIZE = TOTAL_EVENTS + 8192;
// Events per burst period, in turn; 0 means as many as the peer's port takes.
const uint32_t BURSTS[] = {1, 64, 500, 1500, 2048, 0};

struct LoggedEvent {
    uint64_t period;  // the peer's period counter when sent or received
    jack_nframes_t time;
    uint8_t bytes[3];
};

// Every fourth event is a pad note (channel 0, clips in turn); the others are controller
// messages, which pass through, carrying the event's number in channel and data bytes.
void make_event(uint32_t n, uint8_t bytes[3]) {
    if (n % 4 == 0) {
        bytes[0] = 0x90;
        bytes[1] = static_cast<uint8_t>((n / 4) % NUM_CLIPS);
        bytes[2] = 100;
        return;
    }
    bytes[0] = static_cast<uint8_t>(0xB0 | ((n >> 14) & 0x0F));
    bytes[1] = static_cast<uint8_t>((n >> 7) & 0x7F);
    bytes[2] = static_cast<uint8_t>(n & 0x7F);
}

struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::atomic<bool> flooding{false};
    std::atomic<bool> reset_request{false};  // the callback empties the logs for a new flood
    std::atomic<uint64_t> periods{0};
    std::atomic<uint32_t> xruns{0};
    uint32_t next_event = 0;
    uint32_t burst = 0;
    uint32_t largest_burst = 0;
    std::vector<LoggedEvent> sent = std::vector<LoggedEvent>(LOG_SIZE);
    std::atomic<uint32_t> sent_count{0};
    std::vector<LoggedEvent> received = std::vector<LoggedEvent>(LOG_SIZE);
    std::atomic<uint32_t> received_count{0};
    uint32_t overflow = 0;  // received beyond the log

    void process(jack_nframes_t nframes) {
        if (reset_request.load()) {
            next_event = 0;
            largest_burst = 0;
            overflow = 0;
            sent_count.store(0);
            received_count.store(0);
            xruns.store(0);
            reset_request.store(false);
        }
        uint64_t period = periods.load();
        void* buffer = jack_port_get_buffer(out, nframes);
        jack_midi_clear_buffer(buffer);
        // A burst every third period, so that bursts of different sizes follow each other.
        if (flooding.load() && period % 3 == 0 && next_event < TOTAL_EVENTS)
            send_burst(buffer, nframes, period);
        receive(jack_port_get_buffer(in, nframes), period);
        periods.store(period + 1, std::memory_order_release);
    }

    void send_burst(void* buffer, jack_nframes_t nframes, uint64_t period) {
        uint32_t want = BURSTS[burst++ % (sizeof BURSTS / sizeof BURSTS[0])];
        if (want == 0) want = TOTAL_EVENTS;
        uint32_t written = 0;
        uint32_t n = sent_count.load();
        while (written < want && next_event < TOTAL_EVENTS) {
            uint8_t bytes[3];
            make_event(next_event, bytes);
            // Spread over the period, in time order; many share a frame.
            jack_nframes_t time = static_cast<jack_nframes_t>((uint64_t)written * 7 % nframes);
            if (written > 0 && time < sent[n - 1].time) time = sent[n - 1].time;
            if (jack_midi_event_write(buffer, time, bytes, 3) != 0) break;  // our port is full
            sent[n] = LoggedEvent{period, time, {bytes[0], bytes[1], bytes[2]}};
            n++;
            written++;
            next_event++;
        }
        if (written > largest_burst) largest_burst = written;
        sent_count.store(n, std::memory_order_release);
    }

    void receive(void* buffer, uint64_t period) {
        uint32_t count = jack_midi_get_event_count(buffer);
        uint32_t n = received_count.load();
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, k) != 0) break;
            if (event.size == 1 && event.buffer[0] >= 0xF8) continue;  // clock and real-time bytes
            if (n >= LOG_SIZE) {
                overflow++;
                continue;
            }
            LoggedEvent& e = received[n++];
            e = LoggedEvent{period, event.time, {0, 0, 0}};
            for (size_t b = 0; b < event.size && b < 3; b++) e.bytes[b] = event.buffer[b];
        }
        received_count.store(n, std::memory_order_release);
    }
};

// "<n> more real-time messages were lost": lines the message ring could not hold.
uint64_t lost_lines(const std::string& text) {
    const std::string tail = " more real-time messages were lost\n";
    uint64_t lost = 0;
    for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        lost += std::stoull(text.substr(start, at - start));
    }
    return lost;
}

bool is_answer_to(const LoggedEvent& answer, const LoggedEvent& pad) {
    uint8_t v = answer.bytes[2];
    return answer.bytes[0] == pad.bytes[0] && answer.bytes[1] == pad.bytes[1] &&
           (v == 0 || v == 32 || v == 64 || v == 127);
}

bool matches(const LoggedEvent& got, const LoggedEvent& sent) {
    if (got.time != sent.time) return false;
    if (sent.bytes[0] == 0x90) return is_answer_to(got, sent);
    return got.bytes[0] == sent.bytes[0] && got.bytes[1] == sent.bytes[1] && got.bytes[2] == sent.bytes[2];
}

class MidiFlood : public JackEngineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_dir.ok());  // the takes the pads record are saved there
        ASSERT_TRUE(jack_server_start(&server, RATE, PERIOD));
    }

    void TearDown() override {
        jack_peer_close(peer->client);
        JackEngineTest::TearDown();
    }

    void open_peer() {
        jack_status_t status;
        peer->client =
            jack_client_open(jack_client_name("ostinel-flood-peer").c_str(), JackNoStartServer, &status);
        ASSERT_NE(peer->client, nullptr);
        peer->out = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        peer->in = jack_port_register(peer->client, "feedback", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->out && peer->in);
        JackProcessCallback process = jack_peer_process<Peer, &Peer::process>;
        ASSERT_TRUE(jack_peer_activate(peer->client, process, peer.get(), &peer->xruns));
        std::string pads = jack_peer_port(peer->client, "pads");
        std::string feedback = jack_peer_port(peer->client, "feedback");
        std::string control_in = jack_peer_port(engine->client, "midi_control_in");
        std::string midi_out = jack_peer_port(engine->client, "midi_out");
        ASSERT_EQ(jack_connect(peer->client, pads.c_str(), control_in.c_str()), 0);
        ASSERT_EQ(jack_connect(peer->client, midi_out.c_str(), feedback.c_str()), 0);
    }

    struct Flood {
        uint32_t sent, received, xruns;
        std::string err;  // standard error during the flood
    };

    // One flood of TOTAL_EVENTS; returns once the last burst has come back and every message of
    // the period has been printed.
    Flood run_flood() {
        peer->reset_request.store(true);
        wait_for([&] { return !peer->reset_request.load(); });
        ::testing::internal::CaptureStderr();
        peer->flooding.store(true);
        wait_for([&] { return peer->sent_count.load() >= TOTAL_EVENTS; }, 60.0);
        peer->flooding.store(false);
        uint64_t until = peer->periods.load() + 8;
        wait_for([&] { return peer->periods.load() >= until; });
        const auto& ring = engine->messages.codes;
        wait_for([&] { return ring.read_index.load() == ring.write_index.load(); });
        Flood flood{peer->sent_count.load(std::memory_order_acquire),
                    peer->received_count.load(std::memory_order_acquire), peer->xruns.load(), ""};
        flood.err = ::testing::internal::GetCapturedStderr();
        return flood;
    }

    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
    ScopedWorkDir work_dir;
};

TEST_F(MidiFlood, EverythingComesBackInOrderOrIsReported) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-flood"));
    open_peer();
    // The fastest clock takes room in the output port, so that full bursts do not all fit.
    engine_set_bpm(engine.get(), 999.0);
    engine_transport_play(engine.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // JACK itself drops a cycle's buffers at an xrun, with the events in them: a flood disturbed
    // by one is run again (at most five times).
    Flood flood;
    std::string xrun_counts;
    for (int attempt = 0; attempt < 5; attempt++) {
        flood = run_flood();
        xrun_counts += " " + std::to_string(flood.xruns);
        if (flood.xruns == 0) break;
    }
    printf("xruns per flood:%s\n", xrun_counts.c_str());
    if (flood.xruns != 0)
        GTEST_SKIP() << "every flood was disturbed by an xrun of the server:" << xrun_counts;

    uint32_t sent = flood.sent;
    uint32_t received = flood.received;
    const std::string& err = flood.err;
    ASSERT_EQ(sent, TOTAL_EVENTS);
    EXPECT_EQ(peer->overflow, 0u);

    // What came back is what was sent, with nothing reordered, invented or moved in time: a
    // subsequence of the sent events, none received before the period it was sent in.
    uint32_t k = 0;
    uint64_t out_of_place = 0;
    for (uint32_t r = 0; r < received; r++) {
        const LoggedEvent& got = peer->received[r];
        while (k < sent && !(matches(got, peer->sent[k]) && got.period >= peer->sent[k].period)) k++;
        if (k == sent) {
            out_of_place = received - r;
            break;
        }
        k++;
    }
    uint64_t missing = sent - received;
    uint64_t reported = count_lines(err, "Failed to write MIDI event\n");
    uint64_t clock_refused = count_lines(err, "Failed to write MIDI clock\n");
    printf(
        "sent %u, received %u, largest burst %u events in one period; refused writes reported: %llu events, "
        "%llu clock bytes\n",
        sent, received, peer->largest_burst, static_cast<unsigned long long>(reported),
        static_cast<unsigned long long>(clock_refused));
    EXPECT_EQ(lost_lines(err), 0u);
    EXPECT_EQ(out_of_place, 0u);
    EXPECT_GT(reported, 0u) << "no write was refused: the flood did not reach the port's capacity";
    EXPECT_EQ(missing, reported) << err.substr(0, 2000);
    EXPECT_TRUE(engine->process_active.load());
}

}  // namespace
