/*
 * Checks Ed25519 release signatures against the program's release key or a given PEM key.
 * ReleaseKeyPem supplies the key text: a test key when one is set, otherwise the built-in set,
 * deciphered once and cached under keyMutex. An empty key turns the public checks into no-ops that
 * return "". Problem makes the checks that need no file: a signature is present, it is 88
 * characters of padded base64, and the key is a readable Ed25519 key. VerifySignatureWithKey runs
 * Problem, then decodes the signature and reads the key again before OpenSSL checks the signature
 * over the hex digest text.
 */
#include "updatemanager/src/ReleaseSignature.h"

#include "basictools/Rc4.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <vector>

namespace Velmora::UpdateManager
{

// The program defines it with the source that cmake/core/release_key.cmake generates from its key
// setting; a program that links none (tests, tools) gets the empty set of ReleaseKeyNone.cpp.
extern const ::Velmora::EncipheredSet kReleasePublicKey;

namespace
{

constexpr std::size_t kSignatureSize = 64;
// Base64 of 64 bytes: 85 and a third characters of data, padded to 88 with "==".
constexpr std::size_t kSignatureTextSize = 88;

// Guards both cached keys, so the test seam and the lazy deciphering never race.
std::mutex keyMutex;
std::optional<std::string> builtinKey;
std::optional<std::string> testKey;

std::string ReleaseKeyPem()
{
    std::lock_guard lock(keyMutex);
    // A test key wins even when it is "", which makes the process act as if it had no key.
    if (testKey)
        return *testKey;
    if (!builtinKey)
    {
        std::vector<std::string> items = kReleasePublicKey.Decipher();
        // The first deciphered item is the PEM text. No items gives "", which is cached, so
        // deciphering happens once either way.
        builtinKey = items.empty() ? std::string() : items.front();
    }
    return *builtinKey;
}

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The 64 signature bytes, or nothing when the text is not exactly their padded base64 (no blanks,
// no line ends, no other length).
std::optional<std::vector<unsigned char>> DecodeSignature(const std::string& text)
{
    // Only the last two characters may be "=". The loop below then checks the other 86.
    if (text.size() != kSignatureTextSize || text.compare(kSignatureTextSize - 2, 2, "==") != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < kSignatureTextSize - 2; ++i)
        if (!IsBase64Character(text[i]))
            return std::nullopt;
    // 88 / 4 * 3 = 66 bytes: the 64 signature bytes plus the two that the padding decodes to.
    std::vector<unsigned char> bytes(kSignatureTextSize / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    // The decoder counts the two padding characters as bytes.
    if (decoded != static_cast<int>(kSignatureSize + 2))
        return std::nullopt;
    // Drops the two padding bytes that the decoder counted.
    bytes.resize(kSignatureSize);
    return bytes;
}

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPointer ReadPublicKey(const std::string& pem, std::string& problem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
    {
        problem = "the release key cannot be read";
        return nullptr;
    }
    // A failed read leaves the pointer null, and the memory BIO is freed in both cases.
    KeyPointer key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key)
        problem = "the release key cannot be read";
    else if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    {
        // Any other key type, for example RSA, is refused here instead of failing later at
        // verification.
        problem = "the release key is not an Ed25519 key";
        key.reset();
    }
    return key;
}

std::string Problem(const std::string& pem, const std::string& signature)
{
    if (signature.empty())
        return "the release description gives no signature";
    if (!DecodeSignature(signature))
        return "the signature is not the base64 of 64 bytes";
    std::string problem;
    // Only the message is wanted; the key read here is dropped at once.
    ReadPublicKey(pem, problem);
    return problem;
}

} // namespace

bool HasReleaseKey()
{
    return !ReleaseKeyPem().empty();
}

std::string ReleaseSignatureProblem(const std::string& signature)
{
    const std::string pem = ReleaseKeyPem();
    // Without a key, nothing is checked and no problem is reported.
    return pem.empty() ? std::string() : Problem(pem, signature);
}

std::string VerifyReleaseSignature(const std::string& signature, const std::string& sha256Hex)
{
    const std::string pem = ReleaseKeyPem();
    return pem.empty() ? std::string() : VerifySignatureWithKey(pem, signature, sha256Hex);
}

std::string VerifySignatureWithKey(const std::string& publicKeyPem, const std::string& signature,
                                   const std::string& sha256Hex)
{
    // A non-empty problem here means the dereference below never sees an invalid signature.
    std::string problem = Problem(publicKeyPem, signature);
    if (!problem.empty())
        return problem;
    const std::vector<unsigned char> bytes = *DecodeSignature(signature);
    KeyPointer key = ReadPublicKey(publicKeyPem, problem);
    if (!key)
        return problem;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return "the signature cannot be checked";
    // Ed25519 signs the message itself: no digest is named here.
    int verdict = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.get());
    // The message is the hex digest text itself, not the 32 raw digest bytes, so sha256Hex must be
    // the exact lower-case string that was signed.
    if (verdict == 1)
        verdict =
            EVP_DigestVerify(context, bytes.data(), bytes.size(),
                             reinterpret_cast<const unsigned char*>(sha256Hex.data()), sha256Hex.size());
    EVP_MD_CTX_free(context);
    // An init failure and a mismatch give the same message.
    return verdict == 1 ? std::string() : "the signature does not match the file and the release key";
}

void SetReleaseKeyForTesting(std::optional<std::string> pem)
{
    std::lock_guard lock(keyMutex);
    // Passing nullopt clears the test key, so the cached built-in key is used again.
    testKey = std::move(pem);
}

} // namespace Velmora::UpdateManager
