#pragma once
// The kit's command list as a test sees it: each drawing command the renderer is handed, in
// order, as a plain value that compares and prints. Header only: the kit belongs to the front
// ends, which test_support does not link; the panel and kit tests that include this do.

#include <gtest/gtest.h>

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

inline std::ostream& operator<<(std::ostream& os, const Drawn& d) {
    return os << "{type " << d.type << " " << d.x << "," << d.y << " " << d.w << "x" << d.h << " \"" << d.text
              << "\"}";
}

inline Drawn text(int x, int y, const char* s) { return {MU_COMMAND_TEXT, x, y, 0, 0, s}; }
inline Drawn rect(int x, int y, int w, int h) { return {MU_COMMAND_RECT, x, y, w, h, ""}; }
inline Drawn icon(int x, int y, int w, int h) { return {MU_COMMAND_ICON, x, y, w, h, ""}; }
inline Drawn clip(int x, int y, int w, int h) { return {MU_COMMAND_CLIP, x, y, w, h, ""}; }

// Every command mu_next_command hands out, in order. Any other type (a jump, or garbage) is a
// test failure and ends the list there.
inline std::vector<Drawn> drawn_commands(mu_Context* ctx) {
    std::vector<Drawn> out;
    mu_Command* cmd = nullptr;
    while (mu_next_command(ctx, &cmd)) {
        switch (cmd->type) {
            case MU_COMMAND_TEXT: out.push_back(text(cmd->text.pos.x, cmd->text.pos.y, cmd->text.str)); break;
            case MU_COMMAND_RECT: {
                mu_Rect r = cmd->rect.rect;
                out.push_back(rect(r.x, r.y, r.w, r.h));
                break;
            }
            case MU_COMMAND_ICON: {
                mu_Rect r = cmd->icon.rect;
                out.push_back(icon(r.x, r.y, r.w, r.h));
                break;
            }
            case MU_COMMAND_CLIP: {
                mu_Rect r = cmd->clip.rect;
                out.push_back(clip(r.x, r.y, r.w, r.h));
                break;
            }
            default: ADD_FAILURE() << "mu_next_command handed out type " << cmd->type; return out;
        }
    }
    return out;
}

// The commands of one type, in order.
inline std::vector<Drawn> drawn_only(const std::vector<Drawn>& all, int type) {
    std::vector<Drawn> out;
    for (const Drawn& d : all) {
        if (d.type == type) out.push_back(d);
    }
    return out;
}
