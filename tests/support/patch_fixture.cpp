/*
 * Builds a folder with three sealed packages and two patches that turn the base into the target.
 * The packages are sealed first, since finishing a patch reads the identities of base and target
 * from disk. Folder and path live in file-level variables, so one fixture exists at a time.
 */
#include "patch_fixture.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "delta/patch_file.h"
#include "patches.h"
#include "temp_tree.h"

namespace {

std::unique_ptr<mappack::test::TempTree> tree;
// The caller's pointer points into this string, so the next successful build invalidates it.
std::string path;

}  // namespace

extern "C" const char* fixture_make_patch(const uint8_t key[32]) {
    using namespace mappack;
    // Replacing an earlier tree deletes its folder. After a failure below, the new folder stays
    // until fixture_remove or the next call.
    tree = std::make_unique<test::TempTree>();
    SealingKey k;
    std::copy_n(key, 32, k.mutableBytes().begin());
    // The target: some of the base moved about, some new bytes.
    const Bytes base = test::randomBytes(3 << 20, 21);
    const Bytes fresh = test::randomBytes(70'000, 22);
    Bytes target(base.begin() + (1 << 20), base.end());
    target.insert(target.end(), fresh.begin(), fresh.end());
    target.insert(target.end(), base.begin(), base.begin() + 5000);
    test::sealTo(tree->root() / "base.mpk", base, k);
    test::sealTo(tree->root() / "target.mpk", target, k);
    test::sealTo(tree->root() / "other.mpk", test::zipOf({{"tile", test::randomBytes(1000, 23)}}), k);
    // signed.patch is p.patch carrying a signature text, which an apply without trusted keys only puts beside.
    for (const char* name : {"p.patch", "signed.patch"}) {
        auto w = delta::PatchWriter::create(tree->str(name), k);
        if (!w) return nullptr;
        if (std::string_view(name) == "signed.patch") (*w)->signature("untrusted comment: fixture\n");
        // Kind, length, then offset in base for a copy. In order they must spell out target:
        // 2097152 + 70000 + 5000 = 2172152 bytes.
        const delta::Op ops[] = {{delta::OpKind::Copy, (2 << 20), 1 << 20},
                                 {delta::OpKind::Insert, fresh.size(), 0},
                                 {delta::OpKind::Copy, 5000, 0}};
        for (const delta::Op& op : ops) {
            if (!(*w)->op(op)) return nullptr;
        }
        if (!(*w)->data(fresh) || !(*w)->tree({})) return nullptr;
        if (!(*w)->finish(test::identityOf(tree->root() / "base.mpk"), test::identityOf(tree->root() / "target.mpk"))) {
            return nullptr;
        }
    }
    path = (tree->root() / "").string();
    return path.c_str();
}

extern "C" void fixture_remove(void) { tree.reset(); }
