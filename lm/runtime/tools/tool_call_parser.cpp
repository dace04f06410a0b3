#include "lm/runtime/tools/tool_call_parser.h"

#include <nlohmann/json.hpp>

#include "lm/runtime/tools/text_rules.h"
#include "lm/runtime/tools/tool_error.h"

namespace lm {

using namespace tooltext;

namespace {

using Arguments = std::map<std::string, PlainValue>;

std::string removeTags(std::string_view content, const std::optional<std::string>& start,
                       const std::optional<std::string>& end) {
  std::string text(content);
  if (start) text = removeAll(text, *start);
  if (end) text = removeAll(text, *end);
  return text;
}

PlainValue containerOrText(std::string_view text) {
  if (std::optional<PlainValue> value = readJSONContainer(text)) return *std::move(value);
  return PlainValue(std::string(text));
}

// The end of a bare value: the first comma outside brackets, braces and
// double-quoted strings, or npos.
std::size_t bareValueEnd(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return npos;
}

constexpr std::string_view kGlmKeyOpen = "<arg_key>", kGlmKeyClose = "</arg_key>";
constexpr std::string_view kGlmValueOpen = "<arg_value>", kGlmValueClose = "</arg_value>";

constexpr std::string_view kKimiCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kKimiCallEnd = "<|tool_call_end|>";
constexpr std::string_view kKimiArgumentBegin = "<|tool_call_argument_begin|>";

std::optional<ToolCall> parseKimiCall(std::string_view segment) {
  const std::string text = removeAll(segment, kKimiCallEnd);
  const std::string_view body = trimWhitespaceAndNewlines(text);
  const std::size_t argumentsAt = findFirst(body, kKimiArgumentBegin);
  if (argumentsAt == npos) return std::nullopt;
  const std::string_view header = trimWhitespaceAndNewlines(body.substr(0, argumentsAt));
  const std::size_t colon = header.rfind(':');
  if (colon == npos) return std::nullopt;
  const std::string_view id = trimWhitespaceAndNewlines(header.substr(0, colon));
  std::string_view name = id;
  if (startsWith(id, "functions.")) {
    name = id.substr(10);
  } else if (const std::size_t dot = id.find('.'); dot != npos) {
    name = id.substr(dot + 1);
  }
  if (name.empty()) return std::nullopt;
  const std::string_view argumentText =
      trimWhitespaceAndNewlines(body.substr(argumentsAt + kKimiArgumentBegin.size()));
  std::optional<PlainValue> arguments = readJSONContainer(argumentText);
  if (!arguments || !arguments->is_object()) return std::nullopt;
  Arguments collected;
  for (auto it = arguments->begin(); it != arguments->end(); ++it) collected[it.key()] = it.value();
  return ToolCall(ToolCall::Function::fromPlainValues(std::string(name), collected));
}

}  // namespace

std::vector<std::string> ToolCallParser::markup() const {
  std::vector<std::string> texts;
  if (startTag_) texts.push_back(*startTag_);
  if (endTag_) texts.push_back(*endTag_);
  return texts;
}

std::vector<std::string> GLM4ToolCallParser::markup() const {
  std::vector<std::string> texts = ToolCallParser::markup();
  for (std::string_view marker : {kGlmKeyOpen, kGlmKeyClose, kGlmValueOpen, kGlmValueClose}) texts.emplace_back(marker);
  return texts;
}

std::vector<std::string> GemmaFunctionParser::markup() const {
  std::vector<std::string> texts = ToolCallParser::markup();
  texts.push_back(escapeMarker_);
  return texts;
}

std::vector<std::string> KimiK2ToolCallParser::markup() const {
  std::vector<std::string> texts = ToolCallParser::markup();
  for (std::string_view marker : {kKimiCallBegin, kKimiCallEnd, kKimiArgumentBegin}) texts.emplace_back(marker);
  return texts;
}

std::optional<ToolCall> ToolCallParser::parse(std::string_view content, const ToolSpecs* tools) const {
  std::vector<ToolCall> calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

ToolCallParser::InlineScan ToolCallParser::scanInline(std::string_view text, const ToolSpecs* tools) const {
  InlineScan scan;
  scan.calls = parseAll(text, tools);
  scan.consumed = scan.calls.empty() ? 0 : text.size();
  return scan;
}

std::vector<ToolCall> JSONToolCallParser::parseAll(std::string_view content, const ToolSpecs*) const {
  if (!startTag() || !endTag()) return {};
  std::string_view text = content;
  if (std::size_t at = findFirst(text, *startTag()); at != npos) text = text.substr(at + startTag()->size());
  if (std::size_t at = findFirst(text, *endTag()); at != npos) text = text.substr(0, at);
  std::optional<PlainValue> json = detail::readJSON(trimWhitespaceAndNewlines(text));
  if (!json) return {};
  try {
    return {ToolCall(ToolCall::Function::fromJSON(*json))};
  } catch (const ToolError&) {
    return {};
  }
}

std::vector<ToolCall> GLM4ToolCallParser::parseAll(std::string_view content, const ToolSpecs* tools) const {
  constexpr std::string_view kKeyOpen = kGlmKeyOpen, kKeyClose = kGlmKeyClose;
  constexpr std::string_view kValueOpen = kGlmValueOpen, kValueClose = kGlmValueClose;
  const std::string stripped = removeTags(content, startTag(), endTag());
  const std::string_view text = trimWhitespaceAndNewlines(stripped);
  const std::size_t firstKey = findFirst(text, kKeyOpen);
  // A call without arguments is the name alone.
  const std::string name(trimWhitespaceAndNewlines(text.substr(0, firstKey)));
  if (name.empty()) return {};
  Arguments arguments;
  std::size_t at = 0;
  while (true) {
    const std::size_t keyOpen = findFirst(text, kKeyOpen, at);
    if (keyOpen == npos) break;
    const std::size_t keyClose = findFirst(text, kKeyClose, keyOpen + kKeyOpen.size());
    if (keyClose == npos) break;
    const std::size_t valueOpen = findFirst(text, kValueOpen, keyClose + kKeyClose.size());
    if (valueOpen == npos) break;
    const std::size_t valueClose = findFirst(text, kValueClose, valueOpen + kValueOpen.size());
    if (valueClose == npos) break;
    const std::string key(trimWhitespaceAndNewlines(
        text.substr(keyOpen + kKeyOpen.size(), keyClose - keyOpen - kKeyOpen.size())));
    const std::string_view value = trimWhitespaceAndNewlines(
        text.substr(valueOpen + kValueOpen.size(), valueClose - valueOpen - kValueOpen.size()));
    if (declaredParameterType(name, key, tools) == std::optional<std::string>("string")) {
      arguments[key] = std::string(value);
    } else {
      arguments[key] = containerOrText(value);
    }
    at = valueClose + kValueClose.size();
  }
  return {ToolCall(ToolCall::Function::fromPlainValues(name, arguments))};
}

std::vector<ToolCall> GemmaFunctionParser::parseAll(std::string_view content, const ToolSpecs*) const {
  const std::string text = removeTags(content, startTag(), endTag());
  const std::size_t callAt = findFirst(text, "call:");
  if (callAt == npos) return {};
  const std::string_view rest = std::string_view(text).substr(callAt + 5);
  const std::size_t open = rest.find('{');
  if (open == npos) return {};
  const std::string name(rest.substr(0, open));
  if (name.empty()) return {};
  const std::size_t close = rest.rfind('}');
  if (close == npos || close < open) return {};
  std::string_view args = rest.substr(open + 1, close - open - 1);
  const std::string_view marker = escapeMarker_;
  Arguments arguments;
  while (!args.empty()) {
    const std::size_t colon = args.find(':');
    if (colon == npos) break;
    const std::string key(args.substr(0, colon));
    std::string_view after = args.substr(colon + 1);
    if (startsWith(after, marker)) {
      after.remove_prefix(marker.size());
      const std::size_t closing = findFirst(after, marker);
      if (closing == npos) break;
      arguments[key] = std::string(after.substr(0, closing));
      args = after.substr(closing + marker.size());
      if (startsWith(args, ",")) args.remove_prefix(1);
    } else {
      const std::size_t comma = bareValueEnd(after);
      arguments[key] = containerOrText(after.substr(0, comma));
      args = comma == npos ? std::string_view() : after.substr(comma + 1);
    }
  }
  return {ToolCall(ToolCall::Function::fromPlainValues(name, arguments))};
}

std::vector<ToolCall> KimiK2ToolCallParser::parseAll(std::string_view content, const ToolSpecs*) const {
  const std::string text = removeTags(content, startTag(), endTag());
  std::vector<ToolCall> calls;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = findFirst(text, kKimiCallBegin, at);
    const std::string_view segment = std::string_view(text).substr(at, next == npos ? npos : next - at);
    if (std::optional<ToolCall> call = parseKimiCall(segment)) calls.push_back(*std::move(call));
    if (next == npos) break;
    at = next + kKimiCallBegin.size();
  }
  return calls;
}

}  // namespace lm
