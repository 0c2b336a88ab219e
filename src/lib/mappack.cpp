// The C interface over OpenedPackage. Nothing may leave through it as an
// exception: every entry point catches at the boundary and says why.
#include "mappack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/shown.h"
#include "delta/apply.h"
#include "delta/patch_file.h"
#include "platform/fs.h"
#include "reader/opened_package.h"
#include "reader/package_reader.h"
#include "reader/signature_check.h"
#include "seal/seal.h"

// The handle behind the C interface: openWith makes it and mappack_close deletes it. signature is
// null when the options named no trusted key file, and package is set in any handle openWith gives
// out.
struct mappack_package {
    std::unique_ptr<mappack::OpenedPackage> package;
    // What the open held the package to; its reader keeps pointing at it.
    std::unique_ptr<mappack::SignatureCheck> signature;
};

// The defaults stand for a verifying open with no callback and no trust, which is what
// mappack_open and a NULL opts work with. Key files are kept as paths and loaded when an open or
// an apply uses them; minRelease 0 means no lower bound was asked for.
struct mappack_open_options {
    unsigned flags = 0;
    mappack_progress_fn progress = nullptr;
    void* user = nullptr;
    std::vector<std::string> trustedKeyFiles;
    std::uint64_t minRelease = 0;
};

// The header's number is the one CMake's project version gives.
static_assert(MAPPACK_VERSION_NUMBER == MAPPACK_BUILT_VERSION_NUMBER,
              "MAPPACK_VERSION_NUMBER in mappack.h is not the project's version");

namespace {

using mappack::Failure;

// Cut to fit (never inside a UTF-8 sequence), always terminated.
void tell(char* msg, std::size_t size, std::string_view text) {
    // A caller that wants no message passes NULL or a size of 0. This also keeps size - 1 on the
    // next line from wrapping around.
    if (!msg || size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    // text[n] is the first byte left out; while it is a continuation byte the cut would split a
    // sequence, so it moves back. With size 3 and the bytes 61 C3 A9, n starts at 2, text[2] is
    // A9, n becomes 1, text[1] is C3 and the loop stops: "a" is told.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::copy_n(text.begin(), n, msg);
    msg[n] = '\0';
}

// Turns a Failure into the status the C caller sees, keeping a refusal apart from other errors.
// Only the text goes out, passed through shownText first; the trace is not told.
int statusOf(const Failure& f, char* msg, std::size_t size) {
    tell(msg, size, mappack::shownText(f.text));
    return mappack::isRefusal(f) ? MAPPACK_REFUSED : MAPPACK_ERROR;
}

// Returns the status as well as telling the text, so that an argument check can be one return
// statement.
int badArgument(char* msg, std::size_t size, const char* what) {
    tell(msg, size, std::string("bad argument: ") + what);
    return MAPPACK_ERROR;
}

// For texts put together at run time, such as those that name an index or a size.
int badArgument(char* msg, std::size_t size, const std::string& what) { return badArgument(msg, size, what.c_str()); }

// Runs body, turning what it throws into a status.
template <typename Body>
int guarded(char* msg, std::size_t size, Body body) {
    // Both handlers tell a literal, which needs no allocation, so telling still works when memory
    // has run out. bad_alloc has to be caught first, as the catch-all would take it too.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        tell(msg, size, "out of memory");
    } catch (...) {
        tell(msg, size, "unexpected failure inside libmappack");
    }
    // Reached only after one of the handlers; a body that returns normally has already given its
    // own status.
    return MAPPACK_ERROR;
}

// The one place that maps an index entry to the C fields, shared by mappack_entry_at and
// mappack_entry_info_at. It does not check index: both callers do so before they call it.
mappack_entry_info describe(const mappack::EntryIndex& entries, std::size_t index) {
    const mappack::IndexedEntry& e = entries[index];
    mappack_entry_info info{};
    info.name = entries.name(index);
    info.is_dir = e.isDir ? 1 : 0;
    info.size = e.size;
    info.crc32 = e.crc;
    info.mode = e.perm;
    info.mtime = e.mtime;
    return info;
}

// The common body of mappack_open and mappack_open_with. It checks the arguments, opens the
// reader, attaches the progress callback and the signature check to it, and only then hands it to
// OpenedPackage::open, because both must be in place before the package is read there.
int openWith(const char* path, const uint8_t key[32], const mappack_open_options& options, mappack_package** pkg,
             char* msg, std::size_t msg_size) {
    // Cleared before any check, so that after a failure the caller holds NULL, which mappack_close
    // accepts, and not a stale pointer.
    if (pkg) *pkg = nullptr;
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (!path) return badArgument(msg, msg_size, "path is NULL");
        if (!key) return badArgument(msg, msg_size, "key is NULL");
        // Any bit other than MAPPACK_OPEN_NO_VERIFY is turned down, so a flag meant for another
        // call, or one this library does not know, is not silently ignored.
        if (options.flags & ~MAPPACK_OPEN_NO_VERIFY) return badArgument(msg, msg_size, "unknown flags");
        mappack::OpenedPackage::Settings settings;
        settings.verify = !(options.flags & MAPPACK_OPEN_NO_VERIFY);
        // A handle may be read from for as long as it is open: each read is
        // held to what the open checked.
        settings.checkBlock = mappack::OpenedPackage::DefaultCheckBlock;
        // Kept open for reads at any time: where the host can, nobody writes it meanwhile.
        auto reader = mappack::PackageReader::open(path, true);
        if (!reader) return statusOf(reader.error(), msg, msg_size);
        // The reader goes into the handle: what its callback takes is its own.
        auto cancelled = std::make_shared<bool>(false);
        if (options.progress) {
            // The lambda takes the flag by shared pointer and the callback and user pointer by
            // value: it moves into the handle with the reader and so outlives both this call and
            // the options.
            reader->reportTo([cancelled, progress = options.progress, user = options.user](
                                 std::uint64_t done, std::uint64_t total) -> mappack::Result<> {
                // Zero from the callback means go on; any other value stops the open by failing
                // the step that reported.
                if (progress(done, total, user) == 0) return {};
                *cancelled = true;
                return mappack::fail("the open was cancelled");
            });
        }
        std::unique_ptr<mappack::SignatureCheck> signature;
        if (!options.trustedKeyFiles.empty()) {
            // Trust rests on verification, so the two options contradict each other; this is told
            // before any key file is loaded.
            if (!settings.verify) return badArgument(msg, msg_size, "a trusted key needs a verifying open");
            mappack::Trust trust;
            if (options.minRelease) trust.minRelease = options.minRelease;
            for (const std::string& file : options.trustedKeyFiles) {
                auto k = mappack::loadPublicKey(file);
                // One key file that cannot be loaded fails the whole open, even if others were
                // loaded before it.
                if (!k) return statusOf(k.error(), msg, msg_size);
                trust.keys.push_back(*k);
            }
            auto made = mappack::SignatureCheck::open(path, trust);
            if (!made) return statusOf(made.error(), msg, msg_size);
            signature = std::move(*made);
            // The reader gets a plain pointer. It stays good when signature is moved into the
            // handle, since moving a unique_ptr leaves the object it owns where it is.
            reader->checkFileWith(signature.get());
            // The trusted comment names the package's MD5.
            settings.digest = true;
        }
        auto opened = mappack::OpenedPackage::open(std::move(*reader), std::span<const std::uint8_t, 32>(key, 32), settings);
        if (!opened) {
            // The flag, and not the failure's text, tells a cancel from a real error, so the
            // caller gets MAPPACK_CANCELLED rather than MAPPACK_ERROR.
            if (*cancelled) {
                tell(msg, msg_size, "cancelled: the open was stopped by its progress callback");
                return MAPPACK_CANCELLED;
            }
            return statusOf(opened.error(), msg, msg_size);
        }
        *pkg = new mappack_package{std::move(*opened), std::move(signature)};
        // Success empties the message, so a buffer used for several calls does not keep the text
        // of an earlier failure.
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

// The trust the options ask for, if any.
mappack::Result<std::optional<mappack::Trust>> trustOf(const mappack_open_options& options) {
    // An empty optional says that no trust was asked for, which is not a failure; applyPatch then
    // leaves settings.trust as it was.
    if (options.trustedKeyFiles.empty()) return std::optional<mappack::Trust>{};
    mappack::Trust trust;
    if (options.minRelease) trust.minRelease = options.minRelease;
    for (const std::string& file : options.trustedKeyFiles) {
        auto k = mappack::loadPublicKey(file);
        // The failure belongs to a result of another type, so it is handed over by passUp and not
        // returned as it is.
        if (!k) return mappack::passUp(k);
        trust.keys.push_back(*k);
    }
    return std::optional<mappack::Trust>(std::move(trust));
}

// Applies a patch to basePath and writes the result to outPath or, when that is NULL, over
// basePath itself. The checks that the output is not the patch come before applyToPackage, while
// nothing has been written yet.
int applyPatch(const char* basePath, const char* patchPath, const char* outPath, const uint8_t key[32],
               const mappack_open_options& options, char* msg, std::size_t msg_size) {
    return guarded(msg, msg_size, [&] {
        if (!basePath || !*basePath) return badArgument(msg, msg_size, "base_path is NULL or empty");
        if (!patchPath || !*patchPath) return badArgument(msg, msg_size, "patch_path is NULL or empty");
        // NULL means "replace the base", so an empty string is turned down rather than taken for
        // the same thing.
        if (outPath && !*outPath) return badArgument(msg, msg_size, "out_path is empty");
        if (!key) return badArgument(msg, msg_size, "key is NULL");
        // Tested ahead of the general flag check, which would also turn this bit down but only as
        // an unknown flag.
        if (options.flags & MAPPACK_OPEN_NO_VERIFY) return badArgument(msg, msg_size, "a patch is always verified");
        if (options.flags & ~MAPPACK_APPLY_CHECK_MD5) return badArgument(msg, msg_size, "unknown flags");
        // The target renamed over the patch would lose it: refused, by any name or link.
        if (outPath) {
            auto out = mappack::fs::stat(outPath);
            auto in = mappack::fs::stat(patchPath);
            // Files are compared by identity, not by path, which also finds a hard link or another
            // spelling. Both stats must succeed: an output that does not exist yet cannot be the
            // patch, and a patch that cannot be reached is left for PatchReader::open to report.
            if (out && in && out->id == in->id) {
                return statusOf(mappack::fail(std::string("cannot write ") + outPath + ": it is the patch itself").error(),
                                msg, msg_size);
            }
        }
        auto trust = trustOf(options);
        if (!trust) return statusOf(trust.error(), msg, msg_size);
        mappack::SealingKey sealingKey;
        std::copy_n(key, 32, sealingKey.mutableBytes().begin());
        auto patch = mappack::delta::PatchReader::open(patchPath, sealingKey);
        if (!patch) return statusOf(patch.error(), msg, msg_size);
        // The signature it carries goes beside the output: not over the patch either.
        if ((*patch)->signature()) {
            // Follows the same choice of output as the apply below: with outPath NULL and a base
            // of "maps.pkg" the name checked is "maps.pkg.minisig".
            const std::string signatureOut = std::string(outPath ? outPath : basePath) + ".minisig";
            auto out = mappack::fs::stat(signatureOut);
            auto in = mappack::fs::stat(patchPath);
            if (out && in && out->id == in->id) {
                return statusOf(mappack::fail("cannot write " + signatureOut + ": it is the patch itself").error(), msg,
                                msg_size);
            }
        }
        mappack::delta::ApplySettings settings;
        settings.md5 = (options.flags & MAPPACK_APPLY_CHECK_MD5) != 0;
        // Points into the local trust, which lives until this body returns and so outlasts the
        // apply.
        if (*trust) settings.trust = &**trust;
        bool cancelled = false;
        if (options.progress) {
            // The flag can be taken by reference here, unlike in openWith: settings and the apply
            // that uses it both end within this body.
            settings.progress = [&cancelled, progress = options.progress, user = options.user](
                                    std::uint64_t done, std::uint64_t total) -> mappack::Result<> {
                if (progress(done, total, user) == 0) return {};
                cancelled = true;
                return mappack::fail("the apply was cancelled");
            };
        }
        // The same key serves the patch, opened above, and the package.
        auto applied = mappack::delta::applyToPackage(basePath, **patch, outPath ? outPath : basePath, sealingKey,
                                                      settings);
        if (!applied) {
            if (cancelled) {
                tell(msg, msg_size, "cancelled: the apply was stopped by its progress callback");
                return MAPPACK_CANCELLED;
            }
            return statusOf(applied.error(), msg, msg_size);
        }
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

}  // namespace

extern "C" {

const char* mappack_version(void) { return MAPPACK_VERSION; }

// Gives the number the library was built with. The assertion near the top ties it to the header's,
// so a program can compare it with the MAPPACK_VERSION_NUMBER it was compiled against.
int mappack_version_number(void) { return MAPPACK_BUILT_VERSION_NUMBER; }

int mappack_key_from_env(uint8_t key[32], char* msg, size_t msg_size) {
    return guarded(msg, msg_size, [&] {
        if (!key) return badArgument(msg, msg_size, "key is NULL");
        auto k = mappack::sealingKeyFromEnvironment();
        if (!k) return statusOf(k.error(), msg, msg_size);
        // key is written only once a key was found, so on failure the caller's bytes stay as they
        // were.
        std::copy(k->bytes().begin(), k->bytes().end(), key);
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

// The short form of mappack_open_with: only the flags can be chosen, with no progress callback and
// no trusted keys.
int mappack_open(const char* path, const uint8_t key[32], unsigned flags, mappack_package** pkg, char* msg,
                 size_t msg_size) {
    mappack_open_options options;
    options.flags = flags;
    return openWith(path, key, options, pkg, msg, msg_size);
}

// Deleting NULL does nothing, so the handle of a failed open may be passed here.
void mappack_close(mappack_package* pkg) { delete pkg; }

// A NULL handle and an empty package both give 0; mappack_entry_count tells them apart.
size_t mappack_count(const mappack_package* pkg) { return pkg ? pkg->package->entries().size() : 0; }

int mappack_entry_at(const mappack_package* pkg, size_t index, mappack_entry* entry) {
    // One status covers all three mistakes, since there is no buffer to tell more in;
    // mappack_entry_info_at is the call that says which it was.
    if (!pkg || !entry || index >= pkg->package->entries().size()) return MAPPACK_ERROR;
    const mappack_entry_info info = describe(pkg->package->entries(), index);
    entry->name = info.name;
    entry->is_dir = info.is_dir;
    entry->size = info.size;
    entry->crc32 = info.crc32;
    entry->mode = info.mode;
    entry->mtime = info.mtime;
    return MAPPACK_OK;
}

int mappack_find(const mappack_package* pkg, const char* name, size_t* index) {
    if (!pkg || !name) return MAPPACK_ERROR;
    const auto found = pkg->package->entries().find(name);
    if (!found) return MAPPACK_NOT_FOUND;
    // index may be NULL when the caller only wants to know whether the name exists.
    if (index) *index = *found;
    return MAPPACK_OK;
}

int mappack_read(const mappack_package* pkg, size_t index, uint64_t offset, void* buf, size_t len, size_t* done,
                 char* msg, size_t msg_size) {
    // Set before anything can fail, so a caller that looks at done after an error finds 0.
    if (done) *done = 0;
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (index >= pkg->package->entries().size()) return badArgument(msg, msg_size, "no entry has that index");
        // A NULL buf is accepted with a len of 0; the span built below is then empty.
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
    // Zeroed first, because this call has no status: a digest that could not be had is left as
    // sixteen zero bytes. mappack_package_md5 gives the reason.
    std::fill_n(md5, 16, std::uint8_t{0});
    try {
        if (auto d = pkg->package->md5()) std::copy(d->begin(), d->end(), md5);
    } catch (...) {
        // Nothing to tell it with: the zeros say it.
    }
}

int mappack_entry_count(const mappack_package* pkg, size_t* count, char* msg, size_t msg_size) {
    if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
    if (!count) return badArgument(msg, msg_size, "count is NULL");
    *count = pkg->package->entries().size();
    tell(msg, msg_size, "");
    return MAPPACK_OK;
}

// info_size is the caller's sizeof(mappack_entry_info), which lets programs built against a header
// with a longer struct use this library.
int mappack_entry_info_at(const mappack_package* pkg, size_t index, mappack_entry_info* info, size_t info_size,
                          char* msg, size_t msg_size) {
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (!info) return badArgument(msg, msg_size, "info is NULL");
        // A struct shorter than this library's is turned down and not filled in part, since the
        // copy below writes all of known.
        if (info_size < sizeof(mappack_entry_info)) {
            return badArgument(msg, msg_size, "info_size " + std::to_string(info_size) + " is less than the " +
                                                  std::to_string(sizeof(mappack_entry_info)) +
                                                  " bytes of mappack_entry_info");
        }
        const std::size_t count = pkg->package->entries().size();
        // Valid indexes run from 0 to count - 1: with 3 entries, index 3 is told as "index 3 is
        // not below the 3 entries".
        if (index >= count) {
            return badArgument(msg, msg_size, "index " + std::to_string(index) + " is not below the " +
                                                  std::to_string(count) + " entries");
        }
        const mappack_entry_info known = describe(pkg->package->entries(), index);
        // A caller built against a newer header gets zeros for what this library does not know.
        auto* bytes = reinterpret_cast<unsigned char*>(info);
        std::memcpy(bytes, &known, sizeof known);
        // Covers only the tail past this library's struct. If that were 48 bytes and info_size 56,
        // bytes 48 to 55 would be zeroed; with equal sizes the length is 0 and nothing is written.
        std::memset(bytes + sizeof known, 0, info_size - sizeof known);
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

int mappack_find_entry(const mappack_package* pkg, const char* name, size_t* index, char* msg, size_t msg_size) {
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (!name) return badArgument(msg, msg_size, "name is NULL");
        const auto found = pkg->package->entries().find(name);
        // An absent name has a status of its own, so a caller can tell it from a bad argument
        // without reading the message.
        if (!found) {
            tell(msg, msg_size, "no entry is named \"" + mappack::shownText(name) + "\"");
            return MAPPACK_NOT_FOUND;
        }
        if (index) *index = *found;
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

int mappack_package_md5(const mappack_package* pkg, uint8_t md5[16], char* msg, size_t msg_size) {
    // Done ahead of the pkg check, so md5 holds zeros after any failure, a NULL pkg included.
    if (md5) std::fill_n(md5, 16, std::uint8_t{0});
    return guarded(msg, msg_size, [&] {
        if (!pkg) return badArgument(msg, msg_size, "pkg is NULL");
        if (!md5) return badArgument(msg, msg_size, "md5 is NULL");
        auto d = pkg->package->md5();
        if (!d) return statusOf(d.error(), msg, msg_size);
        std::copy(d->begin(), d->end(), md5);
        tell(msg, msg_size, "");
        return MAPPACK_OK;
    });
}

// The nothrow form returns NULL when memory runs out, so no exception can cross the C boundary.
// The caller gives the object back with mappack_open_options_free.
mappack_open_options* mappack_open_options_new(void) { return new (std::nothrow) mappack_open_options; }

void mappack_open_options_free(mappack_open_options* opts) { delete opts; }

// Replaces the earlier flags rather than adding to them. They are not checked here: which bits are
// allowed depends on whether an open or an apply uses them.
void mappack_open_options_set_flags(mappack_open_options* opts, unsigned flags) {
    if (opts) opts->flags = flags;
}

// Callback and user pointer are set as a pair; a NULL progress turns reporting off again.
void mappack_open_options_set_progress(mappack_open_options* opts, mappack_progress_fn progress, void* user) {
    if (!opts) return;
    opts->progress = progress;
    opts->user = user;
}

// Each call adds one more file to those already named. Only the path is stored, so a file that is
// missing or no key shows up as a failure of the open or apply.
int mappack_open_options_add_trusted_key(mappack_open_options* opts, const char* public_key_file) {
    if (!opts || !public_key_file || !*public_key_file) return MAPPACK_ERROR;
    try {
        // The string or the vector may have to allocate; a throw is turned into a status here, as
        // this call has no message buffer.
        opts->trustedKeyFiles.emplace_back(public_key_file);
    } catch (...) {
        return MAPPACK_ERROR;
    }
    return MAPPACK_OK;
}

// 0 takes the bound away again, as both users of the field skip it then.
void mappack_open_options_set_min_release(mappack_open_options* opts, uint64_t release) {
    if (opts) opts->minRelease = release;
}

// A NULL opts means the defaults, which makes the call the same as mappack_open with flags 0.
int mappack_open_with(const char* path, const uint8_t key[32], const mappack_open_options* opts,
                      mappack_package** pkg, char* msg, size_t msg_size) {
    return openWith(path, key, opts ? *opts : mappack_open_options{}, pkg, msg, msg_size);
}

int mappack_apply_patch(const char* base_path, const char* patch_path, const char* out_path, const uint8_t key[32],
                        const mappack_open_options* opts, char* msg, size_t msg_size) {
    return applyPatch(base_path, patch_path, out_path, key, opts ? *opts : mappack_open_options{}, msg, msg_size);
}

}  // extern "C"
