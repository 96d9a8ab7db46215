// A stand-in process for the cross-process window tests: connects like every
// program does, puts a window with a picture and a window with a Metal layer
// on the main display, presents one drawable, prints "windows <picture>
// <metal>" once it was presented, and keeps both until its standard input
// closes or it is killed.
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <unistd.h>

#include "platform/core/System.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/SocketClient.h"
#include "platform/windows/WindowServer.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto system = platform::makeProductionSystem();
    if (auto connected = platform::sim::connectFromEnvironment(*system); !connected) {
        std::fprintf(stderr, "%s\n", connected.error().message.c_str());
        return 3;
    }
    auto& server = system->get<platform::WindowServer>();
    platform::WindowAttributes attributes;
    attributes.frame = platform::Rect(40, 40, 64, 32);
    attributes.level = platform::window_level::floating;
    auto pictureWindow = server.makeWindow(attributes);
    attributes.frame = platform::Rect(140, 40, 32, 32);
    auto metalWindow = server.makeWindow(attributes);
    if (!pictureWindow || !metalWindow) return 4;

    auto picture = platform::gpu::PixelBuffer::make(64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) std::memcpy(picture->baseAddress() + picture->bytesPerRow() * y + 4 * x, "\x10\x80\xf0\xff", 4);
    pictureWindow->contentLayer()->setContents(picture);
    pictureWindow->orderFront();

    auto layer = platform::gpu::MetalLayer::make();
    layer->setDevice(platform::gpu::Device::create({.name = "child", .workerThreads = 1}));
    layer->setDrawableSize({32, 32});
    metalWindow->contentLayer()->setMetalLayer(layer);
    metalWindow->orderFront();
    auto drawable = layer->nextDrawable();
    if (!drawable) return 5;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) std::memcpy(drawable->texture()->row(y) + 4 * x, "\xf0\x20\x20\xff", 4);
    std::promise<platform::HostTime> presented;
    auto shown = presented.get_future();
    drawable->addPresentedHandler([&](const platform::gpu::MetalDrawable& d) { presented.set_value(d.presentedTime()); });
    drawable->present();
    drawable.reset();
    if (shown.wait_for(std::chrono::seconds(10)) != std::future_status::ready || platform::secondsOf(shown.get()) <= 0) return 6;
    std::printf("windows %u %u\n", pictureWindow->windowNumber(), metalWindow->windowNumber());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
