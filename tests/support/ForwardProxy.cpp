/*
 * Runs a test HTTP forward proxy on an ephemeral loopback port. An acceptor thread hands each
 * client to its own thread, which reads and records the request head and may demand Basic proxy
 * credentials. It then tunnels a CONNECT request, or rewrites an absolute http URL into a path and
 * forwards it, but only to a loopback host, answering 502 otherwise. One shared stop pipe is
 * polled by every blocking wait, so the destructor can wake all threads with a single byte. A
 * mutex guards the recorded requests, the required credentials, the open descriptors and the
 * connection threads.
 */
#include "ForwardProxy.h"

#include <Poco/Base64Encoder.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A head that grows past 64 KiB without its blank line is refused.
constexpr std::size_t kMaxHead = 64 * 1024;

bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendAll(int fd, const std::string& text)
{
    return SendAll(fd, text.data(), text.size());
}

// Waits until fd can be read or the proxy stops; false when it stops.
bool WaitReadable(int fd, int stop)
{
    for (;;)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        // There is no timeout. The stop byte is never read, so once it is written every later wait
        // returns false.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The stop pipe wins even when fd is readable at the same time.
        if (ready < 0 || fds[1].revents != 0)
            return false;
        return true;
    }
}

// The request head up to its empty line; `rest` receives what came after it. False when the
// connection ended first.
bool ReadHead(int fd, int stop, std::string& head, std::string& rest)
{
    std::string data;
    char buffer[4096];
    for (;;)
    {
        // rest keeps any bytes after the blank line, such as a body start or the first tunnelled
        // bytes, so they are forwarded and not lost.
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos)
        {
            head = data.substr(0, end);
            rest = data.substr(end + 4);
            return true;
        }
        if (data.size() > kMaxHead || !WaitReadable(fd, stop))
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

ResourceServer::Request ParseHead(const std::string& head)
{
    ResourceServer::Request request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::istringstream words(line);
    // The first line splits on whitespace into method, target and version.
    words >> request.method >> request.target >> request.version;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed from a header value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

// "host:port" of a loopback name; -1 for any other host or an unreadable port.
int LoopbackPort(const std::string& hostPort)
{
    // rfind splits at the last colon, so "localhost:8080" gives port 8080; without a colon the
    // whole text is the host and the port is 80.
    const std::size_t colon = hostPort.rfind(':');
    const std::string host = hostPort.substr(0, colon);
    if (host != "127.0.0.1" && strcasecmp(host.c_str(), "localhost") != 0)
        return -1;
    if (colon == std::string::npos)
        return 80;
    try
    {
        const int port = std::stoi(hostPort.substr(colon + 1));
        return port > 0 && port < 65536 ? port : -1;
    }
    catch (...)
    {
        return -1;
    }
}

int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side ends or the proxy stops.
void Relay(int a, int b, int stop)
{
    char buffer[16384];
    for (;;)
    {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[2].revents != 0)
            return;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].revents == 0)
                continue;
            // Whatever one side sends is written whole to the other. An end or error on either
            // side stops both directions.
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(got)))
                return;
        }
    }
}

bool IsProxyHeader(const std::string& name)
{
    // Proxy-* and Connection headers apply only to the hop to the proxy, so they are not
    // forwarded.
    return strncasecmp(name.c_str(), "Proxy-", 6) == 0 || strcasecmp(name.c_str(), "Connection") == 0;
}

const char* const kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

} // namespace

ForwardProxy::ForwardProxy()
{
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks the kernel for a free port, and getsockname then reads back which
    // one it chose.
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        throw std::runtime_error("the test proxy cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    // The acceptor starts last, once the listener, the pipe and the port are set.
    acceptor = std::thread([this] { Accept(); });
}

ForwardProxy::~ForwardProxy()
{
    const char stop = 's';
    while (::write(stopPipe[1], &stop, 1) < 0 && errno == EINTR)
    {
    }
    // The acceptor is joined first, so connections cannot grow while it is walked below.
    acceptor.join();
    {
        std::lock_guard lock(mutex);
        // Shutdown makes any send blocked in a connection thread fail, so every join can finish.
        for (int fd : open)
            ::shutdown(fd, SHUT_RDWR);
    }
    // No connection starts after the acceptor has ended.
    for (std::thread& connection : connections)
        connection.join();
    ::close(listener);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
}

std::string ForwardProxy::Url(const std::string& userInfo) const
{
    return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port);
}

void ForwardProxy::RequireCredentials(const std::string& user, const std::string& password)
{
    std::lock_guard lock(mutex);
    // An empty string, the initial state, means no credentials are required.
    requiredAuthorization = BasicAuthorization(user, password);
}

std::string ForwardProxy::BasicAuthorization(const std::string& user, const std::string& password)
{
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    // Line length 0 keeps long credentials on one line, as a header needs.
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ":" << password;
    encoder.close();
    return "Basic " + encoded.str();
}

std::vector<ResourceServer::Request> ForwardProxy::Requests() const
{
    std::lock_guard lock(mutex);
    return requests;
}

void ForwardProxy::Track(int fd)
{
    std::lock_guard lock(mutex);
    open.insert(fd);
}

void ForwardProxy::Untrack(int fd)
{
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::close(fd);
}

void ForwardProxy::Accept()
{
    while (WaitReadable(listener, stopPipe[0]))
    {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped, and the loop waits again.
        if (client < 0)
            continue;
        Track(client);
        // Track has released the mutex by this point; it is taken again to add the thread.
        std::lock_guard lock(mutex);
        connections.emplace_back([this, client] { Serve(client); });
    }
}

void ForwardProxy::Serve(int client)
{
    std::string head;
    std::string rest;
    if (!ReadHead(client, stopPipe[0], head, rest))
    {
        Untrack(client);
        return;
    }
    const ResourceServer::Request request = ParseHead(head);
    std::string required;
    {
        std::lock_guard lock(mutex);
        // Each parsed request is recorded, including those refused below.
        requests.push_back(request);
        required = requiredAuthorization;
    }
    // The header must equal the expected "Basic …" text exactly.
    if (!required.empty() && request.Header("Proxy-Authorization") != required)
    {
        SendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                        "realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        Untrack(client);
        return;
    }

    const bool tunnel = request.method == "CONNECT";
    std::string hostPort;
    std::string path = "/";
    if (tunnel)
        hostPort = request.target;
    else if (request.target.rfind("http://", 0) == 0)
    {
        const std::string afterScheme = request.target.substr(7);
        const std::size_t slash = afterScheme.find('/');
        hostPort = afterScheme.substr(0, slash);
        if (slash != std::string::npos)
            path = afterScheme.substr(slash);
    }
    const int upstreamPort = LoopbackPort(hostPort);
    const int upstream = upstreamPort < 0 ? -1 : ConnectLoopback(upstreamPort);
    if (upstream < 0)
    {
        SendAll(client, kBadGateway);
        Untrack(client);
        return;
    }
    // Tracked so that the destructor can shut it down as well.
    Track(upstream);

    bool relaying = false;
    if (tunnel)
        relaying = SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                   (rest.empty() || SendAll(upstream, rest));
    else
    {
        std::string forwarded = request.method + " " + path + " " + request.version + "\r\n";
        for (const auto& [name, value] : request.headers)
            if (!IsProxyHeader(name))
                forwarded += name + ": " + value + "\r\n";
        // Connection: close makes the upstream end the connection after its reply, which ends the
        // relay.
        forwarded += "Connection: close\r\n\r\n";
        relaying = SendAll(upstream, forwarded + rest);
    }
    if (relaying)
        Relay(client, upstream, stopPipe[0]);
    Untrack(upstream);
    Untrack(client);
}
