/*
 * Makes a randomly named scratch folder, fills it with files of given content and time, and
 * deletes it with the object. Free functions read files back, decode little-endian numbers and
 * produce seeded bytes. Adding a child changes its parent folder's time, so a folder's time has to
 * be set after its contents.
 */
#include "temp_tree.h"

#include <fstream>
#include <random>

namespace mappack::test {

namespace fsys = std::filesystem;

TempTree::TempTree() : TempTree(fsys::temp_directory_path()) {}

TempTree::TempTree(const fsys::path& base) {
    std::random_device rd;
    // create_directories accepts a folder that already exists, so only the two random draws keep
    // trees apart.
    root_ = base / ("mappack-test-" + std::to_string(rd()) + std::to_string(rd()));
    fsys::create_directories(root_);
}

TempTree::~TempTree() {
    std::error_code ec;
    // Owner rights are added first, in case a test took them from the root; the error codes keep
    // the destructor from throwing.
    fsys::permissions(root_, fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(root_, ec);
}

std::string TempTree::str(const fsys::path& rel) const {
    auto p = rel.empty() ? root_ : root_ / rel;
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

void TempTree::touch(const fsys::path& rel, std::int64_t mtime) { setWriteTime(root_ / rel, mtime); }

void TempTree::file(const fsys::path& rel, std::string_view content, std::int64_t mtime) {
    fsys::create_directories((root_ / rel).parent_path());
    {
        // The inner scope closes the stream before the time is set, as a later flush would change
        // it.
        std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    fsys::permissions(root_ / rel, fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                                       fsys::perms::others_read);
    touch(rel, mtime);
}

void TempTree::dir(const fsys::path& rel, std::int64_t mtime) {
    fsys::create_directories(root_ / rel);
    touch(rel, mtime);
}

Bytes readAll(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// at() throws past the end; bytes 34 12 give 0x1234.
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}
std::uint64_t le64(const Bytes& b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}

}  // namespace mappack::test
