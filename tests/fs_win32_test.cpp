// The Windows backend against the Windows API itself. Built only for Windows.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "base/paths.h"
#include "core/output.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/text_win32.h"
#include "support/temp_tree.h"

namespace mappack {
namespace {

// Names in a directory, as the walk lists them.
Result<std::vector<std::string>> listNames(const std::string& path) {
    // The lookup runs first because Directory::open takes its result. Whichever of the three steps
    // fails first hands its own error to the caller, so a failing test prints the text of the step
    // that broke.
    auto looked = fs::statNoFollow(path);
    if (!looked) return passUp(looked);
    auto dir = fs::Directory::open(path, *looked, false);
    if (!dir) return passUp(dir);
    auto entries = dir->list();
    if (!entries) return passUp(entries);
    std::vector<std::string> names;
    // The names keep the order of the listing. They are moved out because the entries die with
    // this function.
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

using test::TempTree;
namespace fsys = std::filesystem;

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }
// The view borrows the characters and owns nothing, so the string behind s must outlive its use.
// The callers here pass literals, or a string that lives until the write has returned.
ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string contentOf(const fsys::path& p) { return str(test::readAll(p)); }

// Closes its handle at the end of the scope, with INVALID_HANDLE_VALUE meaning empty. CreateFileW
// and CreateNamedPipeW report failure with that same value, so their result can be wrapped before
// it is checked. Null does not count as empty, which is why the ends from CreatePipe are wrapped
// only after that call is known to have worked. Copying is deleted because two copies would close
// one handle twice.
struct OwnedHandle {
    HANDLE h;
    explicit OwnedHandle(HANDLE handle) : h(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    // Marking the handle empty after closing it lets the destructor, or a second reset, run
    // without closing it again. Tests call this early when the open handle itself would stand in
    // the way of the next step.
    void reset() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// Googletest builds a new fixture object for each test, so each one starts with its own tree and
// no names carry over.
class WindowsFs : public ::testing::Test {
protected:
    // SetFileAttributesW replaces the settable attributes instead of adding to them, so passing
    // FILE_ATTRIBUTE_NORMAL is how the tests clear a read-only mark. A failed assertion leaves
    // only this helper: the test is marked as failed but goes on.
    void setAttributes(const fsys::path& rel, DWORD attrs) {
        ASSERT_TRUE(::SetFileAttributesW((tree.root() / rel).c_str(), attrs)) << ::GetLastError();
    }
    // Looks at the top level of the tree only. The order of a directory_iterator is unspecified,
    // so a test that expects more than one name has to sort the result or compare just its size.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : fsys::directory_iterator(tree.root())) {
            auto u8 = e.path().filename().u8string();
            // u8string holds char8_t, which does not convert to std::string, so the bytes are
            // copied over by iterator.
            names.emplace_back(u8.begin(), u8.end());
        }
        return names;
    }
    TempTree tree;
};

TEST_F(WindowsFs, HostRulesAreWindows) {
    EXPECT_TRUE(hostPaths().windows);
    // The forward slash already inside the first part must become a backslash too, not only the
    // separator that the join adds.
    EXPECT_EQ(joinPath(hostPaths(), "maps/city", "sub"), "maps\\city\\sub");
}

TEST_F(WindowsFs, KindsAndPermissionBitsFromAttributes) {
    tree.file("plain", "abc");
    tree.file("readonly", "r");
    tree.file("hidden", "h");
    tree.file("system", "s");
    tree.dir("dir");
    tree.dir("rodir");
    setAttributes("readonly", FILE_ATTRIBUTE_READONLY);
    setAttributes("hidden", FILE_ATTRIBUTE_HIDDEN);
    setAttributes("system", FILE_ATTRIBUTE_SYSTEM);
    setAttributes("rodir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    // Only the read-only attribute changes the expected bits: it takes away the write bits, so
    // 0666 becomes 0444 for a file and 0777 becomes 0555 for a directory. Hidden and system leave
    // them alone. The size is compared for regular files only, so the zeros in the directory rows
    // are never checked.
    struct Row {
        const char* name;
        fs::Kind kind;
        std::uint32_t perm;
        std::uint64_t size;
    };
    const Row table[] = {
        {"plain", fs::Kind::Regular, 0666, 3},   {"readonly", fs::Kind::Regular, 0444, 1},
        {"hidden", fs::Kind::Regular, 0666, 1},  {"system", fs::Kind::Regular, 0666, 1},
        {"dir", fs::Kind::Directory, 0777, 0},   {"rodir", fs::Kind::Directory, 0555, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Wine leaves out the read-only attribute when a program sets it on a directory.
        const DWORD attrs = ::GetFileAttributesW((tree.root() / row.name).c_str());
        // A failed attribute query returns a value with every bit set, so it does not count as a
        // missing read-only bit and the row is still tested.
        if (row.kind == fs::Kind::Directory && row.perm == 0555 && !(attrs & FILE_ATTRIBUTE_READONLY)) continue;
        auto info = fs::statNoFollow(tree.str(row.name));
        ASSERT_TRUE(info) << info.error().text;
        EXPECT_EQ(info->kind, row.kind);
        EXPECT_EQ(info->perm, row.perm);
        if (row.kind == fs::Kind::Regular) {
            EXPECT_EQ(info->size, row.size);
        }
        // Checked after the attribute changes above, so it also shows that they leave the
        // modification time as it was.
        EXPECT_EQ(info->mtime, TempTree::FixedTime);
    }
    auto rootInfo = fs::statNoFollow(tree.str());
    ASSERT_TRUE(rootInfo) << rootInfo.error().text;
    auto dir = fs::Directory::open(tree.str(), *rootInfo, false);
    ASSERT_TRUE(dir) << dir.error().text;
    auto entries = dir->list();
    ASSERT_TRUE(entries) << entries.error().text;
    // A map sorts by name, so the comparison below does not depend on the order in which the
    // directory was listed.
    std::map<std::string, std::optional<fs::Kind>> kinds;
    for (const auto& e : *entries) kinds[e.name] = e.kind;
    // The listing tells plain files and directories apart; the walk relies on it.
    const std::map<std::string, std::optional<fs::Kind>> want{
        {"dir", fs::Kind::Directory},  {"hidden", fs::Kind::Regular}, {"plain", fs::Kind::Regular},
        {"readonly", fs::Kind::Regular}, {"rodir", fs::Kind::Directory}, {"system", fs::Kind::Regular}};
    // The exact match also rules out extra entries such as "." and "..".
    EXPECT_EQ(kinds, want);
    // Windows refuses to delete a read-only file, so the mark comes off before the fixture's tree
    // goes away.
    setAttributes("readonly", FILE_ATTRIBUTE_NORMAL);
    setAttributes("rodir", FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(WindowsFs, TimesBeforeAndAfterTheEpoch) {
    // File times on Windows count from 1601, so moments before 1970 are ordinary values there and
    // must come out negative here, as with -1 and -86401. The last value is above 2147483647, so a
    // step through a signed 32-bit number would show up as a wrong time.
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-86401}, std::int64_t{1}, TempTree::FixedTime,
                           std::int64_t{4102444799}}) {
        tree.file("t", "", t);
        auto info = fs::statNoFollow(tree.str("t"));
        ASSERT_TRUE(info) << info.error().text;
        EXPECT_EQ(info->mtime, t);
    }
}

TEST_F(WindowsFs, DevicesAndPipesAreReportedNotRead) {
    // Plain names are taken literally (a file may be called NUL); the device has its own path.
    auto nul = fs::statNoFollow("\\\\.\\NUL");
    ASSERT_TRUE(nul) << nul.error().text;
    EXPECT_EQ(nul->kind, fs::Kind::CharDevice);

    // Pipe names are shared by the whole machine; the process id keeps two test runs at the same
    // time from claiming the same one.
    const std::wstring pipeName = L"\\\\.\\pipe\\mappack-test-" + std::to_wstring(::GetCurrentProcessId());
    // An outbound pipe lets the server write and the client read, which fits openRead on the other
    // side.
    OwnedHandle server(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                          4096, 0, nullptr));
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE) << ::GetLastError();
    const std::string pipePath = win32::narrow(pipeName);
    // Opening must come back at once even though the server never writes.
    const auto before = std::chrono::steady_clock::now();
    auto opened = fs::File::openRead(pipePath);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // The test stops at asking for the kind. A read would wait for data that this server never
    // sends.
    auto info = opened->info();
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->kind, fs::Kind::NamedPipe);
}

TEST_F(WindowsFs, IdentityFollowsTheObjectNotTheName) {
    tree.file("a.txt", "a");
    tree.file("b.txt", "b");
    // CreateHardLinkW takes the new name first and the existing file second. Afterwards both names
    // lead to one file object.
    ASSERT_TRUE(::CreateHardLinkW((tree.root() / "hard.txt").c_str(), (tree.root() / "a.txt").c_str(), nullptr))
        << ::GetLastError();
    auto a = fs::statNoFollow(tree.str("a.txt"));
    // No file was created under this spelling. The lookup finds a.txt because Windows by default
    // ignores case when it matches names.
    auto upper = fs::statNoFollow(tree.str("A.TXT"));
    auto hard = fs::statNoFollow(tree.str("hard.txt"));
    auto b = fs::statNoFollow(tree.str("b.txt"));
    ASSERT_TRUE(a && upper && hard && b);
    EXPECT_EQ(a->id, upper->id);
    EXPECT_EQ(a->id, hard->id);
    EXPECT_NE(a->id, b->id);
    // A default FileId has to differ from that of a real file, since it is what idOf returns when
    // its lookup fails.
    EXPECT_NE(a->id, fs::FileId{});
    auto opened = fs::File::openRead(tree.str("a.txt"));
    ASSERT_TRUE(opened);
    auto openedInfo = opened->info();
    ASSERT_TRUE(openedInfo);
    // The id asked from an open file must agree with the one found by path, or the two could not
    // be compared to tell whether they are the same file.
    EXPECT_EQ(openedInfo->id, a->id);
}

TEST_F(WindowsFs, SymbolicLinksAndJunctionsAreNotDirectories) {
    tree.dir("target");
    tree.file("file", "f");
    // The links made below hold relative targets, which Windows resolves from the directory the
    // link lies in, so they work wherever the tree is.
    const fsys::path dirLink = tree.root() / "dirlink";
    const fsys::path fileLink = tree.root() / "filelink";
    ::CreateSymbolicLinkW(dirLink.c_str(), L"target",
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    ::CreateSymbolicLinkW(fileLink.c_str(), L"file", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Links need a privilege or developer mode on Windows; Wine only pretends to make them.
    if (!fsys::exists(fsys::symlink_status(dirLink)) || !fsys::exists(fsys::symlink_status(fileLink))) {
        // symlink_status examines the link itself and not what it points to. If either link is
        // missing, the whole test is skipped.
        GTEST_SKIP() << "this system made no symbolic links";
    }
    auto dir = fs::statNoFollow(tree.str("dirlink"));
    auto file = fs::statNoFollow(tree.str("filelink"));
    ASSERT_TRUE(dir && file);
    EXPECT_EQ(dir->kind, fs::Kind::Symlink);
    EXPECT_EQ(file->kind, fs::Kind::Symlink);
    EXPECT_EQ(file->perm, 0666u);
    // The same path through the following lookup: stat reports the directory at the far end, where
    // statNoFollow reported the link.
    auto followed = fs::stat(tree.str("dirlink"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->kind, fs::Kind::Directory);
}

// A junction is a mount-point reparse point, made here by hand as Windows has no call for it.
bool makeJunction(const fsys::path& at, const fsys::path& target) {
    // A mount point can be set only on an existing, empty directory, so one is made first. If the
    // name is already taken, the function gives up here.
    if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and
    // FILE_FLAG_OPEN_REPARSE_POINT makes the handle refer to the entry itself. Write access is
    // needed to set the reparse data.
    OwnedHandle h(::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + fsys::absolute(target).wstring();
    const std::wstring print = fsys::absolute(target).wstring();
    // Eight bytes of header, eight bytes for four 16-bit fields, then both names, each with a
    // terminating zero, at two bytes per character. For the target C:\t the substitute has 8
    // characters and the print name 4, giving 16 + (9 + 5) * 2 = 44 bytes. The vector starts
    // zeroed, so the terminators and the reserved header field need no writing.
    std::vector<std::uint8_t> buf(8 + 8 + (substitute.size() + 1 + print.size() + 1) * 2);
    // Writes the low byte first, as the structure is little-endian. Only 16 bits are kept, which
    // is the width of these fields.
    auto put16 = [&](std::size_t at16, std::size_t v) {
        buf[at16] = static_cast<std::uint8_t>(v);
        buf[at16 + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    // The length field leaves out the 8-byte header: 36 in the example of 44 bytes.
    put16(4, buf.size() - 8);
    // Offset and length of the substitute name, then of the print name, all in bytes. Offsets
    // count from byte 16, where the names begin, and lengths leave out the terminator. For C:\t
    // that is 0 and 16, then 18 and 8.
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, substitute.data(), substitute.size() * 2);
    // The position must agree with the offset stored at byte 12, one terminator past the end of
    // the substitute name.
    std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
    // DeviceIoControl requires somewhere to put the returned size when no OVERLAPPED is given,
    // even though nothing is sent back here.
    DWORD got = 0;
    return ::DeviceIoControl(h.h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                             &got, nullptr);
}

TEST_F(WindowsFs, JunctionIsIrregular) {
    tree.dir("target");
    tree.file("target/inside", "i");
    if (!makeJunction(tree.root() / "junction", tree.root() / "target")) {
        GTEST_SKIP() << "this system made no junction: " << ::GetLastError();
    }
    auto info = fs::statNoFollow(tree.str("junction"));
    ASSERT_TRUE(info) << info.error().text;
    // A junction carries the directory attribute as well, so a kind taken from that bit alone
    // would come out as Directory and fail here.
    EXPECT_EQ(info->kind, fs::Kind::Irregular);
    EXPECT_FALSE(info->isDir());
    EXPECT_EQ(info->perm, 0666u);
    // Opened through, it is the directory, whose first read fails.
    auto opened = fs::File::openRead(tree.str("junction"));
    ASSERT_TRUE(opened) << opened.error().text;
    std::uint8_t b[8];
    auto n = opened->read(b);
    ASSERT_FALSE(n);
    // Only the operation and the path as the caller gave it are pinned; the reason after them is
    // left open.
    EXPECT_TRUE(n.error().text.starts_with("read " + tree.str("junction") + ": ")) << n.error().text;
}

TEST_F(WindowsFs, LinkToADirectoryOpensAndFailsOnRead) {
    tree.dir("d");
    // This is a plain directory, with no link involved. Opening it for reading works and info()
    // already tells what it is, so a caller can find out before the read that fails.
    auto opened = fs::File::openRead(tree.str("d"));
    ASSERT_TRUE(opened) << opened.error().text;
    auto info = opened->info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDir());
    std::uint8_t b[8];
    auto n = opened->read(b);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().text.starts_with("read " + tree.str("d") + ": ")) << n.error().text;
}

TEST_F(WindowsFs, FailureTextsAreOneLineSystemMessages) {
    // Each row runs one operation that must fail and names the operation and path its text has to
    // begin with. The lambdas capture the strings of this test by reference, so the table must not
    // outlive it.
    struct Row {
        std::string op;
        std::function<Failure()> run;
        std::string path;
    };
    const std::string missing = tree.str("missing");
    // The parent does not exist either, so this row also shows that create makes no missing
    // directories.
    const std::string below = tree.str("missing\\below.zip");
    // Looked up, then gone before it is listed.
    tree.dir("gone");
    const std::string gone = tree.str("gone");
    // Taken while the directory still exists, because Directory::open needs a lookup result and a
    // later lookup would fail by itself.
    auto goneInfo = fs::statNoFollow(gone);
    ASSERT_TRUE(goneInfo);
    fsys::remove(tree.root() / "gone");
    auto listGone = [&] {
        auto dir = fs::Directory::open(gone, *goneInfo, false);
        // Either the open or the listing may be the first to notice that the directory is gone.
        // The row expects a text beginning with "open" in both cases.
        if (!dir) return dir.error();
        return dir->list().error();
    };
    const Row table[] = {
        {"lstat", [&] { return fs::statNoFollow(missing).error(); }, missing},
        {"stat", [&] { return fs::stat(missing).error(); }, missing},
        {"open", listGone, gone},
        {"open", [&] { return fs::File::openRead(missing).error(); }, missing},
        {"open", [&] { return fs::File::create(below).error(); }, below},
    };
    for (const Row& row : table) {
        const std::string text = row.run().text;
        const std::string prefix = row.op + " " + row.path + ": ";
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        const std::string reason = text.substr(prefix.size());
        EXPECT_FALSE(reason.empty());
        // Windows ends its message texts with a carriage return and line feed. This check and the
        // next show that the ending was trimmed and that no space was left behind.
        EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
        EXPECT_NE(reason.back(), ' ');
    }
}

TEST_F(WindowsFs, CreateTruncatesHiddenFilesAndRefusesDirectories) {
    // Creating over a hidden file with CREATE_ALWAYS is refused on Windows.
    tree.file("hidden.zip", "old content");
    setAttributes("hidden.zip", FILE_ATTRIBUTE_HIDDEN);
    auto f = fs::File::create(tree.str("hidden.zip"));
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE(f->write(bytes("new")));
    ASSERT_TRUE(f->close());
    // The new text is shorter than the old one on purpose: without truncation the file would now
    // read "new content".
    EXPECT_EQ(contentOf(tree.root() / "hidden.zip"), "new");

    tree.dir("taken.zip");
    auto d = fs::File::create(tree.str("taken.zip"));
    ASSERT_FALSE(d);
    // The whole text is pinned here, reason included, unlike the system's reasons elsewhere, which
    // may vary with the language of the machine.
    EXPECT_EQ(d.error().text, "open " + tree.str("taken.zip") + ": is a directory");
}

TEST_F(WindowsFs, PathsBeyondMaxPath) {
    // Absolute and relative forms, each well past MAX_PATH, with "/" mixed in.
    fsys::path deep = tree.root();
    std::string rel;
    // Each part is 8 + 40 = 48 characters, so eight parts and seven separators make 391, past the
    // 260 of MAX_PATH even without the root. The first separator is "/", the next a backslash, and
    // so on in turn.
    for (int i = 0; i < 8; ++i) {
        const std::string part = "level-" + std::to_string(i) + "-" + std::string(40, 'x');
        deep /= part;
        rel += (i ? (i % 2 ? "/" : "\\") : "") + part;
    }
    ASSERT_GT(tree.str().size() + rel.size(), std::size_t{MAX_PATH});
    // The "\\?\" prefix lifts the length limit but also turns off path clean-up, so the path must
    // be absolute and use backslashes only. It is therefore put together part by part instead of
    // from rel.
    std::wstring prefixed = L"\\\\?\\" + tree.root().wstring();
    for (const auto& part : fsys::relative(deep, tree.root())) {
        // CreateDirectoryW makes just the last component, so the levels are created from the top
        // down.
        prefixed += L"\\" + part.wstring();
        ASSERT_TRUE(::CreateDirectoryW(prefixed.c_str(), nullptr)) << ::GetLastError();
    }

    wchar_t oldCwd[MAX_PATH * 4];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, oldCwd), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(tree.root().c_str()));
    // The current directory belongs to the whole process, so it is put back on every way out,
    // failed assertions included. As a local, this runs before the fixture's tree is destroyed;
    // Windows will not remove a directory that is still current. The buffer it points to is
    // declared earlier and so outlives it.
    struct Restore {
        const wchar_t* dir;
        ~Restore() { ::SetCurrentDirectoryW(dir); }
    } restore{oldCwd};

    // Both forms name the same directory. Each pass creates f.bin and deletes it at the end, so
    // the second pass starts from an empty directory again.
    for (const std::string& base : {tree.str() + "\\" + rel, rel}) {
        SCOPED_TRACE(base);
        const std::string file = base + "\\f.bin";
        auto created = fs::File::create(file);
        ASSERT_TRUE(created) << created.error().text;
        ASSERT_TRUE(created->write(bytes("deep")));
        ASSERT_TRUE(created->close());
        auto info = fs::statNoFollow(file);
        ASSERT_TRUE(info) << info.error().text;
        EXPECT_EQ(info->size, 4u);
        // A trailing separator has to be accepted on a long path too.
        auto dirInfo = fs::stat(base + "\\");
        ASSERT_TRUE(dirInfo) << dirInfo.error().text;
        EXPECT_TRUE(dirInfo->isDir());
        auto names = listNames(base);
        ASSERT_TRUE(names) << names.error().text;
        EXPECT_EQ(*names, std::vector<std::string>{"f.bin"});
        auto in = fs::File::openRead(file);
        ASSERT_TRUE(in) << in.error().text;
        std::uint8_t b[16];
        auto n = in->read(b);
        ASSERT_TRUE(n);
        EXPECT_EQ(str(ByteView(b, *n)), "deep");
        // Closed before the deletion, since an open handle can block it or keep the name in place
        // until the handle goes.
        ASSERT_TRUE(in->close());
        ASSERT_TRUE(::DeleteFileW((prefixed + L"\\f.bin").c_str())) << ::GetLastError();
    }
}

TEST_F(WindowsFs, NamesWithUnpairedSurrogatesRoundTrip) {
    const std::wstring odd = std::wstring(L"odd") + wchar_t(0xD800) + L".txt";
    OwnedHandle h(::CreateFileW((tree.root() / odd).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses such names: " << ::GetLastError();
    // The file was opened without any sharing, so the handle goes before the name is looked up.
    h.reset();
    auto names = listNames(tree.str());
    ASSERT_TRUE(names) << names.error().text;
    ASSERT_EQ(names->size(), 1u);
    // The lone unit is encoded with the ordinary three-byte pattern: 0xD800 is 1101 100000 000000
    // in binary, which gives ED A0 80.
    EXPECT_EQ((*names)[0], "odd\xED\xA0\x80.txt");
    // The listed name goes back into a path, which must lead to the same odd file name or the
    // lookup fails.
    auto info = fs::statNoFollow(joinPath(hostPaths(), tree.str(), (*names)[0]));
    EXPECT_TRUE(info) << info.error().text;
}

TEST(WindowsText, ConversionsKeepEveryUtf16String) {
    // Two units that form a pair become one four-byte sequence: D83D DE00 is U+1F600, or F0 9F 98
    // 80. A unit without its partner, or two in the wrong order, become three bytes each. One
    // literal is split before "b", which would otherwise be read as another hex digit.
    const std::pair<std::wstring, std::string> table[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u5730\u56fe\u5305", "\xE5\x9C\xB0\xE5\x9B\xBE\xE5\x8C\x85"},
        {L"\u00FC\u20AC", "\xC3\xBC\xE2\x82\xAC"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {std::wstring{L'a', wchar_t(0xD800)}, "a\xED\xA0\x80"},
        {std::wstring{wchar_t(0xDC00), L'b'}, "\xED\xB0\x80" "b"},
        {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
    };
    for (const auto& [wide, utf8] : table) {
        EXPECT_EQ(win32::narrow(wide), utf8);
        // The way back matters as much: a strict UTF-8 decoder would refuse ED A0 80, and such a
        // file name could then not be opened again.
        EXPECT_EQ(win32::widen(utf8), wide);
    }
}

TEST(WindowsText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // A sequence that starts well and is cut off gives one replacement for all its bytes, so E5 9C
    // before "x" becomes a single U+FFFD and the "x" survives. Where the second byte can never
    // follow the first, each byte counts by itself: F4 allows only 80 to 8F next, so F4 90 80 80
    // gives four.
    const std::pair<std::string, std::wstring> table[] = {
        {"\x80", L"\uFFFD"},
        {"a\xC3", L"a\uFFFD"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},          // overlong "/"
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE5\x9C" "x", L"\uFFFDx"},
        {"\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xF0\x9F\x98", L"\uFFFD"},                // cut short at the end
        {"\xFF\xFEz", L"\uFFFD\uFFFDz"},
    };
    for (const auto& [utf8, wide] : table) EXPECT_EQ(win32::widen(utf8), wide) << utf8;
}

TEST(WindowsText, SystemMessagesHaveNoLineBreakAtTheEnd) {
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        const std::string text = win32::systemMessage(code);
        EXPECT_FALSE(text.empty());
        // A carriage return is refused anywhere in the text, a line feed only at its end.
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_NE(text.back(), '\n');
    }
    // A code with no message still says which code it was.
    EXPECT_NE(win32::systemMessage(0x2FFFFFFF).find(std::to_string(0x2FFFFFFF)), std::string::npos);
}

TEST(WindowsEnv, UnsetEmptyAndNonAsciiValues) {
    const char* name = "MAPPACK_TEST_VARIABLE";
    // Passing null removes the variable. If it was not set, the call may fail with
    // ERROR_ENVVAR_NOT_FOUND, which is just as good a starting point.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"MAPPACK_TEST_VARIABLE", nullptr) || ::GetLastError() == ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(platform::getEnv(name), std::nullopt);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"MAPPACK_TEST_VARIABLE", L""));
    // Set but empty must stay distinct from unset. GetEnvironmentVariableW returns 0 for both, and
    // only the last error tells them apart.
    EXPECT_EQ(platform::getEnv(name), std::optional<std::string>(""));
    // Longer than the first buffer, to take the second round.
    const std::wstring longValue = std::wstring(300, L'k') + L"\u5730\u56fe";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"MAPPACK_TEST_VARIABLE", longValue.c_str()));
    // The value has 302 wide characters but 306 bytes in UTF-8, so mixing up the two counts would
    // cut it short or leave extra bytes.
    EXPECT_EQ(platform::getEnv(name), std::string(300, 'k') + "\xE5\x9C\xB0\xE5\x9B\xBE");
    ::SetEnvironmentVariableW(L"MAPPACK_TEST_VARIABLE", nullptr);
}

TEST(WindowsRandom, FillsEveryByteFreshly) {
    // 4 KiB of zeros after a fill would be a broken generator, not bad luck.
    std::vector<std::uint8_t> a(4096), b(4096);
    ASSERT_TRUE(platform::fillRandom(a));
    ASSERT_TRUE(platform::fillRandom(b));
    // Two equal fills of 4096 bytes are out of the question by chance, so equality would mean that
    // the generator repeats itself or writes nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(std::count(a.begin(), a.end(), 0), 4096);
    std::vector<std::uint8_t> empty;
    // Nothing to fill counts as success, even though an empty vector may have a null data pointer.
    EXPECT_TRUE(platform::fillRandom(empty));
}

TEST(WindowsConsole, RedirectedErrorGetsTheUtf8BytesWithBareLineFeeds) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // One thread writes and then reads, so the pipe is given a buffer far larger than the text.
    // Otherwise the write could wait for a reader that has not started.
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    OwnedHandle reader(readEnd), writer(writeEnd);
    HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    // This swaps the handle that the system keeps for the process, not the C runtime's stderr, so
    // the test depends on writeError using the former.
    ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, writer.h));
    const std::string text = "第一行\nsecond\n";
    console::writeError(text);
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    // The read loop ends only when no write end is left open. With this one still open, the last
    // ReadFile would wait forever.
    writer.reset();
    std::string got;
    char buf[256];
    DWORD n = 0;
    while (::ReadFile(reader.h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
    // The text is 9 + 1 + 7 = 17 bytes. Turning line feeds into CR LF would make it 19.
    EXPECT_EQ(got, text);
}

class WindowsReplacement : public WindowsFs {
protected:
    // Runs one full replacement and stops at the first step that fails. The Output is destroyed on
    // return, whether or not the swap was reached.
    Result<> replaceWith(const std::string& content, const std::string& target = "out.zip") {
        auto r = Output::open(tree.str(target));
        // Output::open returns a different Result type, so its error has to be wrapped again,
        // while the later steps can be returned as they are.
        if (!r) return std::unexpected(r.error());
        if (auto w = r->file().write(bytes(content)); !w) return w;
        if (auto d = r->makeDurable(); !d) return d;
        // The swap comes last, so a write or flush that fails returns while the target still holds
        // its old content.
        return r->swap();
    }
    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
    // lookup is recorded as a test failure and gives the default id.
    fs::FileId idOf(const std::string& rel) {
        auto info = fs::statNoFollow(tree.str(rel));
        EXPECT_TRUE(info) << info.error().text;
        return info ? info->id : fs::FileId{};
    }
};

TEST_F(WindowsReplacement, CommitReplacesAndLeavesNoTemporary) {
    tree.file("out.zip", "old archive");
    // Read before the replacement, because afterwards the name leads to a different file.
    const fs::FileId old = idOf("out.zip");
    ASSERT_TRUE(replaceWith("package"));
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "package");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
    const DWORD attrs = ::GetFileAttributesW((tree.root() / "out.zip").c_str());
    // If the temporary had been hidden while it was written, that mark must not remain on the
    // finished file.
    EXPECT_FALSE(attrs & FILE_ATTRIBUTE_HIDDEN) << attrs;
    // A new file took the name: the old one was replaced, not rewritten.
    EXPECT_NE(idOf("out.zip"), old);
}

TEST_F(WindowsReplacement, TheTargetsHiddenAndSystemAttributesStay) {
    tree.file("out.zip", "old archive");
    setAttributes("out.zip", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // A renamed file keeps its own attributes, not those of the file it replaces, so the target's
    // must be carried over to the new file.
    ASSERT_TRUE(replaceWith("package"));
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "package");
    const DWORD attrs = ::GetFileAttributesW((tree.root() / "out.zip").c_str());
    EXPECT_EQ(attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM})
        << attrs;
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
}

TEST_F(WindowsReplacement, UncommittedLeavesTheTargetAlone) {
    tree.file("out.zip", "old archive");
    {
        auto r = Output::open(tree.str("out.zip"));
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->file().write(bytes("half")));
        // The target and the temporary beside it. The block ends without a swap, so destroying the
        // Output has to remove the temporary again.
        EXPECT_EQ(leftovers().size(), 2u);
    }
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "old archive");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
}

TEST_F(WindowsReplacement, TargetWithOtherNamesIsReplacedAndTheyKeepWhatTheyHeld) {
    tree.file("out.zip", "old archive");
    ASSERT_TRUE(::CreateHardLinkW((tree.root() / "other.zip").c_str(), (tree.root() / "out.zip").c_str(), nullptr))
        << ::GetLastError();
    const fs::FileId old = idOf("out.zip");
    ASSERT_TRUE(replaceWith("package"));
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "package");
    // Writing into the old file would change it under both names. Only a new file under out.zip
    // leaves this one with its old content.
    EXPECT_EQ(contentOf(tree.root() / "other.zip"), "old archive");
    EXPECT_NE(idOf("out.zip"), old);
    auto names = leftovers();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.zip", "out.zip"}));
}

TEST_F(WindowsReplacement, LinkedTargetIsReplacedWhereItPoints) {
    tree.file("real.zip", "old archive");
    const fsys::path link = tree.root() / "out.zip";
    ::CreateSymbolicLinkW(link.c_str(), L"real.zip", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if (!fsys::exists(fsys::symlink_status(link))) GTEST_SKIP() << "this system made no symbolic link";
    ASSERT_TRUE(replaceWith("package"));
    EXPECT_EQ(contentOf(tree.root() / "real.zip"), "package");
    // Renaming onto the link's own path would have put a regular file in its place, so the name
    // must still be a link.
    auto info = fs::statNoFollow(tree.str("out.zip"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->kind, fs::Kind::Symlink);
}

TEST_F(WindowsReplacement, TargetHeldOpenBrieflyIsStillReplaced) {
    tree.file("out.zip", "old archive");
    const fs::FileId old = idOf("out.zip");
    // The holder shares reading and writing but not deletion. That blocks a rename over the file
    // while still allowing it to be opened for writing.
    OwnedHandle holder(::CreateFileW((tree.root() / "out.zip").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    // Lets go after 300 ms while replaceWith is running on the main thread. From here until the
    // join, only this thread touches the holder.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    auto r = replaceWith("package");
    // Joined before the assertion, because a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the program.
    release.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "package");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
    // Moved once the holder let go, rather than copied into the old file.
    EXPECT_NE(idOf("out.zip"), old);
}

TEST_F(WindowsReplacement, TargetHeldOpenThroughoutIsOverwrittenInPlace) {
    // Far longer than the 7 bytes of "package", so a missing truncation would show: the 64-byte
    // read below would come back full.
    tree.file("out.zip", std::string(5000, 'o'));
    OwnedHandle holder(::CreateFileW((tree.root() / "out.zip").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    const fs::FileId old = idOf("out.zip");
    // Nobody lets go this time, so the rename cannot succeed and the content has to go into the
    // existing file, which the holder allows because it shares writing.
    auto r = replaceWith("package");
    ASSERT_TRUE(r) << r.error().text;
    // The holder's file is the one that now holds the package, shorter than before.
    char buf[64];
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(holder.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "package");
    // The same id as before: the content changed but the file did not, the opposite of the test
    // with a brief holder.
    EXPECT_EQ(idOf("out.zip"), old);
    holder.reset();
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
}

TEST_F(WindowsReplacement, TargetThatCannotBeWrittenFailsAndKeepsItsContent) {
    tree.file("out.zip", "old archive");
    // Shared for reading only: neither the move nor a plain overwrite can work.
    OwnedHandle holder(::CreateFileW((tree.root() / "out.zip").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    auto r = replaceWith("package");
    ASSERT_FALSE(r);
    // The error comes from opening the target for the overwrite, the last resort once the move has
    // failed.
    EXPECT_TRUE(r.error().text.starts_with("open " + tree.str("out.zip") + ": ")) << r.error().text;
    holder.reset();
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "old archive");
    // The temporary must go on this path too, although the replacement failed.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
}

// One look, no waiting: the output's policy decides how long to wait.
TEST_F(WindowsReplacement, OneLookTellsATargetInUseFromOneThatCannotBeReplaced) {
    // A held row must also exist, since the holder opens only files that are already there. Each
    // row gets its own file name, so none sees what an earlier one left.
    struct Case {
        const char* what;
        bool exists;
        DWORD attrs;
        bool held;
        fs::Replaceable expected;
    };
    const Case cases[] = {
        {"nothing there", false, 0, false, fs::Replaceable::Yes},
        {"a file nobody holds", true, FILE_ATTRIBUTE_NORMAL, false, fs::Replaceable::Yes},
        {"a file another program holds", true, FILE_ATTRIBUTE_NORMAL, true, fs::Replaceable::InUse},
        // Read-only: no wait makes the move work.
        {"a read-only file another program holds", true, FILE_ATTRIBUTE_READONLY, true, fs::Replaceable::No},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::to_string(n++);
        name.append(".zip");
        if (c.exists) {
            tree.file(name, "old archive");
            setAttributes(name, c.attrs);
        }
        // A row without a holder wraps INVALID_HANDLE_VALUE, which OwnedHandle treats as empty, so
        // the reset below does nothing.
        OwnedHandle holder(c.held ? ::CreateFileW((tree.root() / name).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                                  : INVALID_HANDLE_VALUE);
        if (c.held) {
            ASSERT_NE(holder.h, INVALID_HANDLE_VALUE) << ::GetLastError();
        }
        EXPECT_EQ(fs::renameCanReplace(tree.str(name)), c.expected);
        holder.reset();
        if (c.exists) setAttributes(name, FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(WindowsReplacement, ARenameOverAHeldTargetFailsOnceAsInUseAndWorksOnceItIsLetGo) {
    tree.file("out.zip", "old archive");
    auto temp = fs::Temporary::beside(tree.str("out.zip"), true, temporaryNameBeside);
    ASSERT_TRUE(temp) << temp.error().text;
    ASSERT_TRUE(temp->file().write(bytes("package")));
    // The temporary is written and prepared before anyone holds the target, so the handle opened
    // next is the one thing in the way of the rename.
    ASSERT_TRUE(temp->readyToName(tree.str("out.zip")));
    OwnedHandle holder(::CreateFileW((tree.root() / "out.zip").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    bool inUse = false;
    const auto started = std::chrono::steady_clock::now();
    // The flag tells a target in use, where trying again may help, from other failures.
    auto r = temp->renameOver(tree.str("out.zip"), inUse);
    ASSERT_FALSE(r);
    EXPECT_TRUE(inUse);
    EXPECT_TRUE(r.error().text.starts_with("rename " + temp->name() + " " + tree.str("out.zip") + ": "))
        << r.error().text;
    // One attempt: far less than the output's wait for a holder.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "old archive");
    holder.reset();
    // A failed rename must leave the temporary whole and usable, so the same object can be tried
    // again once the holder is gone.
    ASSERT_TRUE(temp->renameOver(tree.str("out.zip"), inUse));
    EXPECT_EQ(contentOf(tree.root() / "out.zip"), "package");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out.zip"});
}

// Runs meet only on locks asked for by the same name.
TEST_F(WindowsFs, DirectoryLocksOfOneNameExcludeEachOtherAndOthersDoNot) {
    tree.dir("d");
    // Each call gives a separate Directory object on the same directory, so the locks have to
    // exclude each other even within one process.
    auto open = [&] {
        auto info = fs::statNoFollow(tree.str("d"));
        EXPECT_TRUE(info);
        auto d = fs::Directory::open(tree.str("d"), *info, false);
        EXPECT_TRUE(d) << d.error().text;
        return std::move(*d);
    };
    fs::Directory first = open();
    fs::Directory second = open();
    ASSERT_TRUE(first.tryLock("mappack-test-a").value());
    // A lock held elsewhere is a plain false and not an error; value() would throw if the call
    // itself had failed.
    EXPECT_FALSE(second.tryLock("mappack-test-a").value());
    // Having been refused one name does not keep this object from locking another.
    EXPECT_TRUE(second.tryLock("mappack-test-b").value());
    // Let go with the directory that held it.
    first = fs::Directory();
    fs::Directory third = open();
    EXPECT_TRUE(third.tryLock("mappack-test-a").value());
}

TEST(WindowsEnv, ScrubbedSecretIsGoneFromEveryCopy) {
    // Set through the C runtime, which keeps wide and narrow copies besides the system's.
    const std::string secret = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(::_wputenv((L"MAPPACK_TEST_SECRET=" + win32::widen(secret)).c_str()), 0);
    ASSERT_EQ(platform::getEnv("MAPPACK_TEST_SECRET"), secret);
    platform::scrubEnv("MAPPACK_TEST_SECRET");
    // Scrubbing leaves the variable set but empty in the system's copy.
    EXPECT_EQ(platform::getEnv("MAPPACK_TEST_SECRET"), std::optional<std::string>(""));
    const wchar_t* wide = ::_wgetenv(L"MAPPACK_TEST_SECRET");
    // The C runtime may drop a variable that is given an empty value, so its wide and narrow
    // lookups may return either null or an empty string.
    EXPECT_TRUE(wide == nullptr || *wide == 0);
    const char* narrow = std::getenv("MAPPACK_TEST_SECRET");
    EXPECT_TRUE(narrow == nullptr || *narrow == 0);
    ::SetEnvironmentVariableW(L"MAPPACK_TEST_SECRET", nullptr);
    // Unset stays unset.
    platform::scrubEnv("MAPPACK_TEST_SECRET");
    // A scrub that wrote an empty value without looking first would create the variable, and this
    // would be "" and not nullopt.
    EXPECT_EQ(platform::getEnv("MAPPACK_TEST_SECRET"), std::nullopt);
}

}  // namespace
}  // namespace mappack
