// The option table: every row parsed as getopt_long reads it, listed by --help, and no two rows
// claiming the same letter or name.

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Parses `args` (the program name first) in-process; the status and what went to standard output.
// The options point into the arguments, which live as long as the result.
struct Parsed {
    int status;
    Options options;
    std::string out;
    std::unique_ptr<std::vector<std::string>> args;
};

Parsed parse(std::vector<std::string> given) {
    Parsed parsed;
    parsed.args = std::make_unique<std::vector<std::string>>(std::move(given));
    std::vector<std::string>& args = *parsed.args;
    args.insert(args.begin(), "ostinel");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    options_defaults(&parsed.options);
    optind = 0;  // getopt starts over
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.status = options_parse(static_cast<int>(argv.size() - 1), argv.data(), &parsed.options);
    parsed.out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return parsed;
}

TEST(OptionTable, RowsAreWellFormedAndDistinct) {
    size_t count = 0;
    const OptionRow* rows = options_rows(&count);
    ASSERT_GT(count, 0u);
    std::set<char> letters;
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) {
        const OptionRow& row = rows[i];
        EXPECT_TRUE(row.letter || row.long_name) << "row " << i;
        EXPECT_NE(row.take, nullptr) << "row " << i;
        ASSERT_NE(row.help, nullptr) << "row " << i;
        EXPECT_GT(strlen(row.help), 0u) << "row " << i;
        if (row.letter) {
            EXPECT_TRUE(letters.insert(row.letter).second) << "letter -" << row.letter << " twice";
        }
        if (row.long_name) {
            EXPECT_TRUE(names.insert(row.long_name).second) << "--" << row.long_name << " twice";
            EXPECT_NE(row.long_name[0], '-') << "names are given without their dashes";
        }
    }
}

TEST(OptionTable, HelpListsEveryRowOnALineOfItsOwn) {
    Parsed parsed = parse({"--help", "-c", "99"});
    EXPECT_EQ(parsed.status, 0);
    size_t count = 0;
    const OptionRow* rows = options_rows(&count);
    for (size_t i = 0; i < count; i++) {
        char synopsis[96];
        options_synopsis(&rows[i], synopsis, sizeof synopsis);
        size_t at = parsed.out.find(std::string(synopsis) + " ");
        ASSERT_NE(at, std::string::npos) << synopsis << "\n" << parsed.out;
        size_t end = parsed.out.find('\n', at);
        EXPECT_NE(parsed.out.substr(at, end - at).find(rows[i].help), std::string::npos) << synopsis;
    }
    EXPECT_EQ(parsed.out.rfind("Usage: ostinel [options]\nOptions:\n", 0), 0u);
}

TEST(OptionTable, SynopsisNamesTheFormsAndTheArgument) {
    const OptionRow cases[] = {
        {"fade", 0, "frames", "x", nullptr},
        {nullptr, 'n', "name", "x", nullptr},
        {nullptr, 't', nullptr, "x", nullptr},
        {"name", 'n', "name", "x", nullptr},
    };
    const char* const expected[] = {"--fade <frames>", "-n <name>", "-t", "-n, --name <name>"};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char synopsis[96];
        options_synopsis(&cases[i], synopsis, sizeof synopsis);
        EXPECT_STREQ(synopsis, expected[i]);
    }
}

TEST(OptionTable, ParsesLettersAndLongNamesInOrder) {
    Parsed p = parse({"--fade=64", "--stage", "-i", "--session", "/tmp/s", "--timebase", "-c", "7"});
    ASSERT_EQ(p.status, OPTIONS_PARSED);
    EXPECT_EQ(p.options.fade_frames, 64);
    EXPECT_TRUE(p.options.stage_view);
    EXPECT_EQ(p.options.frontend, FRONTEND_CLI);
    EXPECT_STREQ(p.options.session_dir, "/tmp/s");
    EXPECT_TRUE(p.options.timebase_master);  // a unique prefix names the option
    EXPECT_EQ(p.options.control_channel, 7);
    EXPECT_FALSE(p.options.clock_transport);

    // Scanning ends at the first argument that is not an option; the last front end wins.
    p = parse({"-g", "-t", "-n", "one", "extra", "-n", "two", "-i"});
    ASSERT_EQ(p.status, OPTIONS_PARSED);
    EXPECT_STREQ(p.options.client_name, "one");
    EXPECT_EQ(p.options.frontend, FRONTEND_TUI);

    // A bad option prints the short usage and ends with 1.
    p = parse({"--clock-transport", "--nope"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out.rfind("Usage: ostinel [options]\nOptions:\n  -n <name>", 0), 0u);
}

}  // namespace
