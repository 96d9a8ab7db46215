#pragma once
// A kernel argument vector of one to four components (the Core Image vector).
// Missing components read as 0.
#include <array>
#include <cstddef>

namespace platform::imaging {

struct Vector {
    std::array<double, 4> values{};
    int count = 0;

    Vector() = default;
    explicit Vector(double x) : values{x, 0, 0, 0}, count(1) {}
    Vector(double x, double y) : values{x, y, 0, 0}, count(2) {}
    Vector(double x, double y, double z) : values{x, y, z, 0}, count(3) {}
    Vector(double x, double y, double z, double w) : values{x, y, z, w}, count(4) {}

    double x() const { return values[0]; }
    double y() const { return values[1]; }
    double z() const { return values[2]; }
    double w() const { return values[3]; }
    double operator[](std::size_t i) const { return i < 4 ? values[i] : 0.0; }

    bool operator==(const Vector& other) const = default;
};

}  // namespace platform::imaging
