// A key pair minisign 0.11 made without a password (-G -W), another key's
// public file, and signatures made with the pair: for the tests of what
// checks signatures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "sign/minisign.h"

namespace mappack::test {

inline constexpr std::string_view SignerPub =
    "untrusted comment: minisign public key D91DFC68EA3D8C7B\n"
    "RWR7jD3qaPwd2d0wpJPfo0xFr6UO0SIVYg/4KOm76HiJ5t3AIFUhMBp3\n";
inline constexpr std::string_view SignerKey =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAe4w96mj8HdlDmgQOL3WH21+ON381aCSImupyCWrR"
    "YPoHcM6lAxob590wpJPfo0xFr6UO0SIVYg/4KOm76HiJ5t3AIFUhMBp3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
inline constexpr std::string_view OtherPub =
    "untrusted comment: minisign public key 5E9BA1B2DF43EE3B\n"
    "RWQ77kPfsqGbXonc0edg02Ri1EOCLBLP/93ahUfeq8vs5OR3SVcZTQFw\n";

// The .minisig text of bytes under SignerKey, with a trusted comment.
inline std::string signatureOf(ByteView bytes, const std::string& comment) {
    auto key = sign::parseSecretKeyFile(SignerKey, {});
    EXPECT_TRUE(key);
    auto signer = sign::Signer::create(*key);
    EXPECT_TRUE(signer);
    EXPECT_TRUE(signer->update(bytes));
    auto text = signer->finish(comment);
    EXPECT_TRUE(text);
    return *text;
}

}  // namespace mappack::test
