// The rules for what the packager never writes, on both hosts' paths: which
// sets of names land in one place where they are extracted, and that the
// archive reader holds every archive to them for the host it is told of.
#include <gtest/gtest.h>

#include <optional>

#include "zip/entry_rules.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace mappack {
namespace {

Result<> placesOf(const std::vector<std::string>& names, const PathStyle& style) {
    return zip::checkPlaces(names.size(), [&](std::size_t i) -> std::string_view { return names[i]; }, style);
}

TEST(EntryRules, NamesThatLandInOnePlace) {
    using Names = std::vector<std::string>;
    struct Case {
        Names names;
        const char* posix;    // what the refusal says; nullptr: accepted
        const char* windows;
    };
    const Case table[] = {
        {{"./", "a", "b/", "b/c"}, nullptr, nullptr},
        {{"a", "a"}, "\"a\" appears twice", "\"a\" appears twice"},
        {{"./", "./"}, "\"./\" appears twice", "\"./\" appears twice"},
        {{"d/", "x", "d/"}, "\"d/\" appears twice", "\"d/\" appears twice"},
        {{"a/b", "a\\b"}, "\"a/b\" and \"a\\b\" land in one place", "land in one place"},
        {{"a/b/", "a\\b/"}, "land in one place", "land in one place"},
        {{"a", "a/"}, "land in one place", "land in one place"},
        {{"a", "a/b"}, "\"a/b\" lies inside \"a\", which is a file", "lies inside"},
        {{"a/b/c/d", "a/b"}, "\"a/b/c/d\" lies inside \"a/b\"", "lies inside"},
        {{"a/", "a/b"}, nullptr, nullptr},
        {{"ab", "a/b", "a.b", "a"}, "\"a/b\" lies inside \"a\"", "lies inside"},
        // A root that is a regular file: "." alone, never beside anything else.
        {{"."}, nullptr, nullptr},
        {{".", "a"}, "entry \".\" is a file that stands for the whole package", "stands for the whole package"},
        {{"a/", "a/b", "."}, "stands for the whole package", "stands for the whole package"},
        {{"./", "."}, "stands for the whole package", "stands for the whole package"},
        // On Windows: case, and what is not UTF-8.
        {{"A.txt", "a.txt"}, nullptr, "\"A.txt\" and \"a.txt\" land in one place"},
        {{"DIR/", "dir/"}, nullptr, "land in one place"},
        {{"Dir/x", "dir"}, nullptr, "\"Dir/x\" lies inside \"dir\""},
        {{"\xc3\x84.txt", "\xc3\xa4.txt"}, nullptr, "land in one place"},    // Ä, ä
        {{"\xd0\x96", "\xd0\xb6"}, nullptr, "land in one place"},            // Ж, ж
        {{"\xc3\x9f", "SS"}, nullptr, nullptr},                                // ß has no single upper case letter
        {{"\xff", "\xfe"}, nullptr, "land in one place"},
        {{"\xe2\x82", "\xff"}, nullptr, "land in one place"},                  // a cut sequence is one U+FFFD too
        {{"\xe2\x82\xff", "\xff"}, nullptr, nullptr},                          // two of them, not one
        {{"\xef\xbf\xbd", "\xff"}, nullptr, "land in one place"},             // U+FFFD itself
        {{"\xed\xa0\x80", "\xed\xa0\x81"}, nullptr, nullptr},                  // unpaired surrogates stay apart
        {{"\xf0\x9d\x90\x80", "\xf0\x9d\x90\x9a"}, nullptr, nullptr},          // outside the BMP: not folded
    };
    for (const Case& c : table) {
        std::string shown;
        for (const auto& n : c.names) shown += zip::printableName(n) + " ";
        SCOPED_TRACE(shown);
        for (const auto& [style, want] : {std::pair{posixPaths, c.posix}, std::pair{windowsPaths, c.windows}}) {
            SCOPED_TRACE(style.windows ? "windows" : "posix");
            auto r = placesOf(c.names, style);
            if (!want) {
                EXPECT_TRUE(r) << r.error().text;
                continue;
            }
            ASSERT_FALSE(r) << "accepted";
            EXPECT_TRUE(isRefusal(r.error()));
            EXPECT_EQ(r.error().text.rfind("archive: ", 0), 0u) << r.error().text;
            EXPECT_NE(r.error().text.find(want), std::string::npos) << r.error().text;
        }
    }
}

TEST(EntryRules, TheReaderHoldsAnArchiveToTheRulesOfTheHostItIsToldOf) {
    VectorSink sink;
    zip::Writer writer(sink);
    for (const char* name : {"Map.txt", "map.txt"}) {
        zip::EntryHeader h;
        h.name = name;
        h.flags = zip::FlagDataDescriptor;
        h.externalAttrs = 0x81A40000;
        ASSERT_TRUE(writer.createEntry(h));
    }
    ASSERT_TRUE(writer.finish());
    const Bytes& a = sink.bytes;
    auto readAt = [&](std::uint64_t at, std::span<std::uint8_t> out) -> Result<> {
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
        return {};
    };
    auto posix = zip::ArchiveReader::open(a.size(), readAt, posixPaths);
    ASSERT_TRUE(posix);
    EXPECT_FALSE(posix->refused());
    ASSERT_TRUE(posix->feed(a));
    EXPECT_TRUE(posix->finish());
    auto windows = zip::ArchiveReader::open(a.size(), readAt, windowsPaths);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(windows->refusal());
    EXPECT_NE(windows->refusal()->text.find("land in one place"), std::string::npos) << windows->refusal()->text;
    ASSERT_TRUE(windows->feed(a));
    EXPECT_FALSE(windows->finish());
}

}  // namespace
}  // namespace mappack
