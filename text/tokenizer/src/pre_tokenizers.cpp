#include "pipeline.h"
#include "pretokenize_scan.h"
#include "text/unicode/unicode.h"
#include "text/unicode/utf8.h"

namespace text::detail {
namespace {

using unicode::decodeUtf8;

// Emits the sub-ranges of `text` (which must not be empty) as pieces.
void emitRanges(std::string_view text, bool atStart, const std::vector<Match>& ranges, PieceSink emit) {
    for (const Match& r : ranges)
        if (r.end > r.begin) emit(text.substr(r.begin, r.end - r.begin), atStart && r.begin == 0);
}

template <typename Pred>
void charMatches(std::string_view s, Pred&& pred, std::vector<Match>& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = decodeUtf8(s, i);
        if (pred(c)) out.push_back({start, i});
    }
}

bool isWhitespace(char32_t c) { return unicode::isWhitespaceFast(c); }

bool isPunctuation(char32_t c) {
    if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    return unicode::isPunctuation(c);
}

bool isNumeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return unicode::isNumber(c);
}

// Runs of characters for which `keep` holds, in order, as onRun(begin, end); the others
// are dropped.
template <typename Pred, typename OnRun>
void keepRuns(std::string_view s, Pred&& keep, OnRun&& onRun) {
    std::size_t i = 0;
    std::size_t runStart = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = decodeUtf8(s, i);
        if (keep(c)) {
            if (runStart == std::string_view::npos) runStart = start;
        } else if (runStart != std::string_view::npos) {
            onRun(runStart, start);
            runStart = std::string_view::npos;
        }
    }
    if (runStart != std::string_view::npos) onRun(runStart, s.size());
}

// The runs of keepRuns as pieces.
template <typename Pred>
void emitRuns(std::string_view s, bool atStart, Pred&& keep, PieceSink emit) {
    keepRuns(s, keep, [&](std::size_t b, std::size_t e) { emit(s.substr(b, e - b), atStart && b == 0); });
}

// Byte-level characters of each byte, UTF-8 encoded: length, then up to two bytes.
struct ByteLevelMap {
    unsigned char len[256];
    char bytes[256][2];
    ByteLevelMap() {
        for (int b = 0; b < 256; ++b) {
            const std::string& c = byteLevelChar(static_cast<unsigned char>(b));
            len[b] = static_cast<unsigned char>(c.size());
            bytes[b][0] = c[0];
            bytes[b][1] = c.size() > 1 ? c[1] : 0;
        }
    }
};

void appendByteLevel(std::string_view in, std::string& out) {
    static const ByteLevelMap map;
    const std::size_t old = out.size();
    out.resize(old + in.size() * 2);
    char* w = out.data() + old;
    for (char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        w[0] = map.bytes[b][0];
        w[1] = map.bytes[b][1];
        w += map.len[b];
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace), useRegex_(useRegex) {}

    void split(std::string_view text, bool atStart, PieceSink emit) const override {
        std::string withSpace;
        if (addPrefixSpace_ && text.front() != ' ') {
            withSpace.reserve(text.size() + 1);
            withSpace.push_back(' ');
            withSpace.append(text);
            text = withSpace;
        }
        std::string mapped;
        auto emitMapped = [&](std::size_t b, std::size_t e) {
            mapped.clear();
            appendByteLevel(text.substr(b, e - b), mapped);
            emit(mapped, atStart && b == 0);
        };
        if (useRegex_) scanGpt2(text, emitMapped);
        else emitMapped(0, text.size());
    }

private:
    bool addPrefixSpace_, useRegex_;
};

enum class PrependScheme { Always, Never, First };

// "prepend_scheme" (default "always"); the older "add_prefix_space": false means "never".
PrependScheme parsePrependScheme(const json& v, const std::string& where) {
    if (!boolMember(v, "add_prefix_space", true, where)) return PrependScheme::Never;
    if (const json* scheme = member(v, "prepend_scheme")) {
        const std::string& s = requireString(*scheme, keyPath(where, "prepend_scheme"));
        if (s == "always") return PrependScheme::Always;
        if (s == "never") return PrependScheme::Never;
        if (s == "first") return PrependScheme::First;
        fail(keyPath(where, "prepend_scheme"), "unknown prepend scheme \"" + s + "\"");
    }
    return PrependScheme::Always;
}

std::string parseReplacement(const json& v, const std::string& where) {
    std::string r = "\xE2\x96\x81";  // U+2581
    if (const json* m = member(v, "replacement")) r = requireString(*m, keyPath(where, "replacement"));
    if (r.empty() || unicode::codePointCount(r) != 1) fail(keyPath(where, "replacement"), "expected one character");
    return r;
}

class MetaspacePreTokenizer final : public PreTokenizer {
public:
    MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}

    void split(std::string_view piece, bool atStart, PieceSink emit) const override {
        // Spaces become the replacement; then it goes in front when the scheme says so. The
        // buffer is kept per thread (one per nesting level: a later stage may split again).
        thread_local std::vector<std::unique_ptr<std::string>> buffers;
        thread_local std::size_t depth = 0;
        if (buffers.size() <= depth) buffers.push_back(std::make_unique<std::string>());
        std::string& t = *buffers[depth];
        struct Level {
            std::size_t& d;
            explicit Level(std::size_t& v) : d(v) { ++d; }
            ~Level() { --d; }
        } level(depth);
        t.clear();
        t.reserve(piece.size() + piece.size() / 4 + replacement_.size());
        const bool startsWithReplacement = piece.front() == ' ' || piece.substr(0, replacement_.size()) == replacement_;
        if (!startsWithReplacement && (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && atStart)))
            t += replacement_;
        for (std::size_t from = 0;;) {
            const std::size_t space = piece.find(' ', from);
            t.append(piece.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
            if (space == std::string_view::npos) break;
            t += replacement_;
            from = space + 1;
        }
        if (!split_) {
            emit(t, atStart);
            return;
        }
        // Each piece starts with a replacement character (merged with what follows it).
        const std::string_view all(t);
        std::size_t start = 0;
        for (std::size_t pos = all.find(replacement_, 1); pos != std::string_view::npos;
             pos = all.find(replacement_, pos + replacement_.size())) {
            emit(all.substr(start, pos - start), atStart && start == 0);
            start = pos;
        }
        emit(all.substr(start), atStart && start == 0);
    }

private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

class WhitespacePreTokenizer final : public PreTokenizer {
public:
    // The matches of \w+|[^\w\s]+; white space is dropped.
    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        std::size_t i = 0;
        int runKind = 0;  // 0 none, 1 word, 2 other
        std::size_t runStart = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            const char32_t c = decodeUtf8(s, i);
            const int kind = unicode::isWordCharacter(c) ? 1 : isWhitespace(c) ? 0 : 2;
            if (kind != runKind) {
                if (runKind != 0) emit(s.substr(runStart, start - runStart), atStart && runStart == 0);
                runKind = kind;
                runStart = start;
            }
        }
        if (runKind != 0) emit(s.substr(runStart), atStart && runStart == 0);
    }
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
public:
    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        emitRuns(s, atStart, [](char32_t c) { return !isWhitespace(c); }, emit);
    }
};

class CharDelimiterPreTokenizer final : public PreTokenizer {
public:
    explicit CharDelimiterPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        emitRuns(s, atStart, [&](char32_t c) { return c != delimiter_; }, emit);
    }

private:
    char32_t delimiter_;
};

// Splits on single characters a predicate picks.
template <typename Pred>
class CharSplitPreTokenizer final : public PreTokenizer {
public:
    CharSplitPreTokenizer(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        std::vector<Match> matches, ranges;
        charMatches(s, pred_, matches);
        splitByMatches(s.size(), matches, behavior_, false, ranges);
        emitRanges(s, atStart, ranges, emit);
    }

private:
    Pred pred_;
    SplitBehavior behavior_;
};

template <typename Pred>
std::unique_ptr<PreTokenizer> charSplit(Pred pred, SplitBehavior behavior) {
    return std::make_unique<CharSplitPreTokenizer<Pred>>(pred, behavior);
}

class BertPreTokenizer final : public PreTokenizer {
public:
    // Words between white space, then each punctuation character on its own.
    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        std::vector<Match> matches, ranges;
        keepRuns(s, [](char32_t c) { return !isWhitespace(c); }, [&](std::size_t b, std::size_t e) {
            const std::string_view word = s.substr(b, e - b);
            matches.clear();
            ranges.clear();
            charMatches(word, isPunctuation, matches);
            splitByMatches(word.size(), matches, SplitBehavior::Isolated, false, ranges);
            emitRanges(word, atStart && b == 0, ranges, emit);
        });
    }
};

class SplitPreTokenizer final : public PreTokenizer {
public:
    SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {
        // The well-known patterns have matchers of their own, much faster than the engine.
        if (pattern_.regex && behavior_ == SplitBehavior::Isolated && !invert_) {
            const std::string& p = pattern_.regex->pattern();
            if (p == kGpt2Pattern) scanner_ = Scanner::Gpt2;
            else if (p == kLlama3Pattern) scanner_ = Scanner::Llama3;
            else if (p == kQwen2Pattern) scanner_ = Scanner::Qwen2;
        }
    }

    void split(std::string_view s, bool atStart, PieceSink emit) const override {
        auto piece = [&](std::size_t b, std::size_t e) { emit(s.substr(b, e - b), atStart && b == 0); };
        switch (scanner_) {
            case Scanner::Gpt2: scanGpt2(s, piece); return;
            case Scanner::Llama3: scanLlama3(s, 3, piece); return;
            case Scanner::Qwen2: scanLlama3(s, 1, piece); return;
            case Scanner::None: break;
        }
        SplitEmitter emitter(behavior_, invert_, piece);
        pattern_.forEachMatch(s, [&](std::size_t b, std::size_t e) { emitter.match(b, e); });
        emitter.finish(s.size());
    }

private:
    enum class Scanner { None, Gpt2, Llama3, Qwen2 };
    Pattern pattern_;
    SplitBehavior behavior_;
    bool invert_;
    Scanner scanner_ = Scanner::None;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    void split(std::string_view s, bool atStart, PieceSink emit) const override { run(0, s, atStart, emit); }

private:
    // Each piece of stage k goes through the later stages before stage k goes on.
    void run(std::size_t k, std::string_view s, bool atStart, PieceSink emit) const {
        if (k == parts_.size()) {
            emit(s, atStart);
            return;
        }
        parts_[k]->split(s, atStart, [&](std::string_view piece, bool pieceAtStart) { run(k + 1, piece, pieceAtStart, emit); });
    }

    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const json& v, const std::string& where, int depth) {
    if (depth > kMaxNesting) fail(where, "nested too deeply");
    requireObject(v, where);
    const std::string type = stringMember(v, "type", where);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevelPreTokenizer>(boolMember(v, "add_prefix_space", true, where),
                                                       boolMember(v, "use_regex", true, where));
    if (type == "Metaspace")
        return std::make_unique<MetaspacePreTokenizer>(parseReplacement(v, where), parsePrependScheme(v, where),
                                                       boolMember(v, "split", true, where));
    if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
    if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    if (type == "Punctuation") {
        SplitBehavior b = SplitBehavior::Isolated;
        if (const json* m = member(v, "behavior")) b = parseSplitBehavior(*m, keyPath(where, "behavior"));
        return charSplit(isPunctuation, b);
    }
    if (type == "Digits") {
        const bool individual = boolMember(v, "individual_digits", false, where);
        return charSplit(isNumeric, individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
    }
    if (type == "CharDelimiterSplit") {
        const std::string d = stringMember(v, "delimiter", where);
        if (d.empty() || unicode::codePointCount(d) != 1) fail(keyPath(where, "delimiter"), "expected one character");
        return std::make_unique<CharDelimiterPreTokenizer>(unicode::firstCodePoint(d));
    }
    if (type == "Split") {
        SplitBehavior b = parseSplitBehavior(requireMember(v, "behavior", where), keyPath(where, "behavior"));
        return std::make_unique<SplitPreTokenizer>(parsePattern(requireMember(v, "pattern", where), keyPath(where, "pattern")),
                                                   b, boolMember(v, "invert", false, where));
    }
    if (type == "Sequence") {
        const std::string at = keyPath(where, "pretokenizers");
        const json& list = requireArray(requireMember(v, "pretokenizers", where), at);
        std::vector<std::unique_ptr<PreTokenizer>> parts;
        for (std::size_t k = 0; k < list.size(); ++k) parts.push_back(makePreTokenizer(list[k], indexPath(at, k), depth + 1));
        return std::make_unique<SequencePreTokenizer>(std::move(parts));
    }
    fail(keyPath(where, "type"), "unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace text::detail
