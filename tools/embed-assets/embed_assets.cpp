// Build tool: turns the front end's output folder into the embedded asset table.
//   embed_assets DIST_DIR OUT_CPP OUT_BLOB
// Each file is brotli-compressed into one blob; its key is its path under DIST_DIR with a
// leading "/". The table is a minimal perfect hash (hash and displace), the content type is
// fixed here, and the policy's script hashes are the SHA-256 of each script file and of each
// inline script of the HTML pages.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"

namespace fs = std::filesystem;
using nuvrel::shell::asset_bucket;
using nuvrel::shell::asset_key_hash;
using nuvrel::shell::asset_slot;

namespace {

// Walks one folder, guesses each file's content type, packs the compressed bytes end to end in a
// blob and searches for a hash layout that gives every key its own slot. The File records carry
// this through main: the collection loop fills key, bytes and type, and the compression loop adds
// compressed and offset. The layout is computed with the hash functions of asset_table.hpp, so a
// lookup has to use those same functions with the emitted seed, bucket count and displacements.
// The blob is written first, then the C++ source that pulls it in with .incbin.
struct File {
    std::string key;
    std::string bytes;
    std::string compressed;
    std::string type;
    std::uint64_t offset = 0;
};

// Binary mode keeps the bytes exactly as on disk, which the script hashes depend on. An empty file
// inserts nothing and gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_b64(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    // A 32-byte digest becomes 44 base64 characters, and EVP_EncodeBlock adds a NUL, so 45 of the
    // 64 bytes are used. The returned count leaves the NUL out.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, d, sizeof d);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The single quotes are part of the policy's source syntax and have to reach the header with the
// hash.
std::string policy_hash(std::string_view script) {
    return "'sha256-" + sha256_b64(script) + "'";
}

bool starts(std::string_view b, std::string_view magic) {
    // substr clamps to the end of the data, so a file shorter than the magic simply compares
    // unequal.
    return b.substr(0, magic.size()) == magic;
}

// Leading bytes are tried before the extension, so a PNG or font is recognised whatever its name.
std::string content_type(const std::string& key, std::string_view b) {
    if (starts(b, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts(b, "wOFF") || starts(b, "wOF2")) return "application/font-woff";
    // The explicit length 4 is needed because this signature starts with a NUL. Built from the
    // bare literal, the view would be empty, and an empty prefix matches every file.
    if (starts(b, std::string_view("\x00\x01\x00\x00", 4)) || starts(b, "true") || starts(b, "OTTO"))
        return "application/font-sfnt";
    auto ext = fs::path(key).extension().string();
    // main compares against these exact type strings to decide what gets hashed, so a change to
    // the script or HTML type has to be made there too.
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".html") return "text/html";
    return "application/octet-stream";
}

// The text of every <script> element without a src attribute, as the browser hashes it.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        auto open = html.find("<script", pos);
        if (open == std::string::npos) break;
        auto end_tag = html.find('>', open);
        if (end_tag == std::string::npos) break;
        auto close = html.find("</script>", end_tag);
        if (close == std::string::npos) break;
        std::string attrs = html.substr(open + 7, end_tag - open - 7);
        // For "<script>a()</script>", open is 0, end_tag 7 and close 11, so 11 - 7 - 1 = 3
        // characters, "a()", are taken. Whitespace and newlines stay in, since the hash covers the
        // exact text.
        if (attrs.find("src=") == std::string::npos) out.push_back(html.substr(end_tag + 1, close - end_tag - 1));
        pos = close + 9;
    }
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_assets DIST_DIR OUT_CPP OUT_BLOB\n";
        return 2;
    }
    const fs::path dist = argv[1];
    std::vector<File> files;
    for (auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        File f;
        // With DIST_DIR "out", the file "out/js/a.js" gets the key "/js/a.js"; generic_string
        // keeps the separators as forward slashes.
        f.key = "/" + fs::relative(e.path(), dist).generic_string();
        f.bytes = read_all(e.path());
        f.type = content_type(f.key, f.bytes);
        files.push_back(std::move(f));
    }
    // Directory iteration order is unspecified. Sorting by key makes the blob, the seed search and
    // the emitted tables come out the same for the same files.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });
    if (files.empty()) {
        std::cerr << "embed_assets: " << dist << " holds no files\n";
        return 1;
    }

    std::string blob;
    for (auto& f : files) {
        size_t cap = BrotliEncoderMaxCompressedSize(f.bytes.size());
        // The bound is 0 when it would not fit in size_t, hence the fallback size. n passes the
        // capacity in and brings the real compressed length back.
        f.compressed.resize(cap ? cap : f.bytes.size() + 1024);
        size_t n = f.compressed.size();
        if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.bytes.size(),
                                   reinterpret_cast<const uint8_t*>(f.bytes.data()), &n,
                                   reinterpret_cast<uint8_t*>(f.compressed.data()))) {
            std::cerr << "embed_assets: cannot compress " << f.key << "\n";
            return 1;
        }
        f.compressed.resize(n);
        f.offset = blob.size();
        blob += f.compressed;
    }

    // Hash and displace: the largest buckets first, each given the first displacement that
    // sends all its keys to free slots.
    const std::size_t n = files.size();
    // About four keys share a bucket: 10 files give 2 buckets, and 3 files still give 1, so the
    // modulus and the displacement array are never empty.
    const std::size_t buckets = std::max<std::size_t>(1, n / 4);
    std::uint64_t seed = 0;
    std::vector<std::uint32_t> disp;
    std::vector<int> slot_of;
    // Each seed starts from scratch, because a new seed changes the hash of the keys and so both
    // their buckets and their slots.
    for (;; ++seed) {
        std::vector<std::vector<std::size_t>> members(buckets);
        for (std::size_t i = 0; i < n; ++i)
            members[asset_bucket(asset_key_hash(files[i].key, seed), buckets)].push_back(i);
        std::vector<std::size_t> order(buckets);
        for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(),
                         [&](auto a, auto b) { return members[a].size() > members[b].size(); });
        disp.assign(buckets, 0);
        slot_of.assign(n, -1);
        std::vector<bool> used(n, false);
        bool ok = true;
        for (auto b : order) {
            // A bucket without keys keeps displacement 0.
            if (members[b].empty()) continue;
            bool placed = false;
            for (std::uint32_t d = 0; d < 1u << 20 && !placed; ++d) {
                std::vector<std::size_t> slots;
                bool fits = true;
                for (auto i : members[b]) {
                    auto s = asset_slot(asset_key_hash(files[i].key, seed), d, n);
                    // used holds the slots of buckets already placed, while slots catches two keys
                    // of this same bucket landing together. Nothing is recorded until the whole
                    // bucket fits, so a failed displacement leaves nothing to undo.
                    if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(s);
                }
                if (!fits) continue;
                for (std::size_t k = 0; k < slots.size(); ++k) {
                    used[slots[k]] = true;
                    slot_of[members[b][k]] = static_cast<int>(slots[k]);
                }
                disp[b] = d;
                placed = true;
            }
            // After 1,048,576 displacements without a fit, the whole layout is dropped and the
            // next seed is tried.
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (ok) break;
    }
    // n keys in n distinct slots leave no null pointer here. The pointers refer into files, which
    // must not grow or be reordered from this point on.
    std::vector<const File*> by_slot(n);
    for (std::size_t i = 0; i < n; ++i) by_slot[static_cast<std::size_t>(slot_of[i])] = &files[i];

    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> pages;
    for (auto& f : files) {
        // The hash is taken over the uncompressed bytes, because the browser checks a script after
        // decoding it.
        if (f.type == "text/javascript") script_hashes.push_back(policy_hash(f.bytes));
        // A page gets an entry only when it has at least one inline script, so no empty kPage
        // array is emitted below.
        if (f.type == "text/html")
            for (auto& s : inline_scripts(f.bytes)) pages[f.key].push_back(policy_hash(s));
    }

    {
        std::ofstream b(argv[3], std::ios::binary | std::ios::trunc);
        b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!b) {
            std::cerr << "embed_assets: cannot write " << argv[3] << "\n";
            return 1;
        }
    }
    std::ostringstream o;
    // The blob's digest makes a changed blob a changed source for the compiler cache.
    o << "// Generated by embed_assets; blob digest " << sha256_b64(blob) << "\n";
    o << "#include \"shell/asset_table.hpp\"\n\n";
    // The assembler reads the blob when the generated source is compiled, and the absolute path
    // lets it do so from any working directory. The label is local to that object file, and
    // .previous returns to the section in use before.
    o << "asm(\".section .rodata\\n.balign 16\\n.local nuvrel_embedded_blob\\nnuvrel_embedded_blob:\\n.incbin \\\""
      << fs::absolute(argv[3]).string() << "\\\"\\n.byte 0\\n.previous\\n\");\n";
    o << "extern \"C\" const unsigned char nuvrel_embedded_blob[];\n\n";
    o << "namespace nuvrel::shell {\nnamespace {\nusing namespace std::string_view_literals;\n";
    o << "const EmbeddedAsset kSlots[] = {\n";
    // Rows are written in slot order, so the slot computed for a key is directly its index in
    // kSlots.
    for (auto* f : by_slot)
        o << "    {" << cpp_string(f->key) << "sv, " << f->offset << "u, " << f->compressed.size() << "u, "
          << f->bytes.size() << "u, " << cpp_string(f->type) << "sv},\n";
    o << "};\nconst std::uint32_t kDisplacements[] = {";
    for (auto d : disp) o << d << "u, ";
    o << "};\nconst std::string_view kScriptHashes[] = {\n";
    for (auto& h : script_hashes) o << "    " << cpp_string(h) << "sv,\n";
    // An array without a bound needs at least one initialiser, so a placeholder is written; the
    // emitted count stays 0.
    if (script_hashes.empty()) o << "    \"\"sv,\n";
    o << "};\n";
    int pi = 0;
    for (auto& [key, hs] : pages) {
        o << "const std::string_view kPage" << pi++ << "[] = {";
        for (auto& h : hs) o << cpp_string(h) << "sv, ";
        o << "};\n";
    }
    o << "const PageHashes kPages[] = {\n";
    // Both loops walk the same ordered map, so restarting at 0 pairs each key with its own kPage
    // array.
    pi = 0;
    for (auto& [key, hs] : pages)
        o << "    {" << cpp_string(key) << "sv, kPage" << pi << ", " << hs.size() << "u},\n", ++pi;
    if (pages.empty()) o << "    {\"\"sv, nullptr, 0u},\n";
    o << "};\n}  // namespace\n\n";
    // The seed, bucket count and displacements belong together: a key finds its slot only with the
    // values the search ended on.
    o << "const EmbeddedTable kEmbeddedAssets = {nuvrel_embedded_blob, kSlots, " << n << "u, kDisplacements, "
      << buckets << "u, " << seed << "ull, kScriptHashes, " << script_hashes.size() << "u, kPages, " << pages.size()
      << "u};\n";
    o << "}  // namespace nuvrel::shell\n";
    std::ofstream c(argv[2], std::ios::trunc);
    c << o.str();
    if (!c) {
        std::cerr << "embed_assets: cannot write " << argv[2] << "\n";
        return 1;
    }
    std::printf("embed_assets: %zu files, %zu scripts, %zu bytes compressed\n", n, script_hashes.size(), blob.size());
    return 0;
}
