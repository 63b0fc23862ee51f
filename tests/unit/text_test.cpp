// Numbers read as typed and text echoed to a terminal.

#include "text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// The table has two families: text whose number ends early or never starts, and values past the
// range of int. "4294967299" is 2^32 + 3, so arithmetic that wrapped would give 3 instead of
// INT_MAX. The row of zeros before 15 has more digits than INT_MAX but a small value, so the limit
// must go by value, not by length.
TEST(Text, ParseIntReadsTheLeadingNumberAndSaturates) {
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"0", 0},
        {"63", 63},
        {"  -7", -7},
        {"+12", 12},
        {"5x", 5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"4294967296", INT_MAX},  // wrapped, this would be clip 0
        {"4294967299", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-4294967296", INT_MIN},
        {"00000000000000000000000015", 15},
    };
    for (const auto& c : cases) EXPECT_EQ(text_parse_int(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(text_parse_int(nullptr), 0);
}

// ESC has its own short form, and other controls become \x with two lower-case hex digits. A
// backslash passes unchanged, so shown text cannot be turned back into the original with
// certainty.
TEST(Text, EscapeShowsControlCharactersAndKeepsTheRest) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain.wav", "plain.wav"},
        {"\x1b]0;TITLE\x07", "\\e]0;TITLE\\x07"},
        {"\x1b[5mblink", "\\e[5mblink"},
        {"tab\there", "tab\\x09here"},
        {"new\nline\r", "new\\x0aline\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\xc2\\x9b2J"},               // C1 control in UTF-8
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},  // not a control
        {"caf\xc3\xa9 \xe2\x99\xaa", "caf\xc3\xa9 \xe2\x99\xaa"},
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[TEXT_ESCAPED_SIZE(64)];
        text_escape_controls(c.text, out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown);
    }
}

TEST(Text, EscapeCutsToFitWithoutSplittingAnEscape) {
    // "ab", the two characters of \e and "c" take five bytes, and the terminator takes the sixth,
    // so "d" is dropped.
    char out[6];
    text_escape_controls(
        "ab\x1b"
        "cd",
        out, sizeof out);
    EXPECT_EQ(std::string(out), "ab\\ec");
    char small[4];
    text_escape_controls("a\x07", small, sizeof small);
    EXPECT_EQ(std::string(small), "a");  // "\x07" does not fit whole
    text_escape_controls(nullptr, small, sizeof small);
    EXPECT_EQ(std::string(small), "");
    // Every byte a control: the worst case fits the size the header gives.
    std::string all(255, '\x01');
    char full[TEXT_ESCAPED_SIZE(256)];
    text_escape_controls(all.c_str(), full, sizeof full);
    EXPECT_EQ(std::string(full).size(), 255u * 4u);
}

}  // namespace
