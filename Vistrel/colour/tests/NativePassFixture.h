#pragma once
// A native colour pass on a simulated device of three threads, for the
// tests of the pass and of its display states.
#include <gtest/gtest.h>

#include <memory>

#include "Vistrel/colour/NativeColourPass.h"
#include "platform/gpu/Device.h"

namespace vistrel {

class NativePassTest : public ::testing::Test {
public:
    void SetUp() override {
        device = platform::gpu::Device::create({"test", 3});
        queue = device->makeCommandQueue();
        cache = platform::gpu::TextureCache::create(device);
        auto made = NativeColourPass::make(device, cache);
        ASSERT_TRUE(made.ok()) << made.error().message;
        pass = *made;
    }

    std::shared_ptr<platform::gpu::Device> device;
    std::shared_ptr<platform::gpu::CommandQueue> queue;
    std::shared_ptr<platform::gpu::TextureCache> cache;
    std::shared_ptr<NativeColourPass> pass;
};

}  // namespace vistrel
