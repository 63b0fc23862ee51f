#pragma once
// What each controller profile must send and accept, written out byte by byte from the devices'
// documentation, so that a test checks the profile tables against the devices instead of against
// themselves. Clip 0 is the top-left pad, clip 63 the bottom-right one.

#include <cstdint>
#include <ostream>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct ControllerCase {
    const char* name;
    std::vector<Bytes> setup;  // before every full refresh
    // Clip 0's pad in each look: off, recording, looping, stopped, then waiting to record, to
    // loop and to stop (blinking).
    Bytes pad0[7];
    Bytes pad63_off;
    Bytes scene0[3];  // off, lit (a clip of the row loops), waiting launch
    Bytes scene7_off;
    Bytes track0[2];  // off, lit (a clip of the column loops)
    Bytes track7_off;
    // What the device sends.
    Bytes press_pad0;
    Bytes release_pad0;
    Bytes press_pad63;
    Bytes press_scene0;
    Bytes press_track0;
    Bytes press_track7;
};

inline void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<ControllerCase>& controller_cases() {
    static const std::vector<ControllerCase> cases = {
        {"apcmini",
         {},
         {{0x90, 56, 0},
          {0x90, 56, 3},
          {0x90, 56, 1},
          {0x90, 56, 5},
          {0x90, 56, 4},
          {0x90, 56, 2},
          {0x90, 56, 6}},
         {0x90, 7, 0},
         {{0x90, 82, 0}, {0x90, 82, 1}, {0x90, 82, 2}},
         {0x90, 89, 0},
         {{0x90, 64, 0}, {0x90, 64, 1}},
         {0x90, 71, 0},
         {0x90, 56, 127},
         {0x80, 56, 127},
         {0x90, 7, 127},
         {0x90, 82, 127},
         {0x90, 64, 127},
         {0x90, 71, 127}},
        {"launchpad",
         {{0xB0, 0, 0}, {0xB0, 0, 40}},
         {{0x90, 0, 12},
          {0x90, 0, 15},
          {0x90, 0, 60},
          {0x90, 0, 63},
          {0x90, 0, 11},
          {0x90, 0, 56},
          {0x90, 0, 59}},
         {0x90, 119, 12},
         {{0x90, 8, 12}, {0x90, 8, 60}, {0x90, 8, 56}},
         {0x90, 120, 12},
         {{0xB0, 104, 12}, {0xB0, 104, 60}},
         {0xB0, 111, 12},
         {0x90, 0, 127},
         {0x90, 0, 0},
         {0x90, 119, 127},
         {0x90, 8, 127},
         {0xB0, 104, 127},
         {0xB0, 111, 127}},
        {"launchpad-rgb",
         {{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7},
          {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0C, 0x0E, 0x01, 0xF7}},
         {{0x90, 81, 0},
          {0x90, 81, 5},
          {0x90, 81, 21},
          {0x90, 81, 13},
          {0x91, 81, 5},
          {0x91, 81, 21},
          {0x91, 81, 13}},
         {0x90, 18, 0},
         {{0xB0, 89, 0}, {0xB0, 89, 21}, {0xB1, 89, 21}},
         {0xB0, 19, 0},
         {{0xB0, 91, 0}, {0xB0, 91, 21}},
         {0xB0, 98, 0},
         {0x90, 81, 127},
         {0x90, 81, 0},
         {0x90, 18, 127},
         {0xB0, 89, 127},
         {0xB0, 91, 127},
         {0xB0, 98, 127}},
    };
    return cases;
}

// Index into ControllerCase::pad0 by look.
enum PadLook {
    PAD_OFF,
    PAD_RECORDING,
    PAD_LOOPING,
    PAD_STOPPED,
    PAD_WAIT_RECORD,
    PAD_WAIT_LOOP,
    PAD_WAIT_STOP
};
