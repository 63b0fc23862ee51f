// What a packager and a user get: `--version`, the install under DESTDIR of this build (program,
// desktop entry, documentation, licence) with the installed program running, the uninstall
// removing it all, and a configuration of the program alone that needs no test tool chain.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

constexpr int CMAKE_MS = 120000;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string temp_dir(const char* role) {
    std::string pattern = std::string("/tmp/ostinel-") + role + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? buffer.data() : "";
}

// "Ostinel 0.3.0", and in a git checkout the commit after it.
const std::regex VERSION_LINE("Ostinel " + std::regex_replace(std::string(OSTINEL_PROJECT_VERSION),
                                                              std::regex("\\."), "\\.") +
                              "( \\(git [0-9a-f]{7,40}(-modified)?\\))?\n");

TEST(Version, PrintsTheProjectVersionAndExitsZeroAtOnce) {
    // Read as soon as it is seen, like -h: what follows is never looked at.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "-c", "99"}, {"-n", "x", "--version", "--bogus"}}) {
        ChildProcess child;
        ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, args, 10000));
        EXPECT_EQ(child.exit_code, 0) << child.err;
        EXPECT_TRUE(std::regex_match(child.out, VERSION_LINE)) << child.out;
        EXPECT_EQ(child.err, "");
    }
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        root = temp_dir("install");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};

TEST_F(Install, StagesTheFilesUnderDestdirAndTheInstalledProgramRuns) {
    const std::string prefix = "/opt/ostinel-test";
    ChildProcess install;
    ASSERT_TRUE(process_run(&install, "cmake", {"--install", OSTINEL_BUILD_DIR, "--prefix", prefix}, CMAKE_MS,
                            {"", {"DESTDIR=" + root}}));
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    const std::string base = root + prefix;
    const std::vector<std::string> files = {"/bin/ostinel", "/share/man/man1/ostinel.1", "/share/applications/ostinel.desktop",
                                            "/share/doc/ostinel/README.md", "/share/doc/ostinel/LICENSE"};
    for (const std::string& file : files) EXPECT_TRUE(std::filesystem::is_regular_file(base + file)) << file;
    struct stat program{};
    ASSERT_EQ(stat((base + "/bin/ostinel").c_str(), &program), 0);
    EXPECT_TRUE(program.st_mode & S_IXOTH);
    // Nothing was written outside the staging root.
    EXPECT_FALSE(std::filesystem::exists(prefix));

    ChildProcess installed;
    ASSERT_TRUE(process_run(&installed, base + "/bin/ostinel", {"--version"}, 10000));
    EXPECT_EQ(installed.exit_code, 0);
    EXPECT_TRUE(std::regex_match(installed.out, VERSION_LINE)) << installed.out;

    EXPECT_EQ(read_file(base + "/share/doc/ostinel/README.md"), read_file(OSTINEL_SOURCE_DIR "/README.md"));
    std::string licence = read_file(base + "/share/doc/ostinel/LICENSE");
    EXPECT_EQ(licence.rfind("MIT License\n", 0), 0u);
    EXPECT_NE(licence.find("Copyright (c) 2026-2027 The Ostinel developers\n"), std::string::npos);
    std::string desktop = read_file(base + "/share/applications/ostinel.desktop");
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Exec=ostinel\n", "Terminal=true\n",
                             "Categories=AudioVideo;Audio;Music;\n"})
        EXPECT_NE(desktop.find(line), std::string::npos) << line;

    // The uninstall removes every file the manifest lists, under the same DESTDIR.
    ChildProcess uninstall;
    ASSERT_TRUE(process_run(&uninstall, "cmake",
                            {"-DMANIFEST=" OSTINEL_BUILD_DIR "/install_manifest.txt", "-DPREFIX_ENV_DESTDIR=ON",
                             "-P", OSTINEL_SOURCE_DIR "/cmake/uninstall.cmake"},
                            CMAKE_MS, {"", {"DESTDIR=" + root}}));
    ASSERT_EQ(uninstall.exit_code, 0) << uninstall.err;
    for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(base + file)) << file;
    EXPECT_FALSE(std::filesystem::exists(base + "/share/doc/ostinel"));
}

// Configured with the test tool chain made unfindable: the program alone configures; with the
// tests on, the same configuration fails (so the check is a real one).
TEST_F(Install, TheProgramAloneNeedsNoTestToolChain) {
    struct Case {
        const char* tests;
        bool configures;
    };
    for (const Case& c : {Case{"OFF", true}, Case{"ON", false}}) {
        SCOPED_TRACE(c.tests);
        const std::string tree = root + "/build-" + c.tests;
        ChildProcess configure;
        ASSERT_TRUE(process_run(&configure, "cmake",
                                {"-S", OSTINEL_SOURCE_DIR, "-B", tree, std::string("-DOSTINEL_TESTS=") + c.tests,
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON",
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"},
                                CMAKE_MS));
        EXPECT_EQ(configure.exit_code == 0, c.configures) << configure.out << configure.err;
    }
}

}  // namespace
