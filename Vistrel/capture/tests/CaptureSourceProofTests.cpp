/*
 * Paints synthetic 100 x 100 buffers from a known pattern of black and white cells and checks how
 * the pattern counts matching cells, then how a proof turns such a sample into its report. pattern
 * supplies the expected colours and painted renders them, so a mismatch can be forced by changing
 * a single channel, the pixel format or the desktop size.
 */
#include "Vistrel/capture/CaptureSourceProof.h"
#include "platform/core/Json.h"
#include "platform/gpu/PixelBuffer.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

namespace gpu = platform::gpu;

// A 100 x 100 buffer of a 100 x 100 point desktop, every cell centre painted.
std::shared_ptr<gpu::PixelBuffer> painted(const CaptureSourcePattern& p, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                          gpu::PixelBufferFormat format = gpu::PixelBufferFormat::bgra32) {
    auto buffer = gpu::PixelBuffer::make(100, 100, format);
    const int n = p.colours.size() == 64 ? 8 : 4;
    for (std::size_t i = 0; i < p.colours.size(); ++i) {
        const int c = int(i) % n, r = int(i) / n;
        const int x = int(p.rect.minX() + p.rect.width() * (c + 0.5) / n);
        // The rectangle's y grows upwards from the bottom of the desktop while buffer rows run
        // downwards, hence the flip: with maxY 48 and eight rows, cell row 0 lands on y = 100 - 48
        // + 2 = 54.
        const int y = int(p.desktop.height - p.rect.maxY() + p.rect.height() * (r + 0.5) / n);
        const bool white = p.colours[i] == 7;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {  // the centre may truncate to a neighbour
                std::uint8_t* px = buffer->baseAddress() + buffer->bytesPerRow() * (y + dy) + 4 * (x + dx);
                px[0] = white ? blue : 0;
                px[1] = white ? green : 0;
                px[2] = white ? red : 0;
            }
    }
    return buffer;
}

CaptureSourcePattern pattern(std::size_t cells) {
    CaptureSourcePattern p;
    for (std::size_t i = 0; i < cells; ++i) p.colours.push_back(i % 2 ? 7 : 0);
    p.rect = platform::Rect(16, 16, 32, 32);
    p.desktop = {100, 100};
    return p;
}

TEST(CaptureSourcePatternTest, CellsNeedEveryChannelPastItsThreshold) {
    for (std::size_t cells : {16u, 64u}) {
        auto p = pattern(cells);
        EXPECT_EQ(p.matchingCells(*painted(p, 255, 255, 255)), int(cells));
        EXPECT_EQ(p.matchingCells(*painted(p, 175, 175, 175)), int(cells));
        // Red one step below 175 fails the white cells, while the black ones still match: 32 of
        // 64.
        EXPECT_EQ(p.matchingCells(*painted(p, 174, 255, 255)), int(cells / 2));
        EXPECT_EQ(p.matchingCells(*painted(p, 255, 255, 255, gpu::PixelBufferFormat::rgba64Half)), 0);
    }
    auto p = pattern(64);
    // The buffer comes from an intact pattern, so the zero desktop width alone accounts for the
    // count of 0.
    p.desktop = {0, 100};
    EXPECT_EQ(p.matchingCells(*painted(pattern(64), 255, 255, 255)), 0);
}

TEST(CaptureSourceProofTest, ReportsWhatItSaw) {
    auto p = pattern(64);
    CaptureSourceProof proof(p, platform::Rect(0, 0, 100, 100));
    platform::capture::SampleBuffer sample;
    sample.imageBuffer = painted(p, 255, 255, 255);
    sample.screenRect = platform::Rect(0, 0, 100, 100);
    // A full match on the first frame is not yet enough for evaluate to return true, though the
    // report already counts it.
    EXPECT_FALSE(proof.evaluate(sample, MachClock{}));
    auto report = proof.report();
    EXPECT_EQ(report["frames"], 1);
    EXPECT_EQ(report["expectedMarkerCells"], 64);
    EXPECT_EQ(report["bestMarkerCells"], 64);
    EXPECT_EQ(report["bufferPixels"], (platform::json::Json{100, 100}));
    EXPECT_EQ(report["pixelFormat"], 0x42475241u);
    EXPECT_EQ(report["state"], 1);
    EXPECT_EQ(report["reportedScreenRect"], (platform::json::Json{0.0, 0.0, 100.0, 100.0}));
    // Without an image buffer the sample is rejected and leaves the frame count at 1.
    platform::capture::SampleBuffer empty;
    EXPECT_FALSE(proof.evaluate(empty, MachClock{}));
    EXPECT_EQ(proof.report()["frames"], 1);
}

}  // namespace
}  // namespace vistrel
