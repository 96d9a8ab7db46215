// A second process for the distributed notification tests.
//   NotifyPeer post <folder> <name> <object> <typed JSON user info>
//   NotifyPeer listen <folder> <name>
// "listen" prints "ready" once listening, then the first notification of that
// name as one JSON line {name, object, userInfo (typed JSON)}, and exits 0;
// exit 1 when none arrives within 20 seconds, 2 on bad arguments or failures.
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1], folder = argv[2], name = argv[3];
    platform::testing::TestSystem system;
    platform::DistributedNotificationCenter centre(system.mainRunLoop(), folder, ::getuid());

    if (mode == "post" && argc == 6) {
        auto parsed = platform::json::parse(argv[5]);
        if (!parsed) return 2;
        auto info = platform::plist::fromTypedJson(*parsed);
        if (!info.ok() || !info->asDictionary()) return 2;
        platform::Notification n{name, std::string(argv[4]), *info->asDictionary()};
        return centre.post(n).ok() ? 0 : 2;
    }
    if (mode == "listen" && argc == 4) {
        std::optional<platform::Notification> received;
        auto token = centre.addObserver(name, [&](const platform::Notification& n) { received = n; });
        if (!centre.start().ok()) return 2;
        std::printf("ready\n");
        std::fflush(stdout);
        if (!system.loop().waitFor([&] { return received.has_value(); }, 20.0s)) return 1;
        platform::json::Json line = platform::json::Json::object();
        line["name"] = received->name;
        if (received->object) line["object"] = *received->object;
        line["userInfo"] = platform::plist::toTypedJson(platform::plist::Value(received->userInfo));
        std::printf("%s\n", platform::json::compact(line).c_str());
        return 0;
    }
    return 2;
}
