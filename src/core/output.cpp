#include "core/output.h"

#include <algorithm>
#include <thread>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/paths.h"
#include "platform/random.h"

namespace mappack {

Result<std::string> temporaryNameBeside(const std::string& target) {
    std::uint8_t noise[6];
    if (auto r = platform::fillRandom(noise); !r) return passUp(r);
    return target.substr(0, lastElementAt(hostPaths(), target)) + ".mappack-" + hexBytes(noise) + ".tmp";
}

namespace {

bool isTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = ".mappack-", suffix = ".tmp";
    constexpr std::size_t noise = 12;
    if (name.size() != prefix.size() + noise + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::size_t> removeAbandonedTemporariesBeside(const std::string& target) {
    const std::string dirPath = splitPath(hostPaths(), target).first;
    const std::string& shownDir = dirPath;
    auto looked = fs::stat(shownDir);
    if (!looked) return passUp(looked);
    auto dir = fs::Directory::open(shownDir, *looked, true);
    if (!dir) return passUp(dir);
    auto entries = dir->list();
    if (!entries) return passUp(entries);
    std::size_t removed = 0;
    for (const fs::DirEntry& e : *entries) {
        if (!isTemporaryName(e.name)) continue;
        auto gone = fs::removeAbandonedTemporary(appendElement(hostPaths(), shownDir, e.name));
        if (!gone) return passUp(gone);
        if (*gone) ++removed;
    }
    return removed;
}

Waiting realWaiting() {
    return {[] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
            },
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

void retryWhileInUse(const std::function<bool()>& attempt, const Waiting& waiting) {
    using std::chrono::milliseconds;
    const milliseconds deadline = waiting.now() + milliseconds(2000);
    milliseconds pause(20);
    while (attempt() && waiting.now() < deadline) {
        waiting.pause(pause);
        pause = std::min(pause * 2, milliseconds(250));
    }
}

Result<> refusePlantedLink(const std::string& name, const fs::FileInfo& link) {
    if (link.kind != fs::Kind::Symlink) return {};
    auto dirInfo = fs::stat(splitPath(hostPaths(), name).first);
    if (!dirInfo) return passUp(dirInfo);
    const bool shared = (dirInfo->perm & 01000) && (dirInfo->perm & 0002);
    const std::uint32_t me = fs::currentUser();
    if (shared && link.owner != me && link.owner != dirInfo->owner) {
        return fail("open " + name +
                    ": is a link owned by another user in a shared sticky directory; refusing to follow it");
    }
    return {};
}

namespace {

// Where the content goes: the output, or where it points if it is a link, as
// writing through it would, unless the link was planted.
Result<std::string> outputTarget(const std::string& name) {
    auto link = fs::statNoFollow(name);
    if (!link || link->kind != fs::Kind::Symlink) return fs::replacementTarget(name);
    if (auto r = refusePlantedLink(name, *link); !r) return passUp(r);
    auto resolved = fs::resolveLinks(name);
    if (!resolved) return passUp(resolved);
    return fs::replacementTarget(*resolved);
}

std::unexpected<Failure> inTheWay(const std::string& name, fs::Kind kind,
                                  const std::source_location& where = std::source_location::current()) {
    return fail("open " + name + ": is " + fs::notAFileName(kind) + "; the archive needs a regular file", where);
}

constexpr std::size_t CopyChunk = 1 << 20;

Result<> copyRange(fs::File& from, fs::File& to, std::uint64_t begin, std::uint64_t end, AlignedBuffer& buf) {
    for (std::uint64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
        auto n = from.readAt(buf.span().first(want), at);
        if (!n) return passUp(n);
        if (*n == 0) return fail("read " + from.path() + ": unexpected end of file");
        if (auto r = to.writeAt(ByteView(buf.data(), *n), at); !r) return r;
        at += *n;
    }
    return {};
}

}  // namespace

Result<Output> Output::open(const std::string& name) {
    Output o;
    auto target = outputTarget(name);
    if (!target) return passUp(target);
    o.target_ = std::move(*target);
    {
        // Opened by the name given, through any link, so that messages name it:
        // a regular file that can be written, or nothing at all.
        auto opened = fs::File::openExisting(name);
        if (!opened) return passUp(opened);
        if (*opened) {
            auto info = (*opened)->info();
            if (!info) return passUp(info);
            if (info->kind != fs::Kind::Regular) return inTheWay(name, info->kind);
            o.existing_ = *info;
        }
    }
    auto temp = fs::Temporary::beside(o.target_, o.existing_.has_value(), temporaryNameBeside);
    if (!temp) {
        // Nothing new can be made beside the output: it can only be written
        // in place, from a copy kept elsewhere.
        if (!o.existing_) return passUp(temp);
        temp = fs::Temporary::elsewhere(temporaryNameBeside);
        if (!temp) return passUp(temp);
        o.inPlace_ = true;
    }
    o.temp_ = std::move(*temp);
    if (o.existing_ && !o.inPlace_) {
        auto kept = o.temp_.keepOwnership(*o.existing_);
        if (!kept) return passUp(kept);
        o.inPlace_ = !*kept;
    }
    return o;
}

Result<> Output::makeDurable() {
    if (!inPlace_) {
        // The content must be on disk before a name points at it.
        if (auto r = temp_.file().sync(); !r) return r;
        if (existing_) {
            auto can = fs::Replaceable::Yes;
            retryWhileInUse([&] { return (can = fs::renameCanReplace(target_)) == fs::Replaceable::InUse; });
            inPlace_ = can != fs::Replaceable::Yes;
        }
        if (!inPlace_) return temp_.readyToName(target_);
    }
    return writeInPlace();
}

// Only the rename is left after makeDurable(): a refusal now, with the success
// perhaps announced, fails rather than writing the output in place after all.
Result<> Output::swap() {
    if (inPlace_) {
        if (!written_) return {};
        auto r = written_->close();
        written_.reset();
        return r;
    }
    Result<> moved;
    retryWhileInUse([&] {
        bool inUse = false;
        moved = temp_.renameOver(target_, inUse);
        return !moved && inUse;
    });
    if (!moved) return moved;
    if (auto r = temp_.close(); !r) return r;
    // The new name must be durable too.
    return fs::syncDirectoryOf(target_);
}

Result<> Output::writeInPlace() {
    auto size = temp_.file().info();
    if (!size) return passUp(size);
    const std::uint64_t length = size->size;
    auto opened = fs::File::openExisting(target_);
    if (!opened) return passUp(opened);
    if (!*opened) return fail("open " + target_ + ": removed during the run; nothing was written");
    fs::File out = std::move(**opened);
    // Other runs writing this output take turns, each reporting what it wrote
    // before the next begins.
    if (auto r = out.lock(); !r) return r;
    auto info = out.info();
    if (!info) return passUp(info);
    if (info->kind != fs::Kind::Regular) return inTheWay(target_, info->kind);
    const std::uint64_t old = info->size;
    AlignedBuffer buf(CopyChunk);
    // Room for all of it before its first byte lands: a full disk leaves the
    // output as it was.
    // Cutting the output to the length it has gives back the room set aside
    // past its end, where a failed reservation left some.
    auto reserved = out.reserve(length);
    if (!reserved) {
        (void)out.truncate(old);
        return passUp(reserved);
    }
    std::uint64_t overwrite = length;
    if (!*reserved && length > old) {
        // Where no room can be set aside, the part past the old end is all the
        // new room overwriting needs: it goes first, and should it not fit,
        // the output is cut back to what it held.
        auto grown = copyRange(temp_.file(), out, old, length, buf);
        if (grown) grown = out.syncData();
        if (!grown) {
            (void)out.truncate(old);
            (void)out.syncData();
            return grown;
        }
        overwrite = old;
    }
    if (auto r = copyRange(temp_.file(), out, 0, overwrite, buf); !r) return r;
    if (auto r = out.truncate(length); !r) return r;
    if (auto r = out.sync(); !r) return r;
    // Only a copy: it goes now, and the output stays locked until swap().
    temp_.discard();
    written_ = std::move(out);
    return {};
}

}  // namespace mappack
