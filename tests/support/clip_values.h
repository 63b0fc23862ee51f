#pragma once
// A clip's state and positions in one value, to set up and check the clips of an engine in a
// line each, and a row of clips in every state with what a scene trigger makes of it.

#include <gtest/gtest.h>

#include <string>

#include "engine_internal.h"

struct ClipValues {
    ClipState state;
    size_t size;
    size_t write;
    size_t read;
};

inline void clip_set_values(Clip* c, const ClipValues& v) {
    c->state.store(v.state);
    c->buffer_size.store(v.size);
    c->write_position = v.write;
    c->read_position = v.read;
}

inline void expect_clip(const Clip& c, const ClipValues& v, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(c.state.load(), v.state);
    EXPECT_EQ(c.buffer_size.load(), v.size);
    EXPECT_EQ(c.write_position, v.write);
    EXPECT_EQ(c.read_position, v.read);
}

// One row before a scene trigger: empty, recording, looping and stopped clips, with positions
// that must not survive the trigger.
const ClipValues SCENE_ROW_BEFORE[GRID_COLS] = {{CLIP_EMPTY, 0, 0, 0},      {CLIP_RECORDING, 0, 300, 0},
                                                {CLIP_LOOPING, 50, 50, 20}, {CLIP_STOPPED, 60, 60, 30},
                                                {CLIP_RECORDING, 0, 10, 0}, {CLIP_EMPTY, 0, 0, 0},
                                                {CLIP_LOOPING, 70, 70, 69}, {CLIP_STOPPED, 80, 80, 1}};
// The same row after it: each clip moved on to its next state, read again from its start.
const ClipValues SCENE_ROW_AFTER[GRID_COLS] = {{CLIP_RECORDING, 0, 0, 0}, {CLIP_LOOPING, 300, 300, 0},
                                               {CLIP_STOPPED, 50, 50, 0}, {CLIP_LOOPING, 60, 60, 0},
                                               {CLIP_LOOPING, 10, 10, 0}, {CLIP_RECORDING, 0, 0, 0},
                                               {CLIP_STOPPED, 70, 70, 0}, {CLIP_LOOPING, 80, 80, 0}};
