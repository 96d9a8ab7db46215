// A second process for the defaults tests: sets `<prefix><i>` = i for i in
// 0..count-1 in the domain, one write per key, then exits 0 (2 on a failure).
//   DefaultsPeer <folder> <domain> <prefix> <count>
#include <string>

#include "platform/core/Defaults.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    platform::Defaults defaults(argv[1], argv[2]);
    const std::string prefix = argv[3];
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        defaults.set(prefix + std::to_string(i), platform::plist::Value(i));
        if (!defaults.lastWriteStatus()) return 2;
    }
    return 0;
}
