// The MIDI map's rows of the command table: the same words on the line front end, whose replies
// go to its output, and on the grid's `:` line, whose replies go to the engine's message sink
// (the stage view's message line).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "offline_engine.h"

namespace {

using CommandsMidiMap = OfflineEngineTest;

void collect(void* arg, const char* text) { static_cast<std::vector<std::string>*>(arg)->push_back(text); }

TEST_F(CommandsMidiMap, LearnAndMapOnTheLineAndOnTheColonLine) {
    std::vector<std::string> replies;
    CommandContext line{e, collect, &replies};
    EXPECT_EQ(command_run_text(&line, COMMAND_LINE, "LEARN trigger CLIP 3 gate"), COMMAND_GO_ON);
    EXPECT_EQ(command_run_text(&line, COMMAND_LINE, "map list"), COMMAND_GO_ON);
    EXPECT_EQ(command_run_text(&line, COMMAND_LINE, "map"), COMMAND_GO_ON);
    EXPECT_EQ(command_run_text(&line, COMMAND_LINE, "learn"), COMMAND_GO_ON);
    const std::vector<std::string> expected = {
        "Move a control to bind it to trigger clip 3 gate (learn cancel to stop)",
        "MIDI map is empty",
        "Usage: map list | map remove <line> | map save [file]",
        "Usage: learn <action> [target] [gate] [toggle] | learn cancel",
    };
    EXPECT_EQ(replies, expected);

    // The `:` line has no reply target: its lines wait in the sink, as the grid holds them.
    engine_hold_messages();
    CommandContext colon{e, nullptr, nullptr};
    EXPECT_EQ(command_run_text(&colon, COMMAND_COLON, "learn  stop column 4"), COMMAND_GO_ON);
    EXPECT_EQ(command_run_text(&colon, COMMAND_COLON, "learn cancel"), COMMAND_GO_ON);
    EXPECT_EQ(command_run_text(&colon, COMMAND_COLON, "learn fly"), COMMAND_GO_ON);
    std::vector<std::string> held;
    char text[ENGINE_MESSAGE_SIZE];
    bool is_error = false;
    while (engine_take_message(text, sizeof text, &is_error)) held.push_back(text);
    engine_release_messages();
    const std::vector<std::string> shown = {
        "Move a control to bind it to stop column 4 (learn cancel to stop)",
        "Learn cancelled",
        "Unknown action: fly",
    };
    EXPECT_EQ(held, shown);
}

}  // namespace
