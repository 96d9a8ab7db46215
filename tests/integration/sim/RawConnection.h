#pragma once
// A raw connection to the simulated window server, for sending what no
// client would (malformed frames, descriptors of any kind).
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/core/Json.h"
#include "platform/sim/Framing.h"
#include "platform/sim/Protocol.h"

class RawConnection {
public:
    explicit RawConnection(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    // One frame of `text`, with `fds` riding on it.
    bool sendText(const std::string& text, const std::vector<int>& fds = {}) {
        return platform::sim::sendAll(fd_, platform::sim::encodeFrame(text), fds);
    }
    bool sendBytes(const std::string& bytes) { return platform::sim::sendAll(fd_, bytes); }
    // The next non-event message, or none at the deadline or when the server closed.
    std::optional<platform::sim::Json> next(double deadline = 5) {
        for (;;) {
            while (auto frame = reader_.next()) {
                auto message = platform::json::parse(frame->payload);
                if (message && !message->contains("event")) return message;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(deadline * 1000)) <= 0) return std::nullopt;
            if (reader_.readFrom(fd_) != platform::sim::FrameReader::Status::ok) return std::nullopt;
        }
    }

private:
    int fd_;
    bool connected_ = false;
    platform::sim::FrameReader reader_;
};
