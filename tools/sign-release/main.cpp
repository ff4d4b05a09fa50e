// sign-release: signs a release file for the "signature" field of a release description.
//
//   sign-release PRIVATE_KEY.pem FILE
//       prints, on one line, the value of "signature" for FILE: the base64 of the Ed25519
//       signature, made with PRIVATE_KEY.pem, over the lower-case hexadecimal SHA-256 of FILE.
//   sign-release --new-key PRIVATE_KEY.pem PUBLIC_KEY.pem
//       makes a new Ed25519 key pair: the private key (PKCS#8 PEM, readable by its owner only)
//       and the public key (PEM) that a build names in UPDATER_RELEASE_PUBLIC_KEY.
//
// Exit status: 0 done, 1 failure (with a message on standard error), 2 usage.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPointer = std::unique_ptr<BIO, BioDeleter>;

int Fail(const std::string& message)
{
    std::string detail;
    if (unsigned long code = ERR_get_error())
    {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        detail = std::string(" (") + text + ")";
    }
    std::cerr << "sign-release: " << message << detail << "\n";
    return 1;
}

bool ReadAll(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// The file's SHA-256 as lower-case hexadecimal, read in blocks; "" when it cannot be read.
std::string Sha256Hex(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
            return {};
    if (in.bad())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return {};
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

int Sign(const std::string& keyPath, const std::string& filePath)
{
    std::string pem;
    if (!ReadAll(keyPath, pem))
        return Fail("cannot read " + keyPath + ": " + std::strerror(errno));
    BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return Fail(keyPath + " holds no private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return Fail(keyPath + " is not an Ed25519 key");

    const std::string message = Sha256Hex(filePath);
    if (message.empty())
        return Fail("cannot read " + filePath);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof(signature);
    // Ed25519 signs the message itself: no digest is named here.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != sizeof(signature))
        return Fail("cannot sign " + filePath);

    unsigned char text[4 * ((sizeof(signature) + 2) / 3) + 1];
    EVP_EncodeBlock(text, signature, static_cast<int>(size));
    std::cout << reinterpret_cast<const char*>(text) << std::endl;
    return std::cout ? 0 : 1;
}

// Writes `bytes` to `path` with the given mode, replacing the file; the mode is set again in case
// the file was there before with another one.
bool WriteFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (written && done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && written;
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

int NewKey(const std::string& privatePath, const std::string& publicPath)
{
    KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return Fail("cannot make a key pair");
    BioPointer privateText(BIO_new(BIO_s_mem()));
    BioPointer publicText(BIO_new(BIO_s_mem()));
    if (!privateText || !publicText ||
        PEM_write_bio_PrivateKey(privateText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicText.get(), key.get()) != 1)
        return Fail("cannot write the key pair");
    if (!WriteFile(privatePath, BioText(privateText.get()), 0600))
        return Fail("cannot write " + privatePath + ": " + std::strerror(errno));
    if (!WriteFile(publicPath, BioText(publicText.get()), 0644))
        return Fail("cannot write " + publicPath + ": " + std::strerror(errno));
    return 0;
}

void Usage()
{
    std::cerr << "usage: sign-release PRIVATE_KEY.pem FILE\n"
                 "       sign-release --new-key PRIVATE_KEY.pem PUBLIC_KEY.pem\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--new-key")
        return NewKey(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]).rfind("--", 0) != 0)
        return Sign(argv[1], argv[2]);
    Usage();
    return 2;
}
