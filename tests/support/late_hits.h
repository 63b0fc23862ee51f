#pragma once
// What a late hit does, shared by the period's own late-hit table and the one against a server.

enum LateAction { LATE_START, LATE_END, LATE_LOOP_START, LATE_STOP };

inline const char* describe(LateAction action) {
    switch (action) {
        case LATE_START: return "start";
        case LATE_END: return "end";
        case LATE_LOOP_START: return "loop start";
        case LATE_STOP: return "stop";
    }
    return "?";
}
