// Runs a fuzz target once on every file of a corpus directory, so that each kept input (every
// crash ever found among them) is checked by the regular test run.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
    fclose(file);
    return true;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        fprintf(stderr, "cannot open corpus directory %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
    if (names.empty()) {
        fprintf(stderr, "corpus directory %s is empty\n", argv[1]);
        return 1;
    }
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        if (!read_file(std::string(argv[1]) + "/" + name, &bytes)) {
            fprintf(stderr, "cannot read %s\n", name.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%zu corpus inputs replayed\n", names.size());
    return 0;
}
