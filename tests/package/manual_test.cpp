// The manual page and the README against the program's own tables: the page made in the build
// renders with groff and man without a warning, and every option, line command and OSC method
// of the tables is named both in the page and in the README, so that a new row cannot be left
// undocumented.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "osc.h"
#include "process.h"

namespace {

const std::string PAGE = OSTINEL_BUILD_DIR "/ostinel.1";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A name as the page's roff writes it: hyphens as \-.
std::string in_roff(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

struct Named {
    std::string what;    // as the README writes it
    std::string roffed;  // as the page's source writes it
};

// Every row of the three tables, by the name a reader looks for.
std::vector<Named> table_names() {
    std::vector<Named> names;
    size_t count = 0;
    const OptionRow* options = options_rows(&count);
    for (size_t k = 0; k < count; k++) {
        std::string name = options[k].long_name ? std::string("--") + options[k].long_name
                                                : std::string("-") + options[k].letter;
        names.push_back({name, in_roff(name)});
    }
    const CommandRow* commands = command_rows(&count);
    for (size_t k = 0; k < count; k++) {
        if (commands[k].word) names.push_back({"`" + std::string(commands[k].word), commands[k].word});
        if (commands[k].colon_word)
            names.push_back({"`:" + std::string(commands[k].colon_word), ":" + in_roff(commands[k].colon_word)});
    }
    const OscMethodRow* methods = osc_method_rows(&count);
    for (size_t k = 0; k < count; k++) names.push_back({methods[k].path, in_roff(methods[k].path)});
    return names;
}

TEST(ManualPage, RendersWithoutAWarning) {
    ChildProcess groff;
    ASSERT_TRUE(process_run(&groff, "groff", {"-ww", "-man", "-Tutf8", "-z", PAGE}, 20000));
    EXPECT_EQ(groff.exit_code, 0);
    EXPECT_EQ(groff.err, "");
    ChildProcess man;
    ASSERT_TRUE(process_run(&man, "man", {"-l", PAGE}, 20000, {"", {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=100"}}));
    EXPECT_EQ(man.exit_code, 0);
    EXPECT_EQ(man.err, "");
    for (const char* heading : {"NAME", "SYNOPSIS", "OPTIONS", "LINE COMMANDS", "OSC METHODS", "GRID KEYS", "PORTS",
                                "FILES", "ENVIRONMENT", "EXIT STATUS"})
        EXPECT_NE(man.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

TEST(ManualPage, NamesEveryRowOfTheTables) {
    std::string page = read_file(PAGE);
    ASSERT_FALSE(page.empty());
    for (const Named& name : table_names()) EXPECT_NE(page.find(name.roffed), std::string::npos) << name.what;
    // The help lines come along with the names.
    size_t count = 0;
    const OptionRow* options = options_rows(&count);
    for (size_t k = 0; k < count; k++) EXPECT_NE(page.find(options[k].help), std::string::npos) << options[k].help;
}

TEST(Readme, NamesEveryRowOfTheTables) {
    std::string readme = read_file(OSTINEL_SOURCE_DIR "/README.md");
    ASSERT_FALSE(readme.empty());
    for (const Named& name : table_names()) EXPECT_NE(readme.find(name.what), std::string::npos) << name.what;
}

}  // namespace
