#include "lm/runtime/input/user_input.h"

#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/input/image_file.h"
#include "mx/ops.h"

namespace lm {

UserInputError UserInputError::unableToLoad(const std::filesystem::path& url) {
  return UserInputError(Kind::unableToLoad, "Unable to load image from URL: " + url.string() + ".");
}

UserInputError UserInputError::arrayError(const std::string& text) {
  return UserInputError(Kind::arrayError, "Error processing image array: " + text + ".");
}

UserInputError UserInputError::notImplemented() {
  return UserInputError(Kind::notImplemented, "This functionality is not implemented.");
}

RGBAImage UserInputImage::asImage() const {
  if (auto* d = std::get_if<Decoded>(&value)) return d->image;
  if (auto* u = std::get_if<URL>(&value)) {
    if (auto image = loadImageFile(u->path)) return std::move(*image);
    throw UserInputError::unableToLoad(u->path);
  }
  mx::array a = std::get<Array>(value).pixels;
  if (a.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(a.ndim()));
  a = mx::astype(a, mx::float32);
  if (mx::max(a).item<float>() <= 1.0f) a = mx::multiply(a, mx::array(255.0f));
  if (a.shape(0) == 3 || a.shape(0) == 4) a = mx::transpose(a, {1, 2, 0});
  if (a.shape(2) == 3) {
    a = mx::concatenate({a, mx::full({a.shape(0), a.shape(1), 1}, 255.0f)}, 2);
  } else if (a.shape(2) != 4) {
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " + shapeText(a.shape()));
  }
  mx::array bytes = mx::astype(mx::clip(a, mx::array(0.0f), mx::array(255.0f)), mx::uint8);
  bytes = mx::contiguous(bytes);
  bytes.eval();
  RGBAImage image;
  image.height = a.shape(0);
  image.width = a.shape(1);
  const uint8_t* p = bytes.data<uint8_t>();
  image.pixels.assign(p, p + bytes.size());
  return image;
}

namespace Chat {

Message Message::system(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
  return Message{Role::system, std::move(content), std::move(images), std::move(videos)};
}
Message Message::assistant(std::string content, std::vector<UserInputImage> images,
                           std::vector<UserInputVideo> videos) {
  return Message{Role::assistant, std::move(content), std::move(images), std::move(videos)};
}
Message Message::user(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
  return Message{Role::user, std::move(content), std::move(images), std::move(videos)};
}
Message Message::tool(std::string content) { return Message{Role::tool, std::move(content), {}, {}}; }

std::string_view roleRawValue(Message::Role role) {
  switch (role) {
    case Message::Role::user: return "user";
    case Message::Role::assistant: return "assistant";
    case Message::Role::system: return "system";
    case Message::Role::tool: return "tool";
  }
  return "user";
}

std::optional<Message::Role> roleFromRawValue(std::string_view text) {
  for (auto r : {Message::Role::user, Message::Role::assistant, Message::Role::system, Message::Role::tool})
    if (roleRawValue(r) == text) return r;
  return std::nullopt;
}

}  // namespace Chat

std::string UserInput::Prompt::description() const {
  std::string out;
  auto add = [&](const std::string& line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  if (auto* t = std::get_if<std::string>(&value)) return *t;
  if (auto* m = std::get_if<std::vector<Message>>(&value)) {
    for (const auto& msg : *m) add(detail::writeJSON(msg));
    return out;
  }
  for (const auto& msg : std::get<std::vector<Chat::Message>>(value)) add(msg.content);
  return out;
}

UserInput::UserInput(Prompt prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                     Processing processing, std::optional<ToolSpecs> tools, PlainValue additionalContext)
    : tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(processing),
      prompt_(std::move(prompt)),
      images_(std::move(images)),
      videos_(std::move(videos)) {
  gatherMedia();
}

UserInput UserInput::fromText(std::string text, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                              std::optional<ToolSpecs> tools, PlainValue additionalContext) {
  return UserInput(Prompt::chat({Chat::Message::user(std::move(text), std::move(images), std::move(videos))}), {}, {},
                   {}, std::move(tools), std::move(additionalContext));
}

UserInput UserInput::fromMessages(std::vector<Message> messages, std::vector<UserInputImage> images,
                                  std::vector<UserInputVideo> videos, std::optional<ToolSpecs> tools,
                                  PlainValue additionalContext) {
  return UserInput(Prompt::messages(std::move(messages)), std::move(images), std::move(videos), {}, std::move(tools),
                   std::move(additionalContext));
}

UserInput UserInput::fromChat(std::vector<Chat::Message> messages, Processing processing,
                              std::optional<ToolSpecs> tools, PlainValue additionalContext) {
  return UserInput(Prompt::chat(std::move(messages)), {}, {}, processing, std::move(tools),
                   std::move(additionalContext));
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  gatherMedia();
}

void UserInput::gatherMedia() {
  auto* chat = std::get_if<std::vector<Chat::Message>>(&prompt_.value);
  if (!chat) return;
  images_.clear();
  videos_.clear();
  for (const auto& m : *chat) {
    images_.insert(images_.end(), m.images.begin(), m.images.end());
    videos_.insert(videos_.end(), m.videos.begin(), m.videos.end());
  }
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) { throw UserInputError::notImplemented(); }

std::vector<Message> MessageGenerator::generate(const UserInput& input) const {
  const auto& p = input.prompt().value;
  if (auto* t = std::get_if<std::string>(&p)) return generate(std::vector<Chat::Message>{Chat::Message::user(*t)});
  if (auto* m = std::get_if<std::vector<Message>>(&p)) return *m;
  return generate(std::get<std::vector<Chat::Message>>(p));
}

std::vector<Message> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<Message> out;
  for (const auto& m : messages) out.push_back(generate(m));
  return out;
}

Message MessageGenerator::generate(const Chat::Message& message) const {
  Message m = PlainValue::object();
  m["role"] = std::string(Chat::roleRawValue(message.role));
  m["content"] = message.content;
  return m;
}

std::vector<Message> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<Message> out;
  for (const auto& m : messages)
    if (m.role != Chat::Message::Role::system) out.push_back(generate(m));
  return out;
}

}  // namespace lm
