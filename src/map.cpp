/*
 * Turns a map folder into one encrypted package, from the command line down to the exit status.
 * runMappack parses -c, loads the key and calls PackageMap, which compresses the folder under the
 * output name, then reads that archive back and encrypts it through DigestingSink into a
 * replacement that commit puts under the same name. Failures come back as Result values and are
 * printed by failureBlock, with status 2.
 */
#include "map.h"

#include "archive.h"
#include "flags.h"
#include "paths.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace mappack {

namespace {

// Feeds the package to its file and to the digest in the same pass.
class DigestingSink final : public ByteSink {
public:
    DigestingSink(ByteSink& out, crypto::Md5& md5) : out_(out), md5_(md5) {}
    Result<> write(ByteView data) override {
        // The digest goes first, so a block it fails on never reaches the file.
        if (auto r = md5_.update(data); !r) return r;
        return out_.write(data);
    }

private:
    ByteSink& out_;
    crypto::Md5& md5_;
};

std::string hexDigest(const crypto::Md5Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        // High half first: 0xAF gives "af".
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

}  // namespace

Result<> PackageMap(const std::string& mapDir, const SealingKey& key) {
    const std::string outName = outputNameFor(mapDir);

    if (auto r = compressDir(mapDir, outName); !r) return passUp(r, "PackageMap");

    auto archive = fs::File::openRead(outName);
    if (!archive) return passUp(archive, "PackageMap");
    auto info = archive->info();
    if (!info) return passUp(info, "PackageMap");

    // The package goes to a temporary that replaces the archive only once it is
    // complete: a failure from here on leaves the whole archive in place.
    auto replacement = fs::Replacement::begin(outName, info->perm);
    if (!replacement) return passUp(replacement, "PackageMap");
    auto md5 = crypto::Md5::create();
    if (!md5) return passUp(md5, "PackageMap");
    DigestingSink sink(replacement->file(), *md5);
    if (auto r = encryptZipAESGCM(*archive, info->size, key, sink); !r) return passUp(r, "PackageMap");
    auto digest = md5->finish();
    if (!digest) return passUp(digest, "PackageMap");
    // The replacement takes this same name, and Windows can refuse that while the old file is
    // open.
    archive->close();

    // Printed before the commit, so only exit status 0 tells that the package is in place.
    console::writeError("md5 " + hexDigest(*digest) + "\n");

    if (auto r = replacement->commit(); !r) return passUp(r, "PackageMap");
    return {};
}

std::string failureBlock(const Failure& f) {
    std::string text = "panic: ";
    for (char c : f.text) {
        text += c;
        // Later lines of a message stay indented: in "a\nb" the b is printed behind a tab.
        if (c == '\n') text += '\t';
    }
    text += "\n\ntrace:\n";
    for (const std::string& frame : f.trace) text += "\t" + frame + "\n";
    text += "\tmain\n";
    return text;
}

int runMappack(const std::vector<std::string>& args) {
    std::string mapDir;
    FlagSet flags(args.empty() ? std::string() : args[0]);
    flags.stringOption("c", "地图包路径", &mapDir);
    // subspan(1) on an empty span is undefined, so an empty argument list is left as it is.
    std::span<const std::string> rest(args);
    if (!rest.empty()) rest = rest.subspan(1);
    if (auto stop = flags.parse(rest)) {
        console::writeError(stop->text);
        return stop->status;
    }
    if (mapDir.empty()) {
        console::writeError(console::localTimestamp() + "未输入地图包路径 -c\n");
        return 1;
    }
    // The key is checked before anything is created.
    auto key = loadSealingKey();
    if (!key) {
        console::writeError(failureBlock(key.error()));
        return 2;
    }
    if (auto r = PackageMap(mapDir, *key); !r) {
        console::writeError(failureBlock(r.error()));
        return 2;
    }
    return 0;
}

}  // namespace mappack
