// A package held to the minisign signature beside it (PACKAGE.minisig) and
// a list of trusted public keys, in the pass that checks its tag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/package_reader.h"
#include "sign/minisign.h"

namespace mappack {

inline constexpr const char* TrustFileVariable = "MAPPACK_TRUST_FILE";
inline constexpr std::string_view SignatureSuffix = ".minisig";

struct Trust {
    std::vector<sign::PublicKey> keys;
    // The lowest release the trusted comment may name.
    std::optional<std::uint64_t> minRelease;
};

// A minisign public key file.
Result<sign::PublicKey> loadPublicKey(const std::string& path);

// What the trusted comment says: tab-separated name:value fields.
std::optional<std::string> commentField(std::string_view comment, std::string_view name);

class SignatureCheck final : public FileCheck {
public:
    // Reads and judges the signature file before a byte of the package is
    // read: a missing one, or one of a key not trusted, is refused here.
    static Result<std::unique_ptr<SignatureCheck>> open(const std::string& packagePath, const Trust& trust);
    // The same for a signature's text got otherwise (a patch carries its target's).
    static Result<std::unique_ptr<SignatureCheck>> fromText(const std::string& text, const Trust& trust);
    Result<> update(ByteView bytes) override;
    // Both signatures, then the comment's md5 against the package's and its
    // release against the lowest allowed.
    Result<> finish(const std::optional<crypto::Md5Digest>& md5) override;
    // Once finish() held.
    const sign::Verdict& verdict() const { return *verdict_; }

private:
    SignatureCheck(sign::Verifier verifier, std::optional<std::uint64_t> minRelease)
        : verifier_(std::move(verifier)), minRelease_(minRelease) {}
    sign::Verifier verifier_;
    std::optional<std::uint64_t> minRelease_;
    std::optional<sign::Verdict> verdict_;
};

}  // namespace mappack
