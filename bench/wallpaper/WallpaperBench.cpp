// BM_PrepareGiantWallpaper: prepareGiantWallpaper of an 11250 x 6480 JPEG
// over the laptop-4k displays (a 1440 x 900 point Retina panel and a 4K
// display beside it) against one decode of the same file through the image
// reader, measured in the same run; counter "ratio" (target <= 2.5: the
// source is decoded once per preparation).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <chrono>
#include <memory>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "platform/core/Files.h"

namespace {

using vistrel::DisplayInfo;

struct Fixture {
    std::string folder;
    std::string source;
    std::vector<DisplayInfo> displays;
    Fixture() {
        folder = platform::files::makeTemporaryFolder("wallpaper-bench").valueOr("/tmp");
        source = folder + "/source-12K.jpg";
        QImage image(11250, 6480, QImage::Format_RGB32);
        {
            // In a block of its own so that the painter is finished with the image before it is
            // encoded.
            QPainter p(&image);
            QLinearGradient g(0, 0, image.width(), image.height());
            g.setColorAt(0, QColor(30, 60, 140));
            g.setColorAt(0.5, QColor(200, 120, 90));
            g.setColorAt(1, QColor(40, 140, 90));
            p.fillRect(image.rect(), g);
            for (int i = 0; i < 40; ++i)
                p.fillRect(QRect(i * 281, (i * 977) % 6000, 400, 300), QColor((i * 53) % 256, (i * 97) % 256, (i * 31) % 256));
        }
        QImageWriter writer(QString::fromStdString(source), "jpeg");
        writer.setQuality(92);
        writer.write(image);
        DisplayInfo laptop;
        laptop.id = 1;
        laptop.key = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
        laptop.frame = {0, 0, 1440, 900};
        laptop.pixelSize = {2880, 1800};
        laptop.backingScaleFactor = 2;
        DisplayInfo external;
        external.id = 2;
        external.key = "4K";
        // Frames are in points and share one coordinate space: this one starts at x = 1440, where
        // the laptop's ends, and 1920 x 1080 at scale 2 gives the 3840 x 2160 pixels below.
        external.frame = {1440, 0, 1920, 1080};
        external.pixelSize = {3840, 2160};
        external.backingScaleFactor = 2;
        displays = {laptop, external};
    }
    ~Fixture() { (void)platform::files::removeAll(folder); }
};

Fixture& fixture() {
    // Painting and encoding happen once, on the first call, which the benchmark makes before its
    // timed loop.
    static Fixture f;
    return f;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each pass decodes and then prepares the same file, and the ratio is taken from the sums over the
// passes: 3 s of decoding and 6.6 s of preparing give 2.2. The time the library reports covers
// both, as well as removing the output.
void BM_PrepareGiantWallpaper(benchmark::State& state) {
    Fixture& f = fixture();
    // At 4 bytes a pixel, 11250 x 6480 takes about 278 MiB, more than the 256 that Qt 6 allows by
    // default; without this the read would fail and the decode time would mean nothing.
    QImageReader::setAllocationLimit(1024);
    double decode = 0, prepare = 0;
    int runs = 0;
    for (auto _ : state) {
        decode += secondsOf([&] {
            QImageReader reader(QString::fromStdString(f.source));
            QImage image = reader.read();
            benchmark::DoNotOptimize(image.bits());
        });
        // A new folder for each pass, so that no preparation starts with output from the one
        // before.
        const std::string destination = f.folder + "/run-" + std::to_string(runs);
        prepare += secondsOf([&] {
            auto prepared = vistrel::prepareGiantWallpaper(f.source, f.displays, destination,
                                                           std::make_shared<vistrel::WallpaperCancellation>(), 1);
            benchmark::DoNotOptimize(prepared.ok());
        });
        (void)platform::files::removeAll(destination);
        ++runs;
    }
    // The guard avoids dividing by zero when no decoding time was recorded.
    state.counters["ratio"] = decode > 0 ? prepare / decode : 0;
}
BENCHMARK(BM_PrepareGiantWallpaper)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
