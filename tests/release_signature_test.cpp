// The release signature check with a key given, the program's key and its test seam, and the
// sign-release tool.
#include "updatemanager/src/ReleaseSignature.h"

#include "platform/Process.h"
#include "support/ReleaseSigning.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#ifndef SIGN_RELEASE_PATH
#error "SIGN_RELEASE_PATH must name the sign-release binary"
#endif

using Velmora::Platform::ExitCodeOf;
using Velmora::Platform::RunProcessCapture;
using Velmora::UpdateManager::HasReleaseKey;
using Velmora::UpdateManager::ReleaseSignatureProblem;
using Velmora::UpdateManager::VerifyReleaseSignature;
using Velmora::UpdateManager::VerifySignatureWithKey;
namespace fs = std::filesystem;

namespace
{

// Exact texts the verifier returns for each problem; an empty string is the verdict for an
// accepted signature, so the tables below compare against "" as success.
const std::string kNoSignature = "the release description gives no signature";
const std::string kNotBase64 = "the signature is not the base64 of 64 bytes";
const std::string kNoMatch = "the signature does not match the file and the release key";
const std::string kKeyUnreadable = "the release key cannot be read";
const std::string kNotEd25519 = "the release key is not an Ed25519 key";

// A public key of another kind, as a build could be given by mistake.
std::string X25519PublicPem()
{
    // Makes a fresh X25519 key on each call and writes only its public part as PEM into a memory
    // BIO.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
    // before BIO_free releases it.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

} // namespace

TEST(ReleaseSignature, VerdictsWithAGivenKey)
{
    const ReleaseKeyPair pair;
    const ReleaseKeyPair other;
    const std::string file = "the installer's bytes";
    const std::string good = pair.Sign(file);
    std::string flipped = good;
    // Swaps one base64 letter for another, so the text keeps its 88 characters and still decodes
    // to 64 bytes; the verifier must then get as far as comparing the signature and report
    // kNoMatch, not kNotBase64.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case
    {
        std::string name;
        std::string key;
        std::string signature;
        std::string bytes; // the file that was downloaded
        std::string problem;
    };
    // The form check is strict: a wrong alphabet at the right length, dropped padding (86
    // characters), a trailing newline and 64 characters (which decode to 48 bytes) are all
    // refused. A private key PEM is not read as the key, while a readable public key of the wrong
    // algorithm gets its own verdict.
    const Case cases[] = {
        {"signed by the key", pair.PublicPem(), good, file, ""},
        {"tampered file", pair.PublicPem(), good, file + "!", kNoMatch},
        {"signed by another key", pair.PublicPem(), other.Sign(file), file, kNoMatch},
        {"signature changed", pair.PublicPem(), flipped, file, kNoMatch},
        {"missing", pair.PublicPem(), "", file, kNoSignature},
        {"not base64", pair.PublicPem(), std::string(86, '*') + "==", file, kNotBase64},
        {"without its padding", pair.PublicPem(), good.substr(0, 86), file, kNotBase64},
        {"with a line end", pair.PublicPem(), good + "\n", file, kNotBase64},
        {"of 48 bytes", pair.PublicPem(), good.substr(0, 64), file, kNotBase64},
        {"key that is no PEM", "not a key", good, file, kKeyUnreadable},
        {"private key given as the key", pair.PrivatePem(), good, file, kKeyUnreadable},
        {"key of another kind", X25519PublicPem(), good, file, kNotEd25519},
    };
    // 64 bytes make 22 groups of up to 3, each written as 4 characters: 22 × 4 = 88, the last two
    // being "=" padding, which the substr cases above rely on.
    ASSERT_EQ(good.size(), 88u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The verifier gets the hexadecimal SHA-256 of the downloaded bytes, not the bytes, so the
        // passing first case shows that Sign signs that same digest text.
        EXPECT_EQ(VerifySignatureWithKey(c.key, c.signature, Sha256Hex(c.bytes)), c.problem);
    }
    // The message is the hexadecimal text in lower case: the same digest in capitals is another one.
    std::string upper = Sha256Hex(file);
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(VerifySignatureWithKey(pair.PublicPem(), good, upper), kNoMatch);
}

// A test program links no key: signatures are not looked at until the seam puts one in place.
TEST(ReleaseSignature, ProgramKeyAndItsTestSeam)
{
    // With no key installed, any signature passes, even an empty or malformed one: both checks
    // return an empty verdict.
    const ReleaseKeyPair pair;
    const std::string digest = Sha256Hex("file");
    EXPECT_FALSE(HasReleaseKey());
    EXPECT_EQ(ReleaseSignatureProblem(""), "");
    EXPECT_EQ(VerifyReleaseSignature("garbage", digest), "");
    {
        // ScopedReleaseKey installs the key for this block only. ReleaseSignatureProblem judges
        // the signature text alone: it reports a missing or malformed signature but has no digest
        // to compare against, so a well-formed one passes.
        ScopedReleaseKey key(pair.PublicPem());
        EXPECT_TRUE(HasReleaseKey());
        EXPECT_EQ(ReleaseSignatureProblem(""), kNoSignature);
        EXPECT_EQ(ReleaseSignatureProblem("garbage"), kNotBase64);
        EXPECT_EQ(ReleaseSignatureProblem(pair.Sign("file")), "");
        EXPECT_EQ(VerifyReleaseSignature(pair.Sign("file"), digest), "");
        EXPECT_EQ(VerifyReleaseSignature(pair.Sign("other"), digest), kNoMatch);
    }
    {
        // A key that cannot be read refuses every file rather than none.
        ScopedReleaseKey key("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        // Even a well-formed signature is refused, so ReleaseSignatureProblem also reads the
        // installed key.
        EXPECT_EQ(ReleaseSignatureProblem(pair.Sign("file")), kKeyUnreadable);
    }
    // Leaving both blocks restored the state with no key, so the seam does not carry into other
    // tests.
    EXPECT_FALSE(HasReleaseKey());
}

TEST(SignReleaseTool, MakesKeysAndSignsWhatTheUpdaterVerifies)
{
    TempDir dir;
    const std::string privateKey = dir / "private.pem";
    const std::string publicKey = dir / "public.pem";
    std::string output;
    // The --new-key mode takes the private key path and then the public key path.
    ASSERT_EQ(ExitCodeOf(RunProcessCapture(SIGN_RELEASE_PATH, {"--new-key", privateKey, publicKey}, output)),
              0);
    // Masking with perms::all keeps only the nine permission bits: the private key must be
    // readable and writable by its owner alone.
    EXPECT_EQ(fs::status(privateKey).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(publicKey);
    const std::string publicPem{std::istreambuf_iterator<char>(in), {}};

    // Larger than one read block of the tool.
    std::string content(3 * 1024 * 1024 + 7, 'x');
    // Seven bytes past a whole number of mebibytes leave a short last read, and the single 'y'
    // keeps the content from being one byte repeated.
    content[12345] = 'y';
    // The file name holds a blank, so the path must reach the tool as one argument.
    const std::string file = dir.Write("release 2.0.zip", content);
    ASSERT_EQ(ExitCodeOf(RunProcessCapture(SIGN_RELEASE_PATH, {privateKey, file}, output)), 0);
    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output.back(), '\n');
    // The tool prints the signature and one newline; the newline is cut because the verifier
    // refuses a signature with a line end.
    const std::string signature = output.substr(0, output.size() - 1);
    EXPECT_EQ(VerifySignatureWithKey(publicPem, signature, Sha256Hex(content)), "");
    // A fresh key pair refuses the same signature, so it is bound to the key the tool made.
    EXPECT_EQ(VerifySignatureWithKey(ReleaseKeyPair().PublicPem(), signature, Sha256Hex(content)), kNoMatch);

    struct Case
    {
        std::string name;
        std::vector<std::string> arguments;
        int exitCode;
    };
    // Misuse of the command line exits 2, a failure with well-formed arguments exits 1, and
    // neither writes anything to the captured output. Only --new-key is an option, so "--sign" is
    // a usage error.
    const Case cases[] = {
        {"no arguments", {}, 2},
        {"file missing", {privateKey}, 2},
        {"unknown option", {"--sign", privateKey}, 2},
        {"file that does not exist", {privateKey, dir / "missing"}, 1},
        {"public key given as the private one", {publicKey, file}, 1},
        {"key file that does not exist", {dir / "missing", file}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared so each case's check sees only what its own run wrote.
        output.clear();
        EXPECT_EQ(ExitCodeOf(RunProcessCapture(SIGN_RELEASE_PATH, c.arguments, output)), c.exitCode);
        EXPECT_EQ(output, "");
    }
}
