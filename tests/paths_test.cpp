#include <gtest/gtest.h>

#include "base/paths.h"

namespace mappack {
namespace {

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

TEST(CleanPath, Posix) {
    const std::pair<std::string, std::string> table[] = {
        {"", "."},          {".", "."},           {"a/b/", "a/b"},  {"a//b", "a/b"},   {"./a", "a"},
        {"a/./b", "a/b"},   {"a/../b", "b"},      {"../a", "../a"}, {"a/../..", ".."}, {"/..", "/"},
        {"/../a", "/a"},    {"//a", "/a"},        {"a\\b", "a\\b"}, {"/", "/"},        {"a/b/../../..", ".."},
    };
    for (const auto& [in, want] : table) EXPECT_EQ(cleanPath(posixPaths, in), want) << in;
}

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
    EXPECT_EQ(joinPath(windowsPaths, "C:\\data\\city\\", ".zip"), "C:\\data\\city\\.zip");
    EXPECT_EQ(joinPath(windowsPaths, "C:", "a.txt"), "C:a.txt");  // the drive's current directory
    EXPECT_EQ(joinPath(windowsPaths, "C:\\", "a.txt"), "C:\\a.txt");
    EXPECT_EQ(joinPath(posixPaths, "C:", "a.txt"), "C:/a.txt");
}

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
