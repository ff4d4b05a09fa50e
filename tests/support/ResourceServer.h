#pragma once

#include "TempDir.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The local resources server (tools/resserver) as a child process on 127.0.0.1, port 0.
// The constructor starts it and waits for its "listening on <port>" line; the destructor kills
// and reaps it. Fill Root() (or use WriteFile / WriteDescription) before the requests that need
// the files; the server reads them per request. The query parameters that make it misbehave
// (cut, stall, nolength, status, ...) are listed at the top of tools/resserver/main.cpp.
class ResourceServer
{
public:
    // One request as the server received it.
    struct Request
    {
        std::string method;
        std::string target; // as sent, percent-escapes included
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;

        bool Has(const std::string& name) const;           // header names compare case-insensitively
        std::string Header(const std::string& name) const; // "" when absent
    };

    enum class Scheme
    {
        Http,
        Https,
    };

    explicit ResourceServer(Scheme scheme = Scheme::Http);
    ~ResourceServer();
    ResourceServer(const ResourceServer&) = delete;
    ResourceServer& operator=(const ResourceServer&) = delete;

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing "/".
    const std::string& BaseUrl() const { return baseUrl; }
    uint16_t Port() const { return port; }

    // The folder the server answers from: files/... and api/<type>/<skus>[/<platform>].json.
    const std::string& Root() const { return root; }
    // Writes Root()/files/<name> and returns its URL.
    std::string WriteFile(const std::string& name, const std::string& content) const;
    // Writes the reply to /api/resources/<type>/<skus>[/<platform>]/latest (no platform: "").
    void WriteDescription(const std::string& type, const std::string& skus, const std::string& platform,
                          const std::string& json) const;
    // Puts a release file on the server and describes it (size and MD5 included, and "signature"
    // when one is given) as the latest version of the "soft" product sku on "mac"; returns the
    // file's URL followed by query.
    std::string PublishRelease(const std::string& sku, const std::string& name, const std::string& version,
                               const std::string& file, const std::string& content,
                               const std::string& query = "", const std::string& signature = "") const;

    // Every request received so far, in order (read from the server's request log).
    std::vector<Request> Requests() const;

    // A port on 127.0.0.1 that nothing listens on: a connection to it is refused.
    static uint16_t RefusedPort();

    // The bytes the server generates for "?size=N": byte i is (i % 251).
    static std::string GeneratedBytes(std::size_t n);

    // Test certificates made at build time: the CA, and the server pair for 127.0.0.1.
    static std::string CertificateDir();
    static std::string TestCaFile() { return CertificateDir() + "/ca.pem"; }

    // Installs a process-wide TLS client context that trusts the test CA (and nothing else), for
    // tests that make HTTPS requests without the program's own TLS set-up.
    static void TrustTestCa();

private:
    TempDir dir;
    std::string root;
    std::string logFile;
    std::string baseUrl;
    uint16_t port = 0;
    pid_t pid = -1;
};
