#pragma once

#include <optional>
#include <string>

namespace Velmora::UpdateManager
{

// Signed releases. A build may carry a release public key (an Ed25519 key in PEM form, named by the
// build setting UPDATER_RELEASE_PUBLIC_KEY and stored enciphered like the built-in roots). The
// release description then gives, for the installer and for each component, "signature": the
// base64 of an Ed25519 signature over the lower-case hexadecimal SHA-256 of the file. With a key,
// a file whose signature is missing or does not verify is not accepted; without one, signatures
// are not looked at. An MD5 from the same server only proves that the download matches the
// description; the signature proves that the release comes from whoever holds the private key.
//
// Threads: any thread. The built-in key is deciphered once, under a lock.

// True when this program carries a release key (or a test put one in its place).
bool HasReleaseKey();

// Why `signature` cannot be accepted, found before the file is fetched: it is missing, it is not
// the base64 of 64 bytes, or the key cannot be read. "" when it may verify, and always "" without
// a release key.
std::string ReleaseSignatureProblem(const std::string& signature);

// Why `signature` does not verify, with the release key, the file whose SHA-256 is `sha256Hex`
// (lower-case hexadecimal); "" when it does, and always "" without a release key.
std::string VerifyReleaseSignature(const std::string& signature, const std::string& sha256Hex);

// The same check with the given public key (PEM text) instead of the release key.
std::string VerifySignatureWithKey(const std::string& publicKeyPem, const std::string& signature,
                                   const std::string& sha256Hex);

// Test seam, never called by the program: while set, `pem` is this process's release key in place
// of the built-in one ("" means no key); nullopt brings the built-in key back.
void SetReleaseKeyForTesting(std::optional<std::string> pem);

} // namespace Velmora::UpdateManager
