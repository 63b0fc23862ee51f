#pragma once
// A small JACK client for driving a running ostinel program from outside: it plays a constant
// level into one column, sends pad notes on request and listens to the column's output. Enough to
// show that a take was recorded from MIDI and comes back as a loop.

#include <jack/jack.h>

#include <atomic>
#include <string>

constexpr float PAD_PEER_LEVEL = 0.25f;

struct PadPeer {
    jack_client_t* client = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* pads = nullptr;
    jack_port_t* receive = nullptr;
    std::atomic<uint32_t> pad_request{0};  // 0x100 | note, taken by the callback
    std::atomic<uint32_t> pads_sent{0};
    std::atomic<uint64_t> frames{0};
    // Frames heard at the level sent: the loop playing.
    std::atomic<uint64_t> frames_at_level{0};
};

// Opens the client `name` and connects it to column `column` and the pad input of the program's
// client `program`. False on failure.
bool pad_peer_open(PadPeer* peer, const std::string& name, const std::string& program, int column);
void pad_peer_close(PadPeer* peer);
// Sends a note-on of channel 1 with `note` in the next period and waits until it went out.
bool pad_peer_press(PadPeer* peer, int note);
