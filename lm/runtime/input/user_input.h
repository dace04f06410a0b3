#pragma once
// What a caller asks of a model (a prompt as text, role/content messages or chat
// messages, with media, tools and extra chat-template values), the processor that turns
// it into token input, and the generators of template messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lm/runtime/model/language_model.h"
#include "lm/runtime/tokenizer/tokenizer.h"
#include "mx/array.h"

namespace lm {

// Pixels in RGBA order, 4 bytes per pixel, rows of width * 4 bytes, sRGB.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class UserInputError : public std::runtime_error {
 public:
  enum class Kind { unableToLoad, arrayError, notImplemented };

  // "Unable to load image from URL: " + path + "."
  static UserInputError unableToLoad(const std::filesystem::path& url);
  // "Error processing image array: " + text + "."
  static UserInputError arrayError(const std::string& text);
  // "This functionality is not implemented."
  static UserInputError notImplemented();

  Kind kind() const { return kind_; }

 private:
  UserInputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

struct UserInputImage {
  // An image already decoded.
  struct Decoded {
    RGBAImage image;
  };
  // An image file.
  struct URL {
    std::filesystem::path path;
  };
  // Pixel values, [H, W, C] or [C, H, W] with 3 or 4 channels.
  struct Array {
    mx::array pixels;
  };
  std::variant<Decoded, URL, Array> value;

  // The image as RGBA pixels. Files: PNG or JPEG (unableToLoad when the file cannot be
  // read or decoded). Arrays: values at most 1 are scaled by 255, channels first are
  // moved last, 3 channels get an opaque alpha. Throws UserInputError.
  RGBAImage asImage() const;
};

struct UserInputVideoFrame {
  RGBAImage frame;
  double timeStamp = 0;  // seconds
};

struct UserInputVideo {
  struct URL {
    std::filesystem::path path;
  };
  std::variant<URL, std::vector<UserInputVideoFrame>> value;
};

namespace Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  Role role = Role::user;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {});
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {});
  static Message tool(std::string content);
};

// "user", "assistant", "system", "tool".
std::string_view roleRawValue(Message::Role role);
// Exactly those four texts (case-sensitive); nothing otherwise.
std::optional<Message::Role> roleFromRawValue(std::string_view text);

}  // namespace Chat

struct UserInput {
  struct Prompt {
    std::variant<std::string, std::vector<Message>, std::vector<Chat::Message>> value;

    static Prompt text(std::string t) { return Prompt{std::move(t)}; }
    static Prompt messages(std::vector<Message> m) { return Prompt{std::move(m)}; }
    static Prompt chat(std::vector<Chat::Message> c) { return Prompt{std::move(c)}; }

    // The text; each message map's JSON, one per line; each chat message's content, one
    // per line.
    std::string description() const;
  };
  struct Processing {
    // Target width and height.
    std::optional<std::pair<double, double>> resize;
  };

  // General: a chat prompt takes its media from its messages.
  UserInput(Prompt prompt, std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {},
            Processing processing = {}, std::optional<ToolSpecs> tools = std::nullopt,
            PlainValue additionalContext = nullptr);
  // One user message holding the text and the media.
  static UserInput fromText(std::string text, std::vector<UserInputImage> images = {},
                            std::vector<UserInputVideo> videos = {}, std::optional<ToolSpecs> tools = std::nullopt,
                            PlainValue additionalContext = nullptr);
  // Role/content maps as a chat template reads them, such as
  //     UserInput::fromMessages({{{"role", "user"}, {"content", "hi"}}}, {}, {}, std::nullopt,
  //                             {{"enable_thinking", false}});
  static UserInput fromMessages(std::vector<Message> messages, std::vector<UserInputImage> images = {},
                                std::vector<UserInputVideo> videos = {}, std::optional<ToolSpecs> tools = std::nullopt,
                                PlainValue additionalContext = nullptr);
  // Chat messages; the media are gathered from them in order.
  static UserInput fromChat(std::vector<Chat::Message> messages, Processing processing = {},
                            std::optional<ToolSpecs> tools = std::nullopt, PlainValue additionalContext = nullptr);

  const Prompt& prompt() const { return prompt_; }
  // A chat prompt replaces images and videos with its messages' media.
  void setPrompt(Prompt prompt);
  const std::vector<UserInputImage>& images() const { return images_; }
  void setImages(std::vector<UserInputImage> images) { images_ = std::move(images); }
  const std::vector<UserInputVideo>& videos() const { return videos_; }
  void setVideos(std::vector<UserInputVideo> videos) { videos_ = std::move(videos); }

  // Tool specifications handed to the chat template.
  std::optional<ToolSpecs> tools;
  // Extra chat-template values: a JSON object, or null for none.
  PlainValue additionalContext;
  Processing processing;

 private:
  void gatherMedia();

  Prompt prompt_;
  std::vector<UserInputImage> images_;
  std::vector<UserInputVideo> videos_;
};

// Turns a UserInput into token input. Implementations may be called from any thread.
class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) = 0;
};

// For models without a processor: always fails with notImplemented.
class StandInUserInputProcessor : public UserInputProcessor {
 public:
  LMInput prepare(const UserInput& input) override;
};

// Chat messages to the template form.
class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
  // text: one user message; messages: unchanged; chat: generate(messages).
  virtual std::vector<Message> generate(const UserInput& input) const;
  virtual std::vector<Message> generate(const std::vector<Chat::Message>& messages) const;
  // {"role": role, "content": content}; media are left out.
  virtual Message generate(const Chat::Message& message) const;
};

class DefaultMessageGenerator : public MessageGenerator {};

// Leaves out chat messages whose role is system (ready-made maps pass unchanged).
class NoSystemMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<Message> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace lm
