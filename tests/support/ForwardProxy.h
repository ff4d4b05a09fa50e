#pragma once

#include "ResourceServer.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A small forwarding HTTP proxy on 127.0.0.1, port 0, for tests: "CONNECT host:port" opens a
// tunnel, and a request in absolute form ("GET http://host:port/path") is forwarded in origin
// form, without the Proxy-* headers, with "Connection: close", one request per connection. It only
// ever connects to 127.0.0.1: the hosts "127.0.0.1" and "localhost" both lead there, any other
// host gets 502. Every request it receives (the CONNECT or the forwarded request, not what travels
// inside a tunnel) is recorded first.
//
// Threads: one accepting thread and one per connection; the destructor ends every connection and
// joins them all. Requests() and RequireCredentials() may be called from any thread.
class ForwardProxy
{
public:
    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    uint16_t Port() const { return port; }
    // "http://127.0.0.1:<port>", or with "<userInfo>@" before the address.
    std::string Url(const std::string& userInfo = "") const;

    // From now on a request without "Proxy-Authorization: Basic <user:password in Base64>" is
    // answered 407 and not forwarded.
    void RequireCredentials(const std::string& user, const std::string& password);
    // The header value that RequireCredentials expects.
    static std::string BasicAuthorization(const std::string& user, const std::string& password);

    // Every request received so far, in order.
    std::vector<ResourceServer::Request> Requests() const;

private:
    void Accept();
    void Serve(int client);
    // Sockets still open, so that the destructor can wake a thread blocked in a send.
    void Track(int fd);
    void Untrack(int fd);

    int listener = -1;
    int stopPipe[2] = {-1, -1};
    uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::vector<std::thread> connections;
    std::set<int> open;
    std::vector<ResourceServer::Request> requests;
    std::string requiredAuthorization;
};
