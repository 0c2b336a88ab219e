#include "open/open_run.h"

#include <cstdio>
#include <optional>

#include "base/threads.h"
#include "core/hex.h"
#include "core/output.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/seal.h"
#include "open/extract.h"
#include "open/opened_package.h"
#include "open/package_reader.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace mappack {

namespace {

constexpr const char* Usage =
    "Usage: mappack-open -t PACKAGE | -l PACKAGE | -o ARCHIVE PACKAGE | -x DIR PACKAGE | -u DIR PACKAGE\n"
    "  -t          check everything, write nothing\n"
    "  -l          list the entries, after the same checks\n"
    "  -o ARCHIVE  write the plain zip archive\n"
    "  -x DIR      extract the tree into DIR (created if missing)\n"
    "  -u DIR      replace the tree at DIR with the package's, in one step\n"
    "  -h, --help  show this help\n"
    "The key is read as mappack reads it: MAPPACK_KEY or MAPPACK_KEY_FILE.\n"
    "Exit status: 0 the package holds, 1 it is refused, 2 usage, key or I/O problems.\n";

// The exit statuses, as the usage text states them.
constexpr int ExitHolds = 0;
constexpr int ExitRefused = 1;
constexpr int ExitTrouble = 2;

std::unexpected<Failure> usageFailure(std::string text) {
    Failure f{std::move(text) + "; see mappack-open -h", {}, FailureKind::Usage};
    return std::unexpected(std::move(f));
}

// The one place a failure becomes a line on standard error and a status. A
// refusal names the package it refuses.
int exitWith(const Failure& f, const std::string& package) {
    std::string line = "mappack-open: ";
    const std::string text = isRefusal(f) ? package + ": " + f.text : f.text;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    console::writeError(line + "\n");
    return isRefusal(f) ? ExitRefused : ExitTrouble;
}

enum class Mode { Check, List, WriteArchive, Extract, Update };

struct Options {
    Mode mode = Mode::Check;
    std::string target;  // -o's archive, -x's or -u's directory
    std::string package;
};

Result<> writeOut(const std::string& text) {
    if (!console::writeOutput(text)) return fail("write standard output: failed");
    return {};
}

// nullopt after help.
Result<std::optional<Options>> parse(const std::vector<std::string>& args) {
    Options o;
    bool modeGiven = false;
    bool onlyOperands = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyOperands || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyOperands = true;
        } else if (a == "-h" || a == "--help") {
            return std::nullopt;
        } else if (a == "-t" || a == "-l" || a == "-o" || a == "-x" || a == "-u") {
            if (modeGiven) return usageFailure("give only one of -t, -l, -o and -x, or -u");
            modeGiven = true;
            o.mode = a == "-t"   ? Mode::Check
                     : a == "-l" ? Mode::List
                     : a == "-o" ? Mode::WriteArchive
                     : a == "-x" ? Mode::Extract
                                 : Mode::Update;
            if (o.mode != Mode::Check && o.mode != Mode::List) {
                if (i + 1 >= args.size() || args[i + 1].empty()) return usageFailure(a + " needs an argument");
                o.target = args[++i];
            }
        } else {
            return usageFailure("unknown option " + a);
        }
    }
    if (!modeGiven) return usageFailure("give one of -t, -l, -o and -x, or -u");
    if (operands.size() != 1 || operands[0].empty()) return usageFailure("give exactly one package");
    o.package = operands[0];
    return o;
}

std::string listLine(const EntryIndex& entries, std::size_t i) {
    const IndexedEntry& e = entries[i];
    char head[64];
    std::snprintf(head, sizeof head, "%c %12llu %04u-%02u-%02u %02u:%02u:%02u ", e.isDir ? 'd' : 'f',
                  static_cast<unsigned long long>(e.size), 1980u + (e.dosDate >> 9), (e.dosDate >> 5) & 15u,
                  e.dosDate & 31u, e.dosTime >> 11, (e.dosTime >> 5) & 63u, 2u * (e.dosTime & 31u));
    return head + std::string(entries.nameView(i)) + "\n";
}

Result<> check(PackageReader reader, const SealingKey& key, bool list, ProgressLine* progress) {
    auto package = OpenedPackage::open(std::move(reader), key.bytes(), {.digest = true});
    if (!package) return passUp(package);
    if (progress) progress->stop();
    const EntryIndex& entries = (*package)->entries();
    std::uint64_t files = 0, bytes = 0;
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isDir) {
            ++files;
            bytes += entries[i].size;
        }
        if (!list) continue;
        out += listLine(entries, i);
        if (out.size() >= (64 << 10)) {
            if (auto r = writeOut(out); !r) return r;
            out.clear();
        }
    }
    if (!list) {
        auto md5 = (*package)->md5();
        if (!md5) return passUp(md5);
        out = "md5 " + hexDigest(*md5) + "\nok: " + std::to_string(entries.size()) + " entries, " +
              std::to_string(files) + " files, " + std::to_string(bytes) + " bytes\n";
    }
    return writeOut(out);
}

Result<> writeArchive(PackageReader reader, const SealingKey& key, const std::string& target) {
    // Written to the output only once every check has held.
    auto output = Output::open(target);
    if (!output) return passUp(output);
    BufferedSink out(output->file(), 1 << 20);
    auto package = OpenedPackage::open(std::move(reader), key.bytes(), {.plain = &out});
    if (!package) return passUp(package);
    if (auto r = output->makeDurable(); !r) return traced(std::move(r));
    return traced(output->swap());
}

Result<> extractWith(Extraction& extraction, PackageReader& reader, const SealingKey& key) {
    // Pass 1 checks everything, and what is in the way in the directory, and writes nothing.
    auto first = reader.pass(key, nullptr, &extraction.checker());
    if (!first) return passUp(first);
    // Pass 2 reads the file again into the staging: should it have changed,
    // its tag or the checks fail at the end, and the staging goes, as it does
    // when memory runs out.
    auto staging = extraction.stage();
    if (!staging) return passUp(staging);
    auto second = orOutOfMemory([&] { return reader.pass(key, nullptr, *staging); });
    if (!second) {
        extraction.discard();
        return passUp(second);
    }
    return traced(extraction.commit());
}

void tellNotices(const std::vector<std::string>& notices) {
    for (const std::string& n : notices) console::writeError("mappack-open: " + n + "\n");
}

// What the mode's passes over the package do, in order.
std::span<const char* const> phasesOf(Mode mode) {
    static const char* const checking[] = {"checking"};
    static const char* const writing[] = {"writing"};
    static const char* const staged[] = {"checking", "writing"};
    switch (mode) {
        case Mode::Check:
        case Mode::List: return checking;
        case Mode::WriteArchive: return writing;
        case Mode::Extract:
        case Mode::Update: return staged;
    }
    return {};
}

// A progress line over the reader's passes, when standard error is a
// terminal; it counts what the reader reads. The line is gone before
// anything else is printed: its owner stops it, or it goes with the run.
Result<std::unique_ptr<ProgressLine>> startProgress(PackageReader& reader, Mode mode) {
    // Runs in scripts read nothing more for it.
    if (!console::errorIsTerminal()) return nullptr;
    // A package that fails here is reported by the run, in its own order.
    auto layout = reader.layout();
    if (!layout) return nullptr;
    auto line = ProgressLine::startIfTerminal(
        [size = layout->size, phases = phasesOf(mode)](const ArchiveProgress& counters, double seconds) {
            return "mappack-open: " + readingText(counters.bytes.load(std::memory_order_relaxed), size, phases, seconds);
        });
    if (line && *line) reader.countInto(&(*line)->counters().bytes);
    return line;
}

Result<> run(const Options& o) {
    auto key = loadSealingKey();
    if (!key) return passUp(key);
    auto reader = PackageReader::open(o.package);
    if (!reader) return passUp(reader);
    auto started = startProgress(*reader, o.mode);
    if (!started) return passUp(started);
    std::unique_ptr<ProgressLine>& progress = *started;
    switch (o.mode) {
        case Mode::Check: return check(std::move(*reader), *key, false, progress.get());
        case Mode::List: return check(std::move(*reader), *key, true, progress.get());
        case Mode::WriteArchive: return writeArchive(std::move(*reader), *key, o.target);
        case Mode::Extract:
        case Mode::Update: {
            // A terminating signal stops the extraction where it is safe and
            // its staging goes before the signal ends the process.
            deferTermination(true);
            auto extraction =
                Extraction::prepare(o.target, o.mode == Mode::Update ? ExtractMode::Replace : ExtractMode::Merge);
            Result<> r = extractWith(*extraction, *reader, *key);
            progress.reset();
            deferTermination(false);
            endIfTerminationRequested();
            tellNotices(extraction->notices());
            return r;
        }
    }
    return fail("unknown mode");
}

}  // namespace

int runOpen(const std::vector<std::string>& args) try {
    auto options = parse(args);
    if (!options) return exitWith(options.error(), {});
    if (!*options) return console::writeOutput(Usage) ? ExitHolds : ExitTrouble;
    if (auto r = run(**options); !r) return exitWith(r.error(), (*options)->package);
    return ExitHolds;
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporary, and the memory is free again.
    return exitWith(outOfMemory(), {});
}

}  // namespace mappack
