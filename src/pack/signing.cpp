/*
 * Turns the signing settings into a key ready for use, and builds the text line that a signature
 * carries. The values come from the environment or straight from the caller; the release number is
 * parsed first, then the key file is read, and the password file only if the key turns out to be
 * encrypted. File contents stay in buffers that wipe themselves on every return path, so just the
 * parsed key and the number leave. Each failure is returned as a message that begins with the
 * setting or key file concerned.
 */
#include "pack/signing.h"

#include <limits>

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace mappack {

namespace {

// Secrets read into a string are wiped before the memory is released.
struct WipedString {
    std::string s;
    ~WipedString() { crypto::secureWipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }
};

// minisign's secret key file is some 230 bytes; a password is a line.
constexpr std::size_t MaxSecretFile = 4096;

// A file named by a setting, read whole as the sealing key's is: a regular
// file, a pipe or a descriptor (/dev/fd/N), at most max bytes.
Result<> readSecretFile(const char* setting, const std::string& path, std::size_t max, WipedString& out) {
    const std::string prefix = "signing key: " + std::string(setting) + ": ";
    // The default argument is evaluated where the lambda is called, so each failure records the
    // place of its own check, not this one.
    auto because = [&](Failure cause, const std::source_location& where = std::source_location::current()) {
        std::string text = prefix + cause.text;
        return failBecause(std::move(text), std::move(cause), where);
    };
    if (path.empty()) return fail(prefix + "is set but empty");
    // The kind is looked up before opening because a named pipe needs the waiting open. A failed
    // lookup is not reported here: the ordinary open follows and gives the error.
    auto looked = fs::stat(path);
    const bool fifo = looked && looked->kind == fs::Kind::NamedPipe;
    auto file = fifo ? fs::File::openReadWaiting(path) : fs::File::openRead(path);
    if (!file) return because(std::move(file.error()));
    // Asked of the open file, so the kind checked below is that of the object actually read, even
    // if the path has changed since the lookup.
    auto info = file->info();
    if (!info) return because(std::move(info.error()));
    const bool stream = info->kind == fs::Kind::NamedPipe || info->kind == fs::Kind::CharDevice;
    if (info->kind != fs::Kind::Regular && !stream) {
        return fail(prefix + path + " is " + fs::kindName(info->kind) +
                    ", not a regular file, a pipe or a character device");
    }
    if (stream) {
        if (auto r = file->setBlocking(); !r) return because(std::move(r.error()));
    }
    // One byte more than allowed tells a full file from one too long: with max 4096, a count of
    // 4096 passes and 4097 is refused.
    out.s.resize(max + 1);
    auto n = file->readFull({reinterpret_cast<std::uint8_t*>(out.s.data()), out.s.size()});
    if (!n) return because(std::move(n.error()));
    if (*n > max) return fail(prefix + path + " is longer than " + std::to_string(max) + " bytes");
    out.s.resize(*n);
    return {};
}

Result<std::uint64_t> parseRelease(const std::string& text) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    bool ok = !text.empty();
    for (char c : text) {
        // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit 5
        // gives exactly the maximum and passes; a 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (c < '0' || c > '9' || n > (max - static_cast<unsigned>(c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok) {
        return fail("signing: " + std::string(ReleaseVariable) + " must be a whole number from 0 to " + std::to_string(max));
    }
    return n;
}

}  // namespace

Result<std::optional<PackageSigning>> packageSigningFrom(const std::optional<std::string>& keyFile,
                                                         const std::optional<std::string>& passwordFile,
                                                         const std::optional<std::string>& release) {
    // Without a key file the other two settings are not looked at, so even a malformed release
    // passes unnoticed.
    if (!keyFile) return std::optional<PackageSigning>();
    std::optional<std::uint64_t> number;
    if (release) {
        auto n = parseRelease(*release);
        if (!n) return passUp(n);
        number = *n;
    }
    WipedString keyText;
    if (auto r = readSecretFile(SigningKeyFileVariable, *keyFile, MaxSecretFile, keyText); !r) return passUp(r);
    const std::string about = "signing key " + *keyFile + ": ";
    auto encrypted = sign::secretKeyNeedsPassword(keyText.s);
    if (!encrypted) return fail(about + encrypted.error().text);
    WipedString password;
    if (*encrypted) {
        if (!passwordFile) {
            return fail(about + "is protected by a password; set " + SigningPasswordFileVariable +
                        " to a file that holds it");
        }
        if (auto r = readSecretFile(SigningPasswordFileVariable, *passwordFile, MaxSecretFile, password); !r) {
            return passUp(r);
        }
        // As typed at a prompt or written by echo: one line break ends it.
        if (password.s.ends_with("\r\n")) {
            // Tested before the lone line feed, which would otherwise leave the carriage return in
            // the password. Just one break goes: a second one before it stays part of the
            // password.
            password.s.resize(password.s.size() - 2);
        } else if (password.s.ends_with('\n')) {
            password.s.pop_back();
        }
    }
    // Empty for an unencrypted key. It points into password, which must stay unchanged until the
    // parse is over.
    const ByteView pw(reinterpret_cast<const std::uint8_t*>(password.s.data()), password.s.size());
    auto key = sign::parseSecretKeyFile(keyText.s, pw);
    if (!key) {
        // Recognised by the parser's wording: if that text changes, the failure falls through to
        // the general message below.
        if (*encrypted && key.error().text.find("wrong password") != std::string::npos) return fail(about + "wrong password or damaged key");
        return fail(about + key.error().text);
    }
    return std::optional<PackageSigning>(PackageSigning{std::move(*key), number});
}

Result<std::optional<PackageSigning>> loadPackageSigning() {
    return packageSigningFrom(platform::getEnv(SigningKeyFileVariable), platform::getEnv(SigningPasswordFileVariable),
                              platform::getEnv(ReleaseVariable));
}

// The release is a plain number here, so a caller holding an unset one must choose a value first.
std::string trustedComment(std::uint64_t timestamp, std::string_view file, std::string_view md5Hex,
                           std::uint64_t release) {
    std::string text = "timestamp:" + std::to_string(timestamp) + "\tfile:";
    text.append(file).append("\tmd5:").append(md5Hex).append("\trelease:").append(std::to_string(release));
    return text;
}

}  // namespace mappack
