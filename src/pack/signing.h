// The packager's signing settings: the minisign secret key that signs each
// package (with the password that opens it, if it has one) and the release
// number its signature names. None set: no signature, the run as without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "sign/minisign.h"

namespace mappack {

inline constexpr const char* SigningKeyFileVariable = "MAPPACK_SIGNING_KEY_FILE";
inline constexpr const char* SigningPasswordFileVariable = "MAPPACK_SIGNING_PASSWORD_FILE";
inline constexpr const char* ReleaseVariable = "MAPPACK_RELEASE";

struct PackageSigning {
    sign::SecretKey key;
    // The trusted comment's release; none: the time of signing.
    std::optional<std::uint64_t> release;
};

// From the settings' values (nullopt: not set). Failures name the setting or
// the key file, never a secret.
Result<std::optional<PackageSigning>> packageSigningFrom(const std::optional<std::string>& keyFile,
                                                         const std::optional<std::string>& passwordFile,
                                                         const std::optional<std::string>& release);
// The same from the process environment.
Result<std::optional<PackageSigning>> loadPackageSigning();

// What the signature vouches for besides the bytes, fields apart by tabs:
// "timestamp:<seconds since 1970>\tfile:<name>\tmd5:<digest>\trelease:<n>".
std::string trustedComment(std::uint64_t timestamp, std::string_view file, std::string_view md5Hex,
                           std::uint64_t release);

}  // namespace mappack
