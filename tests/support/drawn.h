#pragma once
// The kit's command list as a test sees it: each drawing command the renderer is handed, in
// order, as a plain value that compares and prints.

#include <ostream>
#include <string>
#include <vector>

#include "microui.h"

struct Drawn {
    int type;        // MU_COMMAND_TEXT, _RECT, _ICON or _CLIP
    int x, y, w, h;  // a text's position is x, y
    std::string text;

    bool operator==(const Drawn& o) const {
        return type == o.type && x == o.x && y == o.y && w == o.w && h == o.h && text == o.text;
    }
};

std::ostream& operator<<(std::ostream& os, const Drawn& d);

inline Drawn text(int x, int y, const char* s) { return {MU_COMMAND_TEXT, x, y, 0, 0, s}; }
inline Drawn rect(int x, int y, int w, int h) { return {MU_COMMAND_RECT, x, y, w, h, ""}; }
inline Drawn icon(int x, int y, int w, int h) { return {MU_COMMAND_ICON, x, y, w, h, ""}; }
inline Drawn clip(int x, int y, int w, int h) { return {MU_COMMAND_CLIP, x, y, w, h, ""}; }

// Every command mu_next_command hands out, in order. Any other type (a jump, or garbage) is a
// test failure and ends the list there.
std::vector<Drawn> drawn_commands(mu_Context* ctx);

// The commands of one type, in order.
std::vector<Drawn> drawn_only(const std::vector<Drawn>& all, int type);
