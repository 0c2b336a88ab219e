#include "cli/open_run.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/shown.h"
#include "base/threads.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "core/output.h"
#include "platform/env.h"
#include "platform/process.h"
#include "cli/exit_status.h"
#include "cli/progress_line.h"
#include "cli/tree_guard.h"
#include "seal/seal.h"
#include "extract/extract.h"
#include "reader/opened_package.h"
#include "reader/package_reader.h"
#include "reader/signature_check.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace mappack {

namespace {

constexpr const char* Usage =
    "Usage: mappack-open -t PACKAGE | -l PACKAGE | -o ARCHIVE PACKAGE | -x DIR PACKAGE | -u DIR PACKAGE\n"
    "  -t             check everything, write nothing\n"
    "  -l             list the entries (times in UTC), after the same checks\n"
    "  -o ARCHIVE     write the plain zip archive; - or a pipe: standard output or the pipe\n"
    "  -x DIR         extract the tree into DIR (created if missing)\n"
    "  -u DIR         replace the tree at DIR with the package's, in one step\n"
    "  --md5 HEX      also require the package's MD5, as mappack printed it, to be HEX\n"
    "  --json         with -l: one JSON object per entry and line\n"
    "  --trust FILE   also require a signature PACKAGE.minisig by the minisign public key\n"
    "                 in FILE (may be given again: any of the keys); default MAPPACK_TRUST_FILE\n"
    "  --min-release N  with a trusted key: refuse a signed release lower than N\n"
    "  -V, --version  show the version\n"
    "  -h, --help     show this help\n"
    "The key is read as mappack reads it: MAPPACK_KEY or MAPPACK_KEY_FILE.\n"
    "Exit status: 0 the package holds, 1 it is refused, 2 usage, key or I/O problems.\n";

std::unexpected<Failure> usageFailure(std::string text,
                                      const std::source_location& where = std::source_location::current()) {
    return std::unexpected(Failure(std::move(text) + "; see mappack-open -h", FailureKind::Usage, where));
}

// Every line on standard error: the names in it come from packages and users.
void say(const std::string& text) { console::writeError("mappack-open: " + shownText(text) + "\n"); }

// The one place a failure becomes a line on standard error and a status. A
// refusal names the package it refuses.
int exitWith(const Failure& f, const std::string& package) {
    // A reader of standard output that had enough and closed it (`| head`):
    // no failure to tell, and the run ends as other tools end then.
    if (console::isReaderGone(f)) return console::endForGoneReader();
    say(isRefusal(f) ? package + ": " + f.text : f.text);
    return openStatus(std::unexpected(f));
}

enum class Mode { Check, List, WriteArchive, Extract, Update };

enum class Ask { Run, Help, Version };

struct Options {
    Ask ask = Ask::Run;
    Mode mode = Mode::Check;
    std::string target;  // -o's archive, -x's or -u's directory
    std::string package;
    std::optional<crypto::Md5Digest> md5;
    bool json = false;
    std::vector<std::string> trustFiles;  // minisign public keys; none: no signature asked for
    std::optional<std::uint64_t> minRelease;
};

// The MD5 is worked out in the pass when --md5 asks, or a signature's
// trusted comment may name it.
bool wantsDigest(const Options& o) { return o.md5.has_value() || !o.trustFiles.empty(); }

Result<> writeOut(const std::string& text) { return console::writeOutput(text); }

// -o -: the archive's bytes, written past the file so that a reader that
// went away is told apart from a write that failed.
class StandardOutputSink final : public ByteSink {
public:
    Result<> write(ByteView data) override { return console::writeOutputBytes(data); }
};

Result<Options> parse(const std::vector<std::string>& args) {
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
        } else if (a == "-h" || a == "--help" || a == "-V" || a == "--version") {
            o.ask = a == "-h" || a == "--help" ? Ask::Help : Ask::Version;
            return o;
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
        } else if (a == "--md5") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usageFailure(a + " needs an argument");
            if (o.md5) return usageFailure("give --md5 only once");
            crypto::Md5Digest d{};
            if (!parseHex(args[++i], d)) return usageFailure("--md5 needs 32 hexadecimal digits, not " + args[i]);
            o.md5 = d;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--trust") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usageFailure(a + " needs an argument");
            o.trustFiles.push_back(args[++i]);
        } else if (a == "--min-release") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usageFailure(a + " needs an argument");
            if (o.minRelease) return usageFailure("give --min-release only once");
            const std::string& n = args[++i];
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
            if (ec != std::errc() || end != n.data() + n.size()) {
                return usageFailure("--min-release needs a release number, not " + n);
            }
            o.minRelease = value;
        } else {
            return usageFailure("unknown option " + a);
        }
    }
    if (!modeGiven) return usageFailure("give one of -t, -l, -o and -x, or -u");
    if (o.json && o.mode != Mode::List) return usageFailure("--json goes only with -l");
    if (operands.size() != 1 || operands[0].empty()) return usageFailure("give exactly one package");
    if (o.trustFiles.empty()) {
        if (auto file = platform::getEnv(TrustFileVariable)) {
            if (file->empty()) return fail(std::string(TrustFileVariable) + " is set but empty");
            o.trustFiles.push_back(std::move(*file));
        }
    }
    if (o.minRelease && o.trustFiles.empty()) {
        return usageFailure(std::string("--min-release needs a trusted key: --trust FILE or ") + TrustFileVariable);
    }
    o.package = operands[0];
    return o;
}

// ISO 8601 in UTC, to the second.
std::string utcTime(std::int64_t unixSeconds) {
    using namespace std::chrono;
    const sys_seconds t{seconds(unixSeconds)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> hms(t - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return text;
}

std::string listLine(const EntryIndex& entries, std::size_t i) {
    const IndexedEntry& e = entries[i];
    char head[32];
    std::snprintf(head, sizeof head, "%c %12llu ", e.isDir ? 'd' : 'f', static_cast<unsigned long long>(e.size));
    return head + utcTime(e.mtime) + " " + shownText(entries.nameView(i)) + "\n";
}

// A name as a JSON string. Bytes that are not UTF-8 become U+FFFD there, and
// the caller adds the name's bytes in hex.
std::string jsonString(std::string_view name, bool& whole) {
    const auto escape = [](std::string& s, char32_t unit) {
        s += "\\u";
        appendHex(s, unit, 4);
    };
    std::string s = "\"";
    whole = true;
    for (std::size_t at = 0; at < name.size();) {
        const auto c = static_cast<unsigned char>(name[at]);
        const Utf8Sequence seq = readUtf8(name, at);
        if (!seq.valid) {
            s += "\\ufffd";
            whole = false;
            ++at;
            continue;
        }
        const char32_t code = seq.code;
        const std::size_t n = seq.length;
        if (c == '"' || c == '\\') {
            s += '\\';
            s += name[at];
        } else if (c == '\n' || c == '\t' || c == '\r') {
            s += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || isFormatCharacter(code)) {
            // Escaped even where JSON allows them raw (DEL, C1, the format
            // characters): a line read on a terminal must not drive it, nor
            // read otherwise than the name is spelt.
            if (code > 0xFFFF) {
                escape(s, 0xD800 + ((code - 0x10000) >> 10));
                escape(s, 0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                escape(s, code);
            }
        } else {
            s.append(name.substr(at, n));
        }
        at += n;
    }
    return s + "\"";
}

std::string jsonLine(const EntryIndex& entries, std::size_t i) {
    const IndexedEntry& e = entries[i];
    const std::string_view name = entries.nameView(i);
    bool whole = true;
    std::string s = "{\"name\":" + jsonString(name, whole);
    if (!whole) s += ",\"name_hex\":\"" + hexBytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}) + "\"";
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(e.crc));
    return s + ",\"kind\":\"" + (e.isDir ? "dir" : "file") + "\",\"size\":" + std::to_string(e.size) +
           ",\"mtime\":\"" + utcTime(e.mtime) + "\",\"mode\":" + std::to_string(e.perm) + ",\"crc32\":\"" + crc +
           "\"}\n";
}

// --md5: the package's digest, from a pass that held, against the one asked for.
Result<> holdToDigest(const Options& o, const std::optional<crypto::Md5Digest>& actual) {
    if (!o.md5) return {};
    if (!actual) return fail("the package's MD5 was not computed");
    if (*actual != *o.md5) {
        return refuse("MD5 mismatch: expected " + hexDigest(*o.md5) + ", actual " + hexDigest(*actual));
    }
    return {};
}

// What -t and -l --json show of the signature that held.
std::string signedByLine(const sign::Verdict& v) {
    return "signed by " + sign::keyIdText(v.id) + ": " + shownText(v.trustedComment) + "\n";
}

std::string signatureJson(const sign::Verdict& v) {
    bool whole = true;
    return "{\"signature\":{\"key_id\":\"" + sign::keyIdText(v.id) + "\",\"trusted_comment\":" +
           jsonString(v.trustedComment, whole) + "}}\n";
}

Result<> check(PackageReader reader, const SealingKey& key, const Options& o, ProgressLine* progress,
               const SignatureCheck* signature) {
    auto package = OpenedPackage::open(std::move(reader), key.bytes(), {.digest = true});
    if (!package) return passUp(package);
    if (progress) progress->stop();
    auto md5 = (*package)->md5();
    if (!md5) return passUp(md5);
    if (auto r = holdToDigest(o, *md5); !r) return r;
    const EntryIndex& entries = (*package)->entries();
    const bool list = o.mode == Mode::List;
    std::uint64_t files = 0, bytes = 0;
    std::string out;
    if (signature && list && o.json) out = signatureJson(signature->verdict());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isDir) {
            ++files;
            bytes += entries[i].size;
        }
        if (!list) continue;
        out += o.json ? jsonLine(entries, i) : listLine(entries, i);
        if (out.size() >= (64 << 10)) {
            if (auto r = writeOut(out); !r) return r;
            out.clear();
        }
    }
    if (!list) {
        out = "md5 " + hexDigest(*md5) + "\n" + (signature ? signedByLine(signature->verdict()) : "") + "ok: " +
              std::to_string(entries.size()) + " entries, " + std::to_string(files) + " files, " +
              std::to_string(bytes) + " bytes\n";
    }
    return writeOut(out);
}

// -o onto the package itself, by any name or link, would leave only plaintext.
Result<> notThePackage(const PackageReader& reader, const fs::FileInfo& output, const std::string& shown) {
    auto package = reader.info();
    if (!package) return passUp(package);
    if (output.id == package->id) return fail("cannot write " + shown + ": it is the package itself");
    return {};
}

// A pipe or a device cannot take a temporary and a rename, and what it has
// been given cannot be taken back: the package is checked whole first, and
// then released block by block as each proves the same as what was checked.
// The bytes go to sink, out's bytes unless it says otherwise.
Result<> streamArchive(PackageReader& reader, const SealingKey& key, fs::File out, const Options& o,
                       ByteSink* sink = nullptr) {
    auto info = out.info();
    if (!info) return passUp(info);
    if (auto r = notThePackage(reader, *info, out.path()); !r) return r;
    auto checked = reader.pass(key, nullptr, nullptr, hostPaths(), wantsDigest(o), PackageReader::BlockSize);
    if (!checked) return passUp(checked);
    if (auto r = holdToDigest(o, checked->md5); !r) return r;
    if (auto r = reader.release(key, *checked, sink ? *sink : out); !r) return r;
    return out.close();
}

// Outputs that cannot be put in place whole: the archive streams into them.
bool isStream(const fs::FileInfo& info) {
    return info.kind == fs::Kind::NamedPipe || info.kind == fs::Kind::CharDevice;
}

bool streamsOutput(const std::string& target) {
    if (target == "-") return true;
    auto there = fs::stat(target);
    return there && isStream(*there);
}

Result<> writeArchive(PackageReader reader, const SealingKey& key, const Options& o) {
    // Opened before the checks, so that a reader waiting on the pipe is let
    // go, by its end, when they fail.
    if (o.target == "-") {
        auto out = fs::File::standardOutput();
        if (!out) return passUp(out);
        StandardOutputSink sink;
        return streamArchive(reader, key, std::move(*out), o, &sink);
    }
    auto there = fs::stat(o.target);
    if (there && isStream(*there)) {
        auto link = fs::statNoFollow(o.target);
        if (!link) return passUp(link);
        if (auto r = refusePlantedLink(o.target, *link); !r) return r;
        auto out = fs::File::openWrite(o.target);
        if (!out) return passUp(out);
        return streamArchive(reader, key, std::move(*out), o);
    }
    if (there) {
        if (auto r = notThePackage(reader, *there, o.target); !r) return r;
    }
    // Written to the output only once every check has held.
    auto output = Output::open(o.target);
    if (!output) return passUp(output);
    BufferedSink out(output->file(), 1 << 20);
    auto package = OpenedPackage::open(std::move(reader), key.bytes(), {.digest = wantsDigest(o), .plain = &out});
    if (!package) return passUp(package);
    if (o.md5) {
        auto md5 = (*package)->md5();
        if (!md5) return passUp(md5);
        if (auto r = holdToDigest(o, *md5); !r) return r;
    }
    if (auto r = output->makeDurable(); !r) return r;
    return output->swap();
}

Result<> extractWith(Extraction& extraction, PackageReader& reader, const SealingKey& key, const Options& o) {
    // Pass 1 checks everything, and what is in the way in the directory, and
    // writes nothing; it keeps a tag of each block it read. The MD5 is only
    // worked out when --md5 asks.
    auto first = reader.pass(key, nullptr, &extraction.checker(), hostPaths(), wantsDigest(o), PackageReader::BlockSize);
    if (!first) return passUp(first);
    if (auto r = holdToDigest(o, first->md5); !r) return r;
    // Pass 2 reads the file again into the staging, and hands it only the
    // blocks that are still those pass 1 checked, with pass 1's nonce: a
    // package changed in between is refused where it changed, and the
    // staging goes, as it does when memory runs out. Pass 1's central
    // records are read again through the same checks, so they go meanwhile.
    first->archive.reset();
    auto staging = extraction.stage();
    if (!staging) return passUp(staging);
    auto second = orOutOfMemory([&] { return reader.release(key, *first, **staging, hostPaths()); });
    if (!second) {
        extraction.discard();
        return passUp(second);
    }
    return extraction.commit();
}

void tellNotices(const std::vector<std::string>& notices) {
    for (const std::string& n : notices) say(n);
}

// What the mode's passes over the package do, in order.
std::span<const char* const> phasesOf(const Options& o) {
    static const char* const checking[] = {"checking"};
    static const char* const writing[] = {"writing"};
    static const char* const staged[] = {"checking", "writing"};
    switch (o.mode) {
        case Mode::Check:
        case Mode::List: return checking;
        case Mode::WriteArchive:
            if (streamsOutput(o.target)) return staged;
            return writing;
        case Mode::Extract:
        case Mode::Update: return staged;
    }
    return {};
}

// A progress line over the reader's passes, when standard error is a
// terminal; it counts what the reader reads. The line is gone before
// anything else is printed: its owner stops it, or it goes with the run.
Result<std::unique_ptr<ProgressLine>> startProgress(PackageReader& reader, const Options& o) {
    // Runs in scripts read nothing more for it.
    if (!console::errorIsTerminal()) return nullptr;
    // A package that fails here is reported by the run, in its own order.
    auto layout = reader.layout();
    if (!layout) return nullptr;
    auto line = ProgressLine::startIfTerminal(
        [size = layout->size, phases = phasesOf(o)](const ArchiveProgress& counters, double seconds) {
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
    if (o.mode == Mode::Update) {
        if (auto r = notInsideTheTree(o.target, o.package, "the package"); !r) return r;
    }
    // The signature is read and its key found before anything is made: the
    // pass then hashes the package for it beside the tag.
    std::unique_ptr<SignatureCheck> signature;
    if (!o.trustFiles.empty()) {
        Trust trust{.keys = {}, .minRelease = o.minRelease};
        for (const std::string& file : o.trustFiles) {
            auto k = loadPublicKey(file);
            if (!k) return passUp(k);
            trust.keys.push_back(*k);
        }
        auto made = SignatureCheck::open(o.package, trust);
        if (!made) return passUp(made);
        signature = std::move(*made);
        reader->checkFileWith(signature.get());
    }
    auto started = startProgress(*reader, o);
    if (!started) return passUp(started);
    std::unique_ptr<ProgressLine>& progress = *started;
    switch (o.mode) {
        case Mode::Check:
        case Mode::List: return check(std::move(*reader), *key, o, progress.get(), signature.get());
        case Mode::WriteArchive: return writeArchive(std::move(*reader), *key, o);
        case Mode::Extract:
        case Mode::Update: {
            // A terminating signal stops the extraction where it is safe and
            // its staging goes before the signal ends the process.
            deferTermination(true);
            auto extraction =
                Extraction::prepare(o.target, o.mode == Mode::Update ? ExtractMode::Replace : ExtractMode::Merge);
            Result<> r = extractWith(*extraction, *reader, *key, o);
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
    if (options->ask != Ask::Run) {
        auto written = console::writeOutput(options->ask == Ask::Help ? Usage : "mappack-open " MAPPACK_VERSION "\n");
        if (!written) return exitWith(written.error(), {});
        return openStatus({});
    }
    if (auto r = run(*options); !r) return exitWith(r.error(), options->package);
    return openStatus({});
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporary, and the memory is free again.
    return exitWith(outOfMemory(), {});
}

}  // namespace mappack
