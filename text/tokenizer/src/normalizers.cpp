#include <cstring>

#include "pipeline.h"
#include "text/unicode/unicode.h"
#include "text/unicode/utf8.h"

namespace text::detail {
namespace {

using unicode::appendUtf8;
using unicode::decodeUtf8;

class UnicodeNormalizer final : public Normalizer {
public:
    explicit UnicodeNormalizer(unicode::NormalizationForm form) : form_(form) {}
    void normalize(std::string& s) const override { s = unicode::normalize(s, form_); }

private:
    unicode::NormalizationForm form_;
};

class LowercaseNormalizer final : public Normalizer {
public:
    void normalize(std::string& s) const override { s = unicode::toLowerPerCharacter(s); }
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& s) const override {
        std::size_t begin = 0, end = s.size();
        if (left_) {
            while (begin < end) {
                std::size_t i = begin;
                if (!unicode::isWhitespaceFast(decodeUtf8(s, i))) break;
                begin = i;
            }
        }
        if (right_) {
            while (end > begin) {
                std::size_t start;
                if (!unicode::isWhitespaceFast(unicode::lastCodePointBefore(s, end, start))) break;
                end = start;
            }
        }
        s = s.substr(begin, end - begin);
    }

private:
    bool left_, right_;
};

class StripAccentsNormalizer final : public Normalizer {
public:
    void normalize(std::string& s) const override {
        std::string out;
        out.reserve(s.size());
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            const char32_t c = decodeUtf8(s, i);
            if (c >= 0x300 && unicode::isMark(c)) continue;
            out.append(s, start, i - start);
        }
        s = std::move(out);
    }
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& s) const override {
        if (!s.empty()) s.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string& s) const override { replaceInPlace(pattern_, s, content_); }

private:
    Pattern pattern_;
    std::string content_;
};

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool isChineseChar(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
public:
    BertNormalizer(bool cleanText, bool chineseChars, bool stripAccents, bool lowercase)
        : cleanText_(cleanText), chineseChars_(chineseChars), stripAccents_(stripAccents), lowercase_(lowercase) {}

    void normalize(std::string& s) const override {
        if (isAscii(s)) {
            // No accents and no Chinese characters: one pass does it all.
            std::size_t w = 0;
            for (char ch : s) {
                char c = ch;
                if (cleanText_) {
                    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
                    else if (c == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
                }
                if (lowercase_ && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                s[w++] = c;
            }
            s.resize(w);
            return;
        }
        if (cleanText_ || chineseChars_) {
            std::string out;
            out.reserve(s.size() + s.size() / 8);
            std::size_t i = 0;
            while (i < s.size()) {
                const std::size_t start = i;
                const char32_t c = decodeUtf8(s, i);
                if (cleanText_) {
                    // Controls go (tab, line feed and carriage return count as white space),
                    // then white space becomes a plain space.
                    const bool tabOrLine = c == '\t' || c == '\n' || c == '\r';
                    if (c == 0 || c == 0xFFFD || (!tabOrLine && unicode::isOther(c))) continue;
                    if (tabOrLine || unicode::isWhitespaceFast(c)) {
                        out.push_back(' ');
                        continue;
                    }
                }
                if (chineseChars_ && isChineseChar(c)) {
                    out.push_back(' ');
                    out.append(s, start, i - start);
                    out.push_back(' ');
                    continue;
                }
                out.append(s, start, i - start);
            }
            s = std::move(out);
        }
        if (stripAccents_) {
            s = unicode::normalize(s, unicode::NormalizationForm::NFD);
            std::string out;
            out.reserve(s.size());
            std::size_t i = 0;
            while (i < s.size()) {
                const std::size_t start = i;
                const char32_t c = decodeUtf8(s, i);
                if (c >= 0x300 && unicode::isNonspacingMark(c)) continue;
                out.append(s, start, i - start);
            }
            s = std::move(out);
        }
        if (lowercase_) s = unicode::toLowerPerCharacter(s);
    }

private:
    bool cleanText_, chineseChars_, stripAccents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    void normalize(std::string& s) const override {
        for (const auto& p : parts_) p->normalize(s);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

class ByteLevelNormalizer final : public Normalizer {
public:
    void normalize(std::string& s) const override {
        std::string out;
        out.reserve(s.size() * 2);
        for (char c : s) out += byteLevelChar(static_cast<unsigned char>(c));
        s = std::move(out);
    }
};

class NmtNormalizer final : public Normalizer {
public:
    void normalize(std::string& s) const override {
        std::string out;
        out.reserve(s.size());
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            const char32_t c = decodeUtf8(s, i);
            if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
                c == 0x9F)
                continue;
            if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
                c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
                out.push_back(' ');
                continue;
            }
            out.append(s, start, i - start);
        }
        s = std::move(out);
    }
};

// SentencePiece's compiled normalization rules: a double-array trie over UTF-8 byte strings
// whose values are offsets of NUL-terminated replacements.
class PrecompiledNormalizer final : public Normalizer {
public:
    PrecompiledNormalizer(std::vector<std::uint32_t> trie, std::string replacements)
        : trie_(std::move(trie)), replacements_(std::move(replacements)) {
        if (trie_.empty()) return;
        for (int c = 0; c < 128; ++c) {
            const char ch = static_cast<char>(c);
            std::string_view norm;
            asciiRule_[c] = transform(std::string_view(&ch, 1), norm);
            if (asciiRule_[c]) asciiNorm_[c] = std::string(norm);
        }
    }

    void normalize(std::string& s) const override {
        if (trie_.empty()) return;
        std::string out;
        out.reserve(s.size() + s.size() / 8);
        bool modified = false;
        auto isAscii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
        const std::size_t n = s.size();
        std::size_t i = 0;
        while (i < n) {
            // A position before an ASCII character is a grapheme boundary (but for CR LF), so
            // ASCII characters followed by ASCII stand alone; stretches holding other
            // characters go through the grapheme rules.
            if (isAscii(s[i]) && (i + 1 == n || isAscii(s[i + 1]))) {
                // A stretch of such characters without rules is copied as it is.
                std::size_t j = i;
                while (j + 1 < n && isAscii(s[j + 1]) && !asciiRule_[static_cast<unsigned char>(s[j])] &&
                       !(s[j] == '\r' && s[j + 1] == '\n'))
                    ++j;
                if (j > i) {
                    out.append(s, i, j - i);
                    i = j;
                    continue;
                }
                if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') {
                    modified |= normalizeGrapheme(std::string_view(s).substr(i, 2), out);
                    i += 2;
                    continue;
                }
                const auto c = static_cast<unsigned char>(s[i]);
                if (asciiRule_[c]) {
                    out += asciiNorm_[c];
                    modified = true;
                } else {
                    out.push_back(s[i]);
                }
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < n && !isAscii(s[j])) ++j;
            const std::string_view stretch = std::string_view(s).substr(i, j - i);
            const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(stretch);
            for (std::size_t g = 0; g + 1 < bounds.size(); ++g)
                modified |= normalizeGrapheme(stretch.substr(bounds[g], bounds[g + 1] - bounds[g]), out);
            i = j;
        }
        if (modified) s = std::move(out);
    }

private:
    static bool hasLeaf(std::uint32_t u) { return (u >> 8) & 1; }
    static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
    static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
    static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

    // The replacement of the shortest prefix of `chunk` with a rule.
    bool transform(std::string_view chunk, std::string_view& result) const {
        std::size_t pos = 0;
        std::uint32_t unit = trie_[0];
        pos ^= offset(unit);
        for (char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == 0) break;
            pos ^= c;
            if (pos >= trie_.size()) return false;
            unit = trie_[pos];
            if (label(unit) != c) return false;
            pos ^= offset(unit);
            if (pos >= trie_.size()) return false;
            if (hasLeaf(unit)) return replacementAt(value(trie_[pos]), result);
        }
        return false;
    }

    bool replacementAt(std::size_t index, std::string_view& result) const {
        if (index > replacements_.size()) return false;
        const std::size_t end = replacements_.find('\0', index);
        result = std::string_view(replacements_).substr(index, (end == std::string::npos ? replacements_.size() : end) - index);
        return unicode::isValidUtf8(result);
    }

    // Appends the normalization of one grapheme; whether any rule applied.
    bool normalizeGrapheme(std::string_view grapheme, std::string& out) const {
        std::string_view norm;
        // A rule for a prefix of a short grapheme replaces the whole grapheme.
        if (grapheme.size() < 6 && transform(grapheme, norm)) {
            out.append(norm);
            return true;
        }
        bool modified = false;
        std::size_t i = 0;
        while (i < grapheme.size()) {
            const std::size_t start = i;
            decodeUtf8(grapheme, i);
            const std::string_view part = grapheme.substr(start, i - start);
            if (transform(part, norm)) {
                out.append(norm);
                modified = true;
            } else {
                out.append(part);
            }
        }
        return modified;
    }

    std::vector<std::uint32_t> trie_;
    std::string replacements_;
    bool asciiRule_[128] = {};
    std::string asciiNorm_[128];
};

std::string decodeBase64(const std::string& in, const std::string& where) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        const int v = value(in[i]);
        if (v < 0) fail(where, "invalid base64 data");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    for (; i < in.size(); ++i)
        if (in[i] != '=') fail(where, "invalid base64 data");
    return out;
}

std::unique_ptr<Normalizer> makePrecompiled(const json& v, const std::string& where) {
    const json* mapJson = member(v, "precompiled_charsmap");
    if (mapJson == nullptr) return std::make_unique<PrecompiledNormalizer>(std::vector<std::uint32_t>{}, std::string{});
    const std::string blob = decodeBase64(requireString(*mapJson, keyPath(where, "precompiled_charsmap")),
                                          keyPath(where, "precompiled_charsmap"));
    if (blob.empty()) return std::make_unique<PrecompiledNormalizer>(std::vector<std::uint32_t>{}, std::string{});
    auto u32 = [&](std::size_t at) {
        std::uint32_t x;
        std::memcpy(&x, blob.data() + at, 4);
        return x;  // little-endian machines only, as the format is
    };
    if (blob.size() < 4) fail(where, "precompiled_charsmap is truncated");
    const std::uint32_t trieBytes = u32(0);
    if (trieBytes % 4 != 0 || trieBytes == 0 || trieBytes > blob.size() - 4)
        fail(where, "precompiled_charsmap has a bad trie size");
    std::vector<std::uint32_t> trie(trieBytes / 4);
    for (std::size_t k = 0; k < trie.size(); ++k) trie[k] = u32(4 + 4 * k);
    std::string replacements = blob.substr(4 + trieBytes);
    if (!unicode::isValidUtf8(replacements)) fail(where, "precompiled_charsmap replacements are not UTF-8");
    return std::make_unique<PrecompiledNormalizer>(std::move(trie), std::move(replacements));
}

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const json& v, const std::string& where, int depth) {
    if (depth > kMaxNesting) fail(where, "nested too deeply");
    requireObject(v, where);
    const std::string type = stringMember(v, "type", where);
    if (type == "NFC") return std::make_unique<UnicodeNormalizer>(unicode::NormalizationForm::NFC);
    if (type == "NFD") return std::make_unique<UnicodeNormalizer>(unicode::NormalizationForm::NFD);
    if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(unicode::NormalizationForm::NFKC);
    if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(unicode::NormalizationForm::NFKD);
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "Strip")
        return std::make_unique<StripNormalizer>(boolMember(v, "strip_left", true, where),
                                                 boolMember(v, "strip_right", true, where));
    if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (type == "Prepend") return std::make_unique<PrependNormalizer>(stringMember(v, "prepend", where));
    if (type == "Replace")
        return std::make_unique<ReplaceNormalizer>(parsePattern(requireMember(v, "pattern", where), keyPath(where, "pattern")),
                                                   stringMember(v, "content", where));
    if (type == "BertNormalizer") {
        const bool lowercase = boolMember(v, "lowercase", true, where);
        return std::make_unique<BertNormalizer>(boolMember(v, "clean_text", true, where),
                                                boolMember(v, "handle_chinese_chars", true, where),
                                                boolMember(v, "strip_accents", lowercase, where), lowercase);
    }
    if (type == "Sequence") {
        const std::string at = keyPath(where, "normalizers");
        const json& list = requireArray(requireMember(v, "normalizers", where), at);
        std::vector<std::unique_ptr<Normalizer>> parts;
        for (std::size_t k = 0; k < list.size(); ++k) parts.push_back(makeNormalizer(list[k], indexPath(at, k), depth + 1));
        return std::make_unique<SequenceNormalizer>(std::move(parts));
    }
    if (type == "Precompiled") return makePrecompiled(v, where);
    if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
    if (type == "Nmt") return std::make_unique<NmtNormalizer>();
    fail(keyPath(where, "type"), "unsupported normalizer \"" + type + "\"");
}

}  // namespace text::detail
