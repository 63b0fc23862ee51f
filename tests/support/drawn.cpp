/*
 * Walks the command list the kit built for a frame and copies each drawing command into a plain
 * value, which tests can filter by type, compare and print when an expectation fails.
 */
#include "drawn.h"

#include <gtest/gtest.h>

std::ostream& operator<<(std::ostream& os, const Drawn& d) {
    // A text shows 0x0 as its size, because text() leaves w and h at zero.
    return os << "{type " << d.type << " " << d.x << "," << d.y << " " << d.w << "x" << d.h << " \"" << d.text
              << "\"}";
}

std::vector<Drawn> drawn_commands(mu_Context* ctx) {
    std::vector<Drawn> out;
    // Null makes mu_next_command start at the head of the list.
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
            // ADD_FAILURE only records the failure, so the return is what ends the walk.
            default: ADD_FAILURE() << "mu_next_command handed out type " << cmd->type; return out;
        }
    }
    return out;
}

std::vector<Drawn> drawn_only(const std::vector<Drawn>& all, int type) {
    std::vector<Drawn> out;
    for (const Drawn& d : all) {
        if (d.type == type) out.push_back(d);
    }
    return out;
}
