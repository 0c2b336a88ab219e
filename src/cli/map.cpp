#include "cli/map.h"

#include "base/paths.h"
#include "base/threads.h"
#include "base/hex.h"
#include "cli/progress_line.h"
#include "cli/flags.h"
#include "pack/package.h"
#include "platform/console.h"
#include "platform/crypto.h"

namespace mappack {

Result<> PackageMap(const std::string& mapDir, const SealingKey& key) {
    const std::string outName = outputNameFor(mapDir);
    auto started = ProgressLine::startIfTerminal();
    if (!started) return passUp(started);
    std::unique_ptr<ProgressLine>& progress = *started;
    auto printDigest = [&](const crypto::Md5Digest& d) {
        if (progress) progress->stop();
        console::writeError("md5 " + hexDigest(d) + "\n");
    };
    // The line is gone before a failure is printed too.
    return traced(writePackage(mapDir, outName, key, printDigest, progress ? &progress->counters() : nullptr));
}

std::string failureBlock(const Failure& f) {
    std::string text = "panic: ";
    for (char c : f.text) {
        text += c;
        if (c == '\n') text += '\t';
    }
    text += "\n\ntrace:\n";
    for (const std::string& frame : f.trace) text += "\t" + frame + "\n";
    text += "\tmain\n";
    return text;
}

int runMappack(const std::vector<std::string>& args) try {
    std::string mapDir;
    FlagSet flags(args.empty() ? std::string() : args[0]);
    flags.stringOption("c", "地图包路径", &mapDir);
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
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporary, and the memory is free again.
    console::writeError(failureBlock(outOfMemory()));
    return 2;
}

}  // namespace mappack
