// Malformed tokenizer files give readable errors, never crashes; hostile texts stay linear;
// one tokenizer serves many threads.
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/tokenizer/tokenizer.h"
#include "text/unicode/utf8.h"

namespace {

using nlohmann::json;

const json kBase = json::parse(R"({
  "added_tokens": [{"id": 5, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": {"type": "NFC"},
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": {"type": "TemplateProcessing",
                     "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                     "special_tokens": {"<s>": {"id": "<s>", "ids": [5], "tokens": ["<s>"]}}},
  "decoder": {"type": "ByteLevel"},
  "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "\u0120": 3, "\u0120ab": 4, "<s>": 5},
            "merges": ["a b", "\u0120 ab"]}
})");

std::string loadError(const json& doc) {
    try {
        text::Tokenizer::fromJson(doc.dump());
    } catch (const text::TokenizerError& e) {
        return e.what();
    }
    return "(loaded)";
}

json nested(int depth) {
    json n = {{"type", "NFC"}};
    for (int k = 0; k < depth; ++k) n = {{"type", "Sequence"}, {"normalizers", json::array({n})}};
    return n;
}

TEST(MalformedFiles, ErrorsSayWhatAndWhere) {
    struct Case {
        std::function<void(json&)> change;
        const char* message;
    };
    const Case cases[] = {
        {[](json& j) { j["model"]["merges"][0] = "a c"; }, "model.merges[0]: token \"c\" is not in the vocabulary"},
        {[](json& j) { j["model"]["merges"][0] = "a b c"; }, "model.merges[0]: a merge must be two tokens separated by one space"},
        {[](json& j) { j["model"]["merges"][1] = 5; }, "model.merges[1]: a merge must be"},
        {[](json& j) { j["model"]["merges"].push_back("b a"); }, "merged token \"ba\" is not in the vocabulary"},
        {[](json& j) { j["model"]["vocab"]["a"] = -1; }, "model.vocab.a: token id -1 is out of range"},
        {[](json& j) { j["model"]["vocab"]["a"] = "x"; }, "model.vocab.a: expected an integer"},
        {[](json& j) { j["model"]["vocab"]["a"] = 2.5e56; }, "model.vocab.a: expected an integer"},
        {[](json& j) { j["model"]["vocab"]["a"] = 1.5; }, "model.vocab.a: expected an integer"},
        {[](json& j) { j["model"]["vocab"]["a"] = 2000000000; }, "too sparse"},
        {[](json& j) { j["model"]["dropout"] = 2; }, "model.dropout: must be between 0 and 1"},
        {[](json& j) { j["model"]["type"] = "Magic"; }, "model.type: unsupported model \"Magic\""},
        {[](json& j) { j["model"] = json::array(); }, "model: expected an object"},
        {[](json& j) { j.erase("model"); }, "model: missing"},
        {[](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array()}}; }, "model.vocab: the vocabulary is empty"},
        {[](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array({json::array({"a", -1.0})})}, {"unk_id", 3}}; },
         "model.unk_id: is not an id of the vocabulary"},
        {[](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array({json::array({"a", "high"})})}}; }, "model.vocab[0][1]: expected a number"},
        {[](json& j) { j["normalizer"]["type"] = "Fancy"; }, "normalizer.type: unsupported normalizer \"Fancy\""},
        {[](json& j) { j["normalizer"] = nested(40); }, "nested too deeply"},
        {[](json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "!!!"}}; }, "invalid base64 data"},
        {[](json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AQAAAA=="}}; }, "bad trie size"},
        {[](json& j) { j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Glob", "*"}}}, {"content", ""}}; },
         "normalizer.pattern: expected {\"String\": ...} or {\"Regex\": ...}"},
        {[](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}}; },
         "pre_tokenizer.pattern.Regex: invalid regular expression \"(\""},
        {[](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}}; },
         "pre_tokenizer.behavior: unknown split behavior \"Sideways\""},
        {[](json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "ab"}}; },
         "pre_tokenizer.replacement: expected one character"},
        {[](json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}, {"prepend_scheme", "sometimes"}}; },
         "unknown prepend scheme \"sometimes\""},
        {[](json& j) { j["post_processor"]["single"][0]["SpecialToken"]["id"] = "<x>"; },
         "post_processor.single[0]: special token \"<x>\" is missing from special_tokens"},
        {[](json& j) { j["post_processor"]["single"][1]["Sequence"]["id"] = "B"; }, "cannot use sequence B"},
        {[](json& j) { j["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]"}}, {"cls", {"[CLS]", 1}}}; },
         "post_processor.sep: expected [token, id]"},
        {[](json& j) { j["decoder"] = {{"type", "Strip"}, {"content", "ab"}}; }, "decoder.content: expected one character"},
        {[](json& j) { j["decoder"] = {{"type", "Strip"}, {"content", " "}, {"start", -1}}; }, "must not be negative"},
        {[](json& j) { j["added_tokens"][0].erase("id"); }, "added_tokens[0].id: missing"},
        {[](json& j) { j["added_tokens"][0]["special"] = "yes"; }, "added_tokens[0].special: expected true or false"},
        {[](json& j) { j["added_tokens"] = json::object(); }, "added_tokens: expected an array"},
    };
    for (const auto& c : cases) {
        json doc = kBase;
        c.change(doc);
        const std::string message = loadError(doc);
        EXPECT_EQ(message.rfind("tokenizer.json: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in \"" << message << "\"";
    }
}

TEST(MalformedFiles, NotJsonOrNotAnObject) {
    for (const char* doc : {"", "{", "[1, 2]", "\"text\"", "{\"model\": }", "nul"}) {
        try {
            text::Tokenizer::fromJson(doc);
            FAIL() << "loaded " << doc;
        } catch (const text::TokenizerError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("tokenizer.json: ", 0), 0u) << e.what();
        }
    }
}

// Every value of the file replaced by values of the wrong kind: the load either works or
// fails with a TokenizerError, and whatever loads encodes and decodes without crashing.
TEST(MalformedFiles, WrongValuesAnywhereNeverCrash) {
    std::vector<json::json_pointer> pointers;
    std::function<void(const json&, const json::json_pointer&)> collect = [&](const json& v, const json::json_pointer& at) {
        pointers.push_back(at);
        if (v.is_object())
            for (auto it = v.begin(); it != v.end(); ++it) collect(it.value(), at / it.key());
        if (v.is_array())
            for (std::size_t k = 0; k < v.size(); ++k) collect(v[k], at / k);
    };
    collect(kBase, json::json_pointer());
    const json replacements[] = {nullptr, 0, -1, 1e300, 4294967296.0, "x", "", json::array(), json::object(), true,
                                 json::array({1, 2}), {{"type", "Sequence"}}};
    int loaded = 0;
    for (const auto& p : pointers) {
        if (p.empty()) continue;
        for (const json& r : replacements) {
            json doc = kBase;
            doc[p] = r;
            try {
                const text::Tokenizer tok = text::Tokenizer::fromJson(doc.dump());
                ++loaded;
                const auto ids = tok.encode("ab ab<s>b\xC3\xA9 \xF0\x9F\x98\x80", true);
                tok.decode(ids, false);
                tok.decode(std::vector<text::TokenId>{-5, 0, 1, 2, 3, 4, 5, 6, 1 << 30}, true);
            } catch (const text::TokenizerError&) {
            }
        }
    }
    EXPECT_GT(loaded, 50);
}

// Texts that would take quadratic time in a naive implementation; the round trip also shows
// nothing was lost.
TEST(HostileTexts, LongRunsEncodeAndRoundTrip) {
    const std::string dir = std::string(QUORLAN_TESTDATA_DIR) + "/tokenizers/";
    const std::size_t n = 1 << 18;
    std::string mixed;
    for (int k = 0; mixed.size() < n; ++k) mixed += k % 3 == 0 ? "ab" : k % 3 == 1 ? "1.2" : "\xC3\xA9";
    std::string ends;
    while (ends.size() < n) ends += "<|endoftext";
    const std::vector<std::string> texts = {std::string(n, 'a'), std::string(n, ' '), std::string(n, '\n'), mixed, ends,
                                            std::string(n, '.') + "x"};
    for (const char* name : {"gpt2", "olmo1-neox", "falcon-7b", "phi-3-mini"}) {
        const text::Tokenizer tok = text::Tokenizer::fromFolder(dir + name);
        for (const std::string& t : texts) {
            const auto ids = tok.encode(t, false);
            EXPECT_EQ(tok.decode(ids, false, false), t) << name << " on a run of " << t.substr(0, 12);
        }
    }
    // Models that drop or merge characters still finish.
    for (const char* name : {"bert-base-uncased", "t5-small"}) {
        const text::Tokenizer tok = text::Tokenizer::fromFolder(dir + name);
        for (const std::string& t : texts) EXPECT_FALSE(tok.encode(t, true).empty()) << name;
    }
}

// Byte-level and byte-fallback tokenizers reproduce any text exactly.
TEST(HostileTexts, RandomTextsRoundTrip) {
    const std::string dir = std::string(QUORLAN_TESTDATA_DIR) + "/tokenizers/";
    std::mt19937 rng(7);
    static const char32_t pool[] = {'a', 'b', ' ', ' ', '\n', '\t', '\r', '0', '9', '\'', 's', '.', '<', '|', '>', 0xA0,
                                    0x85, 0x2028, 0xE9, 0x301, 0x4E2D, 0x1F600, 0x200D, 0xFFFD, 0x10FFFF, 0x0, 0x7F};
    std::uniform_int_distribution<std::size_t> len(0, 60), pick(0, std::size(pool) - 1);
    std::vector<std::string> texts;
    for (int k = 0; k < 300; ++k) {
        std::string s;
        for (std::size_t i = len(rng); i > 0; --i) text::unicode::appendUtf8(s, pool[pick(rng)]);
        texts.push_back(s);
    }
    for (const char* name : {"gpt2", "falcon-7b", "phi-3-mini"}) {
        const text::Tokenizer tok = text::Tokenizer::fromFolder(dir + name);
        for (const std::string& t : texts) EXPECT_EQ(tok.decode(tok.encode(t, false), false, false), t) << name;
    }
}

TEST(HostileTexts, InvalidUtf8IsReadWithReplacementCharacters) {
    const text::Tokenizer tok = text::Tokenizer::fromFolder(std::string(QUORLAN_TESTDATA_DIR) + "/tokenizers/gpt2");
    EXPECT_EQ(tok.encode("a\xFF" "b", false), tok.encode("a\xEF\xBF\xBD" "b", false));
    EXPECT_EQ(tok.decode(tok.encode("\xC3", false), false), "\xEF\xBF\xBD");
}

TEST(Threads, SharedTokenizerGivesTheSameIds) {
    const text::Tokenizer tok = text::Tokenizer::fromFolder(std::string(QUORLAN_TESTDATA_DIR) + "/tokenizers/gpt2");
    std::vector<std::string> texts;
    for (int k = 0; k < 64; ++k) {
        std::string s;
        for (int w = 0; w < 400; ++w) s += "word" + std::to_string((w * 7919 + k * 104729) % 5000) + (w % 9 ? " " : ". ");
        texts.push_back(s);
    }
    std::vector<std::vector<text::TokenId>> expected;
    {
        // A separate tokenizer, so the cache of the shared one starts empty.
        const text::Tokenizer fresh = text::Tokenizer::fromFolder(std::string(QUORLAN_TESTDATA_DIR) + "/tokenizers/gpt2");
        for (const auto& t : texts) expected.push_back(fresh.encode(t, false));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int th = 0; th < 8; ++th) {
        threads.emplace_back([&, th] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    const std::size_t i = (k + static_cast<std::size_t>(th) * 5) % texts.size();
                    if (tok.encode(texts[i], false) != expected[i]) ++mismatches[static_cast<std::size_t>(th)];
                }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
