/*
 * Checks the WAV save, load and stale-temporary functions against files whose every byte is known.
 * Small builders append little-endian fields to byte vectors, wrap them as chunks and join them
 * into a RIFF image. A fixture gives each test its own temporary directory, so listing that
 * directory also reveals leftover files. Save tests compare bytes, modes and directory contents,
 * including after forced write failures. Load tests run one table of good and malformed images
 * through both loaders, with marker values in the outputs to show what was written.
 */
#include "wav_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// --- Byte-by-byte fixture building ----------------------------------------------------------

void put_le16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v & 0xFF));
    b.push_back((uint8_t)(v >> 8));
}

// The low half goes first, so 0x0002EE00 becomes the bytes 00 EE 02 00.
void put_le32(Bytes& b, uint32_t v) {
    put_le16(b, (uint16_t)(v & 0xFFFF));
    put_le16(b, (uint16_t)(v >> 16));
}

// Reads exactly four characters, so the id must have at least four; "fmt " needs its trailing
// space.
void put_id(Bytes& b, const char* id) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)id[i]);
}

// A chunk with its pad byte when the payload is odd; `declared` overrides the size field.
Bytes chunk(const char* id, const Bytes& payload, int64_t declared = -1) {
    // The signed 64-bit `declared` leaves the whole 32-bit range usable as an override, with
    // negative values meaning "use the real size". The size field never counts the pad byte: a
    // 3-byte payload declares 3 but takes 8 + 3 + 1 = 12 bytes.
    Bytes b;
    put_id(b, id);
    put_le32(b, declared >= 0 ? (uint32_t)declared : (uint32_t)payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() % 2) b.push_back(0);
    return b;
}

// The byte rate and block align are derived from the other arguments, so the chunk is
// self-consistent even for formats the loader must refuse. For stereo 16-bit at 44100 Hz they are
// 176400 and 4.
Bytes fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 16) {
    Bytes p;
    put_le16(p, tag);
    put_le16(p, channels);
    put_le32(p, rate);
    put_le32(p, rate * channels * (bits / 8u));
    put_le16(p, (uint16_t)(channels * (bits / 8u)));
    put_le16(p, bits);
    // Sizes above 16 add a zero-filled extension, as the 18 and 40 byte cases use; a size below 16
    // would cut off fields.
    p.resize(size, 0);
    return chunk("fmt ", p);
}

// A format chunk whose block align field says `align` whatever the other fields say.
Bytes with_block_align(Bytes fmt, uint16_t align) {
    // The 8 skips the chunk's id and size; block align then lies 12 bytes into the payload, after
    // the tag (2), channels (2), rate (4) and byte rate (4).
    fmt[8 + 12] = (uint8_t)(align & 0xFF);
    fmt[8 + 13] = (uint8_t)(align >> 8);
    return fmt;
}

Bytes pcm16_data(const std::vector<int16_t>& values) {
    Bytes p;
    for (int16_t v : values) put_le16(p, (uint16_t)v);
    return chunk("data", p);
}

// Each float is copied out as raw bits, so NaN payloads and the sign of zero reach the file
// unchanged.
Bytes float_data(const std::vector<float>& values) {
    Bytes p;
    for (float v : values) {
        uint32_t bits;
        memcpy(&bits, &v, 4);
        put_le32(p, bits);
    }
    return chunk("data", p);
}

Bytes list_chunk(size_t size) { return chunk("LIST", Bytes(size, 'x')); }

// The size field counts "WAVE" and the chunks but not the 8 bytes before them, so it is the file
// size less 8. With no chunks the result is the bare 12-byte header.
Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    put_id(body, "WAVE");
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    put_id(b, "RIFF");
    put_le32(b, (uint32_t)body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Shortens the image without touching any size field, so the headers still promise the bytes that
// are gone.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

Bytes patch(Bytes b, size_t offset, uint8_t value) {
    b[offset] = value;
    return b;
}

uint32_t float_bits(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return bits;
}

float bits_float(uint32_t bits) {
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

// --- Files ----------------------------------------------------------------------------------

void write_file(const std::string& path, const Bytes& bytes) {
    // The function returns void because the ASSERT macros need that. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    size_t written = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    ASSERT_EQ(fclose(f), 0);
    ASSERT_EQ(written, bytes.size());
}

// A file that cannot be opened gives the same empty result as an empty file, so callers compare
// with non-empty contents or check the size.
Bytes read_file(const std::string& path) {
    Bytes bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. A directory that cannot be opened gives an empty list because the error code form
// does not throw.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WavTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/ostinel-wav-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override {
        std::error_code ec;
        // The error code overload keeps a failed cleanup from throwing out of the teardown.
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    std::string dir;
};

// --- Writer ---------------------------------------------------------------------------------

TEST_F(WavTest, ThreeSamplesGiveTheFullFiftySixByteFile) {
    const float samples[3] = {0.5f, -1.0f, 0.25f};
    ASSERT_EQ(save_wav_float(path("three.wav").c_str(), samples, 3, 48000), 0);

    // The RIFF size is 56 - 8 = 48 and the data size 3 * 4 = 12. The samples are stored low byte
    // first: 0.5f is 0x3F000000, so it ends in 0x3F.
    Bytes expected = {'R',  'I',  'F',  'F', 48,   0,    0,  0, 'W',  'A',
                      'V',  'E',  'f',  'm', 't',  ' ',  16, 0, 0,    0,  // format chunk size
                      3,    0,    1,    0,                                // IEEE float, mono
                      0x80, 0xBB, 0,    0,                                // 48000 Hz
                      0x00, 0xEE, 0x02, 0,                                // 192000 bytes per second
                      4,    0,    32,   0,                                // block align, bits
                      'd',  'a',  't',  'a', 12,   0,    0,  0, 0,    0,
                      0,    0x3F, 0,    0,   0x80, 0xBF, 0,  0, 0x80, 0x3E};
    EXPECT_EQ(read_file(path("three.wav")), expected);
}

TEST_F(WavTest, RoundTripKeepsEveryBitPattern) {
    // These are the values a float conversion or comparison could alter: quiet and signalling NaNs
    // with payloads, the smallest positive and largest negative subnormals, negative zero, both
    // infinities and the largest finite float.
    std::vector<float> samples = {bits_float(0x7FC00001),
                                  bits_float(0x7F800001),
                                  bits_float(0xFFC12345),
                                  bits_float(0x00000001),
                                  bits_float(0x807FFFFF),
                                  -0.0f,
                                  INFINITY,
                                  -INFINITY,
                                  3.4028235e38f};
    // A fixed seed makes the remaining patterns the same on each run; the unsigned multiplication
    // wraps modulo 2^32 by definition.
    uint32_t state = 12345;
    while (samples.size() < 441000) {
        state = state * 1664525u + 1013904223u;
        samples.push_back(bits_float(state));
    }
    const std::string file = path("round.wav");
    ASSERT_EQ(save_wav_float(file.c_str(), samples.data(), samples.size(), 44100), 0);

    float* loaded = nullptr;
    size_t count = 0;
    unsigned int rate = 0;
    ASSERT_EQ(load_wav_float(file.c_str(), &loaded, &count, &rate), 0);
    ASSERT_EQ(count, samples.size());
    EXPECT_EQ(rate, 44100u);
    // Comparing memory and not floats matters here: a NaN is unequal to itself, and -0.0f equals
    // 0.0f.
    EXPECT_EQ(memcmp(loaded, samples.data(), count * sizeof(float)), 0);
    free(loaded);
}

TEST_F(WavTest, SaveRejectsBadArgumentsAndCreatesNothing) {
    // The array really holds one float, so the oversized count below would run far past it if the
    // samples were touched. That count is 1073741815, the smallest that overflows: 36 + 4 *
    // 1073741815 is exactly 2^32, one more than the RIFF size field can hold.
    const float one[1] = {1.0f};
    const std::string file = path("bad.wav");
    EXPECT_EQ(save_wav_float(nullptr, one, 1, 48000), -1);
    EXPECT_EQ(save_wav_float(file.c_str(), nullptr, 1, 48000), -1);
    EXPECT_EQ(save_wav_float(file.c_str(), one, 0, 48000), -1);
    // The 32-bit size fields cannot describe this many samples; the buffer must not even be read.
    EXPECT_EQ(save_wav_float(file.c_str(), one, ((size_t)UINT32_MAX - 36) / 4 + 1, 48000), -1);
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(WavTest, SaveReplacesAnExistingFileWithUmaskPermissions) {
    const std::string file = path("clip.wav");
    const float first[2] = {1.0f, 2.0f};
    const float second[1] = {3.0f};
    // The umask belongs to the whole process, so it is pinned here to make the expected mode 0644
    // independent of the environment, then put back.
    mode_t old_mask = umask(022);
    ASSERT_EQ(save_wav_float(file.c_str(), first, 2, 48000), 0);
    ASSERT_EQ(save_wav_float(file.c_str(), second, 1, 22050), 0);
    umask(old_mask);

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The exact listing also shows that neither save left a temporary file beside the clip.
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"clip.wav"});

    float* loaded = nullptr;
    size_t count = 0;
    unsigned int rate = 0;
    ASSERT_EQ(load_wav_float(file.c_str(), &loaded, &count, &rate), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(loaded[0], 3.0f);
    EXPECT_EQ(rate, 22050u);
    free(loaded);
}

// A link planted where a clip is saved must not carry the save elsewhere: the new file replaces
// the link itself, and the file it named keeps its bytes and mode.
TEST_F(WavTest, SaveReplacesASymlinkInsteadOfFollowingIt) {
    const float old_samples[1] = {1.0f};
    const float new_samples[1] = {2.0f};
    ASSERT_EQ(save_wav_float(path("real.wav").c_str(), old_samples, 1, 48000), 0);
    // A mode other than the 0644 a save gives makes it visible if the save reached this file
    // through the link.
    ASSERT_EQ(chmod(path("real.wav").c_str(), 0600), 0);
    Bytes real_before = read_file(path("real.wav"));
    // The relative target is resolved from the directory holding the link, so it names the file
    // saved above.
    ASSERT_EQ(symlink("real.wav", path("link.wav").c_str()), 0);

    ASSERT_EQ(save_wav_float(path("link.wav").c_str(), new_samples, 1, 48000), 0);
    struct stat st;
    // lstat describes the link itself; stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(lstat(path("link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    Bytes saved = read_file(path("link.wav"));
    // One sample takes the 44 header bytes plus 4, so its bits are at offsets 44 to 47.
    ASSERT_EQ(saved.size(), 48u);
    EXPECT_EQ(float_bits(2.0f), (uint32_t)(saved[44] | saved[45] << 8 | saved[46] << 16 | saved[47] << 24));
    EXPECT_EQ(read_file(path("real.wav")), real_before);
    ASSERT_EQ(stat(path("real.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"link.wav", "real.wav"}));
}

// A dangling link is replaced the same way; nothing is created where it pointed.
TEST_F(WavTest, SaveReplacesADanglingSymlink) {
    ASSERT_EQ(symlink("nowhere.wav", path("link.wav").c_str()), 0);
    const float one[1] = {1.0f};
    ASSERT_EQ(save_wav_float(path("link.wav").c_str(), one, 1, 48000), 0);
    struct stat st;
    ASSERT_EQ(lstat(path("link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"link.wav"});
}

TEST_F(WavTest, SavedFileModeIs0644LessTheUmask) {
    const float one[1] = {1.0f};
    // The cases share one path, so each save after the first replaces a file with the previous
    // mode. The step from 0600 to 0644 under umask 0 shows that the old mode is not inherited, and
    // that group and others get no write permission even when the mask allows it.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {002, 0644}};
    for (const auto& c : cases) {
        mode_t old = umask(c.umask);
        int result = save_wav_float(path("m.wav").c_str(), one, 1, 48000);
        // The mask is restored before the assertion, so a failed save cannot leave it changed for
        // later tests.
        umask(old);
        ASSERT_EQ(result, 0);
        struct stat st;
        ASSERT_EQ(stat(path("m.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
    }
}

TEST_F(WavTest, SaveFailsWhenTheParentIsARegularFile) {
    write_file(path("plain"), Bytes{'x'});
    const float one[1] = {1.0f};
    // A regular file cannot act as a directory, so nothing can be created below it, neither the
    // clip nor a temporary.
    EXPECT_EQ(save_wav_float(path("plain/clip.wav").c_str(), one, 1, 48000), -1);
    EXPECT_EQ(read_file(path("plain")), Bytes{'x'});
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{"plain"});
}

TEST_F(WavTest, SaveRefusesToReplaceWhatIsNotARegularFile) {
    // A device node or pipe would be replaced by the rename instead of written; stands in for /dev/full.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    const float one[1] = {1.0f};
    EXPECT_EQ(save_wav_float(path("pipe").c_str(), one, 1, 48000), -1);
    EXPECT_EQ(save_wav_float(path("folder").c_str(), one, 1, 48000), -1);

    struct stat st;
    ASSERT_EQ(lstat(path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"folder", "pipe"}));
}

// A save that fails part-way must leave the previous file as it was and no temporary behind.
class WavFailedSaveTest : public WavTest {
protected:
    void TearDown() override {
        // The mount has to go before the directory is removed, since a mount point in use cannot
        // be deleted. This also runs after a failed assertion or a skip, when `mounted` may still
        // be empty.
        if (!mounted.empty()) umount2(mounted.c_str(), 0);
        WavTest::TearDown();
    }
    // Writes 100 samples, 44 + 400 = 444 bytes, which fits under both limits used below, so only
    // the later large save can fail. The target must be the only entry in its directory, as
    // expect_old_file_kept compares the whole listing.
    void save_old_file(const std::string& target) {
        std::vector<float> old_samples(100, 0.125f);
        ASSERT_EQ(save_wav_float(target.c_str(), old_samples.data(), old_samples.size(), 48000), 0);
        old_bytes = read_file(target);
        ASSERT_EQ(old_bytes.size(), 444u);
    }
    void expect_old_file_kept(const std::string& target) {
        EXPECT_EQ(read_file(target), old_bytes);
        std::string parent = std::filesystem::path(target).parent_path().string();
        EXPECT_EQ(list_dir(parent),
                  std::vector<std::string>{std::filesystem::path(target).filename().string()});
    }

    // At 400000 bytes of samples this exceeds both the 4096-byte file limit and the 64 KiB
    // filesystem.
    std::vector<float> big = std::vector<float>(100000, 0.5f);
    Bytes old_bytes;
    std::string mounted;
};

TEST_F(WavFailedSaveTest, WriteBeyondTheFileSizeLimitFailsAndKeepsTheOldFile) {
    const std::string target = path("clip.wav");
    save_old_file(target);
    // The limit and the ignored signal are set in a child because they apply to a whole process,
    // and a lowered hard limit cannot be raised again without privilege.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG, as on a full disk
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child without flushing copied stdio buffers or running exit handlers. The
        // child reports through its exit status, because a test failure recorded in it would not
        // reach the parent.
        _exit(save_wav_float(target.c_str(), big.data(), big.size(), 48000) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by a signal, such as a crash in the save, is told apart here from an ordinary exit
    // with a status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save into a too small file limit did not report failure";
    expect_old_file_kept(target);
}

TEST_F(WavFailedSaveTest, FullFilesystemFailsAndKeepsTheOldFile) {
    const std::string mount_point = path("small");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    // Set only once the mount has succeeded, so the teardown never unmounts something this test
    // did not mount.
    mounted = mount_point;

    const std::string target = mount_point + "/clip.wav";
    save_old_file(target);
    EXPECT_EQ(save_wav_float(target.c_str(), big.data(), big.size(), 48000), -1);
    expect_old_file_kept(target);
}

// --- Reader ---------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    Bytes file;
    // When false, both loaders must return -1, and `expected` and `rate` are not looked at.
    bool ok;
    std::vector<float> expected;  // compared bit for bit
    unsigned int rate;
};

// Frame i holds i and 2i + 1, whose mean is (3i + 1) / 2; frame 3 holds 3 and 7 and averages 5.
// The values are small multiples of one half, so they are exact in a float and can be compared by
// bits.
std::vector<float> float_stereo_frames(int frames, std::vector<float>* averages) {
    std::vector<float> interleaved;
    for (int i = 0; i < frames; i++) {
        interleaved.push_back((float)i);
        interleaved.push_back((float)(2 * i + 1));
        averages->push_back((3.0f * (float)i + 1.0f) / 2.0f);
    }
    return interleaved;
}

std::vector<ReadCase> read_cases() {
    const Bytes fmt_f32 = fmt_chunk(3, 1, 48000, 32);
    const Bytes fmt_s16 = fmt_chunk(1, 1, 44100, 16);
    // Samples are scaled by 1/32768, so -32768 reads as exactly -1.0 and 16384 as 0.5.
    const Bytes mono_s16 = pcm16_data({-32768, 16384, 32767, 0});
    // The largest positive value reads as just below 1.0.
    const std::vector<float> mono_s16_values = {-1.0f, 0.5f, 0.999969482421875f, 0.0f};
    std::vector<float> stereo_averages;
    const Bytes stereo_f32 = float_data(float_stereo_frames(10, &stereo_averages));

    Bytes huge_data;  // declares 4 GiB - 1 of data in a 60-byte file
    put_id(huge_data, "data");
    put_le32(huge_data, 0xFFFFFFFFu);
    // The 8 header bytes are followed by only 16 bytes of real data.
    huge_data.resize(24, 0);
    Bytes huge = riff({fmt_chunk(1, 2, 48000, 16), huge_data});

    // The complete mono file is 12 + 24 + 8 + 8 = 52 bytes. Cutting at 50 leaves 6 of 8 data
    // bytes, at 30 leaves 10 of 16 format bytes, and at 41 leaves 5 of 8 data header bytes. In
    // PartialFrameDropped, 6 bytes at 4 per frame give one frame, (0.5 + 0) / 2 = 0.25, and the
    // last 2 bytes are ignored. A format chunk of 14 bytes does not displace an earlier valid one,
    // but alone it leaves the data without a format.
    return {
        {"FloatMono", riff({fmt_f32, float_data({0.5f, -0.25f, 1.5f})}), true, {0.5f, -0.25f, 1.5f}, 48000},
        {"Pcm16Mono", riff({fmt_s16, mono_s16}), true, mono_s16_values, 44100},
        {"Pcm16StereoAverages",
         riff({fmt_chunk(1, 2, 44100, 16), pcm16_data({16384, 0, -16384, -16384})}),
         true,
         {0.25f, -0.5f},
         44100},
        {"Pcm16ThreeChannels",
         riff({fmt_chunk(1, 3, 8000, 16), pcm16_data({16384, 8192, -8192})}),
         true,
         {(0.5f + 0.25f - 0.25f) / 3.0f},
         8000},
        {"FloatStereoTenFrames", riff({fmt_chunk(3, 2, 96000, 32), stereo_f32}), true, stereo_averages,
         96000},
        {"PartialFrameDropped",
         riff({fmt_chunk(1, 2, 44100, 16), chunk("data", {0, 0x40, 0, 0, 1, 2})}),
         true,
         {0.25f},
         44100},
        {"ListBeforeFormat", riff({list_chunk(26), fmt_s16, mono_s16}), true, mono_s16_values, 44100},
        {"ListBetweenFormatAndData", riff({fmt_s16, list_chunk(4), mono_s16}), true, mono_s16_values, 44100},
        {"OddChunkSkippedWithPad", riff({fmt_s16, list_chunk(3), chunk("junk", {1}), mono_s16}), true,
         mono_s16_values, 44100},
        {"Format18Bytes", riff({fmt_chunk(1, 1, 44100, 16, 18), mono_s16}), true, mono_s16_values, 44100},
        {"Format40Bytes", riff({fmt_chunk(1, 1, 44100, 16, 40), mono_s16}), true, mono_s16_values, 44100},
        {"ShortFormatSkipped", riff({fmt_s16, chunk("fmt ", Bytes(14, 0)), mono_s16}), true, mono_s16_values,
         44100},
        {"LastFormatWins", riff({fmt_f32, fmt_s16, mono_s16}), true, mono_s16_values, 44100},
        {"ZeroLengthData", riff({fmt_f32, chunk("data", {})}), true, {}, 48000},
        {"ExtensibleTag", riff({fmt_chunk(0xFFFE, 1, 44100, 16, 40), mono_s16}), false, {}, 0},
        {"Pcm8", riff({fmt_chunk(1, 1, 44100, 8), chunk("data", {1, 2, 3, 4})}), false, {}, 0},
        {"Pcm24", riff({fmt_chunk(1, 1, 44100, 24), chunk("data", Bytes(6, 0))}), false, {}, 0},
        {"Pcm32", riff({fmt_chunk(1, 1, 44100, 32), chunk("data", Bytes(8, 0))}), false, {}, 0},
        {"Float64", riff({fmt_chunk(3, 1, 44100, 64), chunk("data", Bytes(16, 0))}), false, {}, 0},
        {"Float16Bits", riff({fmt_chunk(3, 1, 44100, 16), mono_s16}), false, {}, 0},
        {"ZeroChannels", riff({fmt_chunk(1, 0, 44100, 16), mono_s16}), false, {}, 0},
        {"DataBeforeFormat", riff({mono_s16, fmt_s16}), false, {}, 0},
        {"OnlyShortFormat", riff({chunk("fmt ", Bytes(14, 0)), mono_s16}), false, {}, 0},
        {"NoDataChunk", riff({fmt_s16, list_chunk(4)}), false, {}, 0},
        {"TruncatedData", cut(riff({fmt_s16, mono_s16}), 44 + 6), false, {}, 0},
        {"DeclaredSizeFarBeyondFile", huge, false, {}, 0},
        {"SkipBeyondFile", riff({fmt_s16, chunk("LIST", Bytes(4, 0), 0xFFFFFFF0), mono_s16}), false, {}, 0},
        {"TruncatedFormatChunk", cut(riff({fmt_s16, mono_s16}), 12 + 8 + 10), false, {}, 0},
        {"TruncatedChunkHeader", cut(riff({fmt_s16, mono_s16}), 12 + 24 + 5), false, {}, 0},
        {"NotRiff", patch(riff({fmt_s16, mono_s16}), 0, 'X'), false, {}, 0},
        {"NotWave", patch(riff({fmt_s16, mono_s16}), 8, 'X'), false, {}, 0},
        {"ShorterThanRiffHeader", cut(riff({}), 11), false, {}, 0},
        {"EmptyFile", {}, false, {}, 0},
        // A block align that is not channels x bytes per sample would read frames misaligned.
        {"Pcm16MonoFourBytesPerFrame", riff({with_block_align(fmt_s16, 4), mono_s16}), false, {}, 0},
        {"Pcm16StereoTwoBytesPerFrame",
         riff({with_block_align(fmt_chunk(1, 2, 44100, 16), 2), mono_s16}),
         false,
         {},
         0},
        {"FloatMonoBlockAlignZero", riff({with_block_align(fmt_f32, 0), float_data({0.5f})}), false, {}, 0},
        {"FloatMonoBlockAlignEight",
         riff({with_block_align(fmt_f32, 8), float_data({0.5f, 1.0f})}),
         false,
         {},
         0},
    };
}

class WavReadTest : public WavTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(WavReadTest, LoadsOrRejectsTheFixture) {
    const ReadCase& c = GetParam();
    const std::string file = path("fixture.wav");
    write_file(file, c.file);

    // The outputs start with recognisable values, so a rejected file can be shown to leave all
    // three untouched.
    float sentinel[1] = {42.0f};
    float* buffer = sentinel;
    size_t count = 12345;
    unsigned int rate = 777;
    int result = load_wav_float(file.c_str(), &buffer, &count, &rate);
    if (!c.ok) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(buffer, sentinel);
        EXPECT_EQ(count, 12345u);
        EXPECT_EQ(rate, 777u);
        return;
    }
    ASSERT_EQ(result, 0);
    // This holds for the zero-length case too: a successful load gives a non-null buffer even with
    // a count of 0, and the caller frees it.
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(buffer, sentinel);
    EXPECT_EQ(rate, c.rate);
    ASSERT_EQ(count, c.expected.size());
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(float_bits(buffer[i]), float_bits(c.expected[i])) << "sample " << i << ": " << buffer[i];
    free(buffer);
}

// The clip loader reads the same files the same way, keeping at most `capacity` frames while
// reporting the file's whole length.
TEST_P(WavReadTest, LoadIntoKeepsAtMostTheCapacity) {
    const ReadCase& c = GetParam();
    const std::string file = path("fixture.wav");
    write_file(file, c.file);
    // A capacity of 1000 holds every fixture whole, while 1 forces truncation of those with more
    // than one frame.
    for (size_t capacity : {(size_t)1000, (size_t)1}) {
        SCOPED_TRACE(capacity);
        // The extra element gives the guard check a place to look even when the buffer is filled
        // to capacity.
        std::vector<float> out(capacity + 1, 42.0f);
        WavLoadInfo info = {7, 7, 7};
        int result = load_wav_into(file.c_str(), out.data(), capacity, &info);
        if (!c.ok) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(info.file_frames, 7u);
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(info.file_frames, c.expected.size());
        size_t kept = std::min(capacity, c.expected.size());
        EXPECT_EQ(info.frames, kept);
        EXPECT_EQ(info.sample_rate, c.rate);
        for (size_t i = 0; i < kept; i++) EXPECT_EQ(float_bits(out[i]), float_bits(c.expected[i])) << i;
        // The guard is the element just after the kept frames, so this also catches stray writes
        // inside the capacity when the file is shorter.
        EXPECT_EQ(out[kept], 42.0f) << "written past what was kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WavReadTest, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             // The case name becomes part of the test name, so it must be unique
                             // in the table and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST_F(WavTest, LoadRejectsMissingFilesPathsThatAreNoFilesAndNullArguments) {
    // A valid file is used for the null-argument calls, so the null pointer is the only reason
    // left to refuse them.
    write_file(path("ok.wav"), riff({fmt_chunk(3, 1, 48000, 32), float_data({1.0f})}));
    // No process opens the other end, so an ordinary blocking open for reading would wait forever
    // and hang the test.
    ASSERT_EQ(mkfifo(path("pipe.wav").c_str(), 0600), 0);
    float* buffer = nullptr;
    size_t count = 0;
    unsigned int rate = 0;
    EXPECT_EQ(load_wav_float(path("missing.wav").c_str(), &buffer, &count, &rate), -1);
    EXPECT_EQ(load_wav_float(dir.c_str(), &buffer, &count, &rate), -1);
    EXPECT_EQ(load_wav_float(path("pipe.wav").c_str(), &buffer, &count, &rate), -1);  // must not block
    EXPECT_EQ(load_wav_float(nullptr, &buffer, &count, &rate), -1);
    EXPECT_EQ(load_wav_float(path("ok.wav").c_str(), nullptr, &count, &rate), -1);
    EXPECT_EQ(load_wav_float(path("ok.wav").c_str(), &buffer, nullptr, &rate), -1);
    EXPECT_EQ(load_wav_float(path("ok.wav").c_str(), &buffer, &count, nullptr), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rate, 0u);
}

// A file far larger than a clip: only the frames kept are read, block by block, so neither time
// nor memory grows with the file. (The data is a hole in a sparse file: no disk is used.)
TEST_F(WavTest, LoadIntoReadsNoMoreThanItKeeps) {
    const std::string file = path("huge.wav");
    const uint32_t data_size = 1600u * 1000u * 1000u;  // 1.6 GB of 16-bit stereo frames
    Bytes head = riff({fmt_chunk(1, 2, 48000, 16)});
    // The data header is added after the RIFF size was computed, so that field says 28 and does
    // not cover the data. The load is still expected to succeed.
    put_id(head, "data");
    put_le32(head, data_size);
    write_file(file, head);
    // Extends the file to the declared length, which turns the samples into a hole that reads as
    // zeros.
    ASSERT_EQ(truncate(file.c_str(), (off_t)(head.size() + data_size)), 0);

    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    std::vector<float> out(441000);
    WavLoadInfo info = {};
    ASSERT_EQ(load_wav_into(file.c_str(), out.data(), out.size(), &info), 0);
    getrusage(RUSAGE_SELF, &after);
    // Stereo 16-bit frames take 4 bytes, so the file holds 400 million frames, of which 441000 are
    // kept.
    EXPECT_EQ(info.file_frames, data_size / 4u);
    EXPECT_EQ(info.frames, 441000u);
    // Blocks stay far below a megabyte; the output vector is the caller's.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "KiB more at peak";
    // The microsecond difference may be negative and the sum is still right: from 1.9 s to 2.1 s
    // gives 1 - 0.8 = 0.2. Only user CPU time counts, so waiting for the disk does not.
    double seconds = (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                     (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    EXPECT_LT(seconds, 1.0);
}

TEST_F(WavTest, StaleTemporaryFilesOfDeadWritersAreRemoved) {
    // A child that exits leaves a process id that no longer runs.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Without this wait the child would stay a zombie, and its process id would still exist.
    waitpid(dead, nullptr, 0);
    const std::string dead_pid = std::to_string(dead);
    const std::string live_pid = std::to_string(getpid());
    const std::vector<std::string> kept = {
        "clip_3.wav",                         // a clip
        "clip_4.wav.tmp." + live_pid + ".0",  // its writer runs: may be renamed right now
        "clip_5.wav.tmp." + dead_pid,         // not our name
        "clip_6.wav.tmp." + dead_pid + ".x",  // not our name
        "notes.txt.tmp." + dead_pid + ".0",   // not a WAV file of ours
        "clip_7.wav.tmp.0.0",                 // no such writer id
        ".wav.tmp." + dead_pid + ".0",        // no name before the suffix
    };
    // Both have a clip name, the id of a dead process and a decimal number at the end, which may
    // have more than one digit.
    const std::vector<std::string> removed = {
        "clip_1.wav.tmp." + dead_pid + ".0",
        "clip_63.wav.tmp." + dead_pid + ".17",
    };
    for (const auto& name : kept) write_file(path(name.c_str()), Bytes{1});
    for (const auto& name : removed) write_file(path(name.c_str()), Bytes{1});
    // A link of that name is not removed: only files this writer made.
    ASSERT_EQ(symlink("clip_3.wav", path(("clip_2.wav.tmp." + dead_pid + ".1").c_str()).c_str()), 0);

    // The result counts the files actually removed, so the link adds nothing to it.
    EXPECT_EQ(wav_remove_stale_temps(dir.c_str()), 2);
    std::vector<std::string> expected = kept;
    expected.push_back("clip_2.wav.tmp." + dead_pid + ".1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir), expected);
    // A directory that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(wav_remove_stale_temps(path("missing").c_str()), 0);
}

}  // namespace
