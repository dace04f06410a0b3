// Templates are untrusted: whatever they do, rendering ends with output or an
// Error (never a crash, a hang or unbounded memory), and malformed templates
// report where they went wrong.
#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "text/jinja/template.h"

namespace {

using text::jinja::Error;
using text::jinja::ErrorKind;
using text::jinja::Limits;
using text::jinja::Options;
using text::jinja::Template;
using text::jinja::Value;

std::string render(const std::string& source, const Options& options = {}) {
  return Template(source, options).render(std::vector<std::pair<std::string, Value>>{});
}

// The error a template fails with (parsing or rendering).
Error failure(const std::string& source, const Options& options = {}) {
  try {
    render(source, options);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << source.substr(0, 200);
  return Error(ErrorKind::Runtime, "none");
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Limits, RunawayTemplatesStopWithALimitError) {
  Options small;
  small.limits.maxOutputBytes = 1 << 20;
  small.limits.maxLoopIterations = 100000;
  small.limits.maxWork = 5'000'000;
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"output", "{% for i in range(100000) %}{{ 'x' * 100 }}{% endfor %}"},
      {"loop iterations", "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}"},
      {"string doubling", "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"},
      {"string repetition", "{{ 'abc' * 1000000000 }}"},
      {"list repetition", "{{ ([1] * 100000) * 100000 }}"},
      {"padding", "{{ '{:>500000000}'.format('x') }}"},
      {"percent padding", "{{ '%900000000d' % 1 }}"},
      {"percent formatting a long text again", "{% set ns = namespace(s='%-1000000s' % 'x') %}"
                                               "{% for i in range(100) %}{% set ns.s = ns.s % () %}{% endfor %}"},
      {"formatting a long text again", "{% set ns = namespace(s='{:<1000000}'.format('x')) %}"
                                       "{% for i in range(100) %}{% set ns.s = ns.s.format() %}{% endfor %}"},
      {"indent", "{{ 'a\nb'|indent(1000000000) }}"},
      {"macro recursion", "{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}"},
      {"recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}"},
      {"call recursion", "{% macro m() %}{% call m() %}{{ caller() }}{% endcall %}{% endmacro %}{{ m() }}"},
      {"nested data", "{% set ns = namespace(l=[]) %}{% for i in range(2000) %}{% set ns.l = [ns.l] %}{% endfor %}"},
      {"nested namespaces", "{% set ns = namespace(n=none) %}{% for i in range(2000) %}{% set ns.n = namespace(n=ns.n) %}"
                            "{% endfor %}{{ ns }}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = failure(c.source, small);
    EXPECT_EQ(e.kind(), ErrorKind::Limit) << e.what();
    EXPECT_GT(e.line(), 0);
  }
  // Python's sandbox bound on range().
  EXPECT_EQ(failure("{{ range(100001)|length }}").kind(), ErrorKind::Overflow);
  EXPECT_EQ(render("{{ range(100000)|length }}"), "100000");
}

TEST(Limits, DeepTemplatesAreRejectedWithAPosition) {
  const std::string cases[] = {
      "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
      "{{ 1" + repeat(" + 1", 20000) + " }}",
      "{{ x" + repeat("|upper", 20000) + " }}",
      "{{ x" + repeat(".a", 20000) + " }}",
      "{{ " + repeat("not ", 20000) + "x }}",
      "{{ " + repeat("-", 20000) + "1 }}",
      "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}",
      "{{ 1" + repeat(" if x else 1", 20000) + " }}",
      repeat("{% if x %}", 5000) + repeat("{% endif %}", 5000),
      "{% if x %}" + repeat("{% elif x %}", 20000) + "{% endif %}",
      repeat("{% for x in y %}", 5000),
      repeat("{% macro m() %}", 5000),
  };
  for (const auto& source : cases) {
    SCOPED_TRACE(source.substr(0, 40));
    Error e = failure(source);
    EXPECT_EQ(e.kind(), ErrorKind::Syntax) << e.what();
    EXPECT_GT(e.line(), 0);
    EXPECT_GT(e.column(), 0);
  }
}

void* renderOnSmallStack(void* arg) {
  auto* source = static_cast<std::string*>(arg);
  try {
    render(*source);
    *source = "rendered";
  } catch (const Error& e) {
    *source = std::string(e.typeName()) + ": " + e.message();
  }
  return nullptr;
}

TEST(Limits, DeepRecursionFailsCleanlyOnASmallThreadStack) {
  // 256 KiB: less than the recursion limit needs for this body.
  std::string source =
      "{% macro r(n) %}{% for i in [1] %}{% if true %}{{ (((r(n + 1)|trim ~ 'x')))|upper }}{% endif %}{% endfor %}"
      "{% endmacro %}{{ r(0) }}";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, renderOnSmallStack, &source), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(source.rfind("TemplateLimitError", 0), 0u) << source;
}

TEST(Limits, CyclesThroughAppendPrintAsPythonDoes) {
  EXPECT_EQ(render("{% set l = [1] %}{% set _ = l.append(l) %}{{ l }}"), "[1, [...]]");
  Error e = failure("{% set l = [] %}{% set _ = l.append(l) %}{{ l|tojson }}");
  EXPECT_EQ(e.kind(), ErrorKind::Value);
  EXPECT_EQ(e.message(), "Circular reference detected");
  EXPECT_EQ(render("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}"), "<Namespace {'me': <Namespace {...}>}>");
}

// Real chat templates with random edits: every variant parses or fails with a
// Syntax/Assertion error with a position, and renders or fails with an Error.
TEST(Limits, MutatedChatTemplatesNeverCrash) {
  namespace fs = std::filesystem;
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUORLAN_TESTDATA_DIR) / "chat-templates")) {
    if (entry.path().filename() != "golden.jsonl") continue;
    fs::path folder = entry.path().parent_path();
    if (fs::exists(folder / "chat_template.jinja")) {
      std::ifstream in(folder / "chat_template.jinja");
      std::stringstream s;
      s << in.rdbuf();
      sources.push_back(s.str());
    } else if (fs::exists(folder / "tokenizer_config.json")) {
      std::ifstream in(folder / "tokenizer_config.json");
      auto config = nlohmann::json::parse(in);
      if (config.contains("chat_template") && config["chat_template"].is_string())
        sources.push_back(config["chat_template"].get<std::string>());
    }
  }
  ASSERT_GE(sources.size(), 8u);
  nlohmann::ordered_json context = nlohmann::ordered_json::parse(R"({
    "messages": [{"role": "system", "content": "sys"}, {"role": "user", "content": "hi"},
                 {"role": "assistant", "content": "<think>x</think>ok",
                  "tool_calls": [{"id": "abcdefghi", "type": "function", "function": {"name": "f", "arguments": {"a": 1}}}]},
                 {"role": "tool", "content": "42", "tool_call_id": "abcdefghi"}, {"role": "user", "content": "more"}],
    "tools": [{"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object"}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": false})");
  const std::string pieces[] = {"{", "}", "%", "-", "+", "(", ")", "[", "]", "'", "\"", "|", ".", ",", "~", "=",
                                "{{", "}}", "{%", "%}", "{#", "#}", " if ", " for ", " in ", " endif ", " endfor ",
                                " not ", " is ", "\\", "\n", "*", "**", ":", "0", "loop", "ns", "\xff", "\xc3"};
  std::mt19937 rng(12345);
  int rendered = 0, failed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string s = sources[rng() % sources.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
        default: s.replace(at, 1, pieces[rng() % std::size(pieces)]); break;
      }
    }
    try {
      Template t(s);
      try {
        t.render(context);
        ++rendered;
      } catch (const Error&) {
        ++failed;
      }
    } catch (const Error& e) {
      ++failed;
      EXPECT_TRUE(e.kind() == ErrorKind::Syntax || e.kind() == ErrorKind::Assertion) << e.what();
      EXPECT_GT(e.line(), 0) << e.what();
    }
  }
  EXPECT_GT(rendered, 100);
  EXPECT_GT(failed, 100);
}

}  // namespace
