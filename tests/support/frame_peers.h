#pragma once
// Two test clients that time a take against Ostinel's own clock under a real server: one plays the
// server's frame time as audio, so that each recorded sample tells its frame; the other records
// the frames of the MIDI clock ticks Ostinel sends.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "jack_peer.h"
#include "jack_server.h"

// Plays, as each sample, the server's frame time of its frame.
struct FramePeer {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    // The server's xruns: after one, a skipped cycle can put a tick and a sample's frame apart, so
    // the frames no longer time the take (its length in samples still holds).
    std::atomic<uint32_t> xruns{0};

    void process(jack_nframes_t nframes) {
        float* buffer = static_cast<float*>(jack_port_get_buffer(out, nframes));
        jack_nframes_t first = jack_last_frame_time(client);
        for (jack_nframes_t i = 0; i < nframes; i++) buffer[i] = static_cast<float>(first + i);
    }
    bool open() {
        client = jack_client_open(jack_client_name("frames").c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        return out && jack_peer_activate(client, jack_peer_process<FramePeer, &FramePeer::process>, this, &xruns);
    }
    ~FramePeer() { jack_peer_close(client); }
};

// Records the server's frame time of every MIDI clock tick that arrives.
struct TickPeer {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    std::mutex lock;
    std::vector<uint64_t> ticks;

    void process(jack_nframes_t nframes) {
        void* buffer = jack_port_get_buffer(in, nframes);
        jack_nframes_t first = jack_last_frame_time(client);
        uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t k = 0; k < count; k++) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, k) != 0 || event.size != 1 || event.buffer[0] != 0xF8) continue;
            std::lock_guard<std::mutex> guard(lock);
            ticks.push_back(first + event.time);
        }
    }
    bool open() {
        client = jack_client_open(jack_client_name("ticks").c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        return in && jack_peer_activate(client, jack_peer_process<TickPeer, &TickPeer::process>, this, nullptr);
    }
    std::vector<uint64_t> copy() {
        std::lock_guard<std::mutex> guard(lock);
        return ticks;
    }
    ~TickPeer() { jack_peer_close(client); }
};

// A take recorded from the FramePeer (`samples`) begins on a bar tick of `heard` (the TickPeer's)
// and ends on the tick `tick_count` ticks later. Frames are the server's: a cycle a busy machine
// skips moves both the samples and the ticks after it, not the ticks' count between the two.
inline void expect_take_on_bar_ticks(const std::vector<float>& samples, const std::vector<uint64_t>& heard,
                                     size_t tick_count) {
    ASSERT_FALSE(samples.empty());
    uint64_t first = static_cast<uint64_t>(samples.front());
    uint64_t end = static_cast<uint64_t>(samples.back()) + 1;
    size_t first_tick = heard.size(), end_tick = heard.size();
    for (size_t k = 0; k < heard.size(); k++) {
        if (heard[k] == first) first_tick = k;
        if (heard[k] == end) end_tick = k;
    }
    ASSERT_LT(first_tick, heard.size()) << "the take does not begin on a tick";
    ASSERT_LT(end_tick, heard.size()) << "the take does not end on a tick";
    EXPECT_EQ(end_tick - first_tick, tick_count);
    // The first tick sent completes the transport's first tick interval (count 1): a bar's tick is
    // every 96th from count 0, the 96th, 192nd... sent.
    EXPECT_EQ((first_tick + 1) % 96, 0u) << "tick " << first_tick;
}
