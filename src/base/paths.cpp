/*
 * Cleans, joins, splits and compares paths as text alone; the file system is not asked, so a ".."
 * cancels the element before it even where that is a symbolic link. cleanPath does the central
 * work: joinPath ends in it, and relativePath puts both its arguments through it, so that a prefix
 * test can tell what lies below what. splitPath and outputNameFor rest on lastElementAt instead
 * and, like appendElement, take the text uncleaned.
 */
#include "base/paths.h"

#include <vector>

namespace mappack {

std::string outputNameFor(std::string_view mapDir) {
    std::size_t end = mapDir.find_last_not_of('/');
    if (end == std::string_view::npos) {
        // Only slashes (or nothing): an empty text names the current directory.
        return std::string(mapDir.empty() ? "." : "/") + ".zip";
    }
    // Trailing slashes go first, since lastElementAt would find an empty element after them:
    // "maps/town/" is cut to "maps/town", whose element at 5 gives "town.zip".
    std::string_view trimmed = mapDir.substr(0, end + 1);
    return std::string(trimmed.substr(lastElementAt(posixPaths, trimmed))) + ".zip";
}

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: "C:" or "\\host\share" on Windows, nothing elsewhere.
std::size_t volumeLength(const PathStyle& style, std::string_view p) {
    if (!style.windows) return 0;
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    if (p.size() >= 3 && style.isSeparator(p[0]) && style.isSeparator(p[1]) && !style.isSeparator(p[2])) {
        // UNC: \\host\share; the share ends at the next separator.
        std::size_t i = 2;
        while (i < p.size() && !style.isSeparator(p[i])) ++i;
        // Without a share after the host there is no volume, and 0 leaves the text to be handled
        // as an ordinary rooted path.
        if (i >= p.size()) return 0;
        ++i;
        if (i >= p.size() || style.isSeparator(p[i])) return 0;
        while (i < p.size() && !style.isSeparator(p[i])) ++i;
        return i;
    }
    return 0;
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Both paths must already be cleaned, as separators are compared like any other byte. On Windows
// only A to Z are folded; other letters must match exactly.
bool samePath(const PathStyle& style, std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (style.windows ? foldAscii(a[i]) != foldAscii(b[i]) : a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

std::string cleanPath(const PathStyle& style, std::string_view path) {
    const char sep = style.separator();
    std::size_t volLen = volumeLength(style, path);
    std::string volume(path.substr(0, volLen));
    if (style.windows) {
        for (char& c : volume) {
            if (c == '/') c = '\\';
        }
    }
    std::string_view rest = path.substr(volLen);
    bool rooted = !rest.empty() && style.isSeparator(rest.front());

    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !style.isSeparator(rest[j])) ++j;
        std::string_view part = rest.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." cancels a named element but not another "..", which still stands for a step
            // above the start. "a/../../b" pushes and pops "a", keeps the second ".." and gives
            // "../b"; the rooted "/../b" drops it and gives "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }

    std::string out = volume;
    // A first element holding ":" would read as a drive ("a:" is drive A's
    // current directory) when the path is read again: keep it behind ".\".
    if (style.windows && volLen == 0 && !rooted && !parts.empty() &&
        parts.front().find(':') != std::string_view::npos) {
        out += '.';
        out += sep;
    }
    if (rooted) out += sep;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    // Nothing followed the volume: "" and "a/.." become ".", and "C:" becomes "C:.", so the result
    // is never empty.
    if (out.size() == volume.size() && !rooted) {
        // A UNC volume stands on its own; anything else that cleans away is ".".
        if (volLen > 2) return out;
        out += '.';
    }
    return out;
}

std::string joinPath(const PathStyle& style, std::string_view dir, std::string_view name) {
    // A separator put after an empty dir would root the name.
    if (dir.empty()) return cleanPath(style, name);
    std::string joined(dir);
    // "C:" names the current directory of drive C, so "C:" + "a" is "C:a", not "C:\a".
    const bool bareDrive = style.windows && volumeLength(style, dir) == 2 && dir.size() == 2;
    if (!bareDrive) joined += style.separator();
    joined += name;
    return cleanPath(style, joined);
}

// Only cuts base off the front and builds no ".." steps to a sibling: "/a/b" against "/a/c" is a
// failure.
Result<std::string> relativePath(const PathStyle& style, std::string_view base, std::string_view target) {
    std::string b = cleanPath(style, base);
    std::string t = cleanPath(style, target);
    if (samePath(style, b, t)) return std::string(".");
    const char sep = style.separator();
    // A bare drive cleans to "C:.", its current directory: below it lie "C:name" paths.
    const std::size_t vol = volumeLength(style, b);
    if (vol == 2 && b.size() == 3 && b[2] == '.' && samePath(style, std::string_view(t).substr(0, 2), b.substr(0, 2))) {
        std::string rest = t.substr(2);
        // "C:name" gives "name"; "C:\name" starts at the root and "C:..\name" lies above, so both
        // go on to the failure.
        if (!rest.empty() && !style.isSeparator(rest.front()) && rest != ".." && !rest.starts_with(std::string("..") + sep)) {
            return rest;
        }
    } else if (b == ".") {
        // Every path below a relative root is itself relative.
        bool absolute = volumeLength(style, t) > 0 || style.isSeparator(t.front());
        if (!absolute && t != ".." && !t.starts_with(std::string("..") + sep)) return t;
    } else {
        // A root such as "/" already ends in its separator. For "/a" the prefix is 3, so "/a/b"
        // gives "b", while "/abc" fails because its byte 2 is no separator.
        std::size_t prefix = b.back() == sep ? b.size() : b.size() + 1;
        if (t.size() > prefix && samePath(style, std::string_view(t).substr(0, b.size()), b) &&
            (b.back() == sep || t[b.size()] == sep)) {
            return t.substr(prefix);
        }
    }
    return fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

std::string appendElement(const PathStyle& style, std::string_view dir, std::string_view name) {
    std::string s(dir);
    if (!s.empty() && !style.isSeparator(s.back())) s += style.separator();
    return s.append(name);
}

std::size_t lastElementAt(const PathStyle& style, std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !style.isSeparator(path[end - 1]) && !(style.windows && path[end - 1] == ':')) --end;
    return end;
}

std::pair<std::string, std::string> splitPath(const PathStyle& style, std::string_view path) {
    const std::size_t end = lastElementAt(style, path);
    if (end == 0) return {".", std::string(path)};
    std::size_t dirEnd = end;
    // "a/b" gives "a", but "C:\b" keeps "C:\" because "C:" alone would mean the drive's current
    // directory.
    if (dirEnd > 1 && style.isSeparator(path[dirEnd - 1]) && !(style.windows && path[dirEnd - 2] == ':')) --dirEnd;
    return {std::string(path.substr(0, dirEnd)), std::string(path.substr(end))};
}

bool endsWithSeparator(const PathStyle& style, std::string_view path) {
    return !path.empty() && style.isSeparator(path.back());
}

}  // namespace mappack
