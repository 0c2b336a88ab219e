// A patch as a file: written as a sealed package of the documented entries,
// and opened, verified, with its streams read piece by piece.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/failure.h"
#include "core/output.h"
#include "delta/format.h"
#include "reader/opened_package.h"
#include "seal/seal.h"
#include "platform/fs.h"

namespace mappack::delta {

// A package's identity from its file: the size, the nonce and the tag, and
// with withMd5 the MD5 of the whole file (else zeros), which costs a read of it.
Result<Identity> readIdentity(fs::File& file, bool withMd5);

// Bytes kept in memory up to a bound, then in a scratch file beside
// whatever the caller names, or in the system's temporary folder.
class Spool final : public ByteSink {
public:
    Spool(std::size_t memory, std::string beside) : memory_(memory), beside_(std::move(beside)) {}
    Result<> write(ByteView data) override;
    // Everything written, in order.
    Result<> copyTo(ByteSink& out);
    std::uint64_t size() const { return size_; }
    bool spilled() const { return spilled_; }

private:
    std::size_t memory_;
    std::string beside_;
    Bytes held_;
    fs::Temporary file_;
    bool spilled_ = false;
    std::uint64_t size_ = 0;
};

// Writes a patch: the operations, the inserted bytes and the tree map go in
// as the maker produces them, each coded as it comes and spooled within a
// bounded memory; finish() then writes the sealed package through the output
// policy (a temporary beside, synced, renamed; nothing left beside on failure).
class PatchWriter {
public:
    struct Settings {
        // What each of the three streams keeps in memory before it spills.
        std::size_t spoolMemory = 4 << 20;
        int level = ChunkWriter::DefaultLevel;
    };
    // Checks the output and makes its temporary; key must outlive the writer.
    static Result<std::unique_ptr<PatchWriter>> create(const std::string& outName, const SealingKey& key,
                                                       const Settings& settings);
    static Result<std::unique_ptr<PatchWriter>> create(const std::string& outName, const SealingKey& key) {
        return create(outName, key, Settings{});
    }
    PatchWriter(const PatchWriter&) = delete;
    PatchWriter& operator=(const PatchWriter&) = delete;

    // The next operation of the target archive, in order.
    Result<> op(const Op& op);
    // Bytes the inserts take, in order.
    Result<> data(ByteView bytes);
    // The decoded tree map's bytes, in order.
    Result<> tree(ByteView bytes);
    // The target's detached signature, as its .minisig file holds it.
    void signature(std::string text) { signature_ = std::move(text); }
    const std::optional<std::string>& signatureText() const { return signature_; }

    // Holds what was written to the identities (the operations' lengths add
    // up to the target archive, the inserts' to the data, every copy inside
    // the base archive), writes the patch and puts it in place. Returns the
    // patch's MD5, reported before the rename by report, if given.
    Result<crypto::Md5Digest> finish(const Identity& base, const Identity& target,
                                     const std::function<void(const crypto::Md5Digest&)>& report = {});
    const Head& head() const { return head_; }

private:
    PatchWriter(Output output, const SealingKey& key, const std::string& outName, const Settings& settings);
    Output output_;
    const SealingKey& key_;
    Spool opsSpool_, dataSpool_, treeSpool_;
    ChunkWriter opsOut_, dataOut_, treeOut_;
    OpEncoder encoder_;
    Bytes opBytes_;
    Head head_;
    std::uint64_t targetLength_ = 0;
    std::uint64_t insertLength_ = 0;
    std::uint64_t copyEnd_ = 0;  // the furthest any copy reaches
    std::optional<Failure> failure_;
    std::optional<std::string> signature_;
};

// A patch opened and verified: its entries are the documented ones, in
// order, and its head decodes. Streams read from it check every byte
// against what the verifying pass read.
class PatchReader {
public:
    // The longest target.minisig taken: far more than minisign writes.
    static constexpr std::size_t MaxSignature = 64 << 10;

    static Result<std::unique_ptr<PatchReader>> open(const std::string& path, const SealingKey& key);
    PatchReader(const PatchReader&) = delete;
    PatchReader& operator=(const PatchReader&) = delete;

    const Head& head() const { return head_; }
    const std::string& path() const { return path_; }
    // Readers of the streams; each may be made again to read from the start.
    // The patch reader must outlive them.
    ChunkReader ops() const { return stream(OpsEntry, std::string(OpsName)); }
    ChunkReader data() const { return stream(DataEntry, std::string(DataName)); }
    ChunkReader tree() const { return stream(TreeEntry, std::string(TreeName)); }
    // The coded length of each stream.
    std::uint64_t codedLength(std::size_t entry) const { return package_->entries()[entry].size; }
    const std::optional<std::string>& signature() const { return signature_; }
    // The patch's MD5 as the packager would print it.
    Result<crypto::Md5Digest> md5() const { return package_->md5(); }

    static constexpr std::size_t HeadEntry = 0, OpsEntry = 1, DataEntry = 2, TreeEntry = 3, SignatureEntry = 4;

private:
    PatchReader() = default;
    ChunkReader stream(std::size_t entry, std::string name) const;
    std::string path_;
    std::unique_ptr<OpenedPackage> package_;
    Head head_;
    std::optional<std::string> signature_;
};

}  // namespace mappack::delta
