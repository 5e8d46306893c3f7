// Test-only: writes key files and encrypted values with our code for an outside peer to open
// ("write DIR"), and opens the ones the peer wrote ("open DIR").
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/random.hpp"
#include "crypto/device_key.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "crypto/text_seal.hpp"
#include "crypto/value_cipher.hpp"
#include "support/files.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
namespace fs = std::filesystem;

namespace {

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        // High half first: 0xAF gives 'a' (10), then 'f' (15).
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// Takes hex digits of either case; other characters are not refused, so callers must pass real
// hex.
std::vector<std::uint8_t> unhex(std::string_view h) {
    // Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15.
    auto val = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<std::uint8_t> out;
    // Stops before an unpaired last digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(val(h[i]) * 16 + val(h[i + 1])));
    return out;
}

// The peer script must see a failure, never an empty file.
std::vector<std::uint8_t> slurp(const fs::path& p) {
    if (!fs::is_regular_file(p)) throw std::runtime_error("cannot read " + p.string());
    return nuvrel::testing::slurp_bytes(p);
}

// Turns the support library's false into an exception, so a failed write ends the run with exit
// code 1.
void spit(const fs::path& p, std::span<const std::uint8_t> b) {
    if (!nuvrel::testing::spit(p, b)) throw std::runtime_error("cannot write " + p.string());
}

// Unwraps a crypto result or throws with the step's name in front of the error. The result is
// taken by value so that its content can be moved out, not copied.
template <class T>
T need(std::expected<T, CryptoError> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
    return std::move(*r);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    if (!base::fill_random(b)) throw std::runtime_error("random source failed");
    return b;
}

// Creates the master key first, since the attachment, the value and the sealing key are all made
// under it. The manifest gathers the plain inputs the peer needs to open the files and compare.
int write_all(const fs::path& dir) {
    fs::create_directories(dir);
    // Both strings hold multi-byte UTF-8, so a peer that uses another encoding derives a different
    // key or reads a different text.
    const std::string password = "peer check \xE2\x9C\x93 pw";
    const std::string text = "user: alice\npassword: p\xC3\xA4ss \xF0\x9F\x94\x91";
    auto master = need(create_vault_key_file(password, dir / "vault.key"), "create_vault_key_file");
    auto attachment = random_bytes(10000);
    spit(dir / "attachment.sealed", need(seal_attachment(master, attachment), "seal_attachment"));
    auto wrapping = random_bytes(32);
    spit(dir / "master-key.wrapped", need(wrap_master_key(wrapping, master), "wrap_master_key"));
    // The prefix stands outside the base64 text; open_all cuts it off before decrypting.
    auto value = std::string(kEncPrefix) + need(encrypt_to_base64(master, text), "encrypt_to_base64");
    spit(dir / "value.txt", base::as_bytes(value));
    auto doc = need(generate_device_key(), "generate_device_key");
    spit(dir / "device.der", doc);
    auto message = random_bytes(77);
    // The manifest carries the message but no public key, so the peer has to get that from
    // device.der.
    spit(dir / "device.sig", need(sign_with_device_key(doc, message), "sign_with_device_key"));

    nlohmann::ordered_json m;
    m["password"] = password;
    m["master_key"] = hex(master);
    m["attachment"] = hex(attachment);
    m["wrapping_key"] = hex(wrapping);
    m["value_text"] = text;
    m["message"] = hex(message);
    m["verifier"] = vault_key_verifier(master);
    auto sealing = need(make_sealing_key(master), "make_sealing_key");
    m["sealing_public"] = hex(sealing.public_key);
    // The private half leaves only in wrapped form; opening sealed_text takes the master key and
    // this field together.
    m["sealing_wrapped"] = sealing.wrapped_private;
    m["sealed_text"] = need(seal_text(sealing, text), "seal_text");
    std::ofstream(dir / "manifest.json") << m.dump(1) << "\n";
    return 0;
}

// Opens files of the same names as write_all makes, but reads just the password, wrapping key,
// message and sealing fields from the manifest. It compares nothing itself: the results are
// printed for the caller to judge. A missing manifest key throws through at().
int open_all(const fs::path& dir) {
    nlohmann::json m = nlohmann::json::parse(std::ifstream(dir / "manifest.json"));
    const auto password = m.at("password").get<std::string>();
    auto master = need(read_vault_key_file(password, dir / "vault.key"), "read_vault_key_file");
    auto attachment = need(open_sealed_attachment(master, slurp(dir / "attachment.sealed")), "open_sealed_attachment");
    // Unwrapped with the manifest's wrapping key and reported apart from master_key, so the two
    // can be compared.
    auto wrapped =
        need(open_wrapped_key(unhex(m.at("wrapping_key").get<std::string>()), slurp(dir / "master-key.wrapped")),
             "open_wrapped_key");
    auto value = slurp(dir / "value.txt");
    // A view into value, which must stay alive until decrypt_value is done.
    std::string_view v = base::as_text(value);
    // substr shortens to what is there, so a value shorter than the prefix is a mismatch here, and
    // the second substr below cannot run past the end.
    if (v.substr(0, kEncPrefix.size()) != kEncPrefix) throw std::runtime_error("value lacks its prefix");
    auto text = need(decrypt_value(master, v.substr(kEncPrefix.size())), "decrypt_value");
    auto doc = slurp(dir / "device.der");
    auto pub = need(device_public_key(doc), "device_public_key");
    auto sig = need(sign_with_device_key(doc, unhex(m.at("message").get<std::string>())), "sign_with_device_key");

    nlohmann::ordered_json out;
    out["master_key"] = hex(master);
    out["verifier"] = vault_key_verifier(master);
    out["attachment"] = hex(attachment);
    out["wrapped_key"] = hex(wrapped);
    out["value_text"] = std::string(text.view());
    out["public_key"] = hex(pub);
    out["signature"] = hex(sig);
    out["sealed_text"] = std::string(need(open_sealed_text(master, m.at("sealing_wrapped").get<std::string>(),
                                                           m.at("sealed_text").get<std::string>()),
                                          "open_sealed_text")
                                         .view());
    // Standard output gets this one JSON line and nothing else; errors go to standard error, so a
    // script can parse the output as it is.
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

// Exit codes: 0 when the command finished, 1 when a step failed, 2 for a wrong argument count or
// an unknown command.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: crypto_peer_tool write|open DIR\n";
        return 2;
    }
    // The helpers and the JSON library report failure by exceptions derived from std::exception,
    // so this one handler covers both commands.
    try {
        std::string cmd = argv[1];
        if (cmd == "write") return write_all(argv[2]);
        if (cmd == "open") return open_all(argv[2]);
        std::cerr << "unknown command " << cmd << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
