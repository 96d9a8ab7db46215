/*
 * Records where other applications' windows stand before a display change and moves them back,
 * scaled to the new visible area, afterwards. rememberWindows starts a new generation and queues
 * capture(), which fills entries_; restoreWindows queues restore(), which reads them and, unless
 * final, is followed by a second pass. A newer generation makes running work stop and keeps its
 * results out. entries_ and placements_ are used by the jobs on queue_, generation_ and
 * manuallyDragged_ are shared under lock_, and reports and completions go back to the main run
 * loop. movePortraitWindows is a separate job on a queue of its own.
 */
#include "Vistrel/scaling/ResolutionWindowKeeper.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

using platform::Rect;

namespace {

// The first limit applies to each single request to an application, the other two to a whole pass,
// so one slow application costs a little time and many cannot add up without end. Deadlines are
// checked between requests; a request already begun may run past them.
constexpr platform::Seconds kElementTimeout{0.06};
constexpr platform::Seconds kCaptureDeadline{1.2};
constexpr platform::Seconds kRestoreDeadline{0.9};
// Moving the other applications' windows off a portrait display: the whole
// pass, and each application's window list.
constexpr platform::Seconds kPortraitMoveDeadline{1.5};
constexpr platform::Seconds kDragWindowsTimeout{0.05};

double intersectionArea(const Rect& a, const Rect& b) {
    double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return w > 0 && h > 0 ? w * h : 0;
}

// The pointer leads into `frames` and is valid only while that vector lives unchanged. Null means
// the screen is not present now.
const Rect* frameFor(const std::vector<std::pair<std::string, Rect>>& frames, const std::string& key) {
    for (const auto& [k, frame] : frames)
        if (k == key) return &frame;
    return nullptr;
}

}  // namespace

// Created on first use and then kept. Being apart from queue_, a portrait move does not wait
// behind a capture or restore.
std::shared_ptr<platform::DispatchQueue> ResolutionWindowKeeper::portraitWindowsQueue() {
    if (!portraitQueue_) portraitQueue_ = system_.makeQueue("Vistrel.portrait-windows");
    return portraitQueue_;
}

// The job holds the keeper weakly while it waits and strongly while it runs. The completion is
// scheduled on the main run loop in each case, also when the keeper is gone, access is not granted
// or time ran out.
void ResolutionWindowKeeper::movePortraitWindows(const Rect& from, const Rect& to, std::function<void()> completion) {
    std::weak_ptr<ResolutionWindowKeeper> weak = weak_from_this();
    platform::RunLoop* loop = &system_.mainRunLoop();
    portraitWindowsQueue()->async([weak, from, to, loop, completion = std::move(completion)] {
        auto self = weak.lock();
        const WindowKeeperPlatform* p = self ? &self->platform_ : nullptr;
        if (p && p->trusted && p->trusted()) {
            const platform::HostTime deadline = p->mediaTime() + kPortraitMoveDeadline;
            // Leaves a margin of 8 at each side and 28 at top and bottom: a 1440 by 900 area at
            // the origin gives 8, 28, 1424, 844. A tiny area ends at size 0, not below.
            const Rect target(to.minX() + 8, to.minY() + 28, std::max(to.width() - 16, 0.0), std::max(to.height() - 56, 0.0));
            // A set, so an application with several windows on screen is asked for its window list
            // once.
            std::set<std::int64_t> owners;
            for (const auto& listed : p->onScreenWindows()) owners.insert(listed.owner);
            owners.erase(p->ownProcess);
            for (std::int64_t owner : owners) {
                if (p->mediaTime() >= deadline) break;
                auto windows = p->applicationWindows(owner, kDragWindowsTimeout);
                if (!windows) continue;
                for (const auto& window : *windows) {
                    if (p->mediaTime() >= deadline) break;
                    auto frame = readStandardWindowFrame(*p, window);
                    if (!frame) continue;
                    // The centre decides, so a window lying across two displays belongs to just
                    // one of them and is left alone if that is not `from`.
                    const platform::Point centre{frame->minX() + frame->width() / 2, frame->minY() + frame->height() / 2};
                    if (!from.contains(centre)) continue;
                    const Rect moved = remapWindowFrame(*frame, from, target);
                    // The size goes first: a window still too large for the target might not be
                    // accepted at the new origin.
                    p->setSize(window, moved.size);
                    p->setPosition(window, moved.origin);
                }
            }
        }
        loop->scheduleOnce(platform::Seconds::zero(), [completion] {
            if (completion) completion();
        });
    });
}

// The keeper must be owned by a shared_ptr from the start, since its queued jobs and callbacks
// rely on shared_from_this and weak_from_this.
std::shared_ptr<ResolutionWindowKeeper> ResolutionWindowKeeper::create(platform::System& system,
                                                                       WindowKeeperPlatform platform) {
    return std::shared_ptr<ResolutionWindowKeeper>(new ResolutionWindowKeeper(system, std::move(platform)));
}

ResolutionWindowKeeper::ResolutionWindowKeeper(platform::System& system, WindowKeeperPlatform platform)
    : system_(system), platform_(std::move(platform)), queue_(system.makeQueue("Vistrel.resolution-windows")) {}

int ResolutionWindowKeeper::currentGeneration() {
    std::lock_guard<std::mutex> guard(lock_);
    return generation_;
}

// Locked because mouse events add to the set while a restore on queue_ asks about it.
bool ResolutionWindowKeeper::dragged(std::uint32_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    return manuallyDragged_.count(window) > 0;
}

// Gives a frame only for a standard window that is neither minimised nor full screen. None
// therefore means either "not a window to move" or "the application did not answer", and callers
// treat both alike.
std::optional<Rect> ResolutionWindowKeeper::readStandardWindowFrame(const WindowKeeperPlatform& platform,
                                                                    const WindowKeeperPlatform::Element& window) {
    if (!platform.readAttributes) return std::nullopt;
    auto a = platform.readAttributes(window, kElementTimeout);
    if (!a) return std::nullopt;
    if (a->minimized != false || a->subrole != std::string("AXStandardWindow") || a->fullScreen == true) return std::nullopt;
    if (!a->position || !a->size) return std::nullopt;
    double x = a->position->x, y = a->position->y, w = a->size->width, h = a->size->height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    // Written as negated comparisons with the same limits capture() applies to the window list, so
    // a window exactly 80 wide or 40 high is refused in both places.
    if (!(w > 80) || !(h > 40)) return std::nullopt;
    return Rect(x, y, w, h);
}

// Maps window f from screen area o to n, keeping its proportions and its relative place in the
// free space. With o 1600 by 1000, n 800 by 500 and f 800 by 600 at 400, 200, the scale is 0.5,
// giving 400 by 300; half of the free space lay left and above, so the origin is 200, 100. Equal
// areas or an empty o return f unchanged.
Rect ResolutionWindowKeeper::remapWindowFrame(const Rect& f, const Rect& o, const Rect& n) {
    if (o == n || !(o.width() > 0) || !(o.height() > 0)) return f;
    // The first two ratios follow the change of the screen and can enlarge a window; the last two
    // cap the scale so that the result fits inside n. The guards keep a frame thinner than 1 from
    // dividing by nearly nothing.
    double scale = std::min({n.width() / o.width(), n.height() / o.height(), n.width() / std::max(f.width(), 1.0),
                             f.height() < 1 ? n.height() : n.height() / f.height()});
    double width = f.width() * scale, height = f.height() * scale;
    double rx = f.minX() - o.minX();
    // A window that fills the screen has no free space to divide by. The raw offset is then
    // clamped to 0 to 1, which also holds for a window hanging over an edge.
    if (o.width() - f.width() >= 1) rx /= o.width() - f.width();
    rx = std::clamp(rx, 0.0, 1.0);
    double ry = f.minY() - o.minY();
    if (o.height() - f.height() >= 1) ry /= o.height() - f.height();
    ry = std::clamp(ry, 0.0, 1.0);
    return Rect(n.minX() + std::max(n.width() - width, 0.0) * rx, n.minY() + std::max(n.height() - height, 0.0) * ry,
                width, height);
}

// Allows 2 points on each value, since an application may round the frame it is given and the two
// sources of frames need not agree exactly.
bool ResolutionWindowKeeper::framesMatch(const Rect& a, const Rect& b) {
    return std::fabs(a.minX() - b.minX()) <= 2 && std::fabs(a.minY() - b.minY()) <= 2 &&
           std::fabs(a.width() - b.width()) <= 2 && std::fabs(a.height() - b.height()) <= 2;
}

void ResolutionWindowKeeper::rememberWindows(std::function<void()> completion) {
    int generation;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Raised before anything else, so that a capture or restore still running sees it at its
        // next check and gives way.
        generation = ++generation_;
    }
    // Screen frames and the access state are read here, on the caller's thread, and handed to the
    // job as values.
    auto frames = platform_.visibleFrames ? platform_.visibleFrames() : std::vector<std::pair<std::string, Rect>>{};
    bool trusted = platform_.trusted && platform_.trusted();
    // The old monitors go before the set is cleared; otherwise a late drag from the previous round
    // could mark a window for this one.
    stopDragMonitors();
    {
        std::lock_guard<std::mutex> guard(lock_);
        manuallyDragged_.clear();
    }
    if (platform_.monitorMouse) {
        std::weak_ptr<ResolutionWindowKeeper> weak = weak_from_this();
        // Held weakly, because the keeper itself owns the function that removes this monitor and a
        // strong reference would keep it alive.
        removeMonitors_ = platform_.monitorMouse([weak](WindowKeeperPlatform::MouseEvent event, platform::Point at) {
            if (auto self = weak.lock()) self->trackMouseEvent(event, at);
        });
    }
    auto self = shared_from_this();
    queue_->async([self, generation, trusted, frames, completion] { self->capture(generation, trusted, frames, completion); });
}

// Joins two sources: the on-screen list knows window numbers and bounds, the applications'
// elements can be moved but carry no number here. A window is recorded only if both agree on its
// frame and it overlaps a known screen.
void ResolutionWindowKeeper::capture(int generation, bool trusted, std::vector<std::pair<std::string, Rect>> frames,
                                     std::function<void()> completion) {
    entries_.clear();
    std::vector<Entry> collected;
    std::vector<std::uint32_t> movedAway;
    if (trusted && platform_.onScreenWindows) {
        std::vector<std::int64_t> processes;
        std::map<std::int64_t, std::vector<WindowKeeperPlatform::ListedWindow>> noted;
        for (const auto& w : platform_.onScreenWindows()) {
            if (w.layer != 0 || w.owner == platform_.ownProcess || !(w.bounds.width() > 80) || !(w.bounds.height() > 40))
                continue;
            // Keeps the owners in the order the list first names them, so when the deadline cuts
            // the pass short, the applications listed later are the ones missed.
            if (!noted.count(w.owner)) processes.push_back(w.owner);
            noted[w.owner].push_back(w);
        }
        const platform::HostTime deadline = platform_.mediaTime() + kCaptureDeadline;
        auto stop = [&] { return currentGeneration() != generation || platform_.mediaTime() >= deadline; };
        for (std::int64_t process : processes) {
            if (stop()) break;
            auto windows = platform_.applicationWindows ? platform_.applicationWindows(process, kElementTimeout)
                                                        : std::nullopt;
            if (!windows) continue;
            for (const auto& element : *windows) {
                if (stop()) break;
                auto frame = readStandardWindowFrame(platform_, element);
                if (!frame) continue;
                const WindowKeeperPlatform::ListedWindow* match = nullptr;
                // The first listed window within the tolerance gives the number. Two windows of
                // one application with the same frame therefore both get the number of the first.
                for (const auto& listed : noted[process])
                    if (framesMatch(listed.bounds, *frame)) {
                        match = &listed;
                        break;
                    }
                if (!match) continue;
                const std::pair<std::string, Rect>* chosen = nullptr;
                // Picks the screen with the largest overlap, the first of equals. With no overlap
                // at all the first screen would still be chosen, hence the check for an area above
                // 0 that follows.
                for (const auto& candidate : frames)
                    if (!chosen || intersectionArea(candidate.second, *frame) > intersectionArea(chosen->second, *frame))
                        chosen = &candidate;
                if (!chosen || intersectionArea(chosen->second, *frame) <= 0) continue;
                Entry entry{element, match->number, Screen{chosen->first, chosen->second}, *frame};
                // A window still where the last restore put it is recorded with its original
                // screen and frame. If 800 wide on a 1600 screen was shrunk to 400 on an 800
                // screen, the entry again says 800 on 1600, so going back gives exactly 800 and
                // repeated changes do not add up errors.
                if (auto placed = placements_.find(entry.id); placed != placements_.end()) {
                    if (!framesMatch(placed->second.placed, *frame)) {
                        movedAway.push_back(entry.id);
                    } else if (placed->second.home.key == entry.screen.key) {
                        entry.screen = placed->second.home;
                        entry.frame = placed->second.homeFrame;
                    }
                }
                collected.push_back(std::move(entry));
            }
        }
    }
    auto count = static_cast<std::int64_t>(collected.size());
    // A superseded capture changes no placements and leaves entries_ empty, as it was cleared at
    // the start.
    if (currentGeneration() == generation) {
        // Only a window found away from where it was put has a new home. One
        // this capture did not find, or found in place on a screen filed under
        // another key (a scaled display's own screen while its physical display
        // is away), keeps its first frame for a later change.
        for (std::uint32_t id : movedAway) placements_.erase(id);
        entries_ = std::move(collected);
    }
    std::weak_ptr<ResolutionWindowKeeper> weak = weak_from_this();
    // lastReport is written on the main run loop, not on queue_. The completion runs there even if
    // the keeper has gone or the capture was superseded.
    scheduleMainRunLoopTimer(
        [weak, trusted, count, completion] {
            if (auto self = weak.lock()) self->lastReport = {{"accessibilityGranted", trusted ? 1 : 0}, {"captured", count}};
            appLog(std::string("resolution windows capture trusted=") + (trusted ? "true" : "false") +
                   " count=" + std::to_string(count));
            if (completion) completion();
        },
        platform::Seconds::zero());
}

// The generation is fixed at the call, so a rememberWindows that comes before the queued job runs
// turns this restore into an empty pass.
void ResolutionWindowKeeper::restoreWindows(bool final, std::function<void()> completion) {
    restorePass(final, currentGeneration(), std::move(completion));
}

// Visible frames are read anew for each pass, so the second one sees a screen layout that settled
// after the first.
void ResolutionWindowKeeper::restorePass(bool final, int generation, std::function<void()> completion) {
    auto frames = platform_.visibleFrames ? platform_.visibleFrames() : std::vector<std::pair<std::string, Rect>>{};
    auto self = shared_from_this();
    queue_->async([self, final, generation, frames, completion] { self->restore(final, generation, frames, completion); });
}

// Each entry ends as restored, unchanged, skipped or failed. A first pass leaves entries_ in place
// for the second; the final pass clears them.
void ResolutionWindowKeeper::restore(bool final, int generation, std::vector<std::pair<std::string, Rect>> frames,
                                     std::function<void()> completion) {
    // A pass of an older capture's change leaves the newer capture's windows alone.
    std::vector<Entry> taken;
    if (currentGeneration() == generation) {
        taken = entries_;
        if (final) entries_.clear();
    }
    const platform::HostTime deadline = platform_.mediaTime() + kRestoreDeadline;
    std::int64_t restored = 0, unchanged = 0, skipped = 0, failed = 0;
    for (const Entry& entry : taken) {
        const Rect* visible = frameFor(frames, entry.screen.key);
        std::optional<Rect> current;
        // The frame is read last, so the slow request is made only when the cheaper tests pass.
        // After the deadline the remaining entries all count as skipped, not failed.
        if (currentGeneration() != generation || dragged(entry.id) || platform_.mediaTime() >= deadline || !visible ||
            !(current = readStandardWindowFrame(platform_, entry.window))) {
            if (dragged(entry.id)) placements_.erase(entry.id);  // where the user put it is its new home
            ++skipped;
            continue;
        }
        Rect target = remapWindowFrame(entry.frame, entry.screen.visible, *visible);
        if (framesMatch(*current, target)) {
            // Left where it was put: its first frame stays its home.
            auto placed = placements_.find(entry.id);
            if (placed == placements_.end() || !framesMatch(placed->second.placed, target))
                placements_[entry.id] = Placement{entry.screen, entry.frame, target};
            ++unchanged;
            continue;
        }
        // A second try helps when the first size or move was not taken in full, for instance
        // because the window still stood on the old screen. A drag or a newer capture in between
        // ends the tries at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (currentGeneration() != generation || dragged(entry.id)) break;
            auto now = readStandardWindowFrame(platform_, entry.window);
            if (now && (std::fabs(now->width() - target.width()) > 2 || std::fabs(now->height() - target.height()) > 2))
                platform_.setSize(entry.window, target.size);
            now = readStandardWindowFrame(platform_, entry.window);
            // The size the application really accepted is used from here on; if it cannot be read,
            // the target's size stands in.
            double width = now ? now->width() : target.width(), height = now ? now->height() : target.height();
            // Keeps the window inside the visible frame at its real size. With a visible range of
            // 0 to 800 and a target at x 400, a window that stayed 500 wide goes to 300. One wider
            // than the screen is set to the left edge, and the next line does the same for the
            // top.
            double x = std::min(std::max(target.minX(), visible->minX()), std::max(visible->minX(), visible->maxX() - width));
            double y = std::min(std::max(target.minY(), visible->minY()), std::max(visible->minY(), visible->maxY() - height));
            platform_.setPosition(entry.window, platform::Point{x, y});
            auto after = readStandardWindowFrame(platform_, entry.window);
            if (after && framesMatch(*after, target)) break;
        }
        // Read once more, because the loop may have ended through a drag, a newer capture or its
        // second try, not through a match.
        auto last = readStandardWindowFrame(platform_, entry.window);
        if (last && framesMatch(*last, target)) {
            placements_[entry.id] = Placement{entry.screen, entry.frame, target};
            ++restored;
        } else {
            // Without a confirmed place there is nothing to compare against later, so the next
            // capture takes the window as it finds it.
            placements_.erase(entry.id);
            ++failed;
        }
    }
    bool trusted = platform_.trusted && platform_.trusted();
    std::map<std::string, std::int64_t> report{{"accessibilityGranted", trusted ? 1 : 0},
                                               {"captured", static_cast<std::int64_t>(taken.size())},
                                               {"restored", restored},
                                               {"unchanged", unchanged},
                                               {"skipped", skipped},
                                               {"failed", failed}};
    std::weak_ptr<ResolutionWindowKeeper> weak = weak_from_this();
    scheduleMainRunLoopTimer(
        [weak, report, final, generation, completion] {
            auto self = weak.lock();
            // Checked again on the main run loop, since a new capture may have begun after the job
            // finished; its report and monitors must then stay untouched.
            bool current = self && self->currentGeneration() == generation;
            if (current) self->lastReport = report;
            appLog("resolution windows restored=" + std::to_string(report.at("restored")) +
                   " unchanged=" + std::to_string(report.at("unchanged")) + " skipped=" +
                   std::to_string(report.at("skipped")) + " failed=" + std::to_string(report.at("failed")));
            // The second pass takes over the completion, which therefore runs once, after that
            // pass. If a newer capture has begun, there is no second pass and the completion runs
            // now.
            if (!final && current) {
                std::weak_ptr<ResolutionWindowKeeper> again = self;
                self->system_.mainRunLoop().scheduleOnce(platform::Seconds(0.25), [again, generation, completion] {
                    if (auto keeper = again.lock()) {
                        keeper->restorePass(true, generation, completion);
                    } else if (completion) {
                        completion();
                    }
                });
                return;
            }
            if (current) self->stopDragMonitors();
            if (completion) completion();
        },
        platform::Seconds::zero());
}

// A press notes the first listed window at layer 0 under the pointer, a drag marks that window, a
// release forgets it. A click alone marks nothing, while any drag begun inside the window counts,
// even if the window did not move. Marked windows are left to the user by restore().
void ResolutionWindowKeeper::trackMouseEvent(WindowKeeperPlatform::MouseEvent event, platform::Point location) {
    using E = WindowKeeperPlatform::MouseEvent;
    if (event == E::leftUp) {
        downWindow_.reset();
    } else if (event == E::leftDragged) {
        if (downWindow_) {
            std::lock_guard<std::mutex> guard(lock_);
            manuallyDragged_.insert(*downWindow_);
        }
    } else {
        downWindow_.reset();
        if (platform_.onScreenWindows)
            for (const auto& w : platform_.onScreenWindows())
                if (w.layer == 0 && w.bounds.contains(location)) {
                    downWindow_ = w.number;
                    break;
                }
    }
}

void ResolutionWindowKeeper::stopDragMonitors() {
    if (removeMonitors_) {
        // Moved out and cleared before the call, so that a second call made from within it finds
        // nothing to remove.
        auto remove = std::move(removeMonitors_);
        removeMonitors_ = nullptr;
        remove();
    }
    downWindow_.reset();
}

}  // namespace vistrel
