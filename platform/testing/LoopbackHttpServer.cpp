/*
 * Answers HTTP requests on the loopback address from the test's own Qt event loop. Each connection
 * has a buffer that grows with every read until parse finds a whole request; the request is then
 * recorded, an answer is picked from the routes or the queue, and the connection is closed once it
 * is written. Nothing moves unless events are processed, which pumpUntil does in turn with the
 * test system's loop. Routes, queue and recorded requests share one Impl without a lock, so calls
 * belong on the server's thread.
 */
#include "platform/testing/LoopbackHttpServer.h"

#include <QCoreApplication>
#include <chrono>

#include "platform/testing/TestSystem.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

namespace platform::testing {

bool pumpUntil(TestSystem& system, const std::function<bool()>& done, Seconds limit) {
    // Measured in real time, because the test system's virtual clock does not move by itself while
    // the sockets work.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        system.runUntilIdle();
    }
    // Asked once more, so that work done in the last round counts even when the deadline has
    // passed.
    return done();
}


namespace {

// Held against a connection's whole buffer, head and body together.
constexpr std::size_t kMaxRequestBytes = 64u << 20;

std::string lower(std::string text) {
    // Taken as unsigned char because tolower is undefined for the negative values a plain char can
    // hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

struct LoopbackHttpServer::Impl {
    QTcpServer server;
    std::deque<Answer> answers;
    std::map<std::string, Answer> routes;
    Answer last;
    std::vector<Request> requests;

    Answer nextAnswer(const Request& request) {
        // The query is cut off for the lookup, so /a?x=1 finds the route /a. A routed answer
        // leaves the queue and the repeated answer as they were.
        auto routed = routes.find(request.target.substr(0, request.target.find('?')));
        if (routed != routes.end()) return routed->second;
        if (!answers.empty()) {
            // With A and B queued, three requests get A, B and B. Before anything was queued the
            // default Answer goes out, a 200 with an empty body.
            last = answers.front();
            answers.pop_front();
        }
        return last;
    }

    // Parses what has arrived; true once the whole request is in.
    static bool parse(const std::string& data, Request& request) {
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = data.substr(0, end);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        auto space1 = first.find(' ');
        auto space2 = first.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
        request = Request{};
        request.method = first.substr(0, space1);
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4. Without a second space the length comes out huge and substr takes the rest of the
        // line.
        if (space1 != std::string::npos) request.target = first.substr(space1 + 1, space2 - space1 - 1);
        std::size_t contentLength = 0;
        for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            std::size_t start = at + 2;
            std::size_t next = head.find("\r\n", start);
            std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (lower(name) == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
                request.headers.emplace_back(name, value);
            }
            at = next;
        }
        // The 4 is the blank line's two line breaks. Without a Content-Length the request is
        // complete with its head; otherwise the caller keeps the buffer and parses it from the
        // start after the next read.
        if (data.size() < end + 4 + contentLength) return false;
        request.body = data.substr(end + 4, contentLength);
        return true;
    }

    void accept() {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            auto buffer = std::make_shared<std::string>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                QByteArray bytes = socket->readAll();
                buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                if (buffer->size() > kMaxRequestBytes) return socket->abort();
                Request request;
                if (!parse(*buffer, request)) return;
                buffer->clear();
                requests.push_back(request);
                Answer answer = nextAnswer(request);
                // The request is already recorded, and the connection stays open so that the
                // client runs into its own time-out.
                if (answer.silent) return;
                std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
                for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
                response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
                response += answer.body;
                socket->write(response.data(), static_cast<qint64>(response.size()));
                // Qt closes the connection only after the bytes written above have gone out.
                socket->disconnectFromHost();
            });
        }
    }
};

std::string LoopbackHttpServer::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return {};
}

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(0) {}

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system choose a free port. A failed listen shows only in listening().
    impl_->server.listen(QHostAddress::LocalHost, port);
    QObject::connect(&impl_->server, &QTcpServer::newConnection, &impl_->server, [impl = impl_.get()] { impl->accept(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { impl_->server.close(); }

std::uint16_t LoopbackHttpServer::port() const { return impl_->server.serverPort(); }

bool LoopbackHttpServer::listening() const { return impl_->server.isListening(); }

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void LoopbackHttpServer::answerWith(Answer answer) { impl_->answers.push_back(std::move(answer)); }

void LoopbackHttpServer::route(const std::string& path, Answer answer) { impl_->routes[path] = std::move(answer); }

// The vector grows while events are pumped, so a reference to one of its elements must not be kept
// across that.
const std::vector<LoopbackHttpServer::Request>& LoopbackHttpServer::requests() const { return impl_->requests; }

}  // namespace platform::testing
