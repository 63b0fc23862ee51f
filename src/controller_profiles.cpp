// Controller profiles as data: where each pad and button sits and which bytes light it. Adding a
// device is adding a table here. Rows count from the top (row 0 is scene 0), columns from the left.

#include <cstring>

#include "lights.h"

namespace {

struct Numbering {
    int base;
    int row_step;
    int column_step;
};

constexpr ControlGroup grid(ControlKind kind, Numbering n) {
    ControlGroup group{kind, {}};
    for (int row = 0; row < 8; row++)
        for (int column = 0; column < 8; column++)
            group.numbers[row * 8 + column] =
                static_cast<uint8_t>(n.base + row * n.row_step + column * n.column_step);
    return group;
}

// Eight buttons, number = base + step x position (row for scene buttons, column for track ones).
constexpr ControlGroup line(ControlKind kind, int base, int step) {
    ControlGroup group{kind, {}};
    for (int i = 0; i < 8; i++) group.numbers[i] = static_cast<uint8_t>(base + i * step);
    return group;
}

// Looks in LightLook order: off, recording, looping, stopped, then the three waiting ones, then
// overdubbing and its waiting look. Buttons show only off, lit (looping) and waiting (queued
// looping).

// Akai APC mini: notes on channel 1, the velocity picks the colour; even velocities blink.
constexpr ControllerProfile APC_MINI = {
    "apcmini",
    {},
    0,
    grid(CONTROL_NOTE, {56, -8, 1}),  // notes 56-63 are the top row
    line(CONTROL_NOTE, 82, 1),        // scene launch buttons 82-89, top to bottom
    line(CONTROL_NOTE, 64, 1),        // track buttons 64-71 under the grid
    // Three colours: overdubbing is red, as recording is.
    {{0, 0}, {0, 3}, {0, 1}, {0, 5}, {0, 4}, {0, 2}, {0, 6}, {0, 3}, {0, 4}},
    {{0, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 2}, {0, 1}, {0, 2}},
    48,  // the eight channel faders 48-55 and the master fader 56
    9,
    98,  // SHIFT
};

// Novation Launchpad, S and Mini (mk1/mk2): velocity = 16 x green + red + flags, where 12 shows
// the colour at once and 8 makes it flash once flashing is switched on by the set-up.
constexpr ControllerProfile LAUNCHPAD = {
    "launchpad",
    {{3, {0xB0, 0x00, 0x00}}, {3, {0xB0, 0x00, 0x28}}},  // reset, then automatic flashing on
    2,
    grid(CONTROL_NOTE, {0, 16, 1}),
    line(CONTROL_NOTE, 8, 16),  // the round buttons right of each row
    line(CONTROL_CC, 104, 1),   // the round buttons above the grid
    // Overdubbing is orange (green 2, red 3).
    {{0, 12}, {0, 15}, {0, 60}, {0, 63}, {0, 11}, {0, 56}, {0, 59}, {0, 47}, {0, 43}},
    {{0, 12}, {0, 60}, {0, 60}, {0, 60}, {0, 56}, {0, 56}, {0, 56}, {0, 60}, {0, 56}},
    0,
    0,
    -1,  // every button launches or stops
};

// Novation Launchpad Mini MK3 and X in programmer mode: palette colours, static on channel 1,
// flashing on channel 2. The set-up selects programmer mode on either device.
constexpr ControllerProfile LAUNCHPAD_RGB = {
    "launchpad-rgb",
    {{9, {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7}},
     {9, {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0C, 0x0E, 0x01, 0xF7}}},
    2,
    grid(CONTROL_NOTE, {81, -10, 1}),  // notes 81-88 are the top row
    line(CONTROL_CC, 89, -10),         // the buttons right of each row, 89 at the top
    line(CONTROL_CC, 91, 1),           // the buttons above the grid
    // Overdubbing is orange, palette colour 9.
    {{0, 0}, {0, 5}, {0, 21}, {0, 13}, {1, 5}, {1, 21}, {1, 13}, {0, 9}, {1, 9}},
    {{0, 0}, {0, 21}, {0, 21}, {0, 21}, {1, 21}, {1, 21}, {1, 21}, {0, 21}, {1, 21}},
    0,
    0,
    -1,
};

const ControllerProfile* const PROFILES[] = {&APC_MINI, &LAUNCHPAD, &LAUNCHPAD_RGB};

}  // namespace

bool controller_profile_known(const char* name) {
    return name && (strcmp(name, "generic") == 0 || controller_profile_find(name));
}

const ControllerProfile* controller_profile_find(const char* name) {
    if (!name) return nullptr;
    for (const ControllerProfile* profile : PROFILES)
        if (strcmp(profile->name, name) == 0) return profile;
    return nullptr;
}

const char* controller_profile_names() { return "generic, apcmini, launchpad, launchpad-rgb"; }
