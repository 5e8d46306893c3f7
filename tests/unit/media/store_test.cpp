// The attachment store: the refusals in their order, naming, sealing and the sealed-stays-sealed
// rule, path validation, the picked-file rule, and writes that never truncate an attachment.
#include "media/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "crypto/sealed.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace nuvrel::media {
namespace {

namespace fs = std::filesystem;
using testing::slurp_bytes;
using testing::spit;

// A plain literal passed here ends at its first zero byte; content that holds zeros needs a string
// with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// Only the opening signature is real and the rest is text, so the tests using it rely on the store
// checking the signature and not decoding the picture. It is 25 bytes long.
const std::vector<std::uint8_t> kPng = bytes_of("\x89PNG\r\n\x1a\nrest of a picture");

// Each call gives the same 32 bytes, so what one key seals another can open. The largest value is
// 31 * 7 + 1 = 218, which fits in a byte.
base::SecretBytes test_key() {
    base::SecretBytes k(32);
    for (int i = 0; i < 32; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// Each test gets its own fixture and so its own empty vault. The order of the members matters: the
// vault's path is built from the temporary folder, which must exist first.
class StoreTest : public ::testing::Test {
protected:
    testing::TempDir tmp{"nuvrel-media"};
    fs::path vault = tmp / "vault";
    void SetUp() override { fs::create_directories(vault / "personal"); }

    // Saves without sealing and turns the result into one text, so a table can list refusals and
    // acceptances alike. An accepted file stays in the vault until the test ends.
    std::string refusal(std::span<const std::uint8_t> content, std::string_view ext,
                        std::uint64_t limit = kMaxAttachmentBytes) {
        auto r = write_media_file(vault, "personal", content, ext, limit, false, std::nullopt);
        return r ? std::string("accepted") : r.error().to_string();
    }
};

TEST_F(StoreTest, RefusesTypeSizeAndContentInThatOrder) {
    // The length of 8 keeps the zero bytes; without it the string would end after the first
    // character. This is "<svg" in UTF-16, which the svg check must not take.
    const std::string svg_utf16("<\0s\0v\0g\0", 8);
    struct Case {
        std::vector<std::uint8_t> content;
        std::string ext;
        std::uint64_t limit;
        std::string expected;
    };
    // The extension is expected without a dot, so ".jpg" is refused and shown with two. Limits are
    // printed in whole MB, hence 0 MB for 999 or 1024 bytes, while sizes change unit: 1536 bytes
    // read as 1.5 KB and 1,572,864 as 1.5 MB. The svg tag must be in lower case, but the extension
    // may be in either. Two bytes are enough to pass as a JPEG.
    const std::vector<Case> cases = {
        {kPng, ".jpg", kMaxAttachmentBytes, "invalid media: unsupported file type: ..jpg"},
        {kPng, "exe", kMaxAttachmentBytes, "invalid media: unsupported file type: .exe"},
        // The type is refused before the size, the size before the content.
        {std::vector<std::uint8_t>(2000, 'x'), "tiff", 1000, "invalid media: unsupported file type: .tiff"},
        {std::vector<std::uint8_t>(1000, 'x'), "png", 999,
         "invalid media: attachment too large: 1000 B \u2014 this vault's limit is 0 MB (Nuvrel allows at most 25 MB)"},
        {std::vector<std::uint8_t>(1536, 'x'), "png", 1024,
         "invalid media: attachment too large: 1.5 KB \u2014 this vault's limit is 0 MB (Nuvrel allows at most 25 MB)"},
        {std::vector<std::uint8_t>(1'572'864, 'x'), "png", kMiB,
         "invalid media: attachment too large: 1.5 MB \u2014 this vault's limit is 1 MB (Nuvrel allows at most 25 MB)"},
        // A caller's limit above the ceiling still gives 25 MiB.
        {std::vector<std::uint8_t>(kMaxAttachmentBytes + 1, 0x89), "png", 100 * kMiB,
         "invalid media: attachment too large: 25.0 MB \u2014 this vault's limit is 25 MB (Nuvrel allows at most 25 "
         "MB)"},
        {bytes_of("\x89PNX...."), "png", kMaxAttachmentBytes,
         "invalid media: file content does not match extension .png"},
        {{}, "pdf", kMaxAttachmentBytes, "invalid media: file content does not match extension .pdf"},
        {bytes_of("RIFF....WEBX"), "webp", kMaxAttachmentBytes,
         "invalid media: file content does not match extension .webp"},
        {bytes_of(svg_utf16), "svg", kMaxAttachmentBytes, "invalid media: file content does not match extension .svg"},
        {bytes_of("<SVG></SVG>"), "svg", kMaxAttachmentBytes,
         "invalid media: file content does not match extension .svg"},
        {bytes_of("<?xml version=\"1.0\"?><svg/>"), "SVG", kMaxAttachmentBytes, "accepted"},
        {bytes_of("\xFF\xD8"), "JPG", kMaxAttachmentBytes, "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.content, c.ext, c.limit), c.expected) << c.ext;
}

TEST_F(StoreTest, ExactlyTheCeilingIsAccepted) {
    std::vector<std::uint8_t> big(kMaxAttachmentBytes, 0);
    // The signature has to lead, or the content check would refuse the file and the size limit
    // would go untested. One byte more is refused in the table above, so the limit is inclusive.
    std::copy(kPng.begin(), kPng.end(), big.begin());
    EXPECT_EQ(refusal(big, "png"), "accepted");
}

TEST_F(StoreTest, NamesByContentAndLowerCaseExtension) {
    auto a = write_media_file(vault, "personal", kPng, "PNG", kMaxAttachmentBytes, false, std::nullopt);
    auto b = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, false, std::nullopt);
    ASSERT_TRUE(a && b);
    // The first 16 hex digits of the content's SHA-256, as sha256sum gives them.
    EXPECT_EQ(a->md_path, "_media/872dceec55157030.png");
    EXPECT_EQ(a->rel_path, b->rel_path);
    EXPECT_EQ(a->rel_path, "personal/" + a->md_path);
    // Equal content gives an equal name, so the second save adds no entry, and no temporary file
    // is left beside the first.
    EXPECT_EQ(std::distance(fs::directory_iterator(vault / "personal/_media"), fs::directory_iterator()), 1);
    EXPECT_EQ(slurp_bytes(vault / a->rel_path), kPng);
    EXPECT_EQ(a->size, kPng.size());
}

TEST_F(StoreTest, FoldersTheRemovalWouldRefuseTakeNoAttachment) {
    // A fault in the path as a whole quotes the entire path, while a bad segment is quoted alone:
    // "personal/_media" is refused for its second part. Blank and empty names share one text.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a//b", "invalid folder name: invalid folder path: a//b"},
        {"a\\b", "invalid folder name: invalid folder path: a\\b"},
        {"_media", "invalid folder name: invalid segment in path: _media"},
        {"personal/_media", "invalid folder name: invalid segment in path: _media"},
        {"personal/.hidden", "invalid folder name: invalid segment in path: .hidden"},
        {"   ", "invalid folder name: path cannot be empty"},
        {"", "invalid folder name: path cannot be empty"},
        {"/personal", "invalid folder name: invalid folder path: /personal"},
    };
    for (const auto& [folder, text] : refused) {
        auto r = write_media_file(vault, folder, kPng, "png", kMaxAttachmentBytes, false, std::nullopt);
        ASSERT_FALSE(r) << folder;
        EXPECT_EQ(r.error().to_string(), text);
    }
    std::size_t files = 0;
    // The count covers the whole temporary folder and not just the vault, so a refused save that
    // wrote beside the vault would show as well.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 0u);

    // A folder the check takes is stored where the removal's path leads.
    auto saved = write_media_file(vault, " personal ", kPng, "png", kMaxAttachmentBytes, false, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().to_string();
    // The path returned by the save goes straight into the call that opens references, which shows
    // that both trim and join the folder in the same way.
    auto removal = open_media_reference(vault, saved->rel_path);
    ASSERT_TRUE(removal) << removal.error().to_string();
    EXPECT_EQ(removal->path, vault / "personal/_media/872dceec55157030.png");
    EXPECT_EQ(slurp_bytes(removal->path), kPng);
}

TEST_F(StoreTest, SealedStaysSealedOnALaterPlainSave) {
    const auto key = std::optional<base::SecretBytes>(test_key());
    auto sealed = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, true, key);
    ASSERT_TRUE(sealed);
    const auto on_disk = slurp_bytes(vault / sealed->rel_path);
    EXPECT_TRUE(sealed->sealed);
    // Sealing adds 44 bytes, so the 25 bytes of content take 69 on disk.
    EXPECT_EQ(on_disk.size(), kPng.size() + 44);
    EXPECT_TRUE(crypto::is_sealed_attachment(on_disk));

    // The name comes from the content before sealing, so this save meets the sealed file. It needs
    // no key, reports the file as sealed and leaves its bytes as they were; writing plain bytes
    // here would undo the sealing.
    auto plain = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, false, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->sealed);
    EXPECT_EQ(slurp_bytes(vault / sealed->rel_path), on_disk);

    auto read = read_media_file(*open_media_reference(vault, sealed->rel_path), key);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->sealed);
    EXPECT_EQ(std::vector<std::uint8_t>(read->bytes.begin(), read->bytes.end()), kPng);
    // Opening the reference needs no key; the refusal comes only when the sealed content is read.
    auto locked = read_media_file(*open_media_reference(vault, sealed->rel_path), std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().to_string(), "crypto error: this attachment is encrypted; unlock the vault to open it");

    // A request to seal without a key is refused even though a sealed copy of this content is
    // already stored. It does not fall back to a plain save.
    auto no_key = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, true, std::nullopt);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().to_string(), "crypto error: the vault must be unlocked to encrypt an attachment");
}

TEST_F(StoreTest, SealedIsDecidedByTheHeaderAlone) {
    // The value is taken without a check because these names are well formed. Opening also
    // succeeds for a file that does not exist, as the missing case below relies on.
    const auto opened = [&](std::string_view name) { return open_media_file(vault, "personal", name).value(); };
    fs::create_directories(vault / "personal/_media");
    ASSERT_TRUE(spit(vault / "personal/_media/short.png", std::string_view("NUVREL-SEALED-1")));  // 15 bytes
    auto shorter = read_media_file(opened("_media/short.png"), std::nullopt);
    ASSERT_TRUE(shorter);
    EXPECT_FALSE(shorter->sealed);
    ASSERT_TRUE(
        spit(vault / "personal/_media/fake.png", std::string_view("NUVREL-SEALED-1\nnot really sealed at all....")));
    // The 16-byte header, line feed included, is enough to treat the file as sealed, so a failed
    // opening is a crypto error and the raw bytes are not handed out. The 15-byte file lacks the
    // line feed and is read as plain.
    auto fake = read_media_file(opened("_media/fake.png"), std::optional<base::SecretBytes>(test_key()));
    ASSERT_FALSE(fake);
    EXPECT_EQ(fake.error().kind(), pages::PageErrorKind::Crypto);
    EXPECT_TRUE(probe_sealed(opened("_media/fake.png").opened.fd()));
    EXPECT_FALSE(probe_sealed(opened("_media/short.png").opened.fd()));
    // A missing file still gives a MediaFile. The probe answers false for it, and the system's
    // error appears only on reading.
    const MediaFile missing = opened("_media/missing.png");
    EXPECT_FALSE(probe_sealed(missing.opened.fd()));
    EXPECT_EQ(read_media_file(missing, std::nullopt).error().to_string(),
              "I/O error: No such file or directory (os error 2)");
    // Only a regular file is read, and a FIFO is not waited on.
    fs::create_directory(vault / "personal/_media/dir.png");
    // Opening a FIFO for reading normally waits for a writer. None comes here, so a blocking open
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((vault / "personal/_media/fifo.png").c_str(), 0600), 0);
    for (const std::string name : {"dir.png", "fifo.png"})
        EXPECT_EQ(read_media_file(opened("_media/" + name), std::nullopt).error().to_string(),
                  "I/O error: " + name + " is not a regular file");
}

TEST_F(StoreTest, AFailedWriteLeavesTheEarlierFileWhole) {
    auto first = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, false, std::nullopt);
    ASSERT_TRUE(first);
    {
        // The fault lasts for this block only, so the checks after it run with normal writes. The
        // second save asks for sealing, which changes the bytes of the plain file and so calls for
        // a real write.
        testing::ScopedWriteFault fault(testing::WriteFault::Fail, ENOSPC);
        auto again = write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, true,
                                      std::optional<base::SecretBytes>(test_key()));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), pages::PageErrorKind::Io);
    }
    EXPECT_EQ(slurp_bytes(vault / first->rel_path), kPng);
    // A single entry means that the failed save left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(vault / "personal/_media"), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, MediaPathsOfTheWrongShapeAreRefused) {
    // The shape is judged before the type: a hidden name, a subfolder, a backslash, a wrong prefix
    // or an empty name is not a media path, while a well-shaped name with a bad or absent
    // extension gets the type error.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"_media/.hidden.png", "invalid media: not a media path: _media/.hidden.png"},
        {"_media/sub/a.png", "invalid media: not a media path: _media/sub/a.png"},
        {"_media/a\\b.png", "invalid media: not a media path: _media/a\\b.png"},
        {"media/a.png", "invalid media: not a media path: media/a.png"},
        {"_media/", "invalid media: not a media path: _media/"},
        {"_media/a.exe", "invalid media: unsupported file type: .exe"},
        {"_media/noext", "invalid media: unsupported file type: ."},
    };
    for (const auto& [md, text] : refused) {
        auto r = validate_media_path(vault, "personal", md);
        ASSERT_FALSE(r) << md;
        EXPECT_EQ(r.error().to_string(), text);
    }
    // The extension is compared without regard to case, but the name keeps its capitals in the
    // result. No such file exists in this vault, so validation says nothing about existence.
    auto upper = validate_media_path(vault, " personal ", "_media/A.PNG");
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, vault / "personal/_media/A.PNG");
    EXPECT_EQ(validate_media_path(vault, "../x", "_media/a.png").error().kind(),
              pages::PageErrorKind::InvalidFolderName);

    auto ref = open_media_reference(vault, "personal/_media/a.png");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, vault / "personal/_media/a.png");
    EXPECT_EQ(open_media_reference(vault, "_media/a.png").error().to_string(),
              "invalid media: path is not a media file");
    // The reference is split at the first "/_media/", so the folder is "a" and the rest still
    // holds a slash, which a media name may not.
    EXPECT_EQ(open_media_reference(vault, "a/_media/b/_media/c.png").error().to_string(),
              "invalid media: not a media path: _media/b/_media/c.png");
}

TEST_F(StoreTest, PickedFilesComeOnlyFromHomeOrTemporaryFolder) {
    // Point home and the temporary folder somewhere of our own.
    const fs::path home = tmp / "home", temp = tmp / "temp", elsewhere = tmp / "home2";
    for (const auto& d : {home, temp, elsewhere}) fs::create_directories(d);
    const char* old_home = getenv("HOME");
    const char* old_tmp = getenv("TMPDIR");
    // The values are copied before the variables are set, since setenv may invalidate what getenv
    // returned. Later, old_tmp serves only to tell whether the variable was set.
    const std::string saved_home = old_home ? old_home : "", saved_tmp = old_tmp ? old_tmp : "";
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    ASSERT_TRUE(spit(home / "in.png", kPng));
    ASSERT_TRUE(spit(temp / "t.png", kPng));
    ASSERT_TRUE(spit(elsewhere / "out.png", kPng));
    // One link in home leads out and one outside leads in. The path is resolved before it is
    // judged, so the first is refused and the second accepted.
    fs::create_symlink(elsewhere / "out.png", home / "link.png");
    fs::create_symlink(home / "in.png", elsewhere / "back.png");

    EXPECT_TRUE(check_source_path_allowed((home / "in.png").string()));
    EXPECT_TRUE(check_source_path_allowed((temp / "t.png").string()));
    EXPECT_TRUE(check_source_path_allowed((elsewhere / "back.png").string()));  // judged where it lies
    for (const auto& p : {elsewhere / "out.png", home / "link.png"}) {
        auto r = check_source_path_allowed(p.string());
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().to_string(),
                  "invalid media: source path " + p.string() + " is outside allowed directories");
    }
    auto missing = check_source_path_allowed((home / "nope.png").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "invalid media: cannot resolve path " + (home / "nope.png").string() +
                                               ": No such file or directory (os error 2)");

    // Opened once from the accepted path; at most cap + 1 bytes are read.
    auto canonical = check_source_path_allowed((home / "in.png").string());
    auto file = SourceFile::open(*canonical, "in.png");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), kPng.size());
    auto head = file->read(3);
    ASSERT_TRUE(head);
    // A cap of 3 gives 4 bytes, and the one extra byte tells the caller that the file is longer
    // than the cap without reading all of it.
    EXPECT_EQ(head->size(), 4u);

    // A link put in place of the accepted file after the check is not followed.
    fs::remove(home / "in.png");
    // The canonical path now names a link to a readable file outside, so an open that followed
    // links would succeed. The earlier check cannot catch this, and the open itself has to.
    fs::create_symlink(elsewhere / "out.png", home / "in.png");
    EXPECT_FALSE(SourceFile::open(*canonical, "in.png"));

    setenv("HOME", saved_home.c_str(), 1);
    // An unset variable is removed again, as setting it to an empty text would not be the same
    // state.
    if (old_tmp)
        setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(MediaTexts, MimeTypesAndDataUrls) {
    EXPECT_EQ(media_mime_type("jpeg"), "image/jpeg");
    EXPECT_EQ(media_mime_type("svg"), "image/svg+xml");
    EXPECT_EQ(media_mime_type("pdf"), "application/pdf");
    EXPECT_EQ(media_mime_type("bmp"), "application/octet-stream");
    // Six bytes make exactly eight base64 characters, so no padding follows.
    EXPECT_EQ(media_data_url("svg", bytes_of("<svg/>")), "data:image/svg+xml;base64,PHN2Zy8+");
    // 30,000,000 / 1,048,576 is 28.61, shown with one decimal.
    EXPECT_EQ(too_large_text(30'000'000, 5 * kMiB),
              "attachment too large: 28.6 MB \u2014 this vault's limit is 5 MB (Nuvrel allows at most 25 MB)");
    // The text after the last dot counts and keeps its case; a dot that opens the name starts no
    // extension.
    EXPECT_EQ(name_extension("archive.TAR.GZ"), "GZ");
    EXPECT_EQ(name_extension(".bashrc"), "");
    EXPECT_EQ(name_extension("plain"), "");
}

}  // namespace
// The page's folder flipped between the vault's folder and a link to an outside folder while
// attachments are stored in it: each lands in the vault's folder or is refused, and the outside
// folder never gains a file, not even a temporary one.
TEST_F(StoreTest, AnAttachmentNeverLandsThroughAFolderFlippedToALink) {
    testing::TempDir outside{"nuvrel-outside"};
    // The outside folder already has its own _media, so a save led there by the link would find a
    // place to write and be noticed.
    fs::create_directories(outside / "personal/_media");
    fs::create_directory_symlink(outside / "personal", vault / "personal-link");
    // The exchange swaps both names in one step, so "personal" exists at each moment, either as
    // the folder or as the link. Two plain renames would leave a gap in which saves fail for want
    // of a folder.
    const auto flip = [&] {
        return ::renameat2(AT_FDCWD, (vault / "personal").c_str(), AT_FDCWD, (vault / "personal-link").c_str(),
                           RENAME_EXCHANGE);
    };
    // Two flips first show that the file system supports the exchange, then put the folder back
    // under its own name.
    ASSERT_EQ(flip(), 0);
    ASSERT_EQ(flip(), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) (void)flip();
    });
    for (int i = 0; i < 300; ++i) {
        auto content = kPng;
        // The two added bytes make each content differ, 299 giving 43 and 1, so each round has a
        // new name and needs a new file. The result is ignored because a refusal is as good as a
        // save here.
        content.push_back(static_cast<std::uint8_t>(i));
        content.push_back(static_cast<std::uint8_t>(i >> 8));
        (void)write_media_file(vault, "personal", content, "png", kMaxAttachmentBytes, false, std::nullopt);
    }
    stop = true;
    // The thread must have ended before the link is examined, or the names could still change
    // under the checks.
    flipper.join();
    if (fs::is_symlink(vault / "personal")) ASSERT_EQ(flip(), 0);
    EXPECT_TRUE(fs::is_empty(outside / "personal/_media"));
}

namespace {

// Every name below `dir` with its bytes, a link as its text.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be listed with its target's bytes.
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else
            out[rel] = e.is_regular_file() ? testing::slurp(e.path()) : "/";
    }
    return out;
}

const std::optional<base::SecretBytes> kKey{test_key()};
// Built from kPng, which is defined earlier in the same file and so is initialised before it.
const std::string kVaultBytes(kPng.begin(), kPng.end());

// An attachment of the vault, and one of the same name in an outside folder that a link in the
// vault leads to; `flip` swaps the vault's name (the page folder, or the attachment itself) with
// that link, so a path taken by name leads outside every other time.
class FlippedLinkTest : public StoreTest, public ::testing::WithParamInterface<bool> {
protected:
    testing::TempDir outside{"nuvrel-outside"};
    // This is the name the store gives kPng, so a save of that content reaches this very file.
    const std::string rel = "personal/_media/872dceec55157030.png";
    std::map<std::string, std::string> outside_before;
    fs::path flipped, link;

    // The order matters. The attachment is saved before the link exists, so it lands in the vault,
    // and the outside tree is recorded last, with its file in place. The outside file has other
    // bytes than the vault's, which makes a read that strays outside recognisable.
    void fresh() {
        fs::remove_all(vault);
        fs::remove_all(outside / "personal");
        fs::create_directories(vault / "personal");
        ASSERT_TRUE(write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, false, std::nullopt));
        fs::create_directories(outside / "personal/_media");
        ASSERT_TRUE(spit(outside / rel, std::string_view("\x89PNG outside")));
        const bool folder = GetParam();
        flipped = folder ? vault / "personal" : vault / rel;
        // The link lies beside the name it is swapped with, as "linked-personal" for the folder
        // case, so a flip stays within one directory.
        link = flipped.parent_path() / ("linked-" + flipped.filename().string());
        fs::create_symlink(folder ? outside / "personal" : outside / rel, link);
        outside_before = tree_of(outside.path());
    }
    int flip() const { return ::renameat2(AT_FDCWD, flipped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); }
    // The vault's attachment as read back once the link is out of the way.
    std::string read_back() {
        // If the link stands under the vault's name, one flip brings the vault's own entry back.
        // Later lines in a test may count on this.
        if (fs::is_symlink(flipped)) EXPECT_EQ(flip(), 0);
        auto file = open_media_reference(vault, rel);
        return file ? (read_media_file(*file, kKey) ? std::string(kVaultBytes) : "unreadable") : "missing";
    }
};

std::string outcome(const pages::PageResult<MediaContent>& r) {
    return r ? std::string(r->bytes.begin(), r->bytes.end()) : "refused";
}

// Each media route, with the point between what it opened and what it uses (for a route of one
// step, its start): the answer is the vault's bytes, "done" or "refused".
struct Route {
    // Vault and path come in as arguments, so one constant table serves each test. The callback is
    // where a test swaps the names, or does nothing.
    const char* name;
    bool has_between;
    bool replaces_a_link = false;  // a new file takes the name where a link stands
    std::function<std::string(const fs::path& vault, const std::string& rel, const std::function<void()>& between)> run;
};

const std::vector<Route> kRoutes = {
    {"read", true, false,
     [](const fs::path& vault, const std::string& rel, const auto& between) -> std::string {
         auto file = open_media_reference(vault, rel);
         if (!file) return std::string("refused");
         // The swap falls between opening and reading, so the read must use the file already
         // opened and not look its name up again.
         between();
         return outcome(read_media_file(*file, std::nullopt));
     }},
    {"seal in place", true, false,
     [](const fs::path& vault, const std::string& rel, const auto& between) -> std::string {
         auto file = open_media_reference(vault, rel);
         if (!file) return std::string("refused");
         auto content = read_media_file(*file, std::nullopt);
         if (!content) return std::string("refused");
         // The content is read before this point. The callback is handed over to run during the
         // write, so the swap comes after the file was opened and checked.
         const testing::ScopedFirstWrite swap(between);
         return rewrite_media_file(*file, content->bytes, true, *kKey) ? "done" : "refused";
     }},
    {"save sealed", true, true,
     [](const fs::path& vault, const std::string& rel, const auto& between) -> std::string {
         // The save opens and writes within one call, so the swap can only be brought in from
         // inside it. The reference is not needed, as the content decides the name.
         const testing::ScopedFirstWrite swap(between);
         return write_media_file(vault, "personal", kPng, "png", kMaxAttachmentBytes, true, kKey) ? "done" : "refused";
     }},
    {"reference check", false, false,
     [](const fs::path& vault, const std::string& rel, const auto& between) -> std::string {
         between();
         // The part after the first slash is passed on, "_media/872dceec55157030.png", because the
         // folder is a separate argument.
         return validate_media_path(vault, "personal", rel.substr(rel.find('/') + 1)) ? "done" : "refused";
     }},
    {"delete", false, false,
     [](const fs::path& vault, const std::string& rel, const auto& between) -> std::string {
         between();
         return delete_media_file(vault, rel) ? "done" : "refused";
     }},
};

}  // namespace

// The name swapped for the link at the one point between the route's check and its use: the
// route works on what it opened in the vault.
TEST_P(FlippedLinkTest, EachRouteWorksOnWhatItOpenedWhenALinkIsSwappedInMeanwhile) {
    for (const Route& route : kRoutes) {
        if (!route.has_between) continue;
        SCOPED_TRACE(route.name);
        // Routes seal or delete the attachment, so each starts from a newly built vault and
        // outside folder.
        fresh();
        bool swapped = false;
        const std::string got = route.run(vault, rel, [&] { swapped = flip() == 0; });
        // Without this check the test could pass with the callback never run or the exchange
        // failed, and would then show nothing about swapped names.
        EXPECT_TRUE(swapped);
        EXPECT_EQ(tree_of(outside.path()), outside_before);
        EXPECT_EQ(got, route.name == std::string_view("read") ? kVaultBytes : "done");
        EXPECT_EQ(read_back(), kVaultBytes);
        // This has to follow read_back, which flips the names back; before that the reference
        // would meet the link.
        if (got == "done") EXPECT_TRUE(probe_sealed(open_media_reference(vault, rel)->opened.fd()));
    }
}

// The link already in place when the route starts: refused (a save takes the name of a linked
// attachment instead), and nothing outside read or changed.
TEST_P(FlippedLinkTest, EachRouteRefusesALinkLeadingOut) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        fresh();
        ASSERT_EQ(flip(), 0);
        // A sealed save succeeds only where the attachment itself is the link, since the new file
        // takes over that name. Where the folder is the link, going through it would lead outside,
        // so the save is refused like the other routes.
        EXPECT_EQ(route.run(vault, rel, [] {}), route.replaces_a_link && !GetParam() ? "done" : "refused");
        EXPECT_EQ(tree_of(outside.path()), outside_before);
        EXPECT_EQ(read_back(), kVaultBytes);
    }
}

// The link flipped to and fro all the while each route runs many times.
TEST_P(FlippedLinkTest, EachRouteStaysInTheVaultWhileTheLinkFlips) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        fresh();
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            while (!stop) (void)flip();
        });
        for (int i = 0; i < 100; ++i) {
            const std::string got = route.run(vault, rel, [] {});
            // Which answer comes depends on timing, so all three are allowed. The outside file's
            // bytes match none of them and would fail here.
            EXPECT_TRUE(got == kVaultBytes || got == "done" || got == "refused") << got;
        }
        stop = true;
        flipper.join();
        EXPECT_EQ(tree_of(outside.path()), outside_before);
        // A delete may succeed during one of the runs, so the attachment need not exist
        // afterwards.
        if (route.name != std::string_view("delete")) EXPECT_EQ(read_back(), kVaultBytes);
    }
}

// True swaps the page's folder and false the attachment itself, and the test names say which.
INSTANTIATE_TEST_SUITE_P(FolderOrFile, FlippedLinkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PageFolder" : "Attachment"; });

}  // namespace nuvrel::media
