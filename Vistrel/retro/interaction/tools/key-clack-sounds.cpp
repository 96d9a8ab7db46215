// key-clack-sounds --out <folder>: synthesises the key sounds of the bundle
// ("DEC-LK201": manifest.json and one WAVE file per sound). Each sound is a
// short burst of filtered noise (the key's strike) over the decaying ring of
// a resonant body (the keyboard's case), after a few milliseconds of
// silence, so the player's onset trimming has work to do. The noise comes
// from a fixed seed: every build writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio/WavFile.h"
#include "platform/core/Files.h"

namespace {

constexpr double kRate = 44100;

struct Voice {
    const char* name;
    double strikeHz;    // centre of the noise band
    double bodyHz;      // the case's ring
    double strikeMs;    // decay time of the strike
    double bodyMs;      // decay time of the ring
    double level;       // peak amplitude
    double lengthMs;
};

// A biquad band-pass (constant peak gain) over white noise.
class BandNoise {
public:
    BandNoise(double centre, double q, std::uint32_t seed) : seed_(seed) {
        const double w = 2 * M_PI * centre / kRate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        b0_ = alpha / a0;
        b2_ = -alpha / a0;
        a1_ = -2 * std::cos(w) / a0;
        a2_ = (1 - alpha) / a0;
    }
    double next() {
        seed_ = seed_ * 1664525u + 1013904223u;
        const double x = (seed_ >> 8) / double(1u << 24) * 2 - 1;
        const double y = b0_ * x + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    std::uint32_t seed_;
    double b0_, b2_, a1_, a2_;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

platform::AudioBuffer synthesise(const Voice& v, std::uint32_t seed) {
    const std::size_t lead = static_cast<std::size_t>(kRate * 0.0035);
    const std::size_t length = static_cast<std::size_t>(kRate * v.lengthMs / 1000);
    platform::AudioBuffer buffer{{kRate, 1}, {std::vector<float>(lead + length, 0.0f)}};
    BandNoise strike(v.strikeHz, 1.4, seed);
    BandNoise rattle(v.bodyHz * 2.7, 6.0, seed * 7 + 3);
    double peak = 0;
    std::vector<double> raw(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double t = i / kRate;
        const double attack = std::min(1.0, t / 0.0004);  // a 0.4 ms rise, no click of the file itself
        const double s = strike.next() * std::exp(-t * 1000 / v.strikeMs);
        const double body = std::sin(2 * M_PI * v.bodyHz * t) * std::exp(-t * 1000 / v.bodyMs);
        const double r = rattle.next() * 0.35 * std::exp(-t * 1000 / (v.bodyMs * 0.6));
        raw[i] = attack * (s * 2.2 + body * 0.55 + r);
        peak = std::max(peak, std::fabs(raw[i]));
    }
    for (std::size_t i = 0; i < length; ++i) {
        // A short fade keeps the end silent.
        const double tail = std::min(1.0, double(length - i) / (kRate * 0.004));
        buffer.channels[0][lead + i] = static_cast<float>(raw[i] / peak * v.level * tail);
    }
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--out") out = argv[i + 1];
    if (out.empty()) {
        std::fprintf(stderr, "usage: key-clack-sounds --out <folder>\n");
        return 64;
    }
    if (auto made = platform::files::createFolders(out); !made) {
        std::fprintf(stderr, "%s\n", made.error().message.c_str());
        return 1;
    }
    const std::vector<Voice> voices = {
        {"letterDown", 3200, 1850, 3.0, 16, 0.80, 70},   {"letterUp", 4100, 2300, 2.0, 9, 0.45, 45},
        {"spaceDown", 1700, 620, 4.5, 30, 0.90, 110},    {"spaceUp", 2200, 760, 3.0, 18, 0.55, 70},
        {"returnDown", 2400, 980, 4.0, 26, 0.95, 100},   {"returnUp", 3000, 1150, 2.5, 14, 0.55, 60},
        {"modifierDown", 2800, 1400, 3.0, 14, 0.65, 60}, {"modifierUp", 3600, 1700, 2.0, 8, 0.40, 40},
        {"functionDown", 3500, 2050, 2.5, 12, 0.70, 60}, {"functionUp", 4300, 2500, 1.8, 7, 0.40, 40},
        {"test", 2600, 1300, 3.5, 20, 0.75, 80},
    };
    nlohmann::json sounds = nlohmann::json::object();
    std::uint32_t seed = 20260301;
    for (const Voice& v : voices) {
        const std::string file = std::string(v.name) + ".wav";
        if (auto written = platform::files::atomicWrite(platform::files::join(out, file), platform::encodeWav(synthesise(v, seed++), false), 0644);
            !written) {
            std::fprintf(stderr, "%s\n", written.error().message.c_str());
            return 1;
        }
        sounds[v.name] = file;
    }
    // Virtual key codes: letters, digits and punctuation; return and enter;
    // space; the modifiers; the function row. Escape, the arrows and the
    // rest have no sound of their own (their downs play the test sound).
    std::vector<int> letters;
    for (int code = 0; code <= 50; ++code)
        if (code != 36 && code != 48 && code != 49) letters.push_back(code);
    letters.push_back(51);  // delete
    letters.push_back(48);  // tab
    const std::vector<int> returns{36, 76}, spaces{49}, modifiers{54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const std::vector<int> functions{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    nlohmann::json manifest{
        {"identifier", "dec-lk201"},
        {"testSound", "test"},
        {"sounds", sounds},
        {"keyDownMappings",
         {{"letterDown", letters}, {"returnDown", returns}, {"spaceDown", spaces}, {"modifierDown", modifiers},
          {"functionDown", functions}}},
        {"keyUpMappings",
         {{"letterUp", letters}, {"returnUp", returns}, {"spaceUp", spaces}, {"modifierUp", modifiers},
          {"functionUp", functions}}},
    };
    if (auto written = platform::files::atomicWrite(platform::files::join(out, "manifest.json"), manifest.dump(2) + "\n", 0644);
        !written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    return 0;
}
