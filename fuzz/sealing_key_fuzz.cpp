// The key settings: the first input byte says which are set (bit 0 the value,
// bit 1 the key file, bit 2 the file setting empty), the rest is the value
// and the file's content. Only the documented forms give a key, the key is
// the one they spell, and a refusal is one of the exact messages, which name
// the setting and the file but never carry the key material.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "seal/seal.h"

using mappack::fuzz::require;

namespace {

constexpr std::string_view Lower = "0123456789abcdef", Upper = "0123456789ABCDEF";

std::size_t digit(char c) { return Lower.find(c) != std::string_view::npos ? Lower.find(c) : Upper.find(c); }
bool isHex(char c) { return digit(c) != std::string_view::npos; }

std::optional<std::string> hexKey(std::string_view text) {
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), isHex)) return std::nullopt;
    std::string key;
    for (std::size_t i = 0; i < 64; i += 2) key += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    return key;
}

// The key a file of this content must give, or nothing when it must be refused.
std::optional<std::string> keyInFile(std::string_view content) {
    if (content.size() == 32) {
        if (std::all_of(content.begin(), content.end(), isHex)) return std::nullopt;
        return std::string(content);
    }
    if (content.ends_with("\r\n")) {
        content.remove_suffix(2);
    } else if (content.ends_with('\n')) {
        content.remove_suffix(1);
    }
    return hexKey(content);
}

// One file per process, so that parallel fuzzing jobs do not share it.
struct KeyFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("mappack-key-fuzz-" + std::to_string(::getpid()))).string();
    ~KeyFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KeyFile keyFile;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const unsigned mode = data[0];
    const std::string_view payload = input.substr(1);

    const bool valueSet = mode & 1, fileSet = mode & 2, fileEmpty = mode & 4;
    std::optional<std::string> value, file;
    if (valueSet) value = std::string(payload);
    if (fileSet) {
        file = fileEmpty ? std::string() : keyFile.path;
        std::ofstream out(keyFile.path, std::ios::binary | std::ios::trunc);
        out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        require(out.good(), "the key file can be written", input);
    }

    const auto key = mappack::sealingKeyFrom(value, file);
    const std::string fileSetting = "sealing key: MAPPACK_KEY_FILE: ";
    std::optional<std::string> want;
    std::string refusal;
    if (valueSet && fileSet) {
        refusal = "sealing key: MAPPACK_KEY and MAPPACK_KEY_FILE are both set; set only one of them";
    } else if (fileSet && fileEmpty) {
        refusal = fileSetting + "is set but empty";
    } else if (fileSet) {
        want = keyInFile(payload);
        const bool halfHex = payload.size() == 32 && !want;
        refusal = fileSetting + keyFile.path +
                  (halfHex ? " holds 32 hexadecimal digits, which is ambiguous; it must hold exactly 32 raw bytes, "
                             "or 64 hexadecimal digits and at most one line break"
                           : " must hold exactly 32 raw bytes, or 64 hexadecimal digits and at most one line break");
    } else if (valueSet) {
        want = hexKey(payload);
        refusal = payload.empty() ? "sealing key: MAPPACK_KEY is set but empty"
                                  : "sealing key: MAPPACK_KEY must hold exactly 64 hexadecimal digits";
    } else {
        refusal = "sealing key: neither MAPPACK_KEY nor MAPPACK_KEY_FILE is set; set one of them to the 32-byte key";
    }

    if (want) {
        require(key.has_value(), "a documented key form is accepted", input, key ? "" : key.error().text);
        const auto bytes = key->bytes();
        require(std::equal(bytes.begin(), bytes.end(), want->begin(), want->end(),
                           [](std::uint8_t b, char c) { return b == static_cast<unsigned char>(c); }),
                "the key is the one the setting spells", input);
        return 0;
    }
    require(!key.has_value(), "only the documented key forms are accepted", input);
    require(key.error().text == refusal, "a refusal is its exact message", input, key.error().text);
    return 0;
}
