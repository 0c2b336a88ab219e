// The C interface over OpenedPackage. Nothing may leave through it as an
// exception: every entry point catches at the boundary and says why.
#include "mappack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/shown.h"
#include "seal/seal.h"
#include "reader/opened_package.h"

struct mappack_package {
    std::unique_ptr<mappack::OpenedPackage> package;
};

namespace {

using mappack::Failure;

// Cut to fit (never inside a UTF-8 sequence), always terminated.
void tell(char* msg, std::size_t size, std::string_view text) {
    if (!msg || size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::copy_n(text.begin(), n, msg);
    msg[n] = '\0';
}

int statusOf(const Failure& f, char* msg, std::size_t size) {
    tell(msg, size, mappack::shownText(f.text));
    return mappack::isRefusal(f) ? MAPPACK_REFUSED : MAPPACK_ERROR;
}

int badArgument(char* msg, std::size_t size, const char* what) {
    tell(msg, size, std::string("bad argument: ") + what);
    return MAPPACK_ERROR;
}

// Runs body, turning what it throws into a status.
template <typename Body>
int guarded(char* msg, std::size_t size, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        tell(msg, size, "out of memory");
    } catch (...) {
        tell(msg, size, "unexpected failure inside libmappack");
    }
    return MAPPACK_ERROR;
}

}  // namespace

extern "C" {

const char* mappack_version(void) { return MAPPACK_VERSION; }

int mappack_key_from_env(uint8_t key[32], char* msg, size_t msg_size) {
    return guarded(msg, msg_size, [&] {
        if (!key) return badArgument(msg, msg_size, "key is NULL");
        auto k = mappack::sealingKeyFromEnvironment();
        if (!k) return statusOf(k.error(), msg, msg_size);
        std::copy(k->bytes().begin(), k->bytes().end(), key);
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

int mappack_open(const char* path, const uint8_t key[32], unsigned flags, mappack_package** pkg, char* msg,
                 size_t msg_size) {
    if (pkg) *pkg = nullptr;
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (!path) return badArgument(msg, msg_size, "path is NULL");
        if (!key) return badArgument(msg, msg_size, "key is NULL");
        if (flags & ~MAPPACK_OPEN_NO_VERIFY) return badArgument(msg, msg_size, "unknown flags");
        mappack::OpenedPackage::Settings settings;
        settings.verify = !(flags & MAPPACK_OPEN_NO_VERIFY);
        // A handle may be read from for as long as it is open: each read is
        // held to what the open checked.
        settings.checkBlock = mappack::OpenedPackage::DefaultCheckBlock;
        auto opened = mappack::OpenedPackage::open(path, std::span<const std::uint8_t, 32>(key, 32), settings);
        if (!opened) return statusOf(opened.error(), msg, msg_size);
        *pkg = new mappack_package{std::move(*opened)};
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

void mappack_close(mappack_package* pkg) { delete pkg; }

size_t mappack_count(const mappack_package* pkg) { return pkg ? pkg->package->entries().size() : 0; }

int mappack_entry_at(const mappack_package* pkg, size_t index, mappack_entry* entry) {
    if (!pkg || !entry || index >= pkg->package->entries().size()) return MAPPACK_ERROR;
    const mappack::EntryIndex& entries = pkg->package->entries();
    const mappack::IndexedEntry& e = entries[index];
    entry->name = entries.name(index);
    entry->is_dir = e.isDir ? 1 : 0;
    entry->size = e.size;
    entry->crc32 = e.crc;
    entry->mode = e.perm;
    entry->mtime = e.mtime;
    return MAPPACK_OK;
}

int mappack_find(const mappack_package* pkg, const char* name, size_t* index) {
    if (!pkg || !name) return MAPPACK_ERROR;
    const auto found = pkg->package->entries().find(name);
    if (!found) return MAPPACK_NOT_FOUND;
    if (index) *index = *found;
    return MAPPACK_OK;
}

int mappack_read(const mappack_package* pkg, size_t index, uint64_t offset, void* buf, size_t len, size_t* done,
                 char* msg, size_t msg_size) {
    if (done) *done = 0;
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (index >= pkg->package->entries().size()) return badArgument(msg, msg_size, "no entry has that index");
        if (!buf && len) return badArgument(msg, msg_size, "buf is NULL");
        auto n = pkg->package->read(index, offset, {static_cast<std::uint8_t*>(buf), buf ? len : 0});
        if (!n) return statusOf(n.error(), msg, msg_size);
        if (done) *done = *n;
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

void mappack_md5(const mappack_package* pkg, uint8_t md5[16]) {
    if (!pkg || !md5) return;
    std::fill_n(md5, 16, std::uint8_t{0});
    try {
        if (auto d = pkg->package->md5()) std::copy(d->begin(), d->end(), md5);
    } catch (...) {
        // Nothing to tell it with: the zeros say it.
    }
}

}  // extern "C"
