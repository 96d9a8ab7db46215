/*
 * Cuts arriving bytes at line feeds: the unfinished tail waits in one buffer across calls, and
 * finished lines queue up in order until a reader takes them.
 */
#include "platform/core/LineSplitter.h"

namespace platform {

void LineSplitter::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, feed);
        if (!discarding_) {
            // With a cap of 4, "ab" and then "cde\nf" gives 2 + 3 = 5, so that line is dropped and
            // counted once, and "f" starts a new one.
            if (partial_.size() + piece.size() > maxLineLength_) {
                partial_.clear();
                partial_.shrink_to_fit();
                discarding_ = true;
                ++overlong_;
            } else {
                partial_.append(piece);
            }
        }
        if (feed == std::string_view::npos) return;
        if (!discarding_) complete_.push_back(std::move(partial_));
        partial_.clear();
        discarding_ = false;
        bytes.remove_prefix(feed + 1);
    }
}

bool LineSplitter::next(std::string& line) {
    if (complete_.empty()) return false;
    line = std::move(complete_.front());
    complete_.pop_front();
    return true;
}

bool LineSplitter::finish(std::string& line) {
    if (next(line)) return true;
    const bool has = !discarding_ && !partial_.empty();
    if (has) line = std::move(partial_);
    partial_.clear();
    discarding_ = false;
    return has;
}

}  // namespace platform
