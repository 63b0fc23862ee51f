// The grid's `:` command text: what each line asks for.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tui.h"

namespace {

// Checks how one line of command text becomes a TuiCommand with a type, a clip index, a file name
// and a clock source. Quit, write, load and save lines are rows of a table run by one
// parameterised test; clock names, null arguments and the longest line have tests of their own.
// The parser reads the text without changing it, and the file name it returns points into that
// text, so the text must outlive the command.
struct CommandCase {
    const char* text;
    TuiCommandType type;
    int clip_index;
    const char* filename;  // null: no file name
};

class TuiCommandText : public ::testing::TestWithParam<CommandCase> {};

TEST_P(TuiCommandText, IsInterpretedExactly) {
    const CommandCase& c = GetParam();
    // A private copy, compared with the original at the end: a parser that cut the line by writing
    // a terminator into it would be caught.
    std::string text = c.text;
    TuiCommand command;
    tui_parse_command_text(text.c_str(), &command);
    EXPECT_EQ(command.type, c.type) << "text: \"" << c.text << "\"";
    EXPECT_EQ(command.clip_index, c.clip_index) << "text: \"" << c.text << "\"";
    if (c.filename) {
        ASSERT_NE(command.filename, nullptr) << "text: \"" << c.text << "\"";
        EXPECT_STREQ(command.filename, c.filename);
    } else {
        EXPECT_EQ(command.filename, nullptr) << "text: \"" << c.text << "\"";
    }
    EXPECT_EQ(text, c.text) << "the text itself is left alone";
}

// Matching is exact, so a trailing blank or another case turns a word into no command. A load
// needs a number part, a blank and a name; blanks before the name are dropped, those after it
// stay. A number part without digits reads as 0. 4294967299 is 2^32 + 3, which cut to 32 bits
// would be the valid clip 3.
const CommandCase COMMAND_CASES[] = {
    {"q", TUI_COMMAND_QUIT, 0, nullptr},
    {"quit", TUI_COMMAND_NONE, 0, nullptr},
    {"Q", TUI_COMMAND_NONE, 0, nullptr},
    {"q ", TUI_COMMAND_NONE, 0, nullptr},
    {"w", TUI_COMMAND_SAVE_SESSION, 0, nullptr},  // does nothing without a session
    {"W", TUI_COMMAND_NONE, 0, nullptr},
    {"w ", TUI_COMMAND_NONE, 0, nullptr},
    {"wq", TUI_COMMAND_NONE, 0, nullptr},
    {"", TUI_COMMAND_NONE, 0, nullptr},
    {"load 3 my loop.wav", TUI_COMMAND_LOAD, 3, "my loop.wav"},
    {"load 3    spaced.wav ", TUI_COMMAND_LOAD, 3, "spaced.wav "},
    {"load 63 /tmp/a b/c.wav", TUI_COMMAND_LOAD, 63, "/tmp/a b/c.wav"},
    {"load x f.wav", TUI_COMMAND_LOAD, 0, "f.wav"},
    {"load -1 f.wav", TUI_COMMAND_LOAD, -1, "f.wav"},
    {"load 3", TUI_COMMAND_NONE, 0, nullptr},
    {"load 3 ", TUI_COMMAND_NONE, 0, nullptr},
    {"load 3   ", TUI_COMMAND_NONE, 0, nullptr},
    {"load ", TUI_COMMAND_NONE, 0, nullptr},
    {"load", TUI_COMMAND_NONE, 0, nullptr},
    // The number ends at the first blank of the rest, so a second leading blank leaves the
    // number in the file name.
    {"load  3 f.wav", TUI_COMMAND_LOAD, 3, "3 f.wav"},
    {"save 12", TUI_COMMAND_SAVE, 12, nullptr},
    {"save 12 name.wav", TUI_COMMAND_SAVE, 12, nullptr},
    {"save x", TUI_COMMAND_SAVE, 0, nullptr},
    {"save ", TUI_COMMAND_SAVE, 0, nullptr},
    {"save  +5", TUI_COMMAND_SAVE, 5, nullptr},
    {"save 7x", TUI_COMMAND_SAVE, 7, nullptr},
    {"save", TUI_COMMAND_NONE, 0, nullptr},
    {"Save 1", TUI_COMMAND_NONE, 0, nullptr},
    // A number beyond the int range stays out of the clip range instead of wrapping into it.
    {"save 4294967299", TUI_COMMAND_SAVE, INT_MAX, nullptr},
    {"save -4294967299", TUI_COMMAND_SAVE, INT_MIN, nullptr},
};

// Test names carry the row's index, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Lines, TuiCommandText, ::testing::ValuesIn(COMMAND_CASES));

TEST(TuiCommandTextEdges, NullTextIsAnEmptyLineAndNullOutputIsIgnored) {
    // Filled with other values first, so NONE and the null file name must have been written by the
    // parser.
    TuiCommand command = {TUI_COMMAND_QUIT, 9, "x", CLOCK_SOURCE_MIDI};
    tui_parse_command_text(nullptr, &command);
    EXPECT_EQ(command.type, TUI_COMMAND_NONE);
    EXPECT_EQ(command.filename, nullptr);
    tui_parse_command_text("q", nullptr);
}

// The source is compared for refused lines as well, where the parser must leave
// CLOCK_SOURCE_INTERNAL.
struct ClockCase {
    const char* text;
    TuiCommandType type;
    ClockSource source;
};

TEST(TuiCommandTextClock, NamesOneOfTheThreeSourcesExactly) {
    const ClockCase cases[] = {
        {"clock jack", TUI_COMMAND_CLOCK, CLOCK_SOURCE_JACK},
        {"clock internal", TUI_COMMAND_CLOCK, CLOCK_SOURCE_INTERNAL},
        {"clock midi", TUI_COMMAND_CLOCK, CLOCK_SOURCE_MIDI},
        {"clock JACK", TUI_COMMAND_NONE, CLOCK_SOURCE_INTERNAL},
        {"clock jack ", TUI_COMMAND_NONE, CLOCK_SOURCE_INTERNAL},
        {"clock ", TUI_COMMAND_NONE, CLOCK_SOURCE_INTERNAL},
        {"clock", TUI_COMMAND_NONE, CLOCK_SOURCE_INTERNAL},
        {"clock external", TUI_COMMAND_NONE, CLOCK_SOURCE_INTERNAL},
    };
    for (const ClockCase& c : cases) {
        TuiCommand command;
        tui_parse_command_text(c.text, &command);
        EXPECT_EQ(command.type, c.type) << "text: \"" << c.text << "\"";
        EXPECT_EQ(command.clock_source, c.source) << "text: \"" << c.text << "\"";
        EXPECT_EQ(command.filename, nullptr);
    }
}

TEST(TuiCommandTextEdges, FileNameIsTheTailOfTheLongestLine) {
    // The command line holds at most 255 characters; the file name is all that follows.
    std::string name(255 - 7, 'n');
    std::string text = "load 5 " + name;
    TuiCommand command;
    tui_parse_command_text(text.c_str(), &command);
    ASSERT_EQ(command.type, TUI_COMMAND_LOAD);
    // Compares addresses, not text: the name is a pointer into the line, neither copied nor
    // shortened.
    EXPECT_EQ(command.filename, text.c_str() + 7);
    EXPECT_EQ(std::string(command.filename), name);
}

}  // namespace
