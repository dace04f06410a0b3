#pragma once
// Parsers of the tool-call markup dialects. A parser reads the text of one
// tool-call block (or, for a dialect without tags, all text since the last
// call) and returns the calls it holds. Parsing never throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/runtime/tools/argument_typing.h"
#include "lm/runtime/tools/tool_call.h"

namespace lm {

class ToolCallParser {
 public:
  ToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}
  virtual ~ToolCallParser() = default;

  const std::optional<std::string>& startTag() const { return startTag_; }
  const std::optional<std::string>& endTag() const { return endTag_; }
  // The fixed texts of the dialect's markup (the tags and the markers inside a call).
  virtual std::vector<std::string> markup() const;

  // Every call the content holds, in order; empty when there is none it can read.
  // `tools` (may be null) types the arguments in the dialects that use it.
  virtual std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const = 0;
  // The first call of the content, or nothing.
  std::optional<ToolCall> parse(std::string_view content, const ToolSpecs* tools = nullptr) const;

  // For text without tags: the calls completed in `text` and how many leading
  // bytes can be dropped because no later call can use them.
  struct InlineScan {
    std::vector<ToolCall> calls;
    std::size_t consumed = 0;
  };
  virtual InlineScan scanInline(std::string_view text, const ToolSpecs* tools) const;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

// {"name": ..., "arguments": {...}} between the tags.
class JSONToolCallParser : public ToolCallParser {
 public:
  JSONToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
};

// name<arg_key>k</arg_key><arg_value>v</arg_value>...
class GLM4ToolCallParser : public ToolCallParser {
 public:
  GLM4ToolCallParser(std::optional<std::string> startTag = "<tool_call>",
                     std::optional<std::string> endTag = "</tool_call>")
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<std::string> markup() const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
};

// call:name{key:<escape>text<escape>,key:bare}
class GemmaFunctionParser : public ToolCallParser {
 public:
  GemmaFunctionParser(std::optional<std::string> startTag = "<start_function_call>",
                      std::optional<std::string> endTag = "<end_function_call>",
                      std::string escapeMarker = "<escape>")
      : ToolCallParser(std::move(startTag), std::move(endTag)), escapeMarker_(std::move(escapeMarker)) {}
  const std::string& escapeMarker() const { return escapeMarker_; }
  std::vector<std::string> markup() const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;

 private:
  std::string escapeMarker_;
};

// <|tool_call_begin|>functions.name:0<|tool_call_argument_begin|>{...}<|tool_call_end|>, repeated.
class KimiK2ToolCallParser : public ToolCallParser {
 public:
  KimiK2ToolCallParser(std::optional<std::string> startTag = "<|tool_calls_section_begin|>",
                       std::optional<std::string> endTag = "<|tool_calls_section_end|>")
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<std::string> markup() const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
};

// <invoke name=f><parameter name=k>v</parameter></invoke>, repeated.
class MiniMaxM2ToolCallParser : public ToolCallParser {
 public:
  MiniMaxM2ToolCallParser(std::optional<std::string> startTag = "<minimax:tool_call>",
                          std::optional<std::string> endTag = "</minimax:tool_call>")
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
};

// [f(key='v', n=3), g()]
class PythonicToolCallParser : public ToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
};

// <function=f><parameter=k>v</parameter></function>, without tags around it.
class XMLFunctionParser : public ToolCallParser {
 public:
  XMLFunctionParser(std::optional<std::string> startTag = std::nullopt,
                    std::optional<std::string> endTag = std::nullopt)
      : ToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::vector<ToolCall> parseAll(std::string_view content, const ToolSpecs* tools = nullptr) const override;
  InlineScan scanInline(std::string_view text, const ToolSpecs* tools) const override;
};

namespace detail {
// Keyword arguments of a Pythonic call, typed by the declared parameter types.
std::map<std::string, PlainValue> parsePythonicArguments(std::string_view arguments, std::string_view functionName,
                                                         const ToolSpecs* tools);
// Trims white space; then drops one pair of matching outer quotes.
std::string_view stripQuotes(std::string_view text);
}  // namespace detail

}  // namespace lm
