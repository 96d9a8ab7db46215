#include "Vistrel/capture/RenderHealth.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vistrel {

namespace {

std::optional<double> oldest(const std::map<platform::Uuid, double>& stamps) {
    std::optional<double> result;
    for (const auto& [id, at] : stamps)
        if (!result || at < *result) result = at;
    return result;
}

double age(double now, double since) { return std::max(0.0, now - since); }

}  // namespace

RenderHealth::RenderHealth(std::function<double()> clockFunction) : clock(std::move(clockFunction)) {}

platform::Uuid RenderHealth::beginRequest() {
    std::lock_guard<std::mutex> guard(lock);
    platform::Uuid id = platform::Uuid::generate();
    requests[id] = clock();
    return id;
}

void RenderHealth::beginGPU(const platform::Uuid& commandBuffer, const std::optional<platform::Uuid>& finishing) {
    std::lock_guard<std::mutex> guard(lock);
    if (finishing) requests.erase(*finishing);
    gpu[commandBuffer] = clock();
}

std::optional<std::string> RenderHealth::stallDescription(double now) {
    std::lock_guard<std::mutex> guard(lock);
    if (stopped) return std::nullopt;
    std::vector<std::string> parts;
    if (failed) parts.emplace_back("GPU failure");
    const std::pair<const char*, std::optional<double>> stages[] = {
        {"queued", queuedAt}, {"drawable/encoding", oldest(requests)}, {"GPU", oldest(gpu)}};
    for (const auto& [name, since] : stages) {
        if (!since || !(now - *since > kStallLimit)) continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s age=%.3fs", name, now - *since);
        parts.emplace_back(text);
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

platform::json::Json RenderHealth::snapshot(double now) {
    std::lock_guard<std::mutex> guard(lock);
    platform::json::Json presentationInfo = {{"submitted", presentation.submitted},
                                             {"presented", presentation.presented}};
    if (presentation.waitingSince) presentationInfo["waitingAge"] = age(now, *presentation.waitingSince);
    platform::json::Json result = {{"hasPresented", presentedOnce},
                                   {"gpuFailed", failed},
                                   {"pendingGPU", gpu.size()},
                                   {"pendingDrawables", requests.size()},
                                   {"presentation", presentationInfo}};
    if (lastCaptureFrame) result["captureAge"] = age(now, *lastCaptureFrame);
    if (completedAt) result["completedAge"] = age(now, *completedAt);
    if (queuedAt) result["queuedAge"] = age(now, *queuedAt);
    if (auto t = oldest(requests)) result["drawableAge"] = age(now, *t);
    if (auto t = oldest(gpu)) result["gpuAge"] = age(now, *t);
    return result;
}

bool RenderHealth::reportPresented(std::uint64_t n, double presentedTime) {
    if (!(presentedTime > 0)) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (presentation.presented < n) {
        presentation.presented = n;
        if (n < presentation.submitted)
            presentation.waitingSince = clock();
        else
            presentation.waitingSince.reset();
    }
    const bool first = !presentedOnce;
    presentedOnce = true;
    return first;
}

void RenderHealth::presentationHidden() {
    std::lock_guard<std::mutex> guard(lock);
    queuedAt.reset();
    requests.clear();
    unavailableSince.reset();
}

void RenderHealth::rendererStopped() {
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    queuedAt.reset();
    requests.clear();
    unavailableSince.reset();
    gpu.clear();
}

}  // namespace vistrel
