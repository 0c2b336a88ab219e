/*
 * Keeps a record of files that the old and the new tree share, with the modes and times they had,
 * so that these can be put back. encodeJournal() packs the record with a checksum at its end, and
 * writeJournal() puts it on stable storage in the staging's mark before commit() lets the files
 * change. readJournal() gives back a record only if it is whole, and restoreJournal() applies one
 * while the old tree still has its name.
 */
#include "extract/journal.h"

#include <algorithm>

#include "base/paths.h"
#include "delta/format.h"
#include "extract/common.h"
#include "extract/descent.h"
#include "platform/crc32.h"
#include "zip/entry_rules.h"

namespace mappack::extract {

namespace {

constexpr std::string_view Magic = "MPKJRNL1";
// A journal is written once and read whole: a mark holding more is no run's.
constexpr std::size_t Largest = std::size_t{1} << 28;

// takeId() reads the three numbers back in this same order.
void appendId(Bytes& out, const fs::FileId& id) {
    delta::appendVarint(out, id.device);
    delta::appendVarint(out, id.index);
    delta::appendVarint(out, id.indexHigh);
}

std::optional<fs::FileId> takeId(ByteView bytes, std::size_t& at) {
    fs::FileId id;
    for (std::uint64_t* v : {&id.device, &id.index, &id.indexHigh}) {
        auto got = delta::decodeVarint(bytes, at);
        if (!got) return std::nullopt;
        *v = *got;
    }
    return id;
}

void appendLe32(Bytes& out, std::uint32_t v) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Each name is stored as the length it shares with the previous one, then the length and bytes of
// the rest: "a/b/two" after "a/b/one" becomes 4, 3, "two". The checksum covers everything before
// it, the magic included.
Bytes encodeJournal(const Journal& j) {
    Bytes out(Magic.begin(), Magic.end());
    appendId(out, j.tree);
    delta::appendVarint(out, j.files.size());
    std::string_view last;
    for (const SharedFile& f : j.files) {
        // Names in tree order share their folders with the one before.
        const std::size_t shared =
            static_cast<std::size_t>(std::mismatch(last.begin(), last.end(), f.name.begin(), f.name.end()).first -
                                     last.begin());
        delta::appendVarint(out, shared);
        delta::appendVarint(out, f.name.size() - shared);
        out.insert(out.end(), f.name.begin() + static_cast<std::ptrdiff_t>(shared), f.name.end());
        appendId(out, f.id);
        delta::appendVarint(out, f.perm);
        delta::appendSignedVarint(out, f.mtime);
        last = f.name;
    }
    appendLe32(out, checksum::crc32(0, out));
    return out;
}

// Gives a journal only if every check holds; one bad record rejects the whole. The least size, 12
// bytes, is the magic and the checksum, so the subtraction below cannot wrap.
std::optional<Journal> decodeJournal(ByteView bytes) {
    if (bytes.size() < Magic.size() + 4 || !std::equal(Magic.begin(), Magic.end(), bytes.begin())) return std::nullopt;
    const ByteView body = bytes.first(bytes.size() - 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum |= std::uint32_t{bytes[body.size() + static_cast<std::size_t>(i)]} << (8 * i);
    if (checksum::crc32(0, body) != sum) return std::nullopt;
    std::size_t at = Magic.size();
    Journal j;
    auto tree = takeId(body, at);
    if (!tree) return std::nullopt;
    j.tree = *tree;
    auto count = delta::decodeVarint(body, at);
    // Every record takes at least seven bytes.
    if (!count || *count > (body.size() - at) / 7) return std::nullopt;
    // The seven are two lengths, three id numbers, the mode and the time, at a byte or more each.
    // With 700 bytes left, a count above 100 is refused before any memory is reserved for it.
    j.files.reserve(static_cast<std::size_t>(*count));
    std::string last;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto shared = delta::decodeVarint(body, at);
        // A name can borrow no more than the previous one has; the first has none to borrow from,
        // so it must give 0.
        if (!shared || *shared > last.size()) return std::nullopt;
        auto rest = delta::decodeVarint(body, at);
        if (!rest || *rest > body.size() - at) return std::nullopt;
        SharedFile f;
        f.name = last.substr(0, static_cast<std::size_t>(*shared));
        f.name.append(reinterpret_cast<const char*>(body.data() + at), static_cast<std::size_t>(*rest));
        at += static_cast<std::size_t>(*rest);
        auto id = takeId(body, at);
        auto perm = delta::decodeVarint(body, at);
        if (!id || !perm || *perm > 07777) return std::nullopt;
        auto mtime = delta::decodeVarint(body, at);
        if (!mtime) return std::nullopt;
        f.id = *id;
        f.perm = static_cast<std::uint32_t>(*perm);
        f.mtime = delta::unzigzag(*mtime);
        last = f.name;
        j.files.push_back(std::move(f));
    }
    // Bytes left over after the last record mean that the count and the content disagree.
    if (at != body.size()) return std::nullopt;
    return j;
}

Result<> writeJournal(const fs::Directory& in, std::string_view mark, const std::string& where, const Journal& j) {
    const Bytes bytes = encodeJournal(j);
    auto file = in.openMarkForWriting(mark, where);
    if (!file) return passUp(file);
    // A longer earlier content would leave a tail, and decodeJournal() takes the checksum from the
    // last four bytes.
    if (auto r = file->truncate(0); !r) return r;
    if (auto r = file->writeAt(bytes, 0); !r) return r;
    if (auto r = file->sync(); !r) return r;
    return file->close();
}

// Any failure counts as having no journal, and so does an empty mark, which is one that no journal
// was written to. The size is checked before the buffer is allocated.
std::optional<Journal> readJournal(const fs::Directory& in, std::string_view mark, const std::string& where) {
    auto file = in.openFile(mark, where, false);
    if (!file) return std::nullopt;
    auto info = file->info(fs::File::Id::HintOnly);
    if (!info || info->kind != fs::Kind::Regular || info->size == 0 || info->size > Largest) return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(info->size));
    auto got = file->readFullAt(bytes, 0);
    if (!got || *got != bytes.size()) return std::nullopt;
    return decodeJournal(bytes);
}

// Does what it can and reports nothing: a file that cannot be reached or opened is skipped and the
// rest are still tried.
void restoreJournal(const fs::Directory& in, const std::string& dirName, const std::string& dirShown,
                    const Journal& j) {
    if (j.files.empty()) return;
    auto now = in.statChildNoFollowIfAny(dirName, dirShown);
    // Once another tree has the name, the shared files belong to it with their new modes and
    // times, and must be left alone.
    if (!now || !*now || !(*now)->isDir() || (*now)->id != j.tree) return;
    auto root = in.openDir(dirName, dirShown, **now);
    if (!root) return;
    Descent descent(*root, 0, dirShown);
    for (const SharedFile& f : j.files) {
        auto path = extractionPath(f.name, false, hostPaths());
        if (!path) continue;
        auto reached = descent.to(*path, path->size() - 1, [](const Descent::Step& s) -> Result<std::optional<Descent::Level>> {
            auto info = s.parent.statChildNoFollowIfAny(s.name, s.where);
            if (!info) return passUp(info);
            // A link or a file where the journal had a folder ends the way down, and the record is
            // skipped below.
            if (!*info || !(*info)->isDir()) return std::optional<Descent::Level>();
            auto dir = s.parent.openDir(s.name, s.where, **info);
            if (!dir) return passUp(dir);
            return Descent::Level{std::make_shared<const fs::Directory>(std::move(*dir)), 0};
        });
        if (!reached || !*reached) continue;
        const std::string where = shown(dirShown, *path, path->size());
        auto file = descent.dir().openFileForAttributes(path->back(), where);
        if (!file) continue;
        auto info = file->info();
        // Only the file the journal names: one put under its name since is someone else's.
        if (!info || info->kind != fs::Kind::Regular || info->id != f.id) continue;
        (void)file->setPermissions(f.perm);
        (void)file->setWriteTime(f.mtime);
    }
}

}  // namespace mappack::extract
