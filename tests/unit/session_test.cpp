// The session file's text both ways: what is read, what is reported, what is written.

#include "session.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Feeds session file text held in memory to `session_parse` and compares the return value, the
// filled `SessionContents` and the exact stderr output; the round-trip tests get their text from
// `session_format`. Most cases put one bad line into a copy of a good file, so one helper per file
// can check that the rest still came through. The path takes part as the prefix of the expected
// reports, and the last test covers the take paths built from a session's clips directory.
const char* const PATH = "set/session.ini";

// The file every bad-line case starts from, and what it holds.
const std::vector<std::string> GOOD_LINES = {
    "# a set",
    "version = 1",
    "bpm = 97.50",
    "quantize = bar",
    "threshold = 64",
    "clock = midi",
    "",
    "[clip 3]",
    "state = looping",
    "length = 1000",
    "[clip 60]",
    "  state = stopped  ",
    "length = 441000",
};

// Ends the last line with a newline too. Element i becomes line i + 1 of the file, and an empty
// element becomes a blank line that still counts.
std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Tempo is held in hundredths, so "97.50" must read as 9750. Clip 60's state line has blanks at
// both ends in the file, so this also holds the parser to trimming them.
void expect_good_contents(const SessionContents& c) {
    EXPECT_EQ(c.settings.bpm_hundredths, 9750u);
    EXPECT_EQ(c.settings.quantize_mode, QUANTIZE_BAR);
    EXPECT_EQ(c.settings.quantize_threshold, 64u);
    EXPECT_EQ(c.settings.clock_source, CLOCK_SOURCE_MIDI);
    // Goes through every clip, so a rejected section header that still marked some clip as listed
    // would show up here.
    for (int clip = 0; clip < NUM_CLIPS; clip++) {
        SCOPED_TRACE(clip);
        EXPECT_EQ(c.clips[clip].listed, clip == 3 || clip == 60);
    }
    EXPECT_EQ(c.clips[3].state, CLIP_LOOPING);
    EXPECT_EQ(c.clips[3].length, 1000u);
    EXPECT_EQ(c.clips[60].state, CLIP_STOPPED);
    EXPECT_EQ(c.clips[60].length, 441000u);
}

TEST(SessionFile, GoodFileParsesWithoutAWord) {
    SessionContents contents;
    // GoogleTest allows one stderr capture at a time, so each `CaptureStderr` needs its
    // `GetCapturedStderr` before the next one starts.
    CaptureStderr();
    EXPECT_EQ(session_parse(join(GOOD_LINES).c_str(), PATH, &contents), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    expect_good_contents(contents);
    EXPECT_EQ(contents.clips[3].line, 8);
}

// `before` is an index from 0, so the inserted line gets number `before` + 1 in the report. The
// mixer test uses the same struct with indexes into `MIXER_LINES`.
struct BadLine {
    size_t before;  // inserted before this line of GOOD_LINES
    const char* line;
    const char* reason;
};

// Each bad line is reported with the file's path, its line number and why, and everything else
// in the file still counts.
TEST(SessionFile, EachBadLineIsReportedAndTheRestKept) {
    // Several values sit just past a limit: 4294967296 is one more than a uint32_t holds, and
    // 441001 is one more than the length the good file gives clip 60. The bad headers at index 7
    // come right before "[clip 3]", so rejecting one must not swallow the good section after it.
    const BadLine cases[] = {
        {2, "tempo = 97", "unknown setting"},
        {2, "bpm = fast", "bad tempo"},
        {2, "bpm = 1000", "bad tempo"},
        {2, "bpm = 0.5", "bad tempo"},
        {2, "bpm = nan", "bad tempo"},
        {2, "bpm = 97.5x", "bad tempo"},
        {3, "quantize = Beat", "bad quantize mode"},
        {4, "threshold = -1", "bad quantize threshold"},
        {4, "threshold = 4294967296", "bad quantize threshold"},
        {5, "clock = Jack", "bad clock source"},
        {6, "just words", "not a setting"},
        {9, "state = recording", "bad clip state"},
        {9, "length = 0", "bad clip length"},
        {9, "length = 441001", "bad clip length"},
        {9, "length = 12abc", "bad clip length"},
        {9, "volume = 3", "unknown clip setting"},
        {7, "[clip 64]", "bad section"},
        {7, "[clip -1]", "bad section"},
        {7, "[clip ../../etc]", "bad section"},
        {7, "[scene 1]", "bad section"},
        {10, "[clip 3]", "clip listed twice"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines = GOOD_LINES;
        lines.insert(lines.begin() + static_cast<long>(c.before), c.line);
        SessionContents contents;
        CaptureStderr();
        // A bad line is no failure of the parse: the result stays 0, unlike the -1 for an
        // unsupported version.
        EXPECT_EQ(session_parse(join(lines).c_str(), PATH, &contents), 0);
        // For {2, "bpm = fast", "bad tempo"} this gives "set/session.ini:3: bad tempo: bpm =
        // fast". Comparing the whole output also rules out follow-on messages about the good lines
        // after it.
        std::string expected =
            std::string(PATH) + ":" + std::to_string(c.before + 1) + ": " + c.reason + ": " + c.line + "\n";
        EXPECT_EQ(GetCapturedStderr(), expected);
        expect_good_contents(contents);
    }
}

// The file may hold any bytes: a bad line is echoed with its control characters escaped, so that
// reading a hostile file cannot retitle or otherwise drive the terminal.
TEST(SessionFile, BadLinesAreEchoedWithoutTheirControlBytes) {
    // ESC is shown as \e and BEL as \x07. The bytes 0xc2 0x9b are the UTF-8 form of U+009B, a
    // control character outside ASCII, so checking for bytes below 0x20 alone would not pass.
    const struct {
        size_t before;
        const char* line;
        const char* shown;
    } cases[] = {
        {2, "\x1b]0;PWNED\a = 1", "\\e]0;PWNED\\x07 = 1"},
        {2, "bpm\xc2\x9b = 1", "bpm\\xc2\\x9b = 1"},
        {7, "[clip \x1b[2J]", "[clip \\e[2J]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<std::string> lines = GOOD_LINES;
        lines.insert(lines.begin() + static_cast<long>(c.before), c.line);
        SessionContents contents;
        CaptureStderr();
        EXPECT_EQ(session_parse(join(lines).c_str(), PATH, &contents), 0);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        EXPECT_EQ(err.find('\a'), std::string::npos) << err;
        expect_good_contents(contents);
    }
    // The refusal message echoes the value of the version line, so it takes a separate path to the
    // terminal and needs the same escaping.
    std::vector<std::string> lines = GOOD_LINES;
    lines[1] = "version = \x1b[5m";
    SessionContents contents;
    CaptureStderr();
    EXPECT_EQ(session_parse(join(lines).c_str(), PATH, &contents), -1);
    EXPECT_EQ(GetCapturedStderr(), std::string(PATH) + ":2: unsupported session file version: \\e[5m\n");
}

// A file of another version is not read, so that it is never rewritten by this program.
TEST(SessionFile, UnknownVersionIsRefused) {
    for (const char* version : {"2", "0", "one", ""}) {
        SCOPED_TRACE(version);
        std::vector<std::string> lines = GOOD_LINES;
        lines[1] = std::string("version = ") + version;
        SessionContents contents;
        CaptureStderr();
        EXPECT_EQ(session_parse(join(lines).c_str(), PATH, &contents), -1);
        EXPECT_EQ(GetCapturedStderr(),
                  std::string(PATH) + ":2: unsupported session file version: " + version + "\n");
    }
}

TEST(SessionFile, FormatReadsBackAsWritten) {
    SessionContents written;
    session_default_contents(&written);
    // 100 and 99900 are 1.00 and 999.00 BPM, between the 0.5 and 1000 that the bad-line cases
    // expect to be refused.
    const uint32_t tempos[] = {100, 99900, 12345, 9750};
    const ClockSource clocks[] = {CLOCK_SOURCE_MIDI, CLOCK_SOURCE_JACK, CLOCK_SOURCE_INTERNAL, CLOCK_SOURCE_JACK};
    for (size_t k = 0; k < std::size(tempos); k++) {
        uint32_t bpm = tempos[k];
        SCOPED_TRACE(clocks[k]);
        // 4294967295 is the largest uint32_t, one below the threshold that the bad-line cases
        // expect to be reported.
        written.settings = {bpm, QUANTIZE_BEAT, 4294967295u, clocks[k], 0, 0, false};
        // Every third clip from 0 is unlisted, odd clips loop, and lengths are 1 + c except for a
        // full clip 5. Clip 4, for example, is listed, stopped and 5 samples long. The last
        // member, the line number, is 0 here and is not compared after reading.
        for (int c = 0; c < NUM_CLIPS; c++)
            written.clips[c] = {c % 3 != 0, c % 2 ? CLIP_LOOPING : CLIP_STOPPED,
                                c == 5 ? CLIP_CAPACITY : 1u + c, 0};
        SessionContents read;
        CaptureStderr();
        ASSERT_EQ(session_parse(session_format(written).c_str(), PATH, &read), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(read.settings.bpm_hundredths, bpm);
        EXPECT_EQ(read.settings.quantize_mode, QUANTIZE_BEAT);
        EXPECT_EQ(read.settings.quantize_threshold, 4294967295u);
        EXPECT_EQ(read.settings.clock_source, clocks[k]);
        for (int c = 0; c < NUM_CLIPS; c++) {
            SCOPED_TRACE(c);
            EXPECT_EQ(read.clips[c].listed, written.clips[c].listed);
            // Only the listed flag can be compared for an unlisted clip: clip 3 has a state and a
            // length of 4 in `written`, but they are not part of what the file has to bring back.
            if (!written.clips[c].listed) continue;
            EXPECT_EQ(read.clips[c].state, written.clips[c].state);
            EXPECT_EQ(read.clips[c].length, written.clips[c].length);
        }
    }
}

// The mixer's lines: a master gain among the settings and a section per column that is not at its
// defaults; each bad line is reported and the rest kept.
const std::vector<std::string> MIXER_LINES = {
    "version = 1",
    "master = -3.5",
    "[column 2]",
    "gain = -6.02",
    "mute = on",
    "solo = off",
    "pan = -0.5",
    "monitor = auto",
    "[column 7]",
    "gain = -inf",
    "solo = on",
};

// The mixer keeps its floats as uint32_t bit patterns; this reinterprets the bits and does not
// convert the number.
float as_float(uint32_t bits) { return std::bit_cast<float>(bits); }

void expect_mixer_contents(const SessionContents& c) {
    const MixerSettings& m = c.mixer;
    EXPECT_EQ(as_float(m.master_gain_db_bits), -3.5f);
    EXPECT_EQ(as_float(m.gain_db_bits[2]), -6.02f);
    EXPECT_EQ(m.muted[2], 1);
    EXPECT_EQ(m.soloed[2], 0);
    EXPECT_EQ(as_float(m.pan_bits[2]), -0.5f);
    EXPECT_EQ(m.monitor[2], MONITOR_AUTO);
    EXPECT_EQ(as_float(m.gain_db_bits[7]), -INFINITY);
    EXPECT_EQ(m.soloed[7], 1);
    for (int column : {0, 1, 3, 4, 5, 6}) {
        SCOPED_TRACE(column);
        // Compares bits, not values: 0u is +0.0f, while -0.0f has its sign bit set and would fail.
        EXPECT_EQ(m.gain_db_bits[column], 0u);
        EXPECT_EQ(m.pan_bits[column], 0u);
        EXPECT_EQ(m.muted[column] | m.soloed[column], 0);
        EXPECT_EQ(m.monitor[column], MONITOR_OFF);
    }
}

TEST(SessionFile, MixerSettingsAreReadAndEachBadOneReported) {
    // One object serves all the parses below, so a column listed by an earlier pass must not make
    // a later one report "column listed twice".
    SessionContents contents;
    CaptureStderr();
    EXPECT_EQ(session_parse(join(MIXER_LINES).c_str(), PATH, &contents), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    expect_mixer_contents(contents);
    // Each bad value comes right after the good line for the same key, as "gain = 6.5" does after
    // "gain = -6.02". If it were taken, it would overwrite the good value and
    // `expect_mixer_contents` would fail.
    const BadLine cases[] = {
        {2, "master = 7", "bad gain"},
        {4, "gain = 6.5", "bad gain"},
        {4, "gain = -61", "bad gain"},
        {4, "gain = loud", "bad gain"},
        {4, "gain = nan", "bad gain"},
        {4, "gain = inf", "bad gain"},
        {4, "gain = -6dB", "bad gain"},
        {5, "mute = yes", "bad mute"},
        {6, "solo = maybe", "bad solo"},
        {7, "pan = 1.5", "bad pan"},
        {7, "pan = left", "bad pan"},
        {8, "monitor = always", "bad monitor mode"},
        {8, "volume = 3", "unknown column setting"},
        {2, "[column 8]", "bad section"},
        {2, "[column -1]", "bad section"},
        {11, "[column 2]", "column listed twice"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> lines = MIXER_LINES;
        lines.insert(lines.begin() + static_cast<long>(c.before), c.line);
        CaptureStderr();
        EXPECT_EQ(session_parse(join(lines).c_str(), PATH, &contents), 0);
        std::string expected =
            std::string(PATH) + ":" + std::to_string(c.before + 1) + ": " + c.reason + ": " + c.line + "\n";
        EXPECT_EQ(GetCapturedStderr(), expected);
        expect_mixer_contents(contents);
    }
}

// Every setting comes back as the same float; a set that never used the mixer is written as it
// always was, without a word of it.
TEST(SessionFile, MixerSettingsReadBackAsWrittenAndDefaultsAreNotWritten) {
    SessionContents written;
    session_default_contents(&written);
    EXPECT_EQ(session_format(written).find("column"), std::string::npos);
    EXPECT_EQ(session_format(written).find("master"), std::string::npos);
    // Values such as 1/3 and -0.0061 have no short exact decimal form, so the text must carry
    // enough digits to give back the same float. The loop below indexes both arrays by column, so
    // they need at least `MIXER_COLUMNS` entries.
    const float gains[] = {-INFINITY, -60.0f, -0.0061f, 6.0f, -6.02f, 0.0f, 1.0f / 3.0f, -59.99f};
    const float pans[] = {-1.0f, 1.0f, 0.333f, 0.0f, -0.01f, 0.1f, 0.0f, 0.5f};
    MixerSettings& m = written.mixer;
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        m.gain_db_bits[c] = std::bit_cast<uint32_t>(gains[c]);
        m.pan_bits[c] = std::bit_cast<uint32_t>(pans[c]);
        m.muted[c] = c % 2;
        m.soloed[c] = c % 3 == 0;
        m.monitor[c] = c % 3;
    }
    // Has to follow the loop, which gave column 5 a pan of 0.1, a mute and a monitor mode of 2.
    m.gain_db_bits[5] = m.pan_bits[5] = 0;
    m.muted[5] = m.soloed[5] = 0;
    m.monitor[5] = MONITOR_OFF;  // column 5 at its defaults: no section
    m.master_gain_db_bits = std::bit_cast<uint32_t>(-12.5f);
    std::string text = session_format(written);
    EXPECT_EQ(text.find("[column 5]"), std::string::npos) << text;
    SessionContents read;
    CaptureStderr();
    ASSERT_EQ(session_parse(text.c_str(), PATH, &read), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    // A byte comparison covers every column and the exact float bits at once. It would also
    // compare padding, so keep that in mind when adding a member to `MixerSettings`.
    EXPECT_EQ(0, memcmp(&read.mixer, &written.mixer, sizeof read.mixer)) << text;
}

// The record length and a chosen capacity are written only when set, and read back as written; a
// bad one is reported and the rest of the file kept.
TEST(SessionFile, RecordLengthAndCapacityReadBackAsWritten) {
    SessionContents written;
    session_default_contents(&written);
    std::string plain = session_format(written);
    EXPECT_EQ(plain.find("record_length"), std::string::npos);
    EXPECT_EQ(plain.find("capacity"), std::string::npos);
    // A count in bars is written bare, the other unit with a "b" after it. The newline in `line`
    // matters: without it, a search for "record_length = 4" would also accept "record_length =
    // 4b".
    const struct {
        uint32_t count;
        bool bars;
        const char* line;
    } cases[] = {{4, true, "record_length = 4\n"}, {2, false, "record_length = 2b\n"}, {1, true, "record_length = 1\n"}};
    for (const auto& c : cases) {
        written.settings.record_length = c.count;
        written.settings.record_length_bars = c.bars;
        written.settings.clip_capacity = 1920000;
        std::string text = session_format(written);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("capacity = 1920000\n"), std::string::npos) << text;
        SessionContents read;
        CaptureStderr();
        ASSERT_EQ(session_parse(text.c_str(), PATH, &read), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(read.settings.record_length, c.count);
        EXPECT_EQ(read.settings.record_length_bars, c.bars);
        EXPECT_EQ(read.settings.clip_capacity, 1920000u);
    }
    SessionContents read;
    CaptureStderr();
    // This text has no version line and is still accepted. The tempo comes after three bad lines,
    // so reading 9000 shows that parsing went on past them.
    ASSERT_EQ(session_parse("record_length = 0\nrecord_length = 3c\ncapacity = 0\nbpm = 90\n", PATH, &read), 0);
    EXPECT_EQ(GetCapturedStderr(), std::string(PATH) + ":1: bad record length: record_length = 0\n" + PATH +
                                       ":2: bad record length: record_length = 3c\n" + PATH +
                                       ":3: bad clip capacity: capacity = 0\n");
    EXPECT_EQ(read.settings.record_length, 0u);
    EXPECT_EQ(read.settings.bpm_hundredths, 9000u);
}

TEST(SessionFile, TakePathsStayInsideTheSession) {
    char path[SESSION_PATH_SIZE];
    // Without a session the path falls back to the samples directory, relative to the working
    // directory.
    session_take_path(nullptr, 7, path, sizeof path);
    EXPECT_STREQ(path, "samples/clip_7.wav");
    Session session;
    // `clips_dir` is the only member set, so the path must depend on nothing else in the session.
    // The blank in the name has to come through unquoted.
    session.clips_dir = "my set/clips";
    session_take_path(&session, 63, path, sizeof path);
    EXPECT_STREQ(path, "my set/clips/clip_63.wav");
}

}  // namespace
