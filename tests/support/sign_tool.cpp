// The signing module as a command, for the tests against minisign itself:
//   sign_tool sign SECRET-KEY FILE SIGNATURE TRUSTED-COMMENT   (password in MAPPACK_TEST_PASSWORD)
//   sign_tool verify FILE SIGNATURE PUBLIC-KEY...
// Prints the key id and trusted comment of a signature that verifies; a
// failure's text on standard error and status 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sign/minisign.h"

using namespace mappack;

namespace {

bool readFile(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Fed in odd pieces, so that the hashing sees the file in more than one part.
template <typename Sink>
Result<> feed(Sink& sink, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += 4099) {
        const std::size_t n = std::min<std::size_t>(4099, data.size() - at);
        if (auto r = sink.update(bytesOf(data).subspan(at, n)); !r) return r;
    }
    return {};
}

int failWith(const Failure& f) {
    std::cerr << f.text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::string data, text;
    if (mode == "sign" && argc == 6) {
        std::string keyText;
        if (!readFile(argv[2], keyText) || !readFile(argv[3], data)) return std::cerr << "cannot read\n", 2;
        const char* pw = std::getenv("MAPPACK_TEST_PASSWORD");
        const std::string password = pw ? pw : "";
        auto key = sign::parseSecretKeyFile(keyText, bytesOf(password));
        if (!key) return failWith(key.error());
        auto signer = sign::Signer::create(*key);
        if (!signer) return failWith(signer.error());
        if (auto r = feed(*signer, data); !r) return failWith(r.error());
        auto sig = signer->finish(argv[5]);
        if (!sig) return failWith(sig.error());
        std::ofstream(argv[4], std::ios::binary) << *sig;
        return 0;
    }
    if (mode == "verify" && argc >= 5) {
        if (!readFile(argv[2], data) || !readFile(argv[3], text)) return std::cerr << "cannot read\n", 2;
        std::vector<sign::PublicKey> trusted;
        for (int i = 4; i < argc; ++i) {
            std::string pub;
            if (!readFile(argv[i], pub)) return std::cerr << "cannot read\n", 2;
            auto key = sign::parsePublicKeyFile(pub);
            if (!key) return failWith(key.error());
            trusted.push_back(*key);
        }
        auto verifier = sign::Verifier::create(text, trusted);
        if (!verifier) return failWith(verifier.error());
        if (auto r = feed(*verifier, data); !r) return failWith(r.error());
        auto verdict = verifier->finish();
        if (!verdict) return failWith(verdict.error());
        std::cout << sign::keyIdText(verdict->id) << "\n" << verdict->trustedComment << "\n";
        return 0;
    }
    std::cerr << "usage: sign_tool sign KEY FILE SIG COMMENT | verify FILE SIG PUB...\n";
    return 2;
}
