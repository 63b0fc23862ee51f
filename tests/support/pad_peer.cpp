/*
 * Runs a JACK callback that sends a constant level, counts the input frames that match it and
 * turns a pending request into one note-on. The test thread and the callback share only the
 * atomics of PadPeer once the client is active: a request goes in, and counters come back for the
 * test to poll. Opening must succeed before a press.
 */
#include "pad_peer.h"

#include <jack/midiport.h>

#include <cmath>

#include "jack_peer.h"
#include "wait.h"

namespace {

int process(jack_nframes_t nframes, void* arg) {
    JackPeerIgnored ignored;
    PadPeer* peer = static_cast<PadPeer*>(arg);
    float* out = static_cast<float*>(jack_port_get_buffer(peer->send, nframes));
    const float* in = static_cast<const float*>(jack_port_get_buffer(peer->receive, nframes));
    uint64_t at_level = 0;
    for (jack_nframes_t i = 0; i < nframes; i++) {
        out[i] = PAD_PEER_LEVEL;
        // Silence is off by 0.25 and a copy at half gain by 0.125, so neither counts.
        if (std::fabs(in[i] - PAD_PEER_LEVEL) < 1e-6f) at_level++;
    }
    peer->frames_at_level.fetch_add(at_level);
    void* midi = jack_port_get_buffer(peer->pads, nframes);
    jack_midi_clear_buffer(midi);
    // The exchange takes a request once. Bit 0x100 keeps note 0 apart from "no request": note 60
    // arrives as 0x13C, and the mask gives back 0x3C. A second request stored before this point
    // replaces the first.
    uint32_t request = peer->pad_request.exchange(0);
    if (request) {
        const uint8_t note_on[3] = {0x90, static_cast<uint8_t>(request & 0x7F), 100};
        jack_midi_event_write(midi, 0, note_on, 3);
        peer->pads_sent.fetch_add(1);
    }
    peer->frames.fetch_add(nframes);
    return 0;
}

}  // namespace

bool pad_peer_open(PadPeer* peer, const std::string& name, const std::string& program, int column) {
    peer->client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (!peer->client) return false;
    peer->send = jack_port_register(peer->client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    peer->pads = jack_port_register(peer->client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    peer->receive = jack_port_register(peer->client, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!peer->send || !peer->pads || !peer->receive) return false;
    // JACK connects only the ports of an active client, so this comes before the connections.
    if (!jack_peer_activate(peer->client, process, peer, nullptr)) return false;
    const std::string col = std::to_string(column);
    bool connected = jack_connect(peer->client, jack_peer_port(peer->client, "send").c_str(),
                                  (program + ":audio_in_" + col).c_str()) == 0 &&
                     jack_connect(peer->client, jack_peer_port(peer->client, "pads").c_str(),
                                  (program + ":midi_control_in").c_str()) == 0 &&
                     jack_connect(peer->client, (program + ":audio_out_" + col).c_str(),
                                  jack_peer_port(peer->client, "receive").c_str()) == 0;
    if (!connected) return false;
    // The server takes a new connection into the graph a cycle or so later, and a loaded machine
    // runs late: the first note must not go out before it.
    if (!wait_for([&] { return jack_port_connected(peer->pads) > 0 && jack_port_connected(peer->receive) > 0; },
                  5.0 * WAIT_SCALE))
        return false;
    uint64_t from = peer->frames.load();
    // Counts frames processed rather than time, so a late server is given longer: 8192 frames are
    // 32 periods of 256.
    return wait_for([&] { return peer->frames.load() >= from + 8 * 1024; }, 5.0 * WAIT_SCALE);
}

void pad_peer_close(PadPeer* peer) {
    jack_peer_close(peer->client);
    peer->client = nullptr;
}

bool pad_peer_press(PadPeer* peer, int note) {
    // Read before the request is stored: the callback may send the note at once, and a count read
    // afterwards would already include it, leaving the wait to time out.
    uint32_t sent = peer->pads_sent.load();
    peer->pad_request.store(0x100u | static_cast<uint32_t>(note));
    return wait_for([&] { return peer->pads_sent.load() > sent; }, 5.0 * WAIT_SCALE);
}
