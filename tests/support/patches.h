// Packages and patches made by hand for the patch tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "delta/patch_file.h"
#include "seal/seal.h"
#include "temp_tree.h"
#include "zip/writer.h"

namespace mappack::test {

inline SealingKey patchKey(char variant = '0') {
    std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    hex[0] = variant;
    auto key = sealingKeyFrom(hex, std::nullopt);
    EXPECT_TRUE(key);
    return std::move(*key);
}

inline void writeBytes(const std::filesystem::path& p, ByteView bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// A stored zip of these entries (a name ending in "/" is a folder), as the packager lays one out.
inline Bytes zipOf(const std::vector<std::pair<std::string, Bytes>>& entries) {
    VectorSink sink;
    zip::Writer w(sink);
    for (const auto& [name, content] : entries) {
        zip::EntryHeader h;
        h.name = name;
        h.isDir = name.ends_with('/');
        h.flags = h.isDir ? 0 : zip::FlagDataDescriptor;
        h.dosTime = 0;
        h.dosDate = 0x21;
        h.externalAttrs = (h.isDir ? 040755u : 0100644u) << 16;
        EXPECT_TRUE(w.createEntry(h));
        if (!h.isDir) {
            EXPECT_TRUE(w.write(content));
        }
    }
    EXPECT_TRUE(w.finish());
    return sink.bytes;
}

// The archive sealed into a package file at p; its bytes.
inline Bytes sealTo(const std::filesystem::path& p, ByteView archive, const SealingKey& key) {
    auto sealed = encryptZipAESGCM(archive, key);
    EXPECT_TRUE(sealed);
    writeBytes(p, *sealed);
    return *sealed;
}

inline delta::Identity identityOf(const std::filesystem::path& p) {
    auto f = fs::File::openRead(p.string());
    EXPECT_TRUE(f);
    auto id = delta::readIdentity(*f, true);
    EXPECT_TRUE(id) << id.error().text;
    return *id;
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace mappack::test
