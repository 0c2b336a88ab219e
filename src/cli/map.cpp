#include "cli/map.h"

#include "base/paths.h"
#include "base/threads.h"
#include "base/hex.h"
#include "cli/exit_status.h"
#include "cli/progress_line.h"
#include "cli/flags.h"
#include "pack/package.h"
#include "platform/console.h"
#include "platform/crypto.h"

namespace mappack {

Result<> PackageMap(const std::string& mapDir, const SealingKey& key, const PackageSigning* signing) {
    const std::string outName = outputNameFor(mapDir);
    auto started = ProgressLine::startIfTerminal();
    if (!started) return passUp(started);
    std::unique_ptr<ProgressLine>& progress = *started;
    auto printDigest = [&](const crypto::Md5Digest& d) {
        if (progress) progress->stop();
        console::writeError("md5 " + hexDigest(d) + "\n");
    };
    // The line is gone before a failure is printed too.
    return writePackage(mapDir, outName, key, printDigest, progress ? &progress->counters() : nullptr, signing);
}

namespace {

// One line of the trace: "\tname (pack/archive.cpp:120)\n".
void appendFrame(std::string& text, std::string_view name, const std::source_location& where) {
    text.append("\t").append(name).append(" (").append(sourceFileName(where)).append(":");
    text.append(std::to_string(where.line())).append(")\n");
}

}  // namespace

std::string failureBlock(const Failure& f) {
    std::string text = "panic: ";
    for (char c : f.text) {
        text += c;
        if (c == '\n') text += '\t';
    }
    text += "\n\ntrace:\n";
    // A failure made by hand, with no origin, has none to show.
    if (f.origin.line() != 0) appendFrame(text, functionName(f.origin), f.origin);
    for (const Failure::Context& c : f.context) appendFrame(text, c.what, c.where);
    if (!f.thread.empty()) text.append("\ton the ").append(f.thread).append(" thread\n");
    text += "\tmain\n";
    return text;
}

Result<MapEnd> flagsEnd(const FlagSet::Stop& stop) {
    switch (stop.why) {
        case FlagSet::Stop::Why::Help: return MapEnd::HelpShown;
        case FlagSet::Stop::Why::UndefinedFlag:
        case FlagSet::Stop::Why::MissingArgument:
        case FlagSet::Stop::Why::BadSyntax: break;
    }
    return std::unexpected(Failure(stop.text, FailureKind::Usage));
}

namespace {

// A failure of the run, told as its panic block.
std::unexpected<Failure> panic(Failure f) {
    console::writeError(failureBlock(f));
    return std::unexpected(std::move(f));
}

Result<MapEnd> mappackRun(const std::vector<std::string>& args) {
    std::string mapDir;
    FlagSet flags(args.empty() ? std::string() : args[0]);
    flags.stringOption("c", "地图包路径", &mapDir);
    std::span<const std::string> rest(args);
    if (!rest.empty()) rest = rest.subspan(1);
    if (auto stop = flags.parse(rest)) {
        // The usage, or the flag's fault and the usage: as it is, not as a panic.
        console::writeError(stop->text);
        return flagsEnd(*stop);
    }
    if (mapDir.empty()) {
        console::writeError(console::localTimestamp() + "未输入地图包路径 -c\n");
        return MapEnd::NoMapGiven;
    }
    // The key is checked before anything is created.
    auto key = loadSealingKey();
    if (!key) return panic(std::move(key.error()));
    auto signing = loadPackageSigning();
    if (!signing) return panic(std::move(signing.error()));
    if (auto r = PackageMap(mapDir, *key, *signing ? &**signing : nullptr); !r) return panic(std::move(r.error()));
    return MapEnd::Packaged;
}

}  // namespace

int runMappack(const std::vector<std::string>& args) try {
    return mappackStatus(mappackRun(args));
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporary, and the memory is free again.
    return mappackStatus(panic(outOfMemory()));
}

}  // namespace mappack
