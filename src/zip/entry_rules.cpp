/*
 * Decides whether an archive's entries may be extracted, from their names, attributes and extra
 * fields. checkEntry judges one entry by itself; checkPlaces takes all names together and refuses
 * two that land in one place, or one that lies inside a file. PathStyle changes both: with
 * style.windows, colons are refused and places are compared after case folding. placeKey does not
 * resolve "..", "." or empty elements inside a name, so checkPlaces finds clashes reliably only
 * among names that extractionPath accepts.
 */
#include "zip/entry_rules.h"

#include <algorithm>
#include <array>
#include <memory>

#include "base/little_endian.h"
#include "base/utf16.h"
#include "base/utf8.h"

namespace mappack {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::unexpected<Failure> unsafe(std::string_view name, const char* why,
                                const std::source_location& where = std::source_location::current()) {
    return refuse("archive: entry \"" + zip::printableName(name) + "\" cannot be extracted safely: " + why, where);
}

}  // namespace

// Returns the name's elements below the extraction directory: "a\b/" of a directory gives "a" and
// "b", and "./" gives an empty list, the extraction directory itself.
Result<std::vector<std::string>> extractionPath(std::string_view name, bool isDir, const PathStyle& style) {
    std::string n(name);
    if (n.find('\0') != std::string::npos) return unsafe(name, "its name holds a NUL byte");
    // Done under both styles and before the other tests, so that "a\..\b" is split and refused
    // just like "a/../b".
    for (char& c : n) {
        if (c == '\\') c = '/';
    }
    // Takes off one slash only: "a//" keeps an empty last element and is refused in the loop.
    if (isDir && !n.empty() && n.back() == '/') n.pop_back();
    if (n == ".") {
        if (isDir) return std::vector<std::string>{};
        return unsafe(name, "it names the extraction directory itself");
    }
    if (n.empty()) return unsafe(name, "its name is empty");
    if (n.front() == '/') return unsafe(name, "its name is absolute");
    if (n.size() >= 2 && isLetter(n[0]) && n[1] == ':') {
        return unsafe(name, "its name starts with a drive letter");
    }
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        // With no slash left, find gives npos and the minimum makes the rest of the name the last
        // element.
        const std::size_t slash = std::min(n.find('/', at), n.size());
        std::string part = n.substr(at, slash - at);
        if (part == "..") return unsafe(name, "its name climbs out with \"..\"");
        if (part.empty() || part == ".") {
            return unsafe(name, "its name holds an empty or \".\" element, so it cleans to another name");
        }
        // A colon names a stream of a file on Windows, or a drive.
        if (style.windows && part.find(':') != std::string::npos) {
            return unsafe(name, "its name holds a colon");
        }
        parts.push_back(std::move(part));
        if (slash == n.size()) break;
        at = slash + 1;
    }
    return parts;
}

bool isFileRootName(std::string_view name) { return name == "."; }

namespace zip {

namespace {

// Info-ZIP's Unicode Path field: readers that know it take its name instead.
constexpr std::uint16_t UnicodePathId = 0x7075;
constexpr std::uint32_t TypeMask = 0xF000, TypeRegular = 0x8000, TypeDirectory = 0x4000, TypeLink = 0xA000;
constexpr std::uint32_t DosDirectory = 0x10, DosReparsePoint = 0x400;

std::string entryWord(std::string_view name) { return "archive: entry \"" + printableName(name) + "\": "; }

Result<> checkAttributes(const Entry& e) {
    const std::uint32_t dos = e.externalAttrs & 0xFFFF;
    // The Unix type, where entryPermissions takes the Unix mode too.
    const std::uint32_t type = (e.versionMadeBy >> 8) == 3 ? (e.externalAttrs >> 16) & TypeMask : 0;
    // The link type counts only from a Unix host, the reparse point bit from any.
    if (type == TypeLink || (dos & DosReparsePoint)) {
        return refuse(entryWord(e.name) + "its attributes say symbolic link, which other readers would make");
    }
    // Type 0 means none was stored, which is allowed.
    if (type != 0 && type != TypeRegular && type != TypeDirectory) {
        return refuse(entryWord(e.name) + "its attributes say special file");
    }
    if (!e.isDir() && (type == TypeDirectory || (dos & DosDirectory))) {
        return refuse(entryWord(e.name) + "its attributes say directory, its name says file");
    }
    return {};
}

// Case folding as Windows does it, one UTF-16 unit at a time.
const char16_t* upcaseTable() {
    // Built once, at the first call, and shared from then on. Units that no run lists map to
    // themselves.
    static const std::unique_ptr<char16_t[]> table = [] {
        struct Run {
            char16_t first, last;
            int delta, stride;
        };
        static constexpr Run runs[] = {
#include "zip/bmp_upcase.inc"
        };
        auto t = std::make_unique<char16_t[]>(0x10000);
        for (std::size_t c = 0; c < 0x10000; ++c) t[c] = static_cast<char16_t>(c);
        for (const Run& r : runs) {
            // c is wider than char16_t so that it can pass a last of 0xFFFF and end the loop. A
            // stride of 2 changes every other unit, as where capital and small letters alternate.
            for (std::size_t c = r.first; c <= r.last; c += static_cast<std::size_t>(r.stride)) {
                t[c] = static_cast<char16_t>(static_cast<int>(c) + r.delta);
            }
        }
        return t;
    }();
    return table.get();
}

// One step of 64-bit FNV-1a. It can be carried on byte by byte, which checkPlaces uses to have the
// hash of each prefix of a key at hand. The cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint64_t fnv1a(std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL; }
constexpr std::uint64_t FnvStart = 0xCBF29CE484222325ULL;

std::uint64_t hashOf(std::string_view s) {
    std::uint64_t h = FnvStart;
    for (char c : s) h = fnv1a(h, c);
    return h;
}

bool isDirName(std::string_view name) { return !name.empty() && name.back() == '/'; }

}  // namespace

// Two names get the same key when they land in one place: under Windows rules "Maps\a.txt" and
// "maps/A.TXT" both give "MAPS/A.TXT". A directory's slash is dropped, so "a" and "a/" clash as
// well.
std::string placeKey(std::string_view name, const PathStyle& style) {
    std::string n(name);
    std::replace(n.begin(), n.end(), '\\', '/');
    if (isDirName(n)) n.pop_back();
    if (n == ".") n.clear();
    if (!style.windows) return n;
    const char16_t* upcase = upcaseTable();
    std::string key;
    key.reserve(n.size());
    // Each unit on its own as UTF-8 would encode its value: one-to-one, and
    // "/" stays the byte "/".
    for (char16_t u : utf16FromWtf8(n)) appendUtf8(key, upcase[u]);
    return key;
}

Result<> checkExtraField(const Entry& e, ByteView extra) {
    while (extra.size() >= 4) {
        const std::uint16_t id = le16(extra, 0);
        const std::size_t len = le16(extra, 2);
        // Tested before the length, so a field cut short is refused too.
        if (id == UnicodePathId) {
            return refuse(entryWord(e.name) + "its extra field gives other readers another name (Unicode Path, 0x7075)");
        }
        // A length that overruns the data ends the walk without a refusal, as do fewer than 4
        // bytes left over. The subtraction cannot wrap, as the loop has made sure of 4 bytes.
        if (len > extra.size() - 4) break;
        extra = extra.subspan(4 + len);
    }
    return {};
}

Result<> checkEntry(const Entry& e, ByteView extra, const PathStyle& style) {
    // extractionPath would refuse a file named ".", which stands for the whole package; its
    // attributes and extra field are still checked.
    if (!isFileRootName(e.name)) {
        if (auto path = extractionPath(e.name, e.isDir(), style); !path) return passUp(path);
    }
    if (auto r = checkAttributes(e); !r) return r;
    return checkExtraField(e, extra);
}

Result<> checkPlaces(std::size_t count, const std::function<std::string_view(std::size_t)>& nameOf,
                     const PathStyle& style) {
    struct Place {
        std::uint64_t hash;
        std::size_t index;
        auto operator<=>(const Place&) const = default;
    };
    // Only hash and index are kept for each entry; keys are made again where hashes meet, which
    // saves holding every key at once.
    std::vector<Place> places, files;
    places.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = nameOf(i);
        if (count > 1 && isFileRootName(name)) {
            return refuse("archive: entry \".\" is a file that stands for the whole package, yet other entries "
                          "lie beside it");
        }
        const Place p{hashOf(placeKey(name, style)), i};
        places.push_back(p);
        if (!isDirName(name)) files.push_back(p);
    }
    std::sort(places.begin(), places.end());
    for (std::size_t at = 0; at < places.size();) {
        std::size_t end = at + 1;
        while (end < places.size() && places[end].hash == places[at].hash) ++end;
        if (end - at > 1) {
            // Equal hashes: sorting the keys themselves finds equal places without comparing every pair.
            std::vector<std::pair<std::string, std::size_t>> keys;
            for (std::size_t k = at; k < end; ++k) keys.emplace_back(placeKey(nameOf(places[k].index), style), places[k].index);
            std::sort(keys.begin(), keys.end());
            for (std::size_t k = 1; k < keys.size(); ++k) {
                if (keys[k].first != keys[k - 1].first) continue;
                // Pairs sort by key, then index, so a is the earlier entry.
                const std::string_view a = nameOf(keys[k - 1].second), b = nameOf(keys[k].second);
                if (a == b) return refuse("archive: entry \"" + printableName(a) + "\" appears twice");
                return refuse("archive: entries \"" + printableName(a) + "\" and \"" + printableName(b) +
                              "\" land in one place where they are extracted");
            }
        }
        at = end;
    }
    std::sort(files.begin(), files.end());
    // Walks each key and looks up every parent among the files: "a/b/c" asks for "a", then "a/b".
    // At a slash, h is the hash of what stands before it, equal to hashOf of that parent's key.
    for (std::size_t i = 0; i < count && !files.empty(); ++i) {
        const std::string key = placeKey(nameOf(i), style);
        std::uint64_t h = FnvStart;
        for (std::size_t p = 0; p < key.size(); ++p) {
            if (key[p] == '/') {
                // The comparison looks at the hash alone, so the index 0 in the probe has no
                // effect.
                auto [from, to] = std::equal_range(files.begin(), files.end(), Place{h, 0},
                                                   [](const Place& a, const Place& b) { return a.hash < b.hash; });
                for (auto it = from; it != to; ++it) {
                    // Equal hashes are only a hint; the keys themselves decide.
                    if (placeKey(nameOf(it->index), style) != std::string_view(key).substr(0, p)) continue;
                    return refuse("archive: entry \"" + printableName(nameOf(i)) + "\" lies inside \"" +
                                  printableName(nameOf(it->index)) + "\", which is a file");
                }
            }
            h = fnv1a(h, key[p]);
        }
    }
    return {};
}

}  // namespace zip
}  // namespace mappack
