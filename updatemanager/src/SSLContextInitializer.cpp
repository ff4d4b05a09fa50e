/*
 * Builds the process-wide TLS client context for Poco's SSLManager and installs it. SetUp runs
 * from the SSLContextInitializer constructor under a mutex and registers the passphrase and
 * rejection handlers. It then deciphers the built-in root certificates and writes them to a
 * private CA file, trying the temporary folder, the resources folder and the home folder in turn.
 * The context trusts that file together with the system's default roots, and OpenSSL checks the
 * peer's host name during chain verification. When no file can be written, the context uses the
 * system roots alone. Log texts stay hidden until they are logged, and two test seams can replace
 * the roots or observe the CA file.
 */
#include "updatemanager/src/SSLContextInitializer.h"

#include "platform/SafeFile.h"

#include "basictools/CLog.h"
#include "basictools/HiddenText.h"
#include "basictools/Rc4.h"
#include "basictools/Resources.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Poco::Velmora
{

// Written at build time from UPDATER_BUILTIN_CA_BUNDLE (cmake/core/tls.cmake).
extern const ::Velmora::EncipheredSet kBuiltinRoots;

namespace
{

// Log category of the set-up messages; the rejection handler logs under a category of its own.
constexpr const char* kCategory = "init";
// Name under which the passphrase factory is registered; once it is in the factory manager, the
// set-up counts as done.
constexpr const char* kFactoryName = "MyEmptyPassphraseHandler";
// OpenSSL cipher string: every suite except anonymous DH, low-strength, export and MD5 ones,
// ordered by strength.
constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

constexpr auto kStarting = VELMORA_HIDDEN("SSLContextInitializer: starting");
constexpr auto kCreatingCaFile = VELMORA_HIDDEN("Creating the CA file.");
constexpr auto kCannotOpen = VELMORA_HIDDEN("Cannot open file : ");
constexpr auto kCannotWrite = VELMORA_HIDDEN("Cannot write file : ");
constexpr auto kContextReady = VELMORA_HIDDEN("TLS client context is initialized.");
constexpr auto kCaFileFailed = VELMORA_HIDDEN("Cannot write the CA file, reason: ");
constexpr auto kCaFileUnknown = VELMORA_HIDDEN("Cannot write the CA file: unknown.");
constexpr auto kContextFailed = VELMORA_HIDDEN("Cannot create the TLS context : ");
constexpr auto kSystemRootsOnly =
    VELMORA_HIDDEN("No CA file could be written; TLS trusts the system roots only.");
constexpr auto kUnknownException = VELMORA_HIDDEN("unknown exception");

constexpr auto kRejectCategory = VELMORA_HIDDEN("web");
constexpr auto kLabelRejected = VELMORA_HIDDEN("Certificate rejected: ");
constexpr auto kLabelErrorNumber = VELMORA_HIDDEN("; error number: ");
constexpr auto kLabelDepth = VELMORA_HIDDEN("; depth: ");
constexpr auto kLabelIssuer = VELMORA_HIDDEN("; issuer: ");
constexpr auto kLabelSubject = VELMORA_HIDDEN("; subject: ");
constexpr auto kLabelCommonName = VELMORA_HIDDEN("; common name: ");
constexpr auto kLabelValidFrom = VELMORA_HIDDEN("; valid from: ");
constexpr auto kLabelValidUntil = VELMORA_HIDDEN("; valid until: ");
constexpr auto kLabelNow = VELMORA_HIDDEN("; now: ");

// Reveals the hidden text only when the category and level are enabled, so a message that is not
// logged is never revealed.
template <std::size_t N> void LogHidden(LogLevel level, const ::Velmora::HiddenText<N>& text)
{
    CLog* log = CLog::GetInstance();
    if (log->IsEnabled(kCategory, level))
        log->Log(kCategory, level, text.Reveal());
}

// Same, with a plain detail logged after the revealed label.
template <std::size_t N>
void LogHidden(LogLevel level, const ::Velmora::HiddenText<N>& text, const std::string& detail)
{
    CLog* log = CLog::GetInstance();
    if (log->IsEnabled(kCategory, level))
        log->Log(kCategory, level, text.Reveal(), detail);
}

// The built-in roots, deciphered on first need and kept for the life of the process.
std::mutex rootsMutex;
// Empty until the first decipher. Once a test has supplied its own list, rootsReplaced stops
// BuiltinRoots from deciphering, even when that list is empty.
std::vector<std::string> builtinRoots;
bool rootsReplaced = false;

// Deciphers kBuiltinRoots on a call that finds the list empty and not replaced by a test, and
// returns a copy taken under the lock.
std::vector<std::string> BuiltinRoots()
{
    std::lock_guard<std::mutex> lock(rootsMutex);
    if (builtinRoots.empty() && !rootsReplaced)
        builtinRoots = kBuiltinRoots.Decipher();
    return builtinRoots;
}

std::mutex observerMutex;
std::function<void(const std::string&)> caFileObserver;

// Copies the observer under the lock and calls it outside, so an observer that calls
// SetCaFileObserver does not block on the non-recursive observerMutex.
void NotifyCaFile(const std::string& path)
{
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(observerMutex);
        observer = caFileObserver;
    }
    if (observer)
        observer(path);
}

// Draws bytes from OpenSSL's generator and writes each one as two lower-case hex digits, high
// nibble first. For example, 0xA7 gives "a7", so 12 bytes make 24 characters. Throws when the
// generator fails.
std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes for a file name");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : random)
    {
        hex += digits[b >> 4];
        hex += digits[b & 0xf];
    }
    return hex;
}

// The CA file handed to the TLS library. It is created under a random name that nobody can
// guess and plant first (O_EXCL, no symbolic link followed), readable by this user only, and
// removed when the object goes, whatever happened in between.
class CaFile
{
public:
    // An empty folder means Poco's temporary folder, and a slash is appended when missing. Up to
    // 16 random names are tried. A name that already exists (EEXIST) moves on to a new name; any
    // other error stops at once and throws with the last path tried.
    explicit CaFile(std::string folder)
    {
        if (folder.empty())
            folder = Poco::Path::temp();
        if (folder.back() != '/')
            folder += '/';
        std::string problem;
        int error = 0;
        for (int attempt = 0; attempt < 16 && !file.IsOpen(); ++attempt)
        {
            path = folder + "tmp" + RandomHex(12) + ".pem";
            file = ::Velmora::Platform::OpenRegularFile(path, ::Velmora::Platform::OpenFor::CreateNew,
                                                        problem, 0600, &error);
            if (!file.IsOpen() && error != EEXIST)
                break;
        }
        if (!file.IsOpen())
        {
            std::string failed = path;
            path.clear();
            throw std::runtime_error(kCannotOpen.Reveal() + failed);
        }
    }

    // Closes the handle first, then removes the file by its path.
    ~CaFile()
    {
        file.Close();
        if (!path.empty())
            ::unlink(path.c_str());
    }

    CaFile(const CaFile&) = delete;
    CaFile& operator=(const CaFile&) = delete;

    // Writes each PEM entry followed by a newline, then closes the file and checks the close, so
    // an error reported only on close still throws. The path is kept so the destructor removes the
    // file.
    void Write(const std::vector<std::string>& entries)
    {
        for (const std::string& entry : entries)
        {
            const std::string text = entry + "\n";
            if (!::Velmora::Platform::WriteAll(file.Get(), text.data(), text.size()))
                throw std::runtime_error(kCannotWrite.Reveal() + path);
        }
        if (!file.Close())
            throw std::runtime_error(kCannotWrite.Reveal() + path);
    }

    const std::string& Path() const { return path; }

private:
    std::string path;
    ::Velmora::Platform::FileHandle file;
};

// The name the client asked for: Poco sends it as SNI. Without one, the peer's address.
std::string PeerName(SSL* ssl)
{
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        return name;
    // Without SNI, the peer's numeric IPv4 or IPv6 address from the socket. The result is empty
    // when the socket or the lookup fails, or when the family is neither.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const int fd = SSL_get_fd(ssl);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    return text;
}

// Chain verification with the host name checked by OpenSSL itself. Poco checks the name only
// after the handshake and skips it for loopback peers in relaxed mode; here a certificate for
// another name fails like any other verification error, so the rejection handler sees it too.
int VerifyChainAndHost(X509_STORE_CTX* store, void*)
{
    // Gets the SSL connection being verified from the store's ex-data; without it the host cannot
    // be known, so verification fails.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    const std::string host = ssl ? PeerName(ssl) : std::string();
    if (host.empty())
    {
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    // An address literal must match an IP entry of the certificate, a name a DNS entry.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
    {
        // Wildcards must cover a whole label: "*.example.com" matches, "w*.example.com" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
        {
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
            return 0;
        }
    }
    // Runs the ordinary chain verification with the host or IP check now part of it; 1 means
    // success.
    return X509_verify_cert(store);
}

Poco::Net::Context::Ptr MakeClientContext(const std::string& caFile)
{
    // Client context with no certificate or key of its own. It trusts the CA file plus the
    // system's default roots (the true argument), uses relaxed verification with chains up to 9
    // deep, and the cipher list above.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                               Poco::Net::Context::VERIFY_RELAXED, 9, true, kCipherList);
    // TLS 1.0 and 1.1 are deprecated (RFC 8996).
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // Replaces OpenSSL's chain verification for this context with VerifyChainAndHost.
    SSL_CTX_set_cert_verify_callback(context->sslContext(), &VerifyChainAndHost, nullptr);
    return context;
}

// Must be called inside a catch block: it rethrows the exception being handled to read its text.
// Called with no active exception, the rethrow ends the program.
std::string DescribeCurrentException()
{
    try
    {
        throw;
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return kUnknownException.Reveal();
    }
}

// Tries to create and install the client context; logs and answers false on failure.
bool InstallContext(const std::string& caFile,
                    const Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr& passphrase,
                    const Poco::Net::SSLManager::InvalidCertificateHandlerPtr& reject)
{
    try
    {
        // Replaces the context-less client set-up that SetUp registered first.
        Poco::Net::SSLManager::instance().initializeClient(passphrase, reject, MakeClientContext(caFile));
        LogHidden(LogLevel::Info, kContextReady);
        return true;
    }
    catch (...)
    {
        LogHidden(LogLevel::Error, kContextFailed, DescribeCurrentException());
        return false;
    }
}

bool InstallWithCaFile(const std::string& folder, const std::vector<std::string>& roots,
                       const Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr& passphrase,
                       const Poco::Net::SSLManager::InvalidCertificateHandlerPtr& reject)
{
    // The CaFile outlives the try block, so the file still exists while InstallContext builds the
    // context from it; it is removed when this function returns.
    std::unique_ptr<CaFile> file;
    try
    {
        LogHidden(LogLevel::Debug, kCreatingCaFile);
        file = std::make_unique<CaFile>(folder);
        file->Write(roots);
        // The observer sees the complete, closed file before the context reads it.
        NotifyCaFile(file->Path());
    }
    catch (const std::exception& e)
    {
        LogHidden(LogLevel::Error, kCaFileFailed, e.what());
        return false;
    }
    catch (...)
    {
        LogHidden(LogLevel::Error, kCaFileUnknown);
        return false;
    }
    return InstallContext(file->Path(), passphrase, reject);
}

void SetUp()
{
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // A registered factory means an earlier construction already ran the set-up.
    if (manager.privateKeyFactoryMgr().hasFactory(kFactoryName))
        return;

    LogHidden(LogLevel::Debug, kStarting);

    Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase = new MyEmptyPassphraseHandler(false);
    Poco::Net::SSLManager::InvalidCertificateHandlerPtr reject = new MyRejectCertificateHandler(false);
    // Registers the handlers with no context yet; the context follows once the roots are known.
    manager.initializeClient(passphrase, reject, nullptr);
    manager.privateKeyFactoryMgr().setFactory(
        kFactoryName, new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

    const std::vector<std::string> roots = BuiltinRoots();
    // Without built-in roots there is nothing to put in a file: the system's roots alone.
    if (roots.empty())
    {
        InstallContext("", passphrase, reject);
        return;
    }

    std::string home;
    ::Velmora::GetSpecialFolder(::Velmora::kFolderHome, home);
    // The empty string stands for Poco's temporary folder. The first folder that takes the file
    // wins; a failure is logged and the next folder is tried.
    const std::string candidates[] = {std::string(),
                                      ::Velmora::Resources::GetInstance()->GetResourcesFolder(), home};
    for (const std::string& folder : candidates)
        if (InstallWithCaFile(folder, roots, passphrase, reject))
            return;

    // Rather than leave HTTPS to Poco's defaults, verify against the system's roots.
    LogHidden(LogLevel::Error, kSystemRootsOnly);
    InstallContext("", passphrase, reject);
}

// Serialises constructors so that only one thread runs SetUp at a time.
std::mutex setUpMutex;

} // namespace

// No exception leaves the constructor: anything SetUp throws is logged under the init category.
SSLContextInitializer::SSLContextInitializer()
{
    std::lock_guard<std::mutex> lock(setUpMutex);
    try
    {
        SetUp();
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kCategory, LogLevel::Error, DescribeCurrentException());
    }
}

SSLContextInitializer::~SSLContextInitializer() = default;

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    // Always an empty passphrase, so only keys that need none can be loaded.
    privateKey.clear();
}

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*,
                                                      Poco::Net::VerificationErrorArgs& errorCert)
{
    const std::string category = kRejectCategory.Reveal();
    CLog* log = CLog::GetInstance();
    // Gathers the certificate details only when the web category logs errors.
    if (log->IsEnabled(category, LogLevel::Error))
    {
        const Poco::Net::X509Certificate& cert = errorCert.certificate();
        const std::string& format = Poco::DateTimeFormat::HTTP_FORMAT;
        log->Log(category, LogLevel::Error, kLabelRejected.Reveal(), errorCert.errorMessage(),
                 kLabelErrorNumber.Reveal(), errorCert.errorNumber(), kLabelDepth.Reveal(),
                 errorCert.errorDepth(), kLabelIssuer.Reveal(), cert.issuerName(), kLabelSubject.Reveal(),
                 cert.subjectName(), kLabelCommonName.Reveal(), cert.commonName(), kLabelValidFrom.Reveal(),
                 Poco::DateTimeFormatter::format(cert.validFrom(), format), kLabelValidUntil.Reveal(),
                 Poco::DateTimeFormatter::format(cert.expiresOn(), format), kLabelNow.Reveal(),
                 Poco::DateTimeFormatter::format(Poco::Timestamp(), format));
    }
    // Keeps the certificate rejected, so the handshake fails.
    errorCert.setIgnoreError(false);
}

namespace Testing
{

// Takes effect only before SetUp reads the roots. The whole PEM text becomes one entry; an empty
// text leaves no built-in roots, so the system roots alone are used.
void ReplaceBuiltinRoots(const std::string& pemBundle)
{
    std::lock_guard<std::mutex> lock(rootsMutex);
    builtinRoots.clear();
    if (!pemBundle.empty())
        builtinRoots.push_back(pemBundle);
    rootsReplaced = true;
}

void SetCaFileObserver(std::function<void(const std::string& path)> observer)
{
    std::lock_guard<std::mutex> lock(observerMutex);
    caFileObserver = std::move(observer);
}

} // namespace Testing

} // namespace Poco::Velmora
