#pragma once

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <functional>
#include <string>

namespace Poco::Velmora
{

// Installs the process-wide TLS client set-up in Poco's SSLManager: a client context that trusts
// the built-in root certificates besides the system's, verifies every peer's certificate and host
// name and speaks TLS 1.2 or newer; an empty-passphrase handler; and a handler that logs and
// rejects every certificate that fails verification.
//
// The set-up runs on the first construction in a process, on the constructing thread, before any
// transfer starts; later constructions only take a reference on the crypto library. It never
// throws: failures are logged (category "init"). The handlers run on whichever thread performs a
// handshake.
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();
};

// Answers every private-key passphrase request with an empty passphrase.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide = false);
    ~MyEmptyPassphraseHandler() override;
    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

// Logs each certificate that fails verification with its details and leaves it rejected.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide = false);
    ~MyRejectCertificateHandler() override;
    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

// Test seams; the shipped program never calls them.
namespace Testing
{
// Replaces the built-in root certificates by the certificates of a PEM text (before the set-up).
void ReplaceBuiltinRoots(const std::string& pemBundle);
// Called with the path of the CA file once it is written, before the context loads it.
void SetCaFileObserver(std::function<void(const std::string& path)> observer);
} // namespace Testing

} // namespace Poco::Velmora
