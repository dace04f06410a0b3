// User input: prompts, media bookkeeping, message generators, roles and image arrays.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lm/runtime/input/user_input.h"
#include "mx/ops.h"

using lm::Chat::Message;
using Role = Message::Role;

namespace {
// The last dimension of 3 marks the channels, so this is a 2x2 RGB image in one flat colour.
// Different values give images that can be told apart.
lm::UserInputImage image(float value) { return lm::UserInputImage{lm::UserInputImage::Array{mx::full({2, 2, 3}, value)}}; }
}  // namespace

// Both generators get the same three-message chat. Comparing whole maps for the filtered result
// also pins the order and shows that a plain message yields no keys beyond role and content.
TEST(MessageGenerator, DefaultKeepsSystemMessagesNoSystemDropsThem) {
  std::vector<Message> chat{Message::system("be brief"), Message::user("hi"), Message::assistant("hello")};
  lm::DefaultMessageGenerator keep;
  lm::NoSystemMessageGenerator drop;
  EXPECT_EQ(keep.generate(chat).size(), 3u);
  auto kept = drop.generate(chat);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (lm::Message{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(kept[1], (lm::Message{{"role", "assistant"}, {"content", "hello"}}));

  // Ready-made maps pass unchanged with both; a text prompt is one user message.
  std::vector<lm::Message> maps{{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}};
  // The maps include a system entry, and the dropping generator still returns it: its filter works
  // on chat messages, not on maps the caller has already built.
  auto input = lm::UserInput::fromMessages(maps);
  EXPECT_EQ(drop.generate(input), maps);
  EXPECT_EQ(keep.generate(input), maps);
  EXPECT_EQ(drop.generate(lm::UserInput(lm::UserInput::Prompt::text("hi"))),
            std::vector<lm::Message>{(lm::Message{{"role", "user"}, {"content", "hi"}})});
  // A chat wrapped in a UserInput is filtered like the bare vector: three messages less the system
  // one leaves two.
  EXPECT_EQ(drop.generate(lm::UserInput::fromChat(chat)).size(), 2u);
}

TEST(UserInput, ChatPromptsCarryTheirMedia) {
  auto described = lm::UserInput::fromText("describe", {image(0.5f), image(0.2f)});
  // std::get throws if the prompt is held as another alternative, so this line also checks that
  // text with images becomes a chat. The reference points into described, which has to outlive it.
  auto& prompt = std::get<std::vector<Message>>(described.prompt().value);
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(prompt[0].images.size(), 2u);
  EXPECT_EQ(described.images().size(), 2u);

  // The image is passed beside an empty message list, so it belongs to the input and to no
  // message.
  lm::UserInput input = lm::UserInput::fromMessages({}, {image(1.0f)});
  EXPECT_EQ(input.images().size(), 1u);
  input.setPrompt(lm::UserInput::Prompt::chat(
      {Message::user("a", {image(0.1f)}), Message::user("b", {image(0.2f)}), Message::tool("c")}));
  // A chat prompt replaces the image list with the images of its messages: the earlier one goes
  // and the two from "a" and "b" remain, so the count is 2 and not 3.
  EXPECT_EQ(input.images().size(), 2u);
  EXPECT_EQ(input.prompt().description(), "a\nb\nc");
  input.setPrompt(lm::UserInput::Prompt::text("plain"));
  // A text prompt has no media of its own and leaves the list alone, so the two images of the
  // previous chat are still there.
  EXPECT_EQ(input.images().size(), 2u);
  EXPECT_EQ(input.prompt().description(), "plain");
}

TEST(ChatRoles, ExactTexts) {
  EXPECT_EQ(lm::Chat::roleFromRawValue("tool"), Role::tool);
  // Matching is case-sensitive, and an unknown text gives an empty result instead of a default
  // role.
  EXPECT_FALSE(lm::Chat::roleFromRawValue("User"));
  EXPECT_EQ(lm::Chat::roleRawValue(Role::assistant), "assistant");
}

TEST(UserInputImage, ArraysBecomeRGBA) {
  // Channels first with values in [0, 1]: scaled, moved last, opaque alpha added.
  auto rgba = lm::UserInputImage{lm::UserInputImage::Array{mx::full({3, 2, 2}, 1.0f)}}.asImage();
  EXPECT_EQ(rgba.width, 2);
  EXPECT_EQ(rgba.height, 2);
  // 2 x 2 pixels of 4 bytes make 16. The colour bytes are 1.0 scaled to 255, and the added alpha
  // is 255 as well.
  EXPECT_EQ(rgba.pixels, std::vector<uint8_t>(16, 255));
  // Values above 1 count as bytes already and are not scaled. With four channels the alpha comes
  // from the array, so it is 100 here and not 255.
  auto half = lm::UserInputImage{lm::UserInputImage::Array{mx::full({1, 1, 4}, 100.0f)}}.asImage();
  EXPECT_EQ(half.pixels, (std::vector<uint8_t>{100, 100, 100, 100}));

  // Turns the outcome into text so that whole messages can be compared. An exception of another
  // type is not caught and fails the test.
  auto message = [](const lm::UserInputImage& i) {
    try {
      i.asImage();
      return std::string("ok");
    } catch (const lm::UserInputError& e) {
      return std::string(e.what());
    }
  };
  // Neither the first nor the last dimension is 3 or 4, so no channel axis can be found, and the
  // message quotes the full shape.
  EXPECT_EQ(message({lm::UserInputImage::Array{mx::zeros({2, 2, 2})}}),
            "Error processing image array: channel dimension must be last and 3/4: [2, 2, 2].");
  // With the wrong rank the message gives the number of dimensions, 2, and not the shape.
  EXPECT_EQ(message({lm::UserInputImage::Array{mx::zeros({2, 2})}}),
            "Error processing image array: array must have 3 dimensions: 2.");
  EXPECT_EQ(message({lm::UserInputImage::URL{"/nonexistent/picture.png"}}),
            "Unable to load image from URL: /nonexistent/picture.png.");
}

// Image files written here with the image libraries themselves.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir = std::filesystem::temp_directory_path() / ("lm_image_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Pixels in the given libpng format (PNG_FORMAT_RGB, _GA, _RGBA, ...).
  std::filesystem::path png(const std::string& name, int width, int height, png_uint_32 format,
                            const std::vector<uint8_t>& pixels) {
    png_image image;
    // libpng's simplified interface needs the structure zeroed, the opaque pointer above all, and
    // the version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    auto path = dir / name;
    // The zero after the path turns off conversion to 8 bits, and the zero row stride means
    // tightly packed rows. EXPECT is used because ASSERT cannot appear in a function that returns
    // a value.
    EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
    return path;
  }

  // RGB pixels at quality 100.
  std::filesystem::path jpeg(const std::string& name, int width, int height, const std::vector<uint8_t>& rgb) {
    auto path = dir / name;
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, f);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They would also
    // overwrite the quality, so that is set afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      // jpeg_write_scanlines advances next_scanline, which ends the loop. For a width of 16, row 1
      // starts at byte 48. The cast is needed because JSAMPROW is not const, though the compressor
      // just reads the row.
      JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + info.next_scanline * width * 3;
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Closing the file flushes its buffer, so the caller can load the complete image at once.
    std::fclose(f);
    return path;
  }

  // The error kind is checked here, which leaves callers with the text to compare.
  static std::string loadError(const std::filesystem::path& path) {
    try {
      lm::UserInputImage{lm::UserInputImage::URL{path}}.asImage();
      return "";
    } catch (const lm::UserInputError& e) {
      EXPECT_EQ(e.kind(), lm::UserInputError::Kind::unableToLoad);
      return e.what();
    }
  }

  std::filesystem::path dir;
};

TEST_F(ImageFiles, PNGAndJPEGFilesBecomeRGBA) {
  auto load = [](const std::filesystem::path& p) { return lm::UserInputImage{lm::UserInputImage::URL{p}}.asImage(); };
  // Colour without alpha gets an opaque alpha; grey with alpha spreads over the channels.
  auto rgb = load(png("rgb.png", 3, 2, PNG_FORMAT_RGB, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(rgb.width, 3);
  EXPECT_EQ(rgb.height, 2);
  // Six RGB pixels, 18 bytes, become 24 bytes in the same row order: 10, 20, 30 turns into 10, 20,
  // 30, 255.
  EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                              10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
  // Two grey and alpha pairs become eight bytes. Index 0 and 1 are red and green of the first
  // pixel, 3 and 7 the two alphas.
  auto ga = load(png("grey.png", 2, 1, PNG_FORMAT_GA, {7, 255, 200, 128}));
  EXPECT_EQ(ga.pixels[0], 7);
  EXPECT_EQ(ga.pixels[1], 7);
  EXPECT_EQ(ga.pixels[3], 255);
  EXPECT_EQ(ga.pixels[7], 128);

  // A JPEG (here under a .png name: the bytes tell the format) of two flat halves.
  const int w = 16, h = 8;
  std::vector<uint8_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (uint8_t c : x < 8 ? std::vector<uint8_t>{200, 40, 40} : std::vector<uint8_t>{20, 60, 220}) pixels.push_back(c);
  auto photo = load(jpeg("photo.png", w, h, pixels));
  ASSERT_EQ(photo.width, w);
  ASSERT_EQ(photo.height, h);
  // Fatal on a mismatch, because the loop below indexes the pixels by w and h.
  ASSERT_EQ(photo.pixels.size(), size_t(w * h * 4));
  int worst = 0;
  for (int i = 0; i < w * h; ++i) {
    EXPECT_EQ(photo.pixels[i * 4 + 3], 255);
    // Leaves out columns 6 to 10 of each row. The alpha check above still covers them.
    if (std::abs(i % w - 8) <= 2) continue;  // colour subsampling blurs the edge between the halves
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(photo.pixels[i * 4 + c]) - int(pixels[i * 3 + c])));
  }
  // JPEG loses a little even at quality 100, through rounding in the colour conversion and the
  // transform, so a small difference per channel is accepted.
  EXPECT_LE(worst, 6);
}

TEST_F(ImageFiles, UnreadableFilesFailWithTheirPath) {
  auto good = png("good.png", 4, 4, PNG_FORMAT_RGBA, std::vector<uint8_t>(64, 9));
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto write = [&](const std::string& name, const std::string& content) {
    auto p = dir / name;
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is used.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  // Covers a PNG cut in half, content that is no image, a JPEG that stops after its first bytes, a
  // missing file and a folder. They must all give the same error, which names the path.
  for (const auto& path : {write("truncated.png", bytes.substr(0, bytes.size() / 2)),
                           write("text.jpg", "not an image"), write("empty.png", ""),
                           write("jpeg-header-only.jpg", std::string("\xff\xd8\xff\xe0", 4)), dir / "missing.png", dir}) {
    // Adds the path to failures, including those reported inside loadError.
    SCOPED_TRACE(path.string());
    EXPECT_EQ(loadError(path), "Unable to load image from URL: " + path.string() + ".");
  }
}
