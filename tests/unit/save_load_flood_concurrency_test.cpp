// A flood of 1 000 load and save requests racing resets and recordings while the period runs:
// loads of files of distinct constant values, into clips that are reset meanwhile and into the
// clip whose takes (each of its own constant value) are recorded, ended, reset and re-recorded
// all the time. Every saved file holds one take or one loaded file, never a mix; under ASan and
// TSan no freed or replaced buffer is read. Also run under ThreadSanitizer.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "save_load_driver.h"

namespace {

constexpr int REQUESTS = 1000;
constexpr int FILES = 16;

float file_value(int v) { return 1000.0f + static_cast<float>(v); }

// What is wrong with a load clip's saved file, which must be one loaded file whole: every sample
// the value of one file, and that file's length. Empty when fine or not written.
std::string load_file_fault(const std::string& path) {
    WavContents saved = read_wav(path.c_str());
    if (!saved.ok) return "";
    if (saved.samples.empty()) return path + ": no samples";
    float first = saved.samples.front();
    int v = static_cast<int>(first - 1000.0f);
    if (v < 0 || v >= FILES || first != file_value(v)) return path + ": sample 0 is " + std::to_string(first);
    if (saved.samples.size() != static_cast<size_t>(3000 + 50 * v))
        return path + ": " + std::to_string(saved.samples.size()) + " samples of file " + std::to_string(v);
    for (size_t i = 0; i < saved.samples.size(); i++)
        if (saved.samples[i] != first) return path + ": sample " + std::to_string(i) + " differs";
    return "";
}

// The lines of `text` that contain `part`, for a failure message.
std::string lines_with(const std::string& text, const std::string& part) {
    std::string lines;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = text.find('\n', at);
        lines += text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    }
    return lines;
}

TEST(SaveLoadFlood, RequestsRacingResetsAndRecordingsNeverMixAFile) {
    ScopedWorkDir dir;
    ASSERT_TRUE(dir.ok());
    EnginePtr engine = make_engine();
    ASSERT_TRUE(engine);
    for (int v = 0; v < FILES; v++) {
        std::vector<float> samples(3000 + 50 * v, file_value(v));
        std::string name = "load_" + std::to_string(v) + ".wav";
        ASSERT_EQ(0, save_wav_float(name.c_str(), samples.data(), samples.size(), 48000));
    }

    SaveLoadRace race(engine.get());
    ASSERT_EQ(0, race.start());

    // Resets of two of the load clips from another thread, through the command queue as a front
    // end does, while their loads and saves are in flight; the other two keep what they load.
    std::atomic<bool> resetting{true};
    std::thread resetter([&] {
        const CommandQueue& q = engine->command_queue;
        for (int n = 0; resetting.load(); n++) {
            // Paced like the other producers: under ThreadSanitizer a period can take long
            // enough for unpaced resets to fill the command queue.
            if (q.write_index.load() - q.read_index.load() < COMMAND_QUEUE_SIZE / 2)
                engine_reset_clip(engine.get(), FIRST_LOAD_CLIP + n % 2);
            sleep_ms(2);
        }
    });

    int loads = 0, saves = 0;
    for (int n = 0; n < REQUESTS; n++) {
        int v = n % FILES;
        std::string name = "load_" + std::to_string(v) + ".wav";
        switch (n % 5) {
            case 0:  // a load into the clip being recorded
                loads += push_paced_request(engine.get(), REQ_LOAD_CLIP, TAKE_CLIP, name.c_str());
                break;
            case 1:
            case 2:
                loads += push_paced_request(engine.get(), REQ_LOAD_CLIP, FIRST_LOAD_CLIP + n % LOAD_CLIPS,
                                            name.c_str());
                break;
            case 3:
                saves +=
                    push_paced_request(engine.get(), REQ_SAVE_CLIP, FIRST_LOAD_CLIP + n % LOAD_CLIPS, "");
                break;
            default: saves += push_paced_request(engine.get(), REQ_SAVE_CLIP, TAKE_CLIP, ""); break;
        }
    }
    ASSERT_TRUE(wait_for([&] { return queue_drained(engine->save_load_queue); }, 60.0));
    resetting.store(false);
    resetter.join();
    race.stop();
    const std::string& out = race.out;
    const std::string& err = race.err;

    EXPECT_EQ(REQUESTS, loads + saves) << "a paced request was refused";
    EXPECT_EQ("", race.checker.first_fault());
    EXPECT_EQ("", take_file_fault("samples/clip_9.wav"));
    for (int c = 0; c < LOAD_CLIPS; c++)
        EXPECT_EQ("", load_file_fault("samples/clip_" + std::to_string(FIRST_LOAD_CLIP + c) + ".wav"));
    // Every load is installed; the only failures are saves whose take or clip had gone.
    EXPECT_EQ(static_cast<size_t>(loads), count_lines(out, "Loaded clip "));
    EXPECT_EQ(0u, count_lines(err, "Failed to load"));
    EXPECT_EQ(0u, count_lines(err, "queue full")) << lines_with(err, "queue full");
    EXPECT_EQ(count_lines(err, "\n"),
              count_lines(err, "Failed to save clip ") + count_lines(err, ", nothing saved\n"));
    EXPECT_LE(count_lines(out, "Saved clip ") + count_lines(err, "Failed to save clip ") +
                  count_lines(err, ", nothing saved\n"),
              static_cast<size_t>(saves) + race.driver.takes());
    EXPECT_GT(count_lines(out, "Saved clip 9 "), 0u);
    EXPECT_GT(count_lines(out, "Saved clip 22 ") + count_lines(out, "Saved clip 23 "), 0u);
    EXPECT_GT(race.driver.takes(), 10u);
    const LoadMailbox& mb = engine->load_mailbox;
    EXPECT_EQ(mb.installs.write_index.load(), mb.installs.read_index.load());
    EXPECT_EQ(mb.retired.write_index.load(), mb.retired.read_index.load());
    printf("%d loads, %d saves, %u takes; %zu saved, %zu saves refused for a replaced take\n", loads, saves,
           race.driver.takes(), count_lines(out, "Saved clip "), count_lines(err, "Failed to save clip "));
}

}  // namespace
