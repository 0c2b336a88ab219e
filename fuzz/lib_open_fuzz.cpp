// Fuzz target: bytes as the archive inside a package, sealed under a fixed
// test key so that the tag holds, and opened through the library's C
// interface both verified and without verification (where a local header is
// first looked at when its entry is read). Properties: no crash; a handle
// exactly when the open succeeds; a package that verifies also opens without
// verification, with the same entries; and every read stays inside its
// entry: its bytes are the ones that follow a local header of the entry's
// name, and agree with a read of the whole entry.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "seal/seal.h"
#include "mappack.h"

using mappack::fuzz::require;

namespace {

constexpr std::array<std::uint8_t, 32> Key = {0x42, 0x13, 0x37, 0x99, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12,
                                              0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c};

// One file per process, so that parallel fuzzing jobs do not share it.
struct PackageFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("mappack-lib-fuzz-" + std::to_string(::getpid()) + ".zip")).string();
    ~PackageFile() { std::remove(path.c_str()); }
};

std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Whether bytes lie in the archive right after some local header of this name.
bool followsALocalHeader(std::string_view archive, std::string_view name, std::string_view bytes) {
    static constexpr std::string_view LocalSig("PK\x03\x04", 4);
    for (std::size_t h = archive.find(LocalSig); h != std::string_view::npos; h = archive.find(LocalSig, h + 1)) {
        if (archive.size() - h < 30 || u16(archive, h + 26) != name.size()) continue;
        const std::size_t start = h + 30 + name.size() + u16(archive, h + 28);
        if (archive.substr(h + 30, name.size()) != name || start > archive.size()) continue;
        if (archive.substr(start, bytes.size()) == bytes) return true;
    }
    return false;
}

struct Listing {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;
    bool operator==(const Listing&) const = default;
};

Listing readEverything(mappack_package* pkg, std::string_view archive) {
    Listing listing;
    for (std::size_t i = 0; i < mappack_count(pkg); ++i) {
        mappack_entry e{};
        require(mappack_entry_at(pkg, i, &e) == MAPPACK_OK, "every index below the count has an entry", archive);
        listing.names.emplace_back(e.name);
        listing.sizes.push_back(e.size);
        std::size_t found = 0;
        require(mappack_find(pkg, e.name, &found) == MAPPACK_OK && found == i, "an entry is found by its own name",
                archive, e.name);
        // The index refuses sizes past the archive, so this stays small.
        require(e.size <= archive.size(), "no entry is larger than its archive", archive, e.name);
        std::string whole(static_cast<std::size_t>(e.size) + 1, '\0');
        std::size_t done = 0;
        char msg[128];
        const int status = mappack_read(pkg, i, 0, whole.data(), whole.size(), &done, msg, sizeof msg);
        require(status == MAPPACK_OK || status == MAPPACK_REFUSED, "a read is done or refused", archive, msg);
        require(std::memchr(msg, '\0', sizeof msg) != nullptr, "the message is terminated", archive);
        if (status != MAPPACK_OK) {
            require(done == 0, "a refused read gives nothing", archive, e.name);
            continue;
        }
        require(done == e.size, "a whole read gives the whole entry", archive, e.name);
        whole.resize(done);
        require(e.is_dir || followsALocalHeader(archive, e.name, whole), "the bytes read follow the entry's local header",
                archive, e.name);
        // Ranges chosen by the input itself, past the end too.
        for (std::size_t k = 0; k < 4 && !archive.empty(); ++k) {
            const auto a = static_cast<unsigned char>(archive[(i * 7 + k * 13) % archive.size()]);
            const auto b = static_cast<unsigned char>(archive[(i * 11 + k * 5 + 1) % archive.size()]);
            const std::uint64_t offset = e.size ? (a * 131u) % (e.size + 3) : a % 3;
            const std::size_t len = b % 67;
            std::string piece(len, '\0');
            std::size_t got = 99;
            require(mappack_read(pkg, i, offset, piece.data(), len, &got, nullptr, 0) == MAPPACK_OK,
                    "a range of an entry read whole reads too", archive, e.name);
            const std::size_t due = offset >= e.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, e.size - offset));
            require(got == due, "a read gives min(len, size - offset)", archive, e.name);
            require(piece.compare(0, got, whole, static_cast<std::size_t>(std::min<std::uint64_t>(offset, e.size)), got) == 0,
                    "a range agrees with the whole entry", archive, e.name);
        }
    }
    return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PackageFile file;
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    mappack::SealingKey key;
    std::copy(Key.begin(), Key.end(), key.mutableBytes().begin());
    auto sealed = mappack::encryptZipAESGCM(mappack::ByteView(data, size), key);
    require(sealed.has_value(), "the archive can be sealed", archive);
    {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
        require(out.good(), "the package can be written", archive);
    }
    std::optional<Listing> verified;
    for (unsigned flags : {0u, MAPPACK_OPEN_NO_VERIFY}) {
        mappack_package* pkg = nullptr;
        char msg[64];
        const int status = mappack_open(file.path.c_str(), Key.data(), flags, &pkg, msg, sizeof msg);
        require(status == MAPPACK_OK || status == MAPPACK_REFUSED, "an open is done or refused", archive, msg);
        require((status == MAPPACK_OK) == (pkg != nullptr), "a handle exactly when the open succeeds", archive);
        require(std::memchr(msg, '\0', sizeof msg) != nullptr, "the message is terminated", archive);
        if (!pkg) {
            require(flags == 0 || !verified, "what verifies also opens without verification", archive, msg);
            continue;
        }
        const Listing listing = readEverything(pkg, archive);
        mappack_close(pkg);
        if (flags == 0) {
            verified = listing;
        } else if (verified) {
            require(listing == *verified, "both opens give the same entries", archive);
        }
    }
    return 0;
}
