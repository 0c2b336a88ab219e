/*
 * Turns a command line into one of four jobs on a package, and the job's outcome into an exit
 * status. runOpen parses the arguments, loads the key, opens the package and hands both to check,
 * writeArchive or extract. These get their answer from PackageReader::pass, which is given a sink
 * for the plain archive's bytes, one for its entries, or neither. Its result has two layers: an
 * error means the check could not be carried out, while a verdict holding a refusal means the
 * package itself does not hold. Listings are printed, archives committed and extraction started
 * only after a pass without either.
 */
#include "open_run.h"

#include <cstdio>
#include <optional>

#include "archive.h"
#include "extract.h"
#include "map.h"
#include "package_reader.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "seal.h"
#include "threads.h"

namespace mappack {

namespace {

constexpr const char* Usage =
    "Usage: mappack-open -t PACKAGE | -l PACKAGE | -o ARCHIVE PACKAGE | -x DIR PACKAGE\n"
    "  -t          check everything, write nothing\n"
    "  -l          list the entries, after the same checks\n"
    "  -o ARCHIVE  write the plain zip archive\n"
    "  -x DIR      extract the tree into DIR (created if missing)\n"
    "  -h, --help  show this help\n"
    "The key is read as mappack reads it: MAPPACK_KEY or MAPPACK_KEY_FILE.\n"
    "Exit status: 0 the package holds, 1 it is refused, 2 usage, key or I/O problems.\n";

// Scripts depend on these values, and Usage spells them out: change both together.
constexpr int Holds = 0;
constexpr int Refused = 1;
constexpr int Trouble = 2;

// One line on standard error, whatever the text holds.
int report(int status, const std::string& text) {
    std::string line = "mappack-open: ";
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    console::writeError(line + "\n");
    return status;
}

int failed(const Failure& f) { return report(Trouble, f.text); }

int refused(const std::string& package, const std::string& why) { return report(Refused, package + ": " + why); }

struct Options {
    // 0 until an option is chosen, then that option's letter: t, l, o or x.
    char mode = 0;
    std::string target;  // -o's archive or -x's directory
    std::string package;
};

// nullopt after help; a text says what is wrong with the command line.
std::expected<std::optional<Options>, std::string> parse(const std::vector<std::string>& args) {
    Options o;
    bool onlyOperands = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty argument count as operands, as does everything after "--", so a
        // package named -x can be given as "-- -x".
        if (onlyOperands || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyOperands = true;
        } else if (a == "-h" || a == "--help") {
            // Help ends parsing at once: mistakes further along go unreported, while one met
            // earlier has already been returned.
            return std::nullopt;
        } else if (a == "-t" || a == "-l" || a == "-o" || a == "-x") {
            // Repeating the same option is refused too, since only a mode already set is looked
            // for.
            if (o.mode) return std::unexpected(std::string("give only one of -t, -l, -o and -x"));
            o.mode = a[1];
            if (o.mode == 'o' || o.mode == 'x') {
                // The next argument is taken whatever it looks like: "-o -t p" writes an archive
                // named -t from package p.
                if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(a + " needs an argument");
                o.target = args[++i];
            }
        } else {
            return std::unexpected("unknown option " + a);
        }
    }
    // Judged only after the loop, so the package may come before or after the options.
    if (!o.mode) return std::unexpected(std::string("give one of -t, -l, -o and -x"));
    if (operands.size() != 1 || operands[0].empty()) return std::unexpected(std::string("give exactly one package"));
    o.package = operands[0];
    return o;
}

std::string listLine(const zip::Entry& e) {
    char head[64];
    // MS-DOS fields are packed bits: the date holds years since 1980, month and day in 7, 4 and 5
    // bits, the time hours, minutes and two-second units in 5, 6 and 5. Date 0x5821 gives 44, 1
    // and 1, shown as 2024-01-01. Even the widest values fit in head; the name, of any length, is
    // added outside it.
    std::snprintf(head, sizeof head, "%c %12llu %04u-%02u-%02u %02u:%02u:%02u ", e.isDir() ? 'd' : 'f',
                  static_cast<unsigned long long>(e.size), 1980u + (e.dosDate >> 9), (e.dosDate >> 5) & 15u,
                  e.dosDate & 31u, e.dosTime >> 11, (e.dosTime >> 5) & 63u, 2u * (e.dosTime & 31u));
    return head + e.name + "\n";
}

int check(PackageReader& reader, const SealingKey& key, bool list) {
    // No sinks: the pass is run for its verdict alone, and the archive's directory is read from
    // that verdict afterwards.
    auto verdict = reader.pass(key, nullptr, nullptr);
    if (!verdict) return failed(verdict.error());
    if (verdict->refusal) return refused(reader.path(), *verdict->refusal);
    const zip::ArchiveReader& archive = *verdict->archive;
    std::uint64_t files = 0, bytes = 0;
    std::string out;
    for (std::size_t i = 0; i < archive.entryCount(); ++i) {
        const zip::Entry e = archive.entry(i);
        if (!e.isDir()) {
            ++files;
            bytes += e.size;
        }
        if (!list) continue;
        out += listLine(e);
        // Written out in pieces of about 64 KiB, so a long listing is never held whole in memory;
        // the write after the loop takes the rest.
        if (out.size() >= (64 << 10)) {
            if (!console::writeOutput(out)) return report(Trouble, "write standard output: failed");
            out.clear();
        }
    }
    if (!list) {
        // The entry count includes directories, the file count does not: two files in one folder
        // entry give 3 entries, 2 files.
        out = "md5 " + hexDigest(verdict->md5) + "\nok: " + std::to_string(archive.entryCount()) + " entries, " +
              std::to_string(files) + " files, " + std::to_string(bytes) + " bytes\n";
    }
    if (!console::writeOutput(out)) return report(Trouble, "write standard output: failed");
    return Holds;
}

int writeArchive(PackageReader& reader, const SealingKey& key, const std::string& target) {
    // Stays empty when lstat finds nothing at target, so begin is told of no file to replace.
    std::optional<fs::FileInfo> existing;
    std::string where = target;
    if (auto link = fs::lstat(target)) {
        // Written where a link points, as writing through it would.
        if (link->kind == fs::Kind::Symlink) {
            auto resolved = fs::resolveLinks(target);
            if (!resolved) return failed(resolved.error());
            where = *resolved;
        }
        // Looked up after links are resolved, so the kind tested is that of the file to be
        // replaced, and a directory or device is turned down before any writing.
        auto info = fs::stat(where);
        if (!info) return failed(info.error());
        if (info->kind != fs::Kind::Regular) {
            return report(Trouble, "open " + target + ": is " + kindName(info->kind) + "; the archive needs a regular file");
        }
        existing = *info;
    }
    auto replacement = fs::Replacement::begin(where, existing);
    if (!replacement) return failed(replacement.error());
    if (replacement->inPlace()) {
        // The archive would be written into the target before the checks end.
        return report(Trouble, "open " + target + ": no temporary file can be made beside it");
    }
    BufferedSink out(replacement->file(), 1 << 20);
    // The bytes reach the replacement file before the verdict is known. Both returns below leave
    // without commit, so the target keeps its old content.
    auto verdict = reader.pass(key, &out, nullptr);
    if (!verdict) return failed(verdict.error());
    if (verdict->refusal) return refused(reader.path(), *verdict->refusal);
    if (auto r = replacement->commit(); !r) return failed(r.error());
    return Holds;
}

int extract(PackageReader& reader, const SealingKey& key, const std::string& dir) {
    // Pass 1 checks everything, names included, and writes nothing.
    NameCheck names;
    auto first = reader.pass(key, nullptr, &names);
    if (!first) return failed(first.error());
    if (first->refusal) return refused(reader.path(), *first->refusal);

    // Started only now, so a package refused by the first pass leaves no trace at dir.
    auto extractor = TreeExtractor::start(dir);
    if (!extractor) return failed(extractor.error());
    // Pass 2 reads the file again; should it have changed, its tag or the
    // checks fail at the end, and what this pass made goes again, as it does
    // when memory runs out.
    auto second = orOutOfMemory([&] { return reader.pass(key, nullptr, extractor->get()); });
    // Memory running out arrives here as an error; left to runOpen's handler, it would bypass this
    // undo.
    if (!second) {
        (*extractor)->undo();
        return failed(second.error());
    }
    if (second->refusal) {
        (*extractor)->undo();
        return refused(reader.path(), *second->refusal);
    }
    if (auto r = (*extractor)->finish(); !r) return failed(r.error());
    return Holds;
}

}  // namespace

int runOpen(const std::vector<std::string>& args) try {
    auto options = parse(args);
    if (!options) return report(Trouble, options.error() + "; see mappack-open -h");
    // The outer layer held no error, so an empty inner one means help was asked for, which needs
    // neither key nor package.
    if (!*options) return console::writeOutput(Usage) ? Holds : Trouble;
    const Options& o = **options;
    // Loaded before the package is opened, so with both at fault the key's problem is the one
    // reported.
    auto key = loadSealingKey();
    if (!key) return failed(key.error());
    auto reader = PackageReader::open(o.package);
    if (!reader) return failed(reader.error());
    switch (o.mode) {
        case 't': return check(*reader, *key, false);
        case 'l': return check(*reader, *key, true);
        case 'o': return writeArchive(*reader, *key, o.target);
        // Only x is left: parse returns no options without a mode, and sets no other letter.
        default: return extract(*reader, *key, o.target);
    }
} catch (const std::bad_alloc&) {
    // Caught past everything the run held: its destructors have joined its
    // threads and removed its temporary, and the memory is free again.
    return failed(outOfMemory());
}

}  // namespace mappack
