#pragma once
// Pictures that tests draw, kept for a person to look at.
#include <string>

class QImage;

namespace platform::testing {

// Writes `image` as build/<preset>/test-artifacts/<area>/<name>.png (the
// binary folder comes from VISTREL_BINARY_DIR); returns the path, empty when
// the variable is unset or the picture could not be written.
std::string saveArtifact(const QImage& image, const std::string& area, const std::string& name);

}  // namespace platform::testing
