/*
 * Pins the exact output of the text escaper for display and of the path helpers, mostly through
 * tables of input and expected text. Most path functions take a style object, posixPaths or
 * windowsPaths, so both sets of rules are checked on whatever host runs the tests. Nothing here
 * touches the file system: paths are handled purely as strings. The rows use EXPECT inside the
 * loops, so one wrong row is reported and the rest still run, with the failing input or expected
 * text printed beside it.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/shown.h"

namespace mappack {
namespace {

TEST(ShownText, EscapesControlsAndWhatIsNotUtf8) {
    // The NUL row gives its length because a string built from a plain literal would stop at the
    // NUL. The literal before "A" is split in two because A is a hex digit and would otherwise be
    // read as part of the \x9c escape.
    const std::pair<std::string, std::string> table[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"c1 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0085 \\u009b \\u009f"},
        {"no-break\xc2\xa0space \xe5\x9c\xb0 \xf0\x9f\x97\xba", "no-break\xc2\xa0space \xe5\x9c\xb0 \xf0\x9f\x97\xba"},
        {"back\\slash \"quote\"", "back\\slash \"quote\""},
        {"lone \x85 and \x9b", "lone \\x85 and \\x9b"},
        {"overlong \xc0\x80 \xe0\x80\xaf", "overlong \\xc0\\x80 \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past the end \xf4\x90\x80\x80", "past the end \\xf4\\x90\\x80\\x80"},
        {"cut \xe5\x9c", "cut \\xe5\\x9c"},
        {"cut before a letter \xe5\x9c" "A", "cut before a letter \\xe5\\x9cA"},
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto& [text, shown] : table) EXPECT_EQ(shownText(text), shown) << shown;
}

TEST(ShownText, EscapesWhatShowsAsNothingOrReordersTheText) {
    const std::pair<std::string, std::string> table[] = {
        // Bidirectional embeddings, overrides, isolates and marks.
        {"a\u202e/../../etc", "a\\u202e/../../etc"},
        {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
        // Line and paragraph separators.
        {"one\u2028two\u2029three", "one\\u2028two\\u2029three"},
        // Zero-width ones, the byte-order mark, the soft hyphen.
        {"z\u200bw\u200cn\u200dj\u2060\ufeff", "z\\u200bw\\u200cn\\u200dj\\u2060\\ufeff"},
        {"soft\u00adhyphen", "soft\\u00adhyphen"},
        // Other format characters, past U+FFFF too.
        {"\u0600\u06dd\u070f\u180e\u2064\u206f\ufff9\ufffb", "\\u0600\\u06dd\\u070f\\u180e\\u2064\\u206f\\ufff9\\ufffb"},
        {"tag\U000e0001\U000e0041\U000e007f", "tag\\U000e0001\\U000e0041\\U000e007f"},
        {"\U000110bd\U0001343f\U0001bca0\U0001d173", "\\U000110bd\\U0001343f\\U0001bca0\\U0001d173"},
        // What renders as nothing without being a format character: the
        // Hangul fillers, the grapheme joiner, the Mongolian selectors, the
        // reserved ones beside the format characters.
        {"a\u3164b\u115f\u1160\uffa0", "a\\u3164b\\u115f\\u1160\\uffa0"},
        {"\u034f\u17b4\u17b5\u180b\u180f\u2065\ufff0\ufff8", "\\u034f\\u17b4\\u17b5\\u180b\\u180f\\u2065\\ufff0\\ufff8"},
        {"\U000e0000\U000e0002\U000e0080\U000e01f0\U000e0fff", "\\U000e0000\\U000e0002\\U000e0080\\U000e01f0\\U000e0fff"},
        // Their neighbours are shown as they are, and so are the variation selectors.
        {"\u00ac\u00ae\u200a\u2010\u2027\u202f\u205f\ufefe\ufffc\u3165\u1161", "\u00ac\u00ae\u200a\u2010\u2027\u202f\u205f\ufefe\ufffc\u3165\u1161"},
        {"\U000e0100\U000e01ef\U000e1000\ufe00", "\U000e0100\U000e01ef\U000e1000\ufe00"},
        {"emoji \U0001f5fa\ufe0f", "emoji \U0001f5fa\ufe0f"},
    };
    for (const auto& [text, shown] : table) EXPECT_EQ(shownText(text), shown) << shown;
}

// Trailing slashes are dropped, the text after the last remaining slash is taken, and ".zip" is
// added. An empty path counts as ".", giving "..zip", and a path of slashes alone counts as "/",
// giving "/.zip". Only the forward slash separates, even after a drive letter, so the result may
// itself contain separators.
TEST(OutputName, TakesTheLastSlashSeparatedElement) {
    const std::pair<std::string, std::string> table[] = {
        {"maps/city", "city.zip"},        {"maps/city/", "city.zip"},
        {"maps/city///", "city.zip"},     {"D:/maps/city", "city.zip"},
        {"city", "city.zip"},             {"/", "/.zip"},
        {"///", "/.zip"},                 {".", "..zip"},
        {"..", "...zip"},                 {"", "..zip"},
        {"C:\\data\\city", "C:\\data\\city.zip"},
        {"C:\\data\\city\\", "C:\\data\\city\\.zip"},
        {"a\\b/c\\d", "c\\d.zip"},        {"地图/城市", "城市.zip"},
    };
    for (const auto& [dir, want] : table) EXPECT_EQ(outputNameFor(dir), want) << dir;
}

// A ".." removes the element before it. With nothing left to remove it stays in a relative path
// and vanishes at the root: in "a/../.." the first one cancels "a" and the second remains, while
// "/.." is just "/". A backslash is an ordinary character here.
TEST(CleanPath, Posix) {
    const std::pair<std::string, std::string> table[] = {
        {"", "."},          {".", "."},           {"a/b/", "a/b"},  {"a//b", "a/b"},   {"./a", "a"},
        {"a/./b", "a/b"},   {"a/../b", "b"},      {"../a", "../a"}, {"a/../..", ".."}, {"/..", "/"},
        {"/../a", "/a"},    {"//a", "/a"},        {"a\\b", "a\\b"}, {"/", "/"},        {"a/b/../../..", ".."},
    };
    for (const auto& [in, want] : table) EXPECT_EQ(cleanPath(posixPaths, in), want) << in;
}

// Forward slashes become backslashes, and a bare drive gains a dot because "C:" means the drive's
// current directory, not its root. A leading ".\" is kept or added when the first element holds a
// colon: "x/../a:b" reduces to "a:b", which would read as a path on drive a, so it becomes
// ".\a:b". In "a/b:c" the colon comes later and needs no prefix.
TEST(CleanPath, Windows) {
    const std::pair<std::string, std::string> table[] = {
        {"a/b", "a\\b"},          {"a\\b\\", "a\\b"},        {"C:\\data\\..\\x", "C:\\x"},
        {"C:", "C:."},            {"C:/", "C:\\"},           {"c:a/./b", "c:a\\b"},
        {"\\\\srv\\share\\a\\..", "\\\\srv\\share\\"},     {"//srv/share/x", "\\\\srv\\share\\x"},
        {"\\..\\a", "\\a"},       {".\\a\\", "a"},           {"sub/inner", "sub\\inner"},
        {"./a:", ".\\a:"},       {"x/../a:b", ".\\a:b"},     {"a/b:c", "a\\b:c"},
    };
    for (const auto& [in, want] : table) {
        EXPECT_EQ(cleanPath(windowsPaths, in), want) << in;
        // Cleaning what is clean changes nothing.
        EXPECT_EQ(cleanPath(windowsPaths, want), want) << want;
    }
}

TEST(JoinPath, UsesTheHostSeparatorAndCleans) {
    EXPECT_EQ(joinPath(posixPaths, "maps/city/", "a"), "maps/city/a");
    EXPECT_EQ(joinPath(posixPaths, ".", "a"), "a");
    EXPECT_EQ(joinPath(posixPaths, "/", "a"), "/a");
    EXPECT_EQ(joinPath(windowsPaths, "maps/city", "sub"), "maps\\city\\sub");
    // The name ".zip" only starts with a dot; it is not a "." element, so cleaning keeps it.
    EXPECT_EQ(joinPath(windowsPaths, "C:\\data\\city\\", ".zip"), "C:\\data\\city\\.zip");
    EXPECT_EQ(joinPath(windowsPaths, "C:", "a.txt"), "C:a.txt");  // the drive's current directory
    EXPECT_EQ(joinPath(windowsPaths, "C:\\", "a.txt"), "C:\\a.txt");
    // Under POSIX rules "C:" is an ordinary directory name, so it gets a separator, unlike the
    // drive above.
    EXPECT_EQ(joinPath(posixPaths, "C:", "a.txt"), "C:/a.txt");
}

// Splitting does not clean. One separator before the name is dropped, so "a//b" gives "a/" and
// "b", but a root or drive stays whole because "C:\" and "C:" name different directories. A
// missing directory becomes ".", and a path ending in a separator has an empty name.
TEST(SplitPath, TheDirectoryAsTheSystemTakesItAndTheLastElement) {
    struct Row {
        const PathStyle& style;
        std::string path, dir, name;
    };
    const Row table[] = {
        {posixPaths, "", ".", ""},
        {posixPaths, "a", ".", "a"},
        {posixPaths, "a/b", "a", "b"},
        {posixPaths, "a/b/c.zip", "a/b", "c.zip"},
        {posixPaths, "/a", "/", "a"},
        {posixPaths, "/", "/", ""},
        {posixPaths, "a/", "a", ""},
        {posixPaths, "a//b", "a/", "b"},
        {posixPaths, "a\\b", ".", "a\\b"},
        {posixPaths, "C:a", ".", "C:a"},
        {posixPaths, "a:/b", "a:", "b"},
        {windowsPaths, "a\\b", "a", "b"},
        {windowsPaths, "a/b\\c", "a/b", "c"},
        {windowsPaths, "\\a", "\\", "a"},
        {windowsPaths, "C:a", "C:", "a"},  // the drive's current directory
        {windowsPaths, "C:\\a", "C:\\", "a"},
        {windowsPaths, "C:/a", "C:/", "a"},
        {windowsPaths, "C:", "C:", ""},
        {windowsPaths, "C:\\x\\a", "C:\\x", "a"},
        {windowsPaths, "\\\\srv\\share\\a", "\\\\srv\\share", "a"},
        {windowsPaths, "a:b:c", "a:b:", "c"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.style.windows ? "windows " : "posix ") + row.path);
        const auto [dir, name] = splitPath(row.style, row.path);
        EXPECT_EQ(dir, row.dir);
        EXPECT_EQ(name, row.name);
        // The element starts where the split says, whatever was dropped before it.
        EXPECT_EQ(row.path.substr(lastElementAt(row.style, row.path)), row.name);
    }
}

// The separator is added only when the base is not empty and does not already end in one. Windows
// accepts either slash as that ending and leaves it as written; POSIX does not count a backslash.
TEST(AppendElement, AddsOneSeparatorAndCleansNothing) {
    EXPECT_EQ(appendElement(posixPaths, "a", "b"), "a/b");
    EXPECT_EQ(appendElement(posixPaths, "a/", "b"), "a/b");
    EXPECT_EQ(appendElement(posixPaths, "", "b"), "b");
    EXPECT_EQ(appendElement(posixPaths, "/", ".."), "/..");
    // Cleaning would shorten this to "b", which can name a different file when "a" is a symbolic
    // link.
    EXPECT_EQ(appendElement(posixPaths, "a/./", "../b"), "a/./../b");
    EXPECT_EQ(appendElement(posixPaths, "a\\", "b"), "a\\/b");
    EXPECT_EQ(appendElement(windowsPaths, "a", "b"), "a\\b");
    EXPECT_EQ(appendElement(windowsPaths, "a\\", "b"), "a\\b");
    EXPECT_EQ(appendElement(windowsPaths, "a/", "b"), "a/b");
}

// Both sides are compared in cleaned form, so base "a/../b" matches target "b/c". Windows ignores
// letter case when matching, drive letters included, but the tail keeps the target's own spelling.
// Equal paths give ".".
TEST(RelativePath, GivesTheTailBelowTheRoot) {
    struct Row {
        const PathStyle& style;
        std::string base, target, want;
    };
    const Row table[] = {
        {posixPaths, "maps/city", "maps/city", "."},
        {posixPaths, "maps/city/", "maps/city/sub/a.txt", "sub/a.txt"},
        {posixPaths, ".", "a/b", "a/b"},
        {posixPaths, "", "a", "a"},
        {posixPaths, "/", "/etc/x", "etc/x"},
        {posixPaths, "../up", "../up/x", "x"},
        {posixPaths, "a/../b", "b/c", "c"},
        {windowsPaths, "Maps\\City", "maps\\city\\Sub\\a.txt", "Sub\\a.txt"},
        {windowsPaths, "C:\\data\\city\\", "C:\\data\\city\\.zip", ".zip"},
        {windowsPaths, "C:/", "C:\\x", "x"},
        {windowsPaths, "maps/city", "maps\\city\\sub\\inner", "sub\\inner"},
        {windowsPaths, "C:", "C:a.txt", "a.txt"},
        {windowsPaths, "z:", "Z:sub\\a.txt", "sub\\a.txt"},
    };
    for (const auto& row : table) {
        auto rel = relativePath(row.style, row.base, row.target);
        ASSERT_TRUE(rel.has_value()) << row.base << " " << row.target;
        EXPECT_EQ(*rel, row.want) << row.base << " " << row.target;
    }
}

// Whole elements have to match: "maps/cityscape" begins with the text "maps/city" yet is not below
// it. On Windows "C:" and "C:\a" do not compare, since one depends on the drive's current
// directory and the other starts at its root.
TEST(RelativePath, RefusesAPathOutsideTheRoot) {
    EXPECT_FALSE(relativePath(posixPaths, "maps/city", "maps/cityscape"));
    EXPECT_FALSE(relativePath(posixPaths, "maps/city", "other"));
    EXPECT_FALSE(relativePath(posixPaths, ".", "../x"));
    EXPECT_FALSE(relativePath(posixPaths, "maps/City", "maps/city/x"));
    EXPECT_FALSE(relativePath(windowsPaths, "C:", "D:a"));
    EXPECT_FALSE(relativePath(windowsPaths, "C:", "C:\\a"));
    EXPECT_FALSE(relativePath(windowsPaths, "C:", "C:..\\a"));
    auto r = relativePath(posixPaths, "a", "b");
    EXPECT_EQ(r.error().text, "Rel: can't make b relative to a");
}

}  // namespace
}  // namespace mappack
