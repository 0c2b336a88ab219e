#include "cli/patch_run.h"

#include <charconv>
#include <cstdio>
#include <optional>

#include "base/hex.h"
#include "base/shown.h"
#include "base/threads.h"
#include "cli/exit_status.h"
#include "cli/progress_line.h"
#include "cli/tree_guard.h"
#include "delta/apply.h"
#include "delta/patch_file.h"
#include "diff/make_patch.h"
#include "extract/patch_tree.h"
#include "platform/process.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "reader/signature_check.h"
#include "seal/seal.h"

namespace mappack {

namespace {

constexpr const char* Usage =
    "Usage: mappack-patch -m PATCH BASE TARGET | -a PACKAGE PATCH | -u DIR PATCH | -l PATCH\n"
    "  -m PATCH       make PATCH, which rebuilds the package TARGET from the package BASE\n"
    "                 (and carries TARGET.minisig when there is one)\n"
    "  -a PACKAGE     rebuild PATCH's target from PACKAGE, its base, and put it in PACKAGE's place\n"
    "  -o FILE        with -a: write the target to FILE instead and leave PACKAGE as it is\n"
    "  -u DIR         bring the tree at DIR, extracted from PATCH's base, to PATCH's target, in one step\n"
    "  -l             show what PATCH is for: base and target identities, operations and bytes\n"
    "  --json         with -l: one JSON object\n"
    "  --md5 HEX      with -a: also require the target's MD5, as mappack printed it, to be HEX\n"
    "  --trust FILE   with -a: also require the target's signature, carried by PATCH, by the\n"
    "                 minisign public key in FILE (may be given again: any of the keys);\n"
    "                 default MAPPACK_TRUST_FILE; the signature is written beside the target\n"
    "  --min-release N  with a trusted key: refuse a signed release lower than N\n"
    "  -V, --version  show the version\n"
    "  -h, --help     show this help\n"
    "The key is read as mappack reads it: MAPPACK_KEY or MAPPACK_KEY_FILE.\n"
    "Exit status: 0 the patch holds (and was made or applied), 1 a patch or package is refused,\n"
    "2 usage, key or I/O problems.\n";

std::unexpected<Failure> usageFailure(std::string text,
                                      const std::source_location& where = std::source_location::current()) {
    return std::unexpected(Failure(std::move(text) + "; see mappack-patch -h", FailureKind::Usage, where));
}

// Every line on standard error: the names in it come from packages and users.
void say(const std::string& text) { console::writeError("mappack-patch: " + shownText(text) + "\n"); }

// The one place a failure becomes a line on standard error and a status. A
// refusal names the file it refuses.
int exitWith(const Failure& f, const std::string& about) {
    if (console::isReaderGone(f)) return console::endForGoneReader();
    say(isRefusal(f) && !about.empty() ? about + ": " + f.text : f.text);
    return patchStatus(std::unexpected(f));
}

enum class Mode { Make, Apply, Update, List };

enum class Ask { Run, Help, Version };

struct Options {
    Ask ask = Ask::Run;
    Mode mode = Mode::List;
    std::string patch;
    std::string base;     // -m's BASE, -a's PACKAGE
    std::string target;   // -m's TARGET
    std::string output;   // -a -o's FILE; empty: the base's place
    std::string dir;      // -u's
    std::optional<crypto::Md5Digest> md5;
    bool json = false;
    std::vector<std::string> trustFiles;  // minisign public keys; none: no signature asked for
    std::optional<std::uint64_t> minRelease;
};

// An option's argument: the next word, which must not be empty.
Result<std::string> argumentOf(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size() || args[i + 1].empty()) return usageFailure(args[i] + " needs an argument");
    return args[++i];
}

Result<Options> parse(const std::vector<std::string>& args) {
    Options o;
    bool modeGiven = false;
    bool onlyOperands = false;
    bool outputGiven = false;
    bool trustGiven = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyOperands || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyOperands = true;
        } else if (a == "-h" || a == "--help" || a == "-V" || a == "--version") {
            o.ask = a == "-h" || a == "--help" ? Ask::Help : Ask::Version;
            return o;
        } else if (a == "-m" || a == "-a" || a == "-u" || a == "-l") {
            if (modeGiven) return usageFailure("give only one of -m, -a, -u and -l");
            modeGiven = true;
            o.mode = a == "-m" ? Mode::Make : a == "-a" ? Mode::Apply : a == "-u" ? Mode::Update : Mode::List;
            if (o.mode == Mode::List) continue;
            auto value = argumentOf(args, i);
            if (!value) return passUp(value);
            (o.mode == Mode::Make ? o.patch : o.mode == Mode::Apply ? o.base : o.dir) = std::move(*value);
        } else if (a == "-o") {
            if (outputGiven) return usageFailure("give -o only once");
            auto value = argumentOf(args, i);
            if (!value) return passUp(value);
            outputGiven = true;
            o.output = std::move(*value);
        } else if (a == "--md5") {
            auto value = argumentOf(args, i);
            if (!value) return passUp(value);
            if (o.md5) return usageFailure("give --md5 only once");
            crypto::Md5Digest d{};
            if (!parseHex(*value, d)) return usageFailure("--md5 needs 32 hexadecimal digits, not " + *value);
            o.md5 = d;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--trust") {
            auto value = argumentOf(args, i);
            if (!value) return passUp(value);
            trustGiven = true;
            o.trustFiles.push_back(std::move(*value));
        } else if (a == "--min-release") {
            auto value = argumentOf(args, i);
            if (!value) return passUp(value);
            if (o.minRelease) return usageFailure("give --min-release only once");
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
            if (ec != std::errc() || end != value->data() + value->size()) {
                return usageFailure("--min-release needs a release number, not " + *value);
            }
            o.minRelease = n;
        } else {
            return usageFailure("unknown option " + a);
        }
    }
    if (!modeGiven) return usageFailure("give one of -m, -a, -u and -l");
    if (outputGiven && o.mode != Mode::Apply) return usageFailure("-o goes only with -a");
    // mappack-open reads "-o -" as standard output; the target is put in place by a rename.
    if (outputGiven && o.output == "-") return usageFailure("-o needs a file, not - (standard output)");
    if (o.json && o.mode != Mode::List) return usageFailure("--json goes only with -l");
    if (o.md5 && o.mode != Mode::Apply) return usageFailure("--md5 goes only with -a");
    // Only a rebuilt package has the bytes a signature is of.
    if ((trustGiven || o.minRelease) && o.mode != Mode::Apply) {
        return usageFailure("--trust and --min-release go only with -a");
    }
    for (const std::string& operand : operands) {
        if (operand.empty()) return usageFailure("an empty name");
    }
    if (o.mode == Mode::Make) {
        if (operands.size() != 2) return usageFailure("-m needs the two packages, BASE and TARGET");
        o.base = operands[0];
        o.target = operands[1];
    } else {
        if (operands.size() != 1) return usageFailure("give exactly one patch");
        o.patch = operands[0];
    }
    if (o.mode == Mode::Apply && o.trustFiles.empty()) {
        if (auto file = platform::getEnv(TrustFileVariable)) {
            if (file->empty()) return fail(std::string(TrustFileVariable) + " is set but empty");
            o.trustFiles.push_back(std::move(*file));
        }
    }
    if (o.minRelease && o.trustFiles.empty()) {
        return usageFailure(std::string("--min-release needs a trusted key: --trust FILE or ") + TrustFileVariable);
    }
    return o;
}

Result<> writeOut(const std::string& text) { return console::writeOutput(text); }

void tellNotices(const std::vector<std::string>& notices) {
    for (const std::string& n : notices) say(n);
}

std::string identityLine(const char* which, const delta::Identity& id) {
    return std::string(which) + ": md5 " + hexDigest(id.md5) + ", " + std::to_string(id.size) + " bytes, nonce " +
           hexBytes(id.nonce) + ", tag " + hexBytes(id.tag) + "\n";
}

std::string identityJson(const delta::Identity& id) {
    return "{\"size\":" + std::to_string(id.size) + ",\"nonce\":\"" + hexBytes(id.nonce) + "\",\"tag\":\"" +
           hexBytes(id.tag) + "\",\"md5\":\"" + hexDigest(id.md5) + "\"}";
}

// -l: what the patch is for, once it has held every check.
Result<> list(const Options& o, const SealingKey& key, std::string& about) {
    about = o.patch;
    auto patch = delta::PatchReader::open(o.patch, key);
    if (!patch) return passUp(patch);
    const delta::Head& head = (*patch)->head();
    const bool signature = (*patch)->signature().has_value();
    if (o.json) {
        return writeOut("{\"base\":" + identityJson(head.base) + ",\"target\":" + identityJson(head.target) +
                        ",\"operations\":" + std::to_string(head.opCount) + ",\"inserted_bytes\":" +
                        std::to_string(head.dataLength) + ",\"signature\":" + (signature ? "true" : "false") +
                        "}\n");
    }
    return writeOut(identityLine("base", head.base) + identityLine("target", head.target) + "ok: " +
                    std::to_string(head.opCount) + " operations, " + std::to_string(head.dataLength) +
                    " bytes inserted, " + (signature ? "signature carried" : "no signature") + "\n");
}

// -u: the tree brought to the target, or left as it was.
Result<> update(const Options& o, const SealingKey& key, std::string& about) {
    about = o.patch;
    if (auto r = notInsideTheTree(o.dir, o.patch, "the patch"); !r) return r;
    auto patch = delta::PatchReader::open(o.patch, key);
    if (!patch) return passUp(patch);
    // What is refused from here on is the tree: a file changed since it was extracted.
    about = o.dir;
    std::vector<std::string> notices;
    // A terminating signal stops the run where it is safe and its staging
    // goes before the signal ends the process.
    deferTermination(true);
    auto report = applyPatchToTree(o.dir, **patch, {}, notices);
    deferTermination(false);
    endIfTerminationRequested();
    tellNotices(notices);
    if (!report) return passUp(report);
    return {};
}

// An output that is one of the run's inputs, by any name or link, would
// replace it: refused before anything is made. inputs: (what, path).
Result<> notAnInput(const std::string& output, std::initializer_list<std::pair<const char*, const std::string*>> inputs) {
    auto there = fs::stat(output);
    if (!there) return {};  // nothing there yet, or the output's own check tells
    for (const auto& [what, path] : inputs) {
        auto input = fs::stat(*path);
        if (input && input->id == there->id) return fail("cannot write " + output + ": it is " + what);
    }
    return {};
}

// A progress line over -a's writing of the target or -m's matching of it,
// when standard error is a terminal; null otherwise.
Result<std::unique_ptr<ProgressLine>> startProgress(std::uint64_t size, const char* const (&phases)[1]) {
    if (!console::errorIsTerminal()) return nullptr;
    return ProgressLine::startIfTerminal([size, &phases](const ArchiveProgress& counters, double seconds) {
        return "mappack-patch: " + readingText(counters.bytes.load(std::memory_order_relaxed), size, phases, seconds);
    });
}

constexpr const char* WritingPhase[] = {"writing"};
constexpr const char* MatchingPhase[] = {"matching"};

// -m: the patch from the two packages.
Result<> make(const Options& o, const SealingKey& key) {
    if (auto r = notAnInput(o.patch, {{"the base package", &o.base}, {"the target package", &o.target}}); !r) {
        return r;
    }
    // Over the target's archive, once both packages are verified.
    diff::MakeSettings settings;
    std::unique_ptr<ProgressLine> progress;
    if (auto target = fs::stat(o.target); target && target->size > SealOverhead) {
        auto started = startProgress(target->size - SealOverhead, MatchingPhase);
        if (!started) return passUp(started);
        progress = std::move(*started);
        if (progress) settings.matched = &progress->counters().bytes;
    }
    auto report = diff::makePatch(key, o.base, o.target, o.patch, settings);
    progress.reset();
    // Its refusals name the package they refuse.
    if (!report) return passUp(report);
    const delta::Head& head = report->head;
    return writeOut("md5 " + hexDigest(report->patchMd5) + "\nok: " + std::to_string(head.opCount) +
                    " operations, " + std::to_string(report->copiedBytes) + " bytes copied, " +
                    std::to_string(report->insertedBytes) + " bytes inserted" +
                    (report->signature ? ", signature carried" : "") + "\n");
}


// -a: the target rebuilt from the base, in the base's place or -o's.
Result<> apply(const Options& o, const SealingKey& key, std::string& about) {
    about = o.patch;
    if (!o.output.empty()) {
        // -o promises the base stays as it is: FILE must not be it by any name.
        if (auto r = notAnInput(o.output, {{"the patch itself", &o.patch}, {"the base package", &o.base}}); !r) {
            return r;
        }
    }
    std::optional<Trust> trust;
    if (!o.trustFiles.empty()) {
        trust.emplace(Trust{.keys = {}, .minRelease = o.minRelease});
        for (const std::string& file : o.trustFiles) {
            auto k = loadPublicKey(file);
            if (!k) return passUp(k);
            trust->keys.push_back(*k);
        }
    }
    auto patch = delta::PatchReader::open(o.patch, key);
    if (!patch) return passUp(patch);
    const delta::Identity& target = (*patch)->head().target;
    if (trust && !(*patch)->signature()) return refuse("the patch carries no signature of its target");
    // The signature it carries goes beside the output, which must not be where the patch is.
    if ((*patch)->signature()) {
        const std::string signatureOut = (o.output.empty() ? o.base : o.output) + std::string(SignatureSuffix);
        if (auto r = notAnInput(signatureOut, {{"the patch itself", &o.patch}}); !r) return r;
    }
    // The target is the one package the patch makes: another MD5 asked for
    // is known before anything is read of the base.
    if (o.md5 && *o.md5 != target.md5) {
        return refuse("MD5 mismatch: expected " + hexDigest(*o.md5) + ", actual " + hexDigest(target.md5));
    }
    // From here on what is refused is the base, or what it rebuilds.
    about = o.base;
    auto started = startProgress(target.size, WritingPhase);
    if (!started) return passUp(started);
    std::unique_ptr<ProgressLine>& progress = *started;
    delta::ApplySettings settings;
    settings.md5 = o.md5.has_value();
    settings.trust = trust ? &*trust : nullptr;
    if (progress) {
        settings.progress = [line = progress.get()](std::uint64_t done, std::uint64_t) -> Result<> {
            line->counters().bytes.store(done, std::memory_order_relaxed);
            return {};
        };
    }
    auto applied = delta::applyToPackage(o.base, **patch, o.output.empty() ? o.base : o.output, key, settings);
    progress.reset();
    if (!applied) return passUp(applied);
    return writeOut("md5 " + hexDigest(applied->target.md5) + "\n");
}

Result<> run(const Options& o, std::string& about) {
    auto key = loadSealingKey();
    if (!key) return passUp(key);
    switch (o.mode) {
        case Mode::List: return list(o, *key, about);
        case Mode::Update: return update(o, *key, about);
        case Mode::Make: return make(o, *key);
        case Mode::Apply: return apply(o, *key, about);
    }
    return fail("unknown mode");
}

}  // namespace

int runPatch(const std::vector<std::string>& args) try {
    auto options = parse(args);
    if (!options) return exitWith(options.error(), {});
    if (options->ask != Ask::Run) {
        auto written = console::writeOutput(options->ask == Ask::Help ? Usage : "mappack-patch " MAPPACK_VERSION "\n");
        if (!written) return exitWith(written.error(), {});
        return patchStatus({});
    }
    std::string about;
    if (auto r = run(*options, about); !r) return exitWith(r.error(), about);
    return patchStatus({});
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporaries, and the memory is free again.
    return exitWith(outOfMemory(), {});
}

}  // namespace mappack
