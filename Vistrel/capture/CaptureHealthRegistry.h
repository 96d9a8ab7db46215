#pragma once
// What a capture session needs of the recovery monitor, which lives above
// capture: whether it runs, and the registration of each renderer's health,
// which arms the heartbeat lease and writes it at once. The safety supervisor
// implements it; the shell installs it as the shared registry. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>

namespace vistrel {

class RenderHealth;

class CaptureHealthRegistry {
public:
    virtual ~CaptureHealthRegistry() = default;
    // No capture session may be created while this is false.
    virtual bool ready() const = 0;
    // Registering a health again replaces its display identifier.
    virtual void registerHealth(const std::shared_ptr<RenderHealth>& health, std::optional<std::uint32_t> displayID) = 0;
    virtual void unregisterHealth(const std::shared_ptr<RenderHealth>& health) = 0;
};

}  // namespace vistrel
