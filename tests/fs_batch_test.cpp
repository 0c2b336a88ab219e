// Calls made in groups give what the same calls made one by one give: the
// read-ahead relies on it to archive exactly what the walk would read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#if MAPPACK_IO_URING
#include <dlfcn.h>
#include <liburing.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// How the ring's submissions go for the tests below; the program's own
// calls reach this definition before the library's.
enum class SubmitMode { Pass, OneAtATime, Refuse };
std::atomic<SubmitMode> submitMode{SubmitMode::Pass};
std::atomic<int> submissions{0};
// Set: the ring cannot be set up, as where a container's filter or the
// kernel's setting refuses io_uring.
std::atomic<int> setupRefusal{0};
// Rings asked for, whether or not they could be set up.
std::atomic<int> setups{0};

}  // namespace

extern "C" int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
    using Init = int (*)(unsigned, struct io_uring*, unsigned);
    static const Init real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "io_uring_queue_init"));
    ++setups;
    if (const int e = setupRefusal.load()) return -e;
    return real(entries, ring, flags);
}

extern "C" int io_uring_submit(struct io_uring* ring) {
    using Submit = int (*)(struct io_uring*);
    static const Submit real = reinterpret_cast<Submit>(::dlsym(RTLD_NEXT, "io_uring_submit"));
    switch (submitMode.load()) {
        case SubmitMode::Pass:
            ++submissions;
            return real(ring);
        case SubmitMode::Refuse:
            ++submissions;
            return -EBUSY;
        case SubmitMode::OneAtATime: {
            ++submissions;
            // What the library does before entering the kernel: the prepared
            // calls become visible to it. Then it is asked to take only one.
            io_uring_sq& sq = ring->sq;
            if (sq.sqe_head != sq.sqe_tail) {
                sq.sqe_head = sq.sqe_tail;
                __atomic_store_n(sq.ktail, sq.sqe_tail, __ATOMIC_RELEASE);
            }
            if (*sq.ktail == __atomic_load_n(sq.khead, __ATOMIC_ACQUIRE)) return 0;
            const long r = ::syscall(__NR_io_uring_enter, ring->ring_fd, 1, 0, 0, nullptr, 0);
            return r < 0 ? -errno : static_cast<int>(r);
        }
    }
    return -EINVAL;
}
#endif

#include "base/paths.h"
#include "pack/archive.h"
#include "pack/read_ahead.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "support/record_fields.h"
#include "support/temp_tree.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#endif

namespace mappack {
namespace {

using test::TempTree;

std::string text(const Failure& f) { return f.text; }

// The system's folder for temporary files, and where there is one a memory
// file system, whose files cannot tell whether a read would wait.
std::filesystem::path baseFor(const std::string& where) {
    return where == "memory" ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

// More names than one step takes, of every kind an open or a read
// can meet in a listed folder.
class CallBatchTest : public ::testing::TestWithParam<std::string> {
protected:
    CallBatchTest() : tree(std::filesystem::is_directory(baseFor(GetParam())) ? baseFor(GetParam())
                                                                             : std::filesystem::temp_directory_path()) {}

    void SetUp() override {
        if (!std::filesystem::is_directory(baseFor(GetParam()))) GTEST_SKIP() << "no memory file system here";
        for (int i = 0; i < 40; ++i) {
            const std::string name = std::string("f").append(std::to_string(i));
            tree.file(name, std::string(static_cast<std::size_t>(i * 997 % 5000), static_cast<char>('a' + i % 26)),
                      TempTree::FixedTime + i);
            names.push_back(name);
        }
        tree.file("empty", "");
        tree.file("big", std::string(70000, 'b'));
        tree.dir("folder");
        names.insert(names.end(), {"empty", "big", "folder", "missing"});
        std::error_code linkError;
        std::filesystem::create_symlink(tree.root() / "f1", tree.root() / "link", linkError);
        if (!linkError) names.push_back("link");
#ifndef _WIN32
        ASSERT_EQ(::mkfifo(tree.str("pipe").c_str(), 0644), 0);
        names.push_back("pipe");
#endif
        auto looked = fs::statNoFollow(tree.str());
        ASSERT_TRUE(looked);
        auto d = fs::Directory::open(tree.str(), *looked, false);
        ASSERT_TRUE(d);
        dir = std::move(*d);
    }

    std::vector<std::string> pathsFor() const {
        std::vector<std::string> paths;
        for (const auto& n : names) paths.push_back(tree.str(n));
        return paths;
    }

    // Opens and reads every name through calls, then one call at a time,
    // and expects the same from both.
    void expectSameAsSingleCalls(fs::CallBatch& calls);

    TempTree tree;
    std::vector<std::string> names;
    fs::Directory dir;
};

TEST_P(CallBatchTest, GroupedCallsGiveWhatSingleCallsGive) {
    fs::CallBatch calls;
    if (!calls.grouped()) GTEST_SKIP() << "calls are not grouped on this host: each is made on its own";
    expectSameAsSingleCalls(calls);
}

void CallBatchTest::expectSameAsSingleCalls(fs::CallBatch& calls) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    std::vector<std::string> paths = pathsFor();
    std::vector<Result<fs::File>> grouped(names.size());
    calls.openFiles(dir, views, paths, grouped);

    std::vector<const fs::File*> open;
    std::vector<fs::File*> readers;
    std::vector<Result<fs::File>> single;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        single.push_back(dir.openFile(names[i], tree.str(names[i]), false));
        ASSERT_EQ(grouped[i].has_value(), single[i].has_value());
        if (!grouped[i]) {
            EXPECT_EQ(text(grouped[i].error()), text(single[i].error()));
            continue;
        }
        EXPECT_EQ(grouped[i]->path(), tree.str(names[i]));
        open.push_back(&*grouped[i]);
        readers.push_back(&*grouped[i]);
    }
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::span<std::uint8_t>> buffers;
    for (std::size_t t = 0; t < open.size(); ++t) {
        auto info = open[t]->info();
        ASSERT_TRUE(info);
        storage.emplace_back(static_cast<std::size_t>(info->isDir() ? 16 : info->size + 1));
    }
    for (auto& s : storage) buffers.emplace_back(s);
    std::vector<Result<std::size_t>> got(readers.size());
    calls.reads(readers, buffers, got);

    std::size_t t = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!single[i]) continue;
        SCOPED_TRACE(names[i]);
        std::vector<std::uint8_t> again(buffers[t].size());
        auto expected = single[i]->read(again);
        ASSERT_EQ(got[t].has_value(), expected.has_value());
        if (expected) {
            ASSERT_EQ(*got[t], *expected);
            EXPECT_TRUE(std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(*expected),
                                   buffers[t].begin()));
            // The read moved the file's position, as a read does: the next finds the end.
            std::uint8_t more[1];
            auto next = readers[t]->read(more);
            EXPECT_TRUE(!next || *next == 0);
        } else {
            EXPECT_EQ(text(got[t].error()), text(expected.error()));
        }
        ++t;
    }
}

TEST_P(CallBatchTest, EveryKindOfNameIsMetAndEveryFileClosed) {
    fs::CallBatch calls;
    const bool grouped = calls.grouped();
    const std::vector<std::string_view> views(names.begin(), names.end());
    std::vector<std::string> paths = pathsFor();
    std::vector<Result<fs::File>> out(names.size());
    calls.openFiles(dir, views, paths, out);
    auto at = [&](std::string_view n) -> Result<fs::File>& {
        return out[static_cast<std::size_t>(std::find(names.begin(), names.end(), n) - names.begin())];
    };
    ASSERT_FALSE(at("missing").has_value());
    EXPECT_NE(text(at("missing").error()).find("open " + tree.str("missing") + ": "), std::string::npos);
    if (std::find(names.begin(), names.end(), "link") != names.end()) {
        EXPECT_FALSE(at("link").has_value());
    }
    // POSIX opens a folder for reading like a file; Windows does not.
    const bool foldersOpen = !hostPaths().windows;
    ASSERT_EQ(at("folder").has_value(), foldersOpen);
    ASSERT_TRUE(at("big").has_value());

    std::vector<fs::File> files;
    for (auto& r : out) {
        if (r) files.push_back(std::move(*r));
    }
    const std::vector<const fs::File*> open = [&] {
        std::vector<const fs::File*> v;
        for (const auto& f : files) v.push_back(&f);
        return v;
    }();
    std::vector<fs::Kind> kinds;
    for (const fs::File* f : open) {
        auto i = f->info();
        ASSERT_TRUE(i);
        kinds.push_back(i->kind);
    }
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), fs::Kind::Directory), foldersOpen ? 1 : 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), fs::Kind::Regular), 42);

#ifndef _WIN32
    auto openCount = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = openCount();
    const std::size_t mine = files.size();
    calls.closeAll(files);
    EXPECT_EQ(openCount(), before - mine) << (grouped ? "grouped" : "one by one");
#else
    (void)grouped;
    calls.closeAll(files);
#endif
}

#if MAPPACK_IO_URING
// Calls the ring sends only in part, or not at all, are made on their own;
// a ring that refuses them is not used again.
TEST_P(CallBatchTest, CallsTheRingSendsInPartOrNotAtAllGiveTheSameResults) {
    const struct {
        const char* what;
        SubmitMode mode;
        bool groupedAfter;
    } cases[] = {
        {"one call per submission", SubmitMode::OneAtATime, true},
        {"every submission refused", SubmitMode::Refuse, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::CallBatch calls;
        if (!calls.grouped()) GTEST_SKIP() << "calls are not grouped on this host: each is made on its own";
        submitMode = c.mode;
        submissions = 0;
        expectSameAsSingleCalls(calls);
        submitMode = SubmitMode::Pass;
        EXPECT_GT(submissions.load(), 0);
        EXPECT_EQ(calls.grouped(), c.groupedAfter);
    }
}

// Where the ring cannot be set up, every call is made on its own, with the
// same results.
TEST_P(CallBatchTest, WhereNoRingCanBeSetUpEachCallIsMadeOnItsOwn) {
    for (const int refusal : {EPERM, ENOSYS, ENOMEM}) {
        SCOPED_TRACE(refusal);
        setupRefusal = refusal;
        fs::CallBatch calls;
        const bool grouped = calls.grouped();
        setupRefusal = 0;
        EXPECT_FALSE(grouped);
        expectSameAsSingleCalls(calls);
        EXPECT_FALSE(calls.grouped()) << "set up only once";
    }
}

// Only the first page of a file bigger than the read is in memory: the ring's
// read, which takes only what needs no waiting, stops at that page, short of
// what was asked; the read must still give all that read() gives, or a file
// that grew since its status would pass for one that ended there.
TEST(CallBatchPages, AReadStoppedAtAPageNotInMemoryReadsOn) {
    fs::CallBatch calls;
    if (!calls.grouped()) GTEST_SKIP() << "calls are not grouped on this host: each is made on its own";
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    TempTree tree;
    std::string content(3 * page, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    tree.file("paged", content);
    const std::string path = tree.str("paged");
    {
        // Out of memory, then only its first page back in, with no read-ahead.
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
        std::vector<char> first(page);
        ASSERT_EQ(::pread(fd, first.data(), page, 0), static_cast<ssize_t>(page));
        void* map = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        unsigned char in[3] = {};
        ASSERT_EQ(::mincore(map, content.size(), in), 0);
        ::munmap(map, content.size());
        ::close(fd);
        if (!(in[0] & 1) || (in[1] & 1)) GTEST_SKIP() << "this file system keeps every page in memory";
    }
    auto looked = fs::statNoFollow(tree.str());
    ASSERT_TRUE(looked);
    auto dir = fs::Directory::open(tree.str(), *looked, false);
    ASSERT_TRUE(dir);
    const std::string_view name = "paged";
    std::string paths[] = {path};
    Result<fs::File> opened[1];
    calls.openFiles(*dir, std::span(&name, 1), paths, opened);
    ASSERT_TRUE(opened[0]);
    std::vector<std::uint8_t> buffer(page + 1);
    fs::File* readers[] = {&*opened[0]};
    const std::span<std::uint8_t> buffers[] = {buffer};
    Result<std::size_t> got[1];
    calls.reads(readers, buffers, got);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(*got[0], page + 1);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin()));
}
#endif

#ifndef _WIN32
// What the read-ahead archives is what the walk alone archives, on each way
// its calls can go: every field of every record, of files, of links (the
// target's bytes and mode under the link's own name and time), and of objects
// that change between the listing and the read (archived as they are then).

constexpr std::int64_t FileTime = 1577880000;     // 2020-01-01 12:00:00 UTC
constexpr std::int64_t LinkTime = 1717243200;     // 2024-06-01 12:00:00 UTC
constexpr std::int64_t ChangedTime = 1656676800;  // 2022-07-01 12:00:00 UTC
constexpr std::int64_t RootTime = 1600000000;

void setOwnTime(const std::string& path, std::int64_t t) {
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeLink(const TempTree& tree, const std::string& target, const std::string& name, std::int64_t t) {
    ASSERT_EQ(::symlink(target.c_str(), tree.str(name).c_str()), 0) << name;
    setOwnTime(tree.str(name), t);
}

// An entry as a reader must see it, from the tree as it is after the run.
struct WantedEntry {
    std::string name;
    bool dir = false;
    std::int64_t mtime = 0;
    std::uint32_t mode = 0;  // type and permission bits, as in the external attributes
    Bytes data;
};

WantedEntry wantedEntry(const TempTree& tree, const std::string& name) {
    WantedEntry e;
    e.name = name;
    struct stat own {};
    EXPECT_EQ(::lstat(tree.str(name).c_str(), &own), 0) << name;
    e.mtime = own.st_mtime;
    e.mode = own.st_mode & 0xFFFF;
    if (S_ISLNK(own.st_mode)) {
        struct stat through {};
        EXPECT_EQ(::stat(tree.str(name).c_str(), &through), 0) << name;
        e.mode = through.st_mode & 0xFFFF;
    }
    e.data = test::readAll(tree.root() / name);
    return e;
}

std::pair<std::uint16_t, std::uint16_t> dosTimeAndDate(std::int64_t unixSeconds) {
    const auto t = static_cast<time_t>(unixSeconds);
    struct tm utc {};
    ::gmtime_r(&t, &utc);
    return {static_cast<std::uint16_t>(utc.tm_sec / 2 + (utc.tm_min << 5) + (utc.tm_hour << 11)),
            static_cast<std::uint16_t>(utc.tm_mday + ((utc.tm_mon + 1) << 5) + ((utc.tm_year + 1900 - 1980) << 9))};
}

void expectArchive(const Bytes& b, const std::vector<WantedEntry>& want) {
    using test::expectFields;
    std::vector<std::size_t> localAt;
    std::size_t at = 0;
    for (const WantedEntry& e : want) {
        SCOPED_TRACE(e.name);
        const std::size_t n = e.name.size();
        const auto [time, date] = dosTimeAndDate(e.mtime);
        localAt.push_back(at);
        expectFields(b, at, {
            {"local signature", 0, 4, 0x04034B50},
            {"version needed", 4, 2, 20},
            {"flags", 6, 2, e.dir ? 0u : 0x0008u},
            {"method", 8, 2, 0},
            {"time", 10, 2, time},
            {"date", 12, 2, date},
            {"CRC-32", 14, 4, 0},
            {"compressed size", 18, 4, 0},
            {"size", 22, 4, 0},
            {"name length", 26, 2, n},
            {"extra length", 28, 2, 9},
            {"timestamp id", 30 + n, 2, 0x5455},
            {"timestamp size", 32 + n, 2, 5},
            {"timestamp flags", 34 + n, 1, 1},
            {"modification time", 35 + n, 4, static_cast<std::uint32_t>(e.mtime)},
        });
        ASSERT_GE(b.size(), at + 39 + n + e.data.size() + (e.dir ? 0 : 16));
        EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 30),
                              b.begin() + static_cast<std::ptrdiff_t>(at + 30 + n)), e.name);
        at += 39 + n;
        if (e.dir) continue;
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), b.begin() + static_cast<std::ptrdiff_t>(at)));
        at += e.data.size();
        expectFields(b, at, {
            {"descriptor signature", 0, 4, 0x08074B50},
            {"descriptor CRC-32", 4, 4, checksum::crc32(0, e.data)},
            {"descriptor compressed size", 8, 4, e.data.size()},
            {"descriptor size", 12, 4, e.data.size()},
        });
        at += 16;
    }
    const std::size_t cdOffset = at;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const WantedEntry& e = want[i];
        SCOPED_TRACE(e.name);
        const std::size_t n = e.name.size();
        const auto [time, date] = dosTimeAndDate(e.mtime);
        const std::uint32_t attrs =
            (e.mode << 16) | (e.dir ? 0x10u : 0u) | ((e.mode & 0200) ? 0u : 0x01u);
        expectFields(b, at, {
            {"central signature", 0, 4, 0x02014B50},
            {"version made by", 4, 2, 0x0314},
            {"version needed", 6, 2, 20},
            {"flags", 8, 2, e.dir ? 0u : 0x0008u},
            {"method", 10, 2, 0},
            {"time", 12, 2, time},
            {"date", 14, 2, date},
            {"CRC-32", 16, 4, e.dir ? 0u : checksum::crc32(0, e.data)},
            {"compressed size", 20, 4, e.data.size()},
            {"size", 24, 4, e.data.size()},
            {"name length", 28, 2, n},
            {"extra length", 30, 2, 9},
            {"comment length", 32, 2, 0},
            {"disk number start", 34, 2, 0},
            {"internal attributes", 36, 2, 0},
            {"external attributes", 38, 4, attrs},
            {"local header offset", 42, 4, localAt[i]},
            {"timestamp id", 46 + n, 2, 0x5455},
            {"timestamp size", 48 + n, 2, 5},
            {"timestamp flags", 50 + n, 1, 1},
            {"modification time", 51 + n, 4, static_cast<std::uint32_t>(e.mtime)},
        });
        ASSERT_GE(b.size(), at + 55 + n);
        EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 46),
                              b.begin() + static_cast<std::ptrdiff_t>(at + 46 + n)), e.name);
        at += 55 + n;
    }
    ASSERT_EQ(b.size(), at + 22);
    expectFields(b, at, {
        {"end signature", 0, 4, 0x06054B50},
        {"disk", 4, 2, 0},
        {"central directory's disk", 6, 2, 0},
        {"entries on this disk", 8, 2, want.size()},
        {"entries", 10, 2, want.size()},
        {"central directory size", 12, 4, at - cdOffset},
        {"central directory offset", 16, 4, cdOffset},
        {"comment length", 20, 2, 0},
    });
}

// The archive as it is written, with a say before each write: the first one,
// the root's entry, comes after the root is listed and before any file of it
// is opened, by the walk or by the read-ahead.
class ObservedSink final : public ByteSink {
public:
    explicit ObservedSink(std::function<void(std::size_t)> before) : before_(std::move(before)) {}
    Result<> write(ByteView data) override {
        before_(writes_++);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
    Bytes bytes;

private:
    std::function<void(std::size_t)> before_;
    std::size_t writes_ = 0;
};

TEST(ReadPaths, EveryRecordIsWhatTheTreeHoldsWhicheverWayTheFilesAreRead) {
    struct Path {
        const char* what;
        bool readAhead;
        // Until this holds, the walk waits at its first file: the reader has
        // then taken the folder its way.
        std::function<bool()> readerWent;
        std::function<void()> arrange = [] {};
    };
    std::vector<Path> paths = {
        {"the walk alone", false, nullptr},
        {"read ahead", true, nullptr},
    };
#if MAPPACK_IO_URING
    const bool ringHere = fs::CallBatch().grouped();
    paths.push_back({"read ahead, no ring can be set up", true, [] { return setups.load() > 0; },
                     [] { setupRefusal = EPERM; }});
    if (ringHere) {
        paths.push_back({"read ahead in grouped calls", true, [] { return submissions.load() > 0; }});
        paths.push_back({"read ahead, the ring takes one call per submission", true,
                         [] { return submissions.load() > 0; }, [] { submitMode = SubmitMode::OneAtATime; }});
        paths.push_back({"read ahead, the ring refuses every submission", true,
                         [] { return submissions.load() > 0; }, [] { submitMode = SubmitMode::Refuse; }});
    }
#endif
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        TempTree tree;
        // Enough files for the reader to take them in groups, read-only and
        // executable among them, and one too big to be read ahead.
        std::vector<std::string> names = {"big"};
        tree.file("big", std::string(70000, 'b'), FileTime);
        for (int i = 0; i < 20; ++i) {
            const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
            tree.file(name, std::string(static_cast<std::size_t>(i * 311 + 1), static_cast<char>('a' + i)),
                      FileTime + 2 * i);
            names.push_back(name);
        }
        ASSERT_EQ(::chmod(tree.str("f02").c_str(), 0600), 0);
        ASSERT_EQ(::chmod(tree.str("f04").c_str(), 0444), 0);
        ASSERT_EQ(::chmod(tree.str("f08").c_str(), 0755), 0);
        // Links to a small file, to the big one, and to another link, each
        // with a time of its own.
        makeLink(tree, "f03", "l-file", LinkTime);
        makeLink(tree, "big", "l-big", LinkTime + 2);
        makeLink(tree, "l-file", "l-chain", LinkTime + 4);
        names.insert(names.end(), {"l-big", "l-chain", "l-file"});
        tree.touch("", RootTime);
        struct stat root {};
        ASSERT_EQ(::lstat(tree.str().c_str(), &root), 0);

        // Between the listing and the reads: files grow and shrink and take a
        // new time and mode, a file becomes a link, a link takes a new time.
        auto change = [&] {
            {
                std::FILE* f = std::fopen(tree.str("f05").c_str(), "ab");
                ASSERT_NE(f, nullptr);
                std::fputs(std::string(100, '+').c_str(), f);
                std::fclose(f);
                tree.touch("f05", ChangedTime);
                ASSERT_EQ(::chmod(tree.str("f05").c_str(), 0640), 0);
            }
            ASSERT_EQ(::truncate(tree.str("f06").c_str(), 1), 0);
            tree.touch("f06", ChangedTime + 2);
            makeLink(tree, "f00", "f07.new", ChangedTime + 4);
            ASSERT_EQ(::rename(tree.str("f07.new").c_str(), tree.str("f07").c_str()), 0);
            setOwnTime(tree.str("l-file"), ChangedTime + 6);
            {
                std::FILE* f = std::fopen(tree.str("big").c_str(), "ab");
                ASSERT_NE(f, nullptr);
                std::fputs(std::string(5000, '+').c_str(), f);
                std::fclose(f);
                tree.touch("big", FileTime);
            }
        };
        bool readerWent = true;
        ObservedSink sink([&](std::size_t write) {
            if (write == 0) change();
            if (write == 1 && p.readerWent) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!p.readerWent() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                readerWent = p.readerWent();
            }
        });
#if MAPPACK_IO_URING
        submissions = 0;
        setups = 0;
#endif
        p.arrange();
        {
            auto readAhead = ReadAhead::start();
            ASSERT_TRUE(readAhead);
            auto r = compressDir(tree.str(), sink, {}, {}, nullptr, p.readAhead ? readAhead->get() : nullptr);
            EXPECT_TRUE(r) << r.error().text;
        }
#if MAPPACK_IO_URING
        setupRefusal = 0;
        submitMode = SubmitMode::Pass;
#endif
        EXPECT_TRUE(readerWent) << "the reader never took the folder its way";

        std::vector<WantedEntry> want;
        WantedEntry top;
        top.name = "./";
        top.dir = true;
        top.mtime = RootTime;
        top.mode = root.st_mode & 0xFFFF;
        want.push_back(top);
        for (const std::string& name : names) want.push_back(wantedEntry(tree, name));
        // What the changes made of the tree, for the reader of this test.
        ASSERT_EQ(want[1 + 8].name, "f07");
        EXPECT_EQ(want[1 + 8].mtime, ChangedTime + 4);
        EXPECT_EQ(want[1 + 8].data, test::readAll(tree.root() / "f00"));
        EXPECT_EQ(want.back().name, "l-file");
        EXPECT_EQ(want.back().mtime, ChangedTime + 6);
        expectArchive(sink.bytes, want);
    }
}

// A root that is a link to a file is archived as the entry "." with the
// target's bytes and mode and the link's own time.
TEST(ReadPaths, ARootThatIsALinkToAFileIsArchivedUnderItsOwnTime) {
    TempTree tree;
    tree.file("target", "target bytes", FileTime);
    makeLink(tree, "target", "ln", LinkTime);
    VectorSink sink;
    auto r = compressDir(tree.str("ln"), sink, {});
    ASSERT_TRUE(r) << r.error().text;
    WantedEntry e = wantedEntry(tree, "ln");
    EXPECT_EQ(e.mtime, LinkTime);
    e.name = ".";
    expectArchive(sink.bytes, {e});
}
#endif

INSTANTIATE_TEST_SUITE_P(Folders, CallBatchTest, ::testing::Values("temporary", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mappack
