#pragma once

#include <string>

// Release signing for tests, in this process: an Ed25519 key pair, the "signature" field of a
// release file, and the program's release key replaced for the life of a scope.
class ReleaseKeyPair
{
public:
    // A fresh pair.
    ReleaseKeyPair();

    const std::string& PrivatePem() const { return privatePem; }
    const std::string& PublicPem() const { return publicPem; }

    // The "signature" of a file holding `bytes`: base64 of the Ed25519 signature over the
    // lower-case hexadecimal SHA-256 of the bytes.
    std::string Sign(const std::string& bytes) const;

private:
    std::string privatePem;
    std::string publicPem;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

// While it lives, `publicPem` is this process's release key ("" for none), whatever the build set.
class ScopedReleaseKey
{
public:
    explicit ScopedReleaseKey(const std::string& publicPem);
    ~ScopedReleaseKey();
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;
};
