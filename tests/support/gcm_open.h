// One-shot GCM opening, for tests that check what was sealed.
#pragma once

#include "base/bytes.h"
#include "platform/crypto.h"

namespace mappack::crypto {

// One-shot AES-256-GCM decryption with empty additional data; fails when the
// tag does not authenticate.
inline Result<Bytes> gcmOpen(std::span<const std::uint8_t, AesKeySize> key,
                             std::span<const std::uint8_t, GcmSize> nonce, ByteView ciphertext,
                             const GcmTag& tag) {
    auto dec = GcmDecryptor::create(key, nonce);
    if (!dec) return passUp(dec);
    Bytes plain(ciphertext.size());
    if (auto r = dec->update(ciphertext, plain); !r) return passUp(r);
    auto authentic = dec->verify(tag);
    if (!authentic) return passUp(authentic);
    if (!*authentic) return fail("cipher: message authentication failed");
    return plain;
}

}  // namespace mappack::crypto
