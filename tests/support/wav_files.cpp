/*
 * Builds WAV headers from little-endian pieces, so the bytes don't depend on the host's order, and
 * reads files back into vectors.
 */
#include "wav_files.h"

#include <cstdlib>

#include "wav_io.h"

void put_le16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void put_le32(std::string& out, uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

std::string wav_header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_size) {
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data head make 36.
    put_le32(out, 36 + data_size);
    out += "WAVEfmt ";
    put_le32(out, 16);
    put_le16(out, tag);
    put_le16(out, channels);
    put_le32(out, rate);
    put_le32(out, rate * channels * bits / 8);
    put_le16(out, channels * bits / 8);
    put_le16(out, bits);
    out += "data";
    put_le32(out, data_size);
    return out;
}

WavContents read_wav(const std::string& path) {
    WavContents contents;
    float* buffer = nullptr;
    size_t count = 0;
    if (load_wav_float(path.c_str(), &buffer, &count, &contents.rate) != 0) return contents;
    contents.samples.assign(buffer, buffer + count);
    contents.ok = true;
    // The reader allocates the buffer and the caller owns it; the samples are already copied.
    free(buffer);
    return contents;
}
