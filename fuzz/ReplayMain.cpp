// The entry of a fuzz target built without libFuzzer: runs the target once on each input named on
// the command line (a file, or every regular file in a folder), each from a heap buffer of exactly
// its size, so that a sanitizer catches a read past it. A crash fails the run, and so does a run
// that found no input at all: a seed corpus that went missing must not pass unseen.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

[[nodiscard]] bool replay(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = bytes.size();
    // An empty input still gets a buffer of its own, never a pointer into another.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), size);
    (void)LLVMFuzzerTestOneInput(exact.get(), size);
    return true;
}

// The regular files the argument names, folders' contents in name order.
[[nodiscard]] std::vector<fs::path> inputsOf(const fs::path& argument)
{
    std::error_code error;
    if (!fs::is_directory(argument, error)) {
        return fs::is_regular_file(argument, error) ? std::vector<fs::path>{argument} : std::vector<fs::path>{};
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(argument, error)) {
        if (entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        (void)LLVMFuzzerInitialize(&argc, &argv);
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::vector<fs::path> files = inputsOf(argv[i]);
        if (files.empty()) {
            std::fprintf(stderr, "replay: no input in %s\n", argv[i]);
            return 1;
        }
        for (const fs::path& file : files) {
            if (!replay(file)) {
                return 1;
            }
            ++replayed;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs, none crashed\n", replayed);
    return replayed == 0 ? 1 : 0;
}
