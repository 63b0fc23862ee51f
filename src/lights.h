#pragma once
// Controller lights: a pad controller's surface kept true to the clips. The period records what
// each light should show, with the frame the change takes effect at, and at its end sends only
// the lights whose wanted look differs from the one the device shows. The device's layout and
// bytes come from a profile (controller_profiles.cpp); with no profile nothing here runs.

#include <jack/types.h>

#include <atomic>
#include <cstdint>

#include "midi_io.h"


// Light numbering: the 64 pads by clip index, then the 8 scene buttons by row, then the 8 track
// buttons by column.
constexpr int LIGHT_PAD_COUNT = 64;
constexpr int LIGHT_BUTTON_COUNT = 8;  // of each kind: one per row, one per column
constexpr int LIGHT_SCENE_FIRST = LIGHT_PAD_COUNT;
constexpr int LIGHT_TRACK_FIRST = LIGHT_SCENE_FIRST + LIGHT_BUTTON_COUNT;
constexpr int LIGHT_COUNT = LIGHT_TRACK_FIRST + LIGHT_BUTTON_COUNT;

// What a light shows, before a profile turns it into bytes. Buttons use OFF, LOOPING (lit) and
// QUEUED_LOOPING (a launch waits).
enum LightLook : uint8_t {
    LOOK_OFF = 0,
    LOOK_RECORDING = 1,
    LOOK_LOOPING = 2,
    LOOK_STOPPED = 3,
    LOOK_QUEUED_RECORDING = 4,  // blinking: a waiting trigger will make the clip record
    LOOK_QUEUED_LOOPING = 5,
    LOOK_QUEUED_STOPPED = 6,
    LOOK_OVERDUBBING = 7,
    LOOK_QUEUED_OVERDUBBING = 8,  // blinking: a waiting toggle will start an overdub
    LOOK_COUNT = 9,
};
// What the device shows is not known (at activation, after a connection): every light is sent.
constexpr uint8_t LOOK_UNKNOWN = 0xFF;

enum ControlKind : uint8_t {
    CONTROL_NONE = 0,
    CONTROL_NOTE = 1,  // note-on to light, note-on with a velocity to press
    CONTROL_CC = 2,    // control change to light, a non-zero value to press
};

constexpr int PROFILE_MAX_SETUP = 2;
constexpr int PROFILE_MAX_MESSAGE = 12;

struct ProfileMessage {
    uint8_t size;
    uint8_t bytes[PROFILE_MAX_MESSAGE];
};

// One look on the device: the channel (0-15) of the message and its velocity or value.
struct LightColour {
    uint8_t channel;
    uint8_t value;
};

// A group of controls of one kind: pads by clip index, scene buttons by row, track buttons by
// column.
struct ControlGroup {
    ControlKind kind;
    uint8_t numbers[LIGHT_PAD_COUNT];
};

struct ControllerProfile {
    const char* name;
    ProfileMessage setup[PROFILE_MAX_SETUP];  // sent before every full refresh
    uint8_t setup_count;
    ControlGroup pads;
    ControlGroup scenes;
    ControlGroup tracks;
    LightColour pad_colours[LOOK_COUNT];
    LightColour button_colours[LOOK_COUNT];
    // Faders: control changes fader_first to fader_first + fader_count - 1, left to right, the
    // master's last (none: 0).
    uint8_t fader_first;
    uint8_t fader_count;
    // A button held to make pads toggle overdub instead (--overdub-notes); -1: none.
    int8_t shift_note;
};

// The profiles (controller_profiles.cpp). "generic" has no profile: null.
bool controller_profile_known(const char* name);
const ControllerProfile* controller_profile_find(const char* name);
// The names, "generic" first, separated by ", ".
const char* controller_profile_names();

struct Lights {
    const ControllerProfile* profile;  // null: no controller, nothing is lit by a profile
    // The wanted looks are kept: with a profile, or for a MIDI map's light lines.
    bool tracking;
    // Control number -> light, by kind (CONTROL_NOTE, CONTROL_CC); -1 for no control.
    int8_t control_light[3][128];
    uint8_t shown[LIGHT_COUNT];         // what the device shows, or LOOK_UNKNOWN
    uint8_t wanted[LIGHT_COUNT];        // what it should show by the end of this period
    jack_nframes_t frame[LIGHT_COUNT];  // where in this period the wanted look took effect
    // Waiting triggers per clip (its own and its row's scene launches) and per row (scene
    // launches). Counted from the pending list at the period start and raised as notes queue more,
    // so that a fired trigger keeps its pad blinking until its command has changed the clip.
    uint16_t pending[LIGHT_PAD_COUNT];
    uint16_t scene_pending[LIGHT_BUTTON_COUNT];
    uint16_t overdub_pending[LIGHT_PAD_COUNT];  // waiting overdub toggles per clip
    // Rows (a bit each) whose pads have taken more scene launches since their looks were last
    // worked out, and the frame of the latest: a flood of scene notes costs one look per pad and
    // row, worked out before anything else looks at the lights.
    uint8_t deferred_rows;
    jack_nframes_t deferred_frame[LIGHT_BUTTON_COUNT];
    std::atomic<bool> refresh_requested;  // set by activation and by a connection to the port
};

// Chooses the profile (null: none) and asks for a full refresh at the first period.
void lights_init(Lights* lights, const ControllerProfile* profile);
// Keeps the wanted looks for a MIDI map's lights, with or without a profile, from the next period.
void lights_track_for_map(Lights* lights);
// Marks every shown light unknown at the next period, after the profile's set-up messages.
// Callable from any thread.
void lights_request_refresh(Lights* lights);
