#pragma once
// WAV files for the tests: the plain 44-byte header written byte by byte (so that a test can
// declare whatever it likes), and a file read back with the module's reader.

#include <cstdint>
#include <string>
#include <vector>

// Appends `v` in little-endian order.
void put_le16(std::string& out, uint32_t v);
void put_le32(std::string& out, uint32_t v);

// RIFF, WAVE, a 16-byte "fmt " chunk with these fields (byte rate and block align computed from
// them) and the head of a "data" chunk declaring `data_size` bytes; the data itself is the
// caller's.
std::string wav_header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_size);

// The samples and rate of a WAV file, read with the module's reader; empty when unreadable.
struct WavContents {
    std::vector<float> samples;
    unsigned rate = 0;
    bool ok = false;
};

WavContents read_wav(const std::string& path);
