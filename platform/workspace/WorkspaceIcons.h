#pragma once
// The workspace's icons of content types: what the file manager shows for a
// kind of item. Drawn here, as the system would hand them out: transparent
// pictures of the requested size in pixels. Any thread.
#include <string_view>

#include <QImage>

namespace platform {

inline constexpr const char* kFolderContentType = "public.folder";

// The icon of `contentType` at `pixelSize` x `pixelSize` (premultiplied
// ARGB); a null picture for a type without an icon or a size below 1.
QImage iconForContentType(std::string_view contentType, int pixelSize);

}  // namespace platform
