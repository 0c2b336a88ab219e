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

}  // namespace

extern "C" int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
    using Init = int (*)(unsigned, struct io_uring*, unsigned);
    static const Init real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "io_uring_queue_init"));
    if (const int e = setupRefusal.load()) return -e;
    return real(entries, ring, flags);
}

extern "C" int io_uring_submit(struct io_uring* ring) {
    using Submit = int (*)(struct io_uring*);
    static const Submit real = reinterpret_cast<Submit>(::dlsym(RTLD_NEXT, "io_uring_submit"));
    switch (submitMode.load()) {
        case SubmitMode::Pass:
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
#include "platform/fs.h"
#include "support/temp_tree.h"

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
        auto looked = fs::lstat(tree.str());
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
    auto looked = fs::lstat(tree.str());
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

INSTANTIATE_TEST_SUITE_P(Folders, CallBatchTest, ::testing::Values("temporary", "memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mappack
