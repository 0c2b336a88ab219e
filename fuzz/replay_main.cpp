// Runs every input of the given corpus directories (or files) through the
// target once, so that seeds and past crashes stay regression inputs in an
// ordinary build, without a fuzzing engine.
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

namespace {

namespace stdfs = std::filesystem;

bool collect(const stdfs::path& from, std::vector<stdfs::path>& inputs) {
    std::error_code ec;
    if (!stdfs::is_directory(from, ec)) {
        if (!stdfs::is_regular_file(from, ec)) return false;
        inputs.push_back(from);
        return true;
    }
    for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) inputs.push_back(it->path());
    }
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<stdfs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    // An empty corpus would pass without testing anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const stdfs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) {
            std::fprintf(stderr, "cannot read %s\n", p.c_str());
            return 1;
        }
        // A buffer of exactly the input's size, so that the sanitizers see any read past it.
        auto data = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::fprintf(stderr, "%s\n", p.c_str());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
