// `import` through the worker: files of the formats a musician has, made here with libsndfile
// itself, each arriving in the clip with the expected samples (exactly where the format is
// lossless), converted to the engine's rate, cut to the capacity; a corrupt file fails with
// libsndfile's reason and leaves the clip as it was; `load` points a file it refuses to import.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "save_load_support.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Writes interleaved `frames` x `channels` samples in `format` at `rate`. Integers are written as
// they are (scaled by shifts); floats are scaled by the format's largest value, as libsndfile does.
template <class Sample>
bool write_sound_file(const char* path, int format, int channels, int rate, const std::vector<Sample>& samples) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (!file) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    bool ok = false;
    if constexpr (std::is_same_v<Sample, int>)
        ok = sf_writef_int(file, samples.data(), frames) == frames;
    else
        ok = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        engine = make_engine();
        ASSERT_NE(engine, nullptr);
    }

    // Runs the worker until `push`'s requests are done; what it printed in `out` and `err`.
    void run_worker(const std::function<void()>& push) {
        CaptureStdout();
        CaptureStderr();
        ASSERT_EQ(0, engine_start_save_load_thread(engine.get()));
        push();
        bool drained = wait_for([&] { return queue_drained(engine->save_load_queue); }, 20.0);
        engine_stop_save_load_thread(engine.get());
        out = GetCapturedStdout();
        err = GetCapturedStderr();
        ASSERT_TRUE(drained);
    }

    ScopedWorkDir dir;
    EnginePtr engine;
    std::string out;
    std::string err;
};

// A frame's value on a grid that every format here holds exactly (8-bit steps), different per
// channel so that the mix to mono shows; `mono` is their average.
int step(size_t frame, int channel) {
    return static_cast<int>((frame * 7 + static_cast<size_t>(channel) * 13) % 200) - 100;
}

float step_value(size_t frame, int channel) { return static_cast<float>(step(frame, channel)) / 128.0f; }

// As they are, for the float formats, which libsndfile writes unscaled.
std::vector<float> stepped_floats(size_t frames, int channels) {
    std::vector<float> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) samples[f * channels + c] = step_value(f, c);
    return samples;
}

// As 32-bit integers, which libsndfile shifts down to the file's depth without rounding.
std::vector<int> stepped(size_t frames, int channels) {
    std::vector<int> samples(frames * static_cast<size_t>(channels));
    for (size_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) samples[f * channels + c] = step(f, c) * (1 << 24);
    return samples;
}

float mono(size_t frame, int channels) {
    float sum = 0.0f;
    for (int c = 0; c < channels; c++) sum += step_value(frame, c);
    return sum / static_cast<float>(channels);
}

TEST_F(ImportTest, LosslessFormatsArriveSampleForSampleMixedToMono) {
    const struct {
        const char* name;
        int format;
        int channels;
    } cases[] = {
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1},
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
        {"quad.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4},
        {"stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
        {"take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2},
    };
    const size_t frames = 30000;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        bool is_float = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE;
        ASSERT_TRUE(is_float ? write_sound_file(c.name, c.format, c.channels, 48000, stepped_floats(frames, c.channels))
                             : write_sound_file(c.name, c.format, c.channels, 48000, stepped(frames, c.channels)));
        const int clip = static_cast<int>(k) + 1;
        ASSERT_NO_FATAL_FAILURE(run_worker([&] { engine_request_import(engine.get(), clip, c.name); }));
        EXPECT_EQ(out, "Imported clip " + std::to_string(clip) + " from " + c.name + " (30000 samples at 48000 Hz)\n");
        EXPECT_EQ(err, "");
        const Clip& imported = engine->clips[clip];
        EXPECT_EQ(imported.state.load(), CLIP_LOOPING);
        ASSERT_EQ(imported.buffer_size.load(), frames);
        for (size_t f = 0; f < frames; f++) ASSERT_EQ(imported.buffer[f], mono(f, c.channels)) << f;
    }
}

// Vorbis is lossy: a tone comes back as the tone, within its precision, at its length.
TEST_F(ImportTest, OggVorbisArrivesWithinItsPrecision) {
    const size_t frames = 48000;
    std::vector<float> tone(frames);
    for (size_t i = 0; i < frames; i++) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
    ASSERT_TRUE(write_sound_file("tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 48000, tone));
    ASSERT_NO_FATAL_FAILURE(run_worker([&] { engine_request_import(engine.get(), 9, "tone.ogg"); }));
    EXPECT_EQ(out, "Imported clip 9 from tone.ogg (48000 samples at 48000 Hz)\n");
    const Clip& clip = engine->clips[9];
    ASSERT_EQ(clip.buffer_size.load(), frames);
    double error = 0.0, energy = 0.0;
    for (size_t i = 1000; i < frames - 1000; i++) {
        error += (clip.buffer[i] - tone[i]) * (clip.buffer[i] - tone[i]);
        energy += tone[i] * tone[i];
    }
    EXPECT_LT(error / energy, 0.001) << "more than -30 dB of coding error";
}

// A file at 44.1 kHz plays at its pitch at 48 kHz: a 1 kHz tone still crosses zero 2000 times a
// second, and its second lasts 48000 frames.
TEST_F(ImportTest, FileAtAnotherRateKeepsItsPitch) {
    const size_t frames = 44100;
    std::vector<float> tone(frames);
    for (size_t i = 0; i < frames; i++) tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (i + 0.5) / 44100.0));
    ASSERT_TRUE(write_sound_file("tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, tone));
    ASSERT_NO_FATAL_FAILURE(run_worker([&] { engine_request_import(engine.get(), 0, "tone.flac"); }));
    EXPECT_EQ(out, "Imported clip 0 from tone.flac (44100 samples at 44100 Hz)\n");
    const Clip& clip = engine->clips[0];
    size_t length = clip.buffer_size.load();
    EXPECT_NEAR(static_cast<double>(length), 48000.0, 2.0);
    int crossings = 0;
    for (size_t i = 2000; i + 1 < 46000; i++)
        if ((clip.buffer[i] < 0.0f) != (clip.buffer[i + 1] < 0.0f)) crossings++;
    EXPECT_NEAR(crossings, 2 * 1000 * 44000 / 48000, 2);
}

TEST_F(ImportTest, LongerFileIsCutToTheCapacityAndSaysSo) {
    const size_t frames = CLIP_CAPACITY + 5000;
    ASSERT_TRUE(write_sound_file("long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, stepped(frames, 1)));
    ASSERT_NO_FATAL_FAILURE(run_worker([&] { engine_request_import(engine.get(), 5, "long.flac"); }));
    EXPECT_EQ(out, "Imported clip 5 from long.flac (446000 samples at 48000 Hz, cut to 441000)\n");
    EXPECT_EQ(engine->clips[5].buffer_size.load(), CLIP_CAPACITY);
    EXPECT_EQ(engine->clips[5].buffer[CLIP_CAPACITY - 1], mono(CLIP_CAPACITY - 1, 1));
}

// Nothing of a file that cannot be read reaches the clip: its loop plays on as it was.
TEST_F(ImportTest, UnreadableFileFailsWithTheReasonAndLeavesTheClip) {
    Clip& clip = engine->clips[7];
    for (size_t i = 0; i < 100; i++) clip.buffer[i] = 0.25f;
    clip.buffer_size.store(100);
    clip.write_position = 100;
    clip.state.store(CLIP_STOPPED);
    const float* before = clip.buffer;
    ASSERT_TRUE(write_bytes_file("noise.wav", "RIFF\x24\x00\x00\x00WAVEjunk and more junk, no format chunk"));
    ASSERT_TRUE(write_bytes_file("text.flac", "fLaC but then nothing a decoder could use"));
    ASSERT_EQ(mkdir("folder.wav", 0755), 0);
    ASSERT_NO_FATAL_FAILURE(run_worker([&] {
        engine_request_import(engine.get(), 7, "noise.wav");
        engine_request_import(engine.get(), 7, "text.flac");
        engine_request_import(engine.get(), 7, "missing.ogg");
        engine_request_import(engine.get(), 7, "folder.wav");
        engine_request_import(engine.get(), 64, "noise.wav");
    }));
    EXPECT_EQ(out, "");
    const char* const expected[] = {
        "Failed to import noise.wav into clip 7: ", "Failed to import text.flac into clip 7: ",
        "Failed to import missing.ogg into clip 7: No such file or directory\n",
        "Failed to import folder.wav into clip 7: not a regular file\n",
        "Failed to import noise.wav into clip 64: no such clip\n"};
    size_t at = 0;
    for (const char* line : expected) {
        size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << err;
        at = found + strlen(line);
    }
    // libsndfile's own words follow the file's name.
    EXPECT_EQ(err.find("Failed to import noise.wav into clip 7: \n"), std::string::npos) << err;
    EXPECT_EQ(clip.buffer, before);
    EXPECT_EQ(clip.state.load(), CLIP_STOPPED);
    EXPECT_EQ(clip.buffer_size.load(), 100u);
}

// load keeps its reader and its message; with --load-hints a file that import reads gets a second
// line saying why load refused it. A file neither reads gets the load's line alone, and so does
// every file without the option.
TEST_F(ImportTest, RefusedLoadPointsToImportWithHints) {
    engine_set_load_hints(engine.get(), true);
    ASSERT_TRUE(write_sound_file("deep.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 48000, stepped(100, 1)));
    ASSERT_TRUE(write_sound_file("quad.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, 48000, stepped(100, 4)));
    ASSERT_TRUE(write_sound_file("take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, stepped(100, 1)));
    ASSERT_TRUE(write_bytes_file("noise.wav", "not audio at all"));
    ASSERT_NO_FATAL_FAILURE(run_worker([&] {
        engine_request_load(engine.get(), 2, "deep.wav");
        engine_request_load(engine.get(), 3, "quad.wav");
        engine_request_load(engine.get(), 4, "take.flac");
        engine_request_load(engine.get(), 5, "noise.wav");
    }));
    EXPECT_EQ(err,
              "Failed to load deep.wav into clip 2\n"
              "  24-bit PCM is not read by load; use: import 2 deep.wav\n"
              "Failed to load quad.wav into clip 3\n"
              "  16-bit PCM in an extensible header is not read by load; use: import 3 quad.wav\n"
              "Failed to load take.flac into clip 4\n"
              "  FLAC is not read by load; use: import 4 take.flac\n"
              "Failed to load noise.wav into clip 5\n");
    EXPECT_EQ(engine->clips[2].state.load(), CLIP_EMPTY);

    engine_set_load_hints(engine.get(), false);
    ASSERT_NO_FATAL_FAILURE(run_worker([&] { engine_request_load(engine.get(), 2, "deep.wav"); }));
    EXPECT_EQ(err, "Failed to load deep.wav into clip 2\n");
}

}  // namespace
