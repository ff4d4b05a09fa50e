// labels: network
#include "basictools/CLog.h"
#include "basictools/HiddenText.h"
#include "basictools/Rc4.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "updatemanager/src/SSLContextInitializer.h"
#include "updater/AffinityHeader.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TlsTest
{
// Written by the build from the two test CAs (tests/certs/CMakeLists.txt).
extern const ::Velmora::EncipheredSet kTestRoots;
} // namespace TlsTest

namespace
{

namespace fs = std::filesystem;
using Velmora::Rc4;

// Upper-case hex, two digits per byte, high nibble first.
std::string Hex(const std::string& bytes)
{
    std::ostringstream out;
    for (unsigned char c : bytes)
        out << "0123456789ABCDEF"[c >> 4] << "0123456789ABCDEF"[c & 0xf];
    return out.str();
}

std::string Apply(std::string_view key, std::string text, Rc4::Variant variant)
{
    // Works in place on the copy of text. The same call both enciphers and deciphers.
    Rc4(key, variant).Apply(reinterpret_cast<uint8_t*>(text.data()), text.size());
    return text;
}

// Texts the program holds only enciphered must not appear in this test's binary either: build
// them at run time from their reverse.
std::string Unreversed(std::string text)
{
    // The literal stays reversed in this source, so a scan of the binary for the forward text
    // finds nothing that comes from the test itself.
    std::reverse(text.begin(), text.end());
    return text;
}

std::string CertDir()
{
    return UPDATER_TEST_BINARY_DIR "/tests/certs";
}

// ---------------------------------------------------------------------------------------------
// The cipher

TEST(Rc4, ClassicFormMatchesTheKnownVector)
{
    // Known-answer check of the classic form.
    EXPECT_EQ(Hex(Apply("Key", "Plaintext", Rc4::Variant::Classic)), "BBF316E8D940AF0AD3");
}

TEST(Rc4, ProgramFormStartsTheIndexAtZero)
{
    // Reference values from an independent implementation of the i-from-0 form.
    EXPECT_EQ(Hex(Apply("Key", "Plaintext", Rc4::Variant::IndexFromZero)), "59CD2BF55720CE47D6");
    EXPECT_EQ(Hex(Apply("Dec 15 202604:12:44", "Twelve bytes", Rc4::Variant::IndexFromZero)),
              "199ADD796CFC8C71B9AE4A25");
    // Past 256 bytes the index wraps.
    std::string counting;
    // 300 bytes that count 0 to 255, then start again at 0.
    for (int n = 0; n < 300; ++n)
        counting += static_cast<char>(n & 0xff);
    // Output bytes 250 to 261 straddle byte 256, where the cipher's byte index wraps.
    EXPECT_EQ(Hex(Apply("Dec 15 202604:12:44", counting, Rc4::Variant::IndexFromZero).substr(250, 12)),
              "01F1413DE190EFB244DCB2F2");
}

TEST(Rc4, CompileTimeAndRunTimeAgree)
{
    // Enciphered at compile time. Reveal must give back the plain text, including the 0x01 and
    // 0xFF bytes.
    constexpr auto hidden = VELMORA_HIDDEN("round trip, with bytes \x01\xff and more");
    const std::string plain = "round trip, with bytes \x01\xff and more";
    EXPECT_EQ(hidden.Reveal(), plain);
    const std::string stored(hidden.Bytes().begin(), hidden.Bytes().end());
    // The stored bytes differ from the plain text, so the text is not kept in the clear.
    EXPECT_NE(stored, plain);
    // The compile-time key is this file's __DATE__ __TIME__ text, and deciphering at run time with
    // that key gives the same text.
    EXPECT_EQ(Velmora::Rc4Decipher(__DATE__ __TIME__, hidden.Bytes().data(), hidden.Size()), plain);
    // Zero bytes decipher to an empty string, whatever the key.
    EXPECT_EQ(Velmora::Rc4Decipher("any key", reinterpret_cast<const uint8_t*>(""), 0), "");
}

TEST(HiddenTexts, AffinityHeaderNameIsTwelveCharacters)
{
    EXPECT_EQ(Velmora::GetAffinityHeaderName(), Unreversed("lennahC-mV-X"));
}

// The generator that enciphers UPDATER_BUILTIN_CA_BUNDLE, run by the build on the two test CAs.
TEST(BuiltinRoots, GeneratorEnciphersEachCertificateWithTheEmittedKey)
{
    const Velmora::EncipheredSet& set = TlsTest::kTestRoots;
    // The emitted key must have the shape of __DATE__ followed directly by __TIME__. On failure
    // the key itself is printed.
    EXPECT_TRUE(
        std::regex_match(std::string(set.key, Velmora::kBuildKeyLength),
                         std::regex("[A-Z][a-z]{2} [ 123][0-9] [0-9]{4}[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << std::string(set.key, Velmora::kBuildKeyLength);
    ASSERT_EQ(set.count, 2u);
    const std::vector<std::string> plain = set.Decipher();
    const std::string files[] = {CertDir() + "/builtin-ca.pem", CertDir() + "/ca.pem"};
    for (std::size_t n = 0; n < 2; ++n)
    {
        // The certificate files are read in the same order as the items of the set.
        std::string expected = ReadFile(files[n]);
        // The file's trailing newlines are stripped before it is compared with the deciphered
        // text.
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        EXPECT_EQ(plain[n], expected);
        const std::string stored(reinterpret_cast<const char*>(set.items[n].data), set.items[n].size);
        // The PEM marker must be absent from the stored bytes, so each certificate really is
        // enciphered.
        EXPECT_EQ(stored.find("CERTIFICATE"), std::string::npos);
    }
}

// What `strings` would find in a built binary: this test links the core statically.
TEST(HiddenTexts, NothingReadableInTheBinary)
{
    // The running test binary itself.
    const std::string binary = ReadFile("/proc/self/exe");
    // A size floor, so an empty or truncated read cannot pass the absence checks.
    ASSERT_GT(binary.size(), 100000u);
    EXPECT_EQ(binary.find(Unreversed("lennahC-mV-X")), std::string::npos);
    EXPECT_EQ(binary.find(Unreversed(" :detcejer etacifitreC")), std::string::npos);
    EXPECT_EQ(binary.find(Unreversed(".elif AC eht gnitaerC")), std::string::npos);
    // A text the binary holds in plain is found, which shows that the absence checks above are
    // able to fail.
    EXPECT_NE(binary.find("ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"), std::string::npos); // the scan works
    // A line of base64 from each test CA, which the binary holds enciphered.
    for (const char* name : {"/builtin-ca.pem", "/ca.pem"})
    {
        std::istringstream pem(ReadFile(CertDir() + name));
        std::string line;
        std::getline(pem, line);
        // The second line is the first line of base64 after the BEGIN line.
        std::getline(pem, line);
        ASSERT_GE(line.size(), 60u);
        EXPECT_EQ(binary.find(line), std::string::npos) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// The TLS set-up against HTTPS servers on 127.0.0.1

class OkHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // A fixed two-byte body with its length set, so the client reads exactly "ok".
        response.setContentLength(2);
        response.send() << "ok";
    }
};

class OkFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // A new handler for each request; Poco's server deletes it once the request is done.
        return new OkHandler;
    }
};

// An HTTPS server on 127.0.0.1 presenting one of the test certificates; stopped at scope exit.
class TlsServer
{
public:
    // Member order matters: context is built before socket, and socket before server, because each
    // initializer uses the one before it. VERIFY_NONE means the server asks for no client
    // certificate.
    explicit TlsServer(const std::string& name)
        : context(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, CertDir() + "/" + name + ".key",
                                         CertDir() + "/" + name + ".pem", "",
                                         Poco::Net::Context::VERIFY_NONE)),
          socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context),
          server(new OkFactory, socket, new Poco::Net::HTTPServerParams)
    {
        server.start();
    }
    // stopAll(true) also closes connections still in progress, so the destructor does not wait on
    // an open client.
    ~TlsServer() { server.stopAll(true); }
    // The port the system chose for port 0.
    uint16_t Port() const { return socket.address().port(); }

private:
    Poco::Net::Context::Ptr context;
    Poco::Net::SecureServerSocket socket;
    Poco::Net::HTTPServer server;
};

// "ok", or the text of the exception that ended the request.
std::string Fetch(const std::string& host, uint16_t port)
{
    try
    {
        // No context is passed, so the session uses the process's default client context, which
        // the set-up under test installs.
        Poco::Net::HTTPSClientSession session(host, port);
        // Ten seconds, so a hung handshake ends only this case.
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        std::string text;
        Poco::StreamCopier::copyToString(body, text);
        return text;
    }
    catch (const Poco::Exception& e)
    {
        // Handshake and verification failures arrive as Poco exceptions and become text that
        // starts with "failed: ".
        return "failed: " + e.displayText();
    }
}

// Filled by ObserveCaFile. A death-test child fills its own copy.
std::vector<std::string> caFilesSeen;

void ObserveCaFile(const std::string& path)
{
    struct stat info
    {
    };
    const bool privateRegularFile =
        ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600;
    // The check runs at the moment the observer is called, while the file still exists.
    caFilesSeen.push_back(privateRegularFile ? path : "not a private regular file: " + path);
}

std::string JoinedTestRoots()
{
    std::string bundle;
    // Each deciphered certificate is followed by a newline and added to one bundle.
    for (const std::string& pem : TlsTest::kTestRoots.Decipher())
        bundle += pem + "\n";
    return bundle;
}

// The first set-up of this process, with the test CAs as the built-in roots and logging on.
class TlsSetUp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Capture starts first so that it catches the set-up's init lines, and it lives until
        // TearDownTestSuite.
        log = new LogCapture;
        log->Start("init debug\nweb debug\n");
        // The roots and the observer must be in place before the first SSLContextInitializer,
        // since the set-up runs once per process.
        Poco::Velmora::Testing::ReplaceBuiltinRoots(JoinedTestRoots());
        Poco::Velmora::Testing::SetCaFileObserver(&ObserveCaFile);
        initializer = new Poco::Velmora::SSLContextInitializer;
        // Takes every captured line, so the set-up's web lines are dropped rather than left for
        // later tests.
        firstSetUpLines = log->TakeEntries("init");
    }
    static void TearDownTestSuite()
    {
        // The observer is removed before the initializer is destroyed. The capture is deleted
        // last, and deleting it stops its listening.
        Poco::Velmora::Testing::SetCaFileObserver(nullptr);
        delete initializer;
        delete log;
    }

    static inline LogCapture* log = nullptr;
    static inline Poco::Velmora::SSLContextInitializer* initializer = nullptr;
    static inline std::vector<LogCapture::Entry> firstSetUpLines;
};

TEST_F(TlsSetUp, WritesThePrivateCaFileInTheTemporaryFolderAndRemovesIt)
{
    ASSERT_EQ(caFilesSeen.size(), 1u);
    const std::string& path = caFilesSeen[0];
    // Poco::Path::temp() ends with a separator, so its parent_path is the temporary folder itself,
    // which must be the CA file's folder.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(Poco::Path::temp()).parent_path()) << path;
    // symlink_status makes a leftover link count as existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    // Start, CA file, context ready; nothing failed.
    ASSERT_EQ(firstSetUpLines.size(), 3u);
    for (const LogCapture::Entry& line : firstSetUpLines)
        EXPECT_NE(line.level, "error") << line;
}

TEST_F(TlsSetUp, ClientContextSettings)
{
    Poco::Net::Context::Ptr context = Poco::Net::SSLManager::instance().defaultClientContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    // The expected settings are a chain depth of 9 and TLS 1.2 as the lowest version.
    EXPECT_EQ(SSL_CTX_get_verify_depth(context->sslContext()), 9);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->sslContext()), TLS1_2_VERSION);
    std::string passphrase = "filled";
    // The client passphrase handler replaces whatever the string holds with an empty passphrase.
    Poco::Net::SSLManager::instance().clientPassphraseHandler()->onPrivateKeyRequested(nullptr, passphrase);
    EXPECT_EQ(passphrase, "");
}

TEST_F(TlsSetUp, SecondSetUpDoesNothing)
{
    Poco::Net::Context::Ptr before = Poco::Net::SSLManager::instance().defaultClientContext();
    {
        // A second initializer in the same process must leave the default context, the init log
        // and the CA file count unchanged.
        Poco::Velmora::SSLContextInitializer again;
    }
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), before.get());
    EXPECT_TRUE(log->TakeEntries("init").empty());
    EXPECT_EQ(caFilesSeen.size(), 1u);
}

struct PeerCase
{
    const char* certificate;
    const char* host;
    bool accepted;
    // A fragment of the rejection message, searched for as a substring.
    const char* logged; // in the rejection line
};

TEST_F(TlsSetUp, CertificatePolicy)
{
    // The error numbers are OpenSSL verification codes. The expired case stops at "now: " because
    // the current time follows it.
    const PeerCase cases[] = {
        // Chains only to a built-in root, not to any system root.
        {"builtin-server", "127.0.0.1", true, ""},
        {"server", "127.0.0.1", true, ""},
        {"server", "localhost", true, ""},
        {"selfsigned", "127.0.0.1", false, "self-signed certificate; error number: 18; depth: 0"},
        {"expired", "127.0.0.1", false,
         "certificate has expired; error number: 10; depth: 0; issuer: CN=Updater Test CA; subject: "
         "CN=127.0.0.1; common name: 127.0.0.1; valid from: Wed, 01 Jan 2020 00:00:00 GMT; valid until: "
         "Sat, 01 Feb 2020 00:00:00 GMT; now: "},
        // Loopback peers get their names checked too.
        {"otherhost", "127.0.0.1", false, "IP address mismatch; error number: 64; depth: 0"},
        {"otherhost", "localhost", false, "hostname mismatch; error number: 62; depth: 0"},
    };
    // Drops lines left by earlier tests, so each case sees only its own.
    log->Clear();
    for (const PeerCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.certificate) + " as " + c.host);
        // A fresh server for each case, stopped at the end of the loop turn.
        TlsServer server(c.certificate);
        const std::string result = Fetch(c.host, server.Port());
        // Taking empties the capture, so the next case starts clean.
        const std::vector<LogCapture::Entry> rejections = log->TakeEntries("web");
        if (c.accepted)
        {
            EXPECT_EQ(result, "ok");
            EXPECT_TRUE(rejections.empty());
            continue;
        }
        // rfind at 0 checks that the result starts with "failed: ".
        EXPECT_EQ(result.rfind("failed: ", 0), 0u) << result;
        // Each rejection writes exactly one web line, at error level.
        ASSERT_EQ(rejections.size(), 1u);
        EXPECT_EQ(rejections[0].level, "error") << rejections[0];
        EXPECT_NE(rejections[0].message.find(c.logged), std::string::npos) << rejections[0];
    }
}

// ---------------------------------------------------------------------------------------------
// Where the CA file goes. Each case is a fresh process (the set-up runs once per process), with
// the temporary folder and the home folder chosen through the environment.

class CaFolder : public ::testing::Test
{
protected:
    // The threadsafe style runs each death test in a newly started copy of the test binary, so the
    // child's set-up is its first, with an empty caFilesSeen.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void SetUpInFreshProcess(const std::string& tmp, const std::string& home)
{
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // Roots and observer are set in the child before its only initializer, as in TlsSetUp.
    Poco::Velmora::Testing::ReplaceBuiltinRoots(JoinedTestRoots());
    Poco::Velmora::Testing::SetCaFileObserver(&ObserveCaFile);
    {
        Poco::Velmora::SSLContextInitializer initializer;
    }
    // Reports each CA file as "in home" when its folder is HOME, otherwise by its path, and says
    // whether it still exists.
    for (const std::string& path : caFilesSeen)
        std::cerr << "[CA file " << (fs::path(path).parent_path() == fs::path(home) ? "in home" : path)
                  << (fs::exists(fs::symlink_status(path)) ? " left behind]" : " removed]");
    Poco::Net::Context::Ptr context = Poco::Net::SSLManager::instance().defaultClientContext();
    // Prints 1 when a default client context exists with TLS 1.2 as its lowest version.
    std::cerr << "[context "
              << (context && SSL_CTX_get_min_proto_version(context->sslContext()) == TLS1_2_VERSION) << "]"
              << std::endl;
    // _Exit ends the child at once with code 0, skipping destructors and exit handlers, so stderr
    // holds only the lines above.
    std::_Exit(0);
}

TEST_F(CaFolder, UnwritableTemporaryFolderFallsBackToHome)
{
    TempDir home;
    // A missing TMPDIR folder makes the set-up write its CA file in HOME and then remove it, and
    // the context is still made.
    EXPECT_EXIT(SetUpInFreshProcess("/nonexistent/tmp", home.Path().string()), ::testing::ExitedWithCode(0),
                "^\\[CA file in home removed\\]\\[context 1\\]\n$");
}

TEST_F(CaFolder, NoWritableFolderStillVerifiesWithSystemRoots)
{
    // With neither folder usable, no CA file is written, so only the context line is printed.
    EXPECT_EXIT(SetUpInFreshProcess("/nonexistent/tmp", "/nonexistent/home"), ::testing::ExitedWithCode(0),
                "^\\[context 1\\]\n$");
}

} // namespace
