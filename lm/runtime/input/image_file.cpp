// Image files decoded to RGBA pixels: PNG through libpng, JPEG through libjpeg(-turbo).
// The format is told by the file's first bytes, not by its name.
#include "lm/runtime/input/image_file.h"

#include <png.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace lm {
namespace {

// Larger images are refused rather than decoded into gigabytes of pixels.
constexpr uint64_t kMaxPixels = uint64_t(1) << 27;

bool sizeAllowed(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= 1u << 20 && height <= 1u << 20 && width * height <= kMaxPixels;
}

std::optional<RGBAImage> decodePNG(const std::vector<unsigned char>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!sizeAllowed(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct JPEGError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) {
  auto* e = reinterpret_cast<JPEGError*>(info->err);
  std::longjmp(e->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}

// Every local that must survive a failure lives outside the setjmp frame.
struct JPEGState {
  jpeg_decompress_struct info;
  JPEGError error;
  RGBAImage out;
  bool created = false;
};

bool decodeJPEGInto(JPEGState& s, const std::vector<unsigned char>& bytes) {
  s.info.err = jpeg_std_error(&s.error.manager);
  s.error.manager.error_exit = jpegFail;
  s.error.manager.emit_message = jpegQuiet;
  if (setjmp(s.error.jump)) return false;
  jpeg_create_decompress(&s.info);
  s.created = true;
  jpeg_mem_src(&s.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&s.info, TRUE) != JPEG_HEADER_OK) return false;
  if (!sizeAllowed(s.info.image_width, s.info.image_height)) return false;
  s.info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&s.info);
  if (s.info.output_components != 4) return false;
  s.out.width = static_cast<int>(s.info.output_width);
  s.out.height = static_cast<int>(s.info.output_height);
  s.out.pixels.resize(static_cast<size_t>(s.out.width) * s.out.height * 4);
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW row = s.out.pixels.data() + static_cast<size_t>(s.info.output_scanline) * s.out.width * 4;
    jpeg_read_scanlines(&s.info, &row, 1);
  }
  jpeg_finish_decompress(&s.info);
  return true;
}

std::optional<RGBAImage> decodeJPEG(const std::vector<unsigned char>& bytes) {
  auto s = std::make_unique<JPEGState>();
  const bool ok = decodeJPEGInto(*s, bytes);
  if (s->created) jpeg_destroy_decompress(&s->info);
  if (!ok) return std::nullopt;
  return std::move(s->out);
}

}  // namespace

std::optional<RGBAImage> decodeImage(const std::vector<unsigned char>& bytes) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof png && std::memcmp(bytes.data(), png, sizeof png) == 0) return decodePNG(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return decodeJPEG(bytes);
  return std::nullopt;
}

std::optional<RGBAImage> loadImageFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return decodeImage(bytes);
}

}  // namespace lm
