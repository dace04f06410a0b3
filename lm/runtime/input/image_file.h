#pragma once
// PNG and JPEG images decoded to RGBA pixels.
#include <filesystem>
#include <optional>
#include <vector>

#include "lm/runtime/input/user_input.h"

namespace lm {

// The image encoded in the bytes (PNG or JPEG, told by their signature); nothing for
// another format, a damaged file or an image over 2^27 pixels.
std::optional<RGBAImage> decodeImage(const std::vector<unsigned char>& bytes);

// The image in the file; nothing when it cannot be read or decoded.
std::optional<RGBAImage> loadImageFile(const std::filesystem::path& path);

}  // namespace lm
