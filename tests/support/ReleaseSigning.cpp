/*
 * Makes an Ed25519 key pair with OpenSSL, kept only as PEM text, and signs release bytes. The
 * signature covers the lower-case hex SHA-256 of the bytes and is returned base64-encoded.
 * ScopedReleaseKey swaps the process's release key through a testing hook for as long as it lives.
 */
#include "ReleaseSigning.h"

#include "updatemanager/src/ReleaseSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace
{

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // Copies the memory BIO's contents. An empty BIO, or a failing read, gives an empty string.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

} // namespace

ReleaseKeyPair::ReleaseKeyPair()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    Bio privateText(BIO_new(BIO_s_mem()), BIO_free);
    Bio publicText(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !privateText || !publicText ||
        PEM_write_bio_PrivateKey(privateText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicText.get(), key.get()) != 1)
        throw std::runtime_error("cannot make an Ed25519 key pair");
    // Only the PEM texts are kept; the key object is freed when the constructor ends.
    privatePem = BioText(privateText.get());
    publicPem = BioText(publicText.get());
}

std::string ReleaseKeyPair::Sign(const std::string& bytes) const
{
    // The signed message is the 64-character hex text, not the 32 raw digest bytes.
    const std::string message = Sha256Hex(bytes);
    Bio text(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())), BIO_free);
    // The private key is parsed again from privatePem on every call.
    Key key(text ? PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof(signature);
    // Ed25519 takes no separate digest, hence the null digest argument and the single
    // EVP_DigestSign call over the whole message.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("cannot sign");
    // 64 signature bytes make 22 base64 groups of 4, which is 88 characters, plus the terminating
    // NUL that EVP_EncodeBlock writes.
    unsigned char encoded[89];
    EVP_EncodeBlock(encoded, signature, static_cast<int>(size));
    return reinterpret_cast<const char*>(encoded);
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash");
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i)
    {
        // High nibble first, then low nibble: a byte 0xA7 gives "a7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

ScopedReleaseKey::ScopedReleaseKey(const std::string& publicPem)
{
    Velmora::UpdateManager::SetReleaseKeyForTesting(publicPem);
}

ScopedReleaseKey::~ScopedReleaseKey()
{
    // Clears the override instead of restoring an earlier one, so two of these alive at once do
    // not nest.
    Velmora::UpdateManager::SetReleaseKeyForTesting(std::nullopt);
}
