/*
 * Runs the resources server binary as a child process and drives it through files in a private
 * temporary folder. The constructor lays out root/files and root/api, forks and execs the server
 * with its stdout on a pipe, and reads the first line to learn the port. The destructor kills and
 * reaps the child. Tests write files and JSON descriptions under the root, which the server reads
 * on each request, and read back what it received from the request log it writes.
 */
#include "ResourceServer.h"

#include "updatemanager/src/BackgroundDownloader.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/KeyConsoleHandler.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef RESSERVER_PATH
#error "RESSERVER_PATH must name the resserver binary"
#endif

namespace
{

// Reads the server's first line from the pipe, giving up after the deadline.
std::string ReadLine(int fd, std::chrono::milliseconds limit)
{
    // The deadline covers the whole line, not each byte.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("resserver did not report its port in time");
        pollfd p{fd, POLLIN, 0};
        // Waits at most the time left. A timeout returns 0, and on the next turn no time is left,
        // so the loop throws.
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char c = 0;
        // Reads one byte at a time, so nothing after the newline is taken from the pipe.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file means the child's stdout was closed, as happens when it exits or when execv
        // fails and it calls _exit(127).
        if (n <= 0)
            throw std::runtime_error("resserver ended before reporting its port");
        if (c == '\n')
            return line;
        line += c;
    }
}

} // namespace

bool ResourceServer::Request::Has(const std::string& name) const
{
    // strcasecmp makes "content-length" match "Content-Length". Has and Header both stop at the
    // first matching header.
    for (const auto& header : headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

std::string ResourceServer::Request::Header(const std::string& name) const
{
    for (const auto& header : headers)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return header.second;
    return {};
}

ResourceServer::ResourceServer(Scheme scheme)
{
    // root and logFile sit inside dir, so they are removed along with it.
    root = (dir.Path() / "root").string();
    logFile = (dir.Path() / "requests.log").string();
    std::filesystem::create_directories(std::filesystem::path(root) / "files");
    std::filesystem::create_directories(std::filesystem::path(root) / "api");

    // argv below points into these strings, so args must stay alive until execv.
    std::vector<std::string> args = {RESSERVER_PATH, "--root", root, "--log", logFile};
    if (scheme == Scheme::Https)
    {
        args.insert(args.end(),
                    {"--cert", CertificateDir() + "/server.pem", "--key", CertificateDir() + "/server.key"});
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd server. dup2 below gives the child a stdout
    // copy without that flag, so only stdout survives exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Taken before fork so that the child can compare it with its parent afterwards.
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
    {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0)
    {
        // A test that crashes must not leave servers behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal was never armed and the
        // child has been re-parented, so it exits instead of running on.
        if (getppid() != parent)
            _exit(127);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must close its write end, or the read would never see end of file when the child
    // dies.
    close(out[1]);
    std::string line;
    try
    {
        line = ReadLine(out[0], std::chrono::seconds(20));
    }
    catch (...)
    {
        close(out[0]);
        // On any failure the child is killed and reaped before rethrowing, so neither a process
        // nor a zombie is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    close(out[0]);

    const std::string prefix = "listening on ";
    // rfind at position 0 tests that the line starts with the prefix.
    if (line.rfind(prefix, 0) != 0)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("unexpected first line from resserver: " + line);
    }
    port = static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
    baseUrl =
        std::string(scheme == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

ResourceServer::~ResourceServer()
{
    if (pid > 0)
    {
        kill(pid, SIGKILL);
        // Reaps the child, retrying only when a signal interrupts the wait.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
    }
}

std::string ResourceServer::WriteFile(const std::string& name, const std::string& content) const
{
    // The name is relative to dir, whose root subfolder is Root().
    dir.Write("root/files/" + name, content);
    return baseUrl + "/files/" + name;
}

void ResourceServer::WriteDescription(const std::string& type, const std::string& skus,
                                      const std::string& platform, const std::string& json) const
{
    // type "soft", skus "abc" and platform "mac" give root/api/soft/abc/mac.json. An empty
    // platform gives root/api/soft/abc.json.
    std::string name = "root/api/" + type + "/" + skus + (platform.empty() ? "" : "/" + platform) + ".json";
    dir.Write(name, json);
}

std::string ResourceServer::PublishRelease(const std::string& sku, const std::string& name,
                                           const std::string& version, const std::string& file,
                                           const std::string& content, const std::string& query,
                                           const std::string& signature) const
{
    // The query becomes part of the permalink in the description, but not of the file name on
    // disk.
    const std::string url = WriteFile(file, content) + query;
    // The checksum is taken from the file as written, so it matches the bytes the server sends.
    const std::string md5 = Velmora::UpdateManager::ComputeFileMd5(root + "/files/" + file);
    // The size is written as a JSON string holding the byte count; content "abc" gives "3". The
    // signature field is left out entirely when none is given.
    WriteDescription("soft", sku, "mac",
                     R"({"resources":[{"product_sku":")" + sku + R"(","name":")" + name + R"(","version":")" +
                         version + R"(","resources_site_link":"http://site/","permalink":")" + url +
                         R"(","size":")" + std::to_string(content.size()) + R"(","checksum":")" + md5 +
                         (signature.empty() ? "" : R"(","signature":")" + signature) + R"("}]})");
    return url;
}

uint16_t ResourceServer::RefusedPort()
{
    // Port 0 lets the system pick a free port, and after close nothing listens on it.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    uint16_t port = socket.address().port();
    socket.close();
    return port;
}

std::vector<ResourceServer::Request> ResourceServer::Requests() const
{
    std::vector<Request> requests;
    std::ifstream in(logFile);
    std::string line;
    // The log is made of blocks separated by blank lines. Each block has a request line "METHOD
    // target version", then one "Name: value" line per header.
    bool inBlock = false;
    while (std::getline(in, line))
    {
        if (line.empty())
        {
            inBlock = false;
            continue;
        }
        if (!inBlock)
        {
            Request request;
            std::istringstream words(line);
            words >> request.method >> request.target >> request.version;
            requests.push_back(std::move(request));
            inBlock = true;
            continue;
        }
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            requests.back().headers.emplace_back(line, "");
        else
            requests.back().headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return requests;
}

std::string ResourceServer::GeneratedBytes(std::size_t n)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::string ResourceServer::CertificateDir()
{
    // Joins the build-directory macro and the suffix by string-literal concatenation.
    return UPDATER_TEST_BINARY_DIR "/tests/certs";
}

void ResourceServer::TrustTestCa()
{
    // Trusts only TestCaFile, because the false argument leaves out the default system roots.
    // Verification is relaxed with chains up to depth 9, and the cipher list excludes anonymous,
    // low, export and MD5 suites.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                             TestCaFile(), Poco::Net::Context::VERIFY_RELAXED,
                                                             9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    // With false, both handlers act on the client side: there is no passphrase prompt, and any
    // certificate that fails verification is rejected.
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
        new Poco::Net::KeyConsoleHandler(false);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> reject =
        new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(passphrase, reject, context);
}
