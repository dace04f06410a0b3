#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>

#include "containers.h"
#include "pipeline.h"
#include "text/unicode/utf8.h"

namespace text::detail {
namespace {

using unicode::decodeUtf8;

constexpr const char* kSpaceMark = "\xE2\x96\x81";  // U+2581, SentencePiece's word boundary

std::string byteToken(unsigned char b) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "<0x";
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
    s.push_back('>');
    return s;
}

// A vocabulary: token text <-> id.
struct Vocabulary {
    StringMap<TokenId> byText;
    std::vector<std::string> byId;
    std::vector<unsigned char> present;

    void finish(const std::string& where) {
        TokenId maxId = -1;
        for (const auto& [text, id] : byText) maxId = std::max(maxId, id);
        const std::size_t n = static_cast<std::size_t>(maxId + 1);
        if (n > byText.size() * 4 + 65536) fail(where, "token ids are too sparse (largest id " + std::to_string(maxId) + ")");
        byId.assign(n, std::string());
        present.assign(n, 0);
        for (const auto& [text, id] : byText) {
            if (!present[static_cast<std::size_t>(id)]) {
                byId[static_cast<std::size_t>(id)] = text;
                present[static_cast<std::size_t>(id)] = 1;
            }
        }
    }

    std::optional<TokenId> find(std::string_view s) const {
        auto it = byText.find(s);
        if (it == byText.end()) return std::nullopt;
        return it->second;
    }

    const std::string* text(TokenId id) const {
        if (id < 0 || static_cast<std::size_t>(id) >= byId.size() || !present[static_cast<std::size_t>(id)]) return nullptr;
        return &byId[static_cast<std::size_t>(id)];
    }
};

Vocabulary readVocabObject(const json& model, const std::string& where) {
    const std::string at = keyPath(where, "vocab");
    const json& vocab = requireMember(model, "vocab", where);
    if (!vocab.is_object()) fail(at, "expected an object of token ids");
    Vocabulary v;
    v.byText.reserve(vocab.size());
    for (auto it = vocab.begin(); it != vocab.end(); ++it) v.byText[it.key()] = tokenId(it.value(), keyPath(at, it.key()));
    v.finish(at);
    return v;
}

std::array<TokenId, 256> byteFallbackIds(const std::function<std::optional<TokenId>(std::string_view)>& find) {
    std::array<TokenId, 256> ids{};
    for (int b = 0; b < 256; ++b) ids[b] = find(byteToken(static_cast<unsigned char>(b))).value_or(-1);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// BPE

class BpeModel final : public Model {
public:
    BpeModel(const json& v, const std::string& where) {
        vocab_ = readVocabObject(v, where);
        unk_ = optionalString(v, "unk_token", where);
        if (auto p = optionalString(v, "continuing_subword_prefix", where); p && !p->empty()) prefix_ = *p;
        if (auto s = optionalString(v, "end_of_word_suffix", where); s && !s->empty()) suffix_ = *s;
        fuseUnk_ = boolMember(v, "fuse_unk", false, where);
        byteFallback_ = boolMember(v, "byte_fallback", false, where);
        ignoreMerges_ = boolMember(v, "ignore_merges", false, where);
        if (const json* d = member(v, "dropout")) {
            const double p = requireNumber(*d, keyPath(where, "dropout"));
            if (!(p >= 0.0 && p <= 1.0)) fail(keyPath(where, "dropout"), "must be between 0 and 1");
            // Dropout only matters for training; encoding always applies every merge.
        }
        readMerges(v, where);
        if (unk_) unkId_ = vocab_.find(*unk_).value_or(-1);
        byteIds_ = byteFallbackIds([&](std::string_view s) { return vocab_.find(s); });

        if (!prefix_ && !suffix_) {
            directChars_.assign(0x800, -1);
            for (const auto& [text, id] : vocab_.byText) {
                if (text.empty()) continue;
                std::size_t i = 0;
                const char32_t c = decodeUtf8(text, i);
                if (i != text.size()) continue;
                if (c < directChars_.size()) directChars_[c] = id;
                else otherChars_[c] = id;
            }
        }
        splitAtSpaceMarks_ = canSplitAtSpaceMarks();
    }

    void tokenize(std::string_view word, std::vector<TokenId>& ids, std::vector<std::string>* tokens) const override {
        if (word.empty()) return;
        const std::size_t first = ids.size();
        if (ignoreMerges_) {
            if (auto id = vocab_.find(word)) {
                ids.push_back(*id);
                if (tokens) tokens->push_back(*vocab_.text(*id));
                return;
            }
        }
        if (splitAtSpaceMarks_) {
            // No merge can join a character to a following space mark (see canSplitAtSpaceMarks),
            // so each part from one space mark run to the next is merged on its own.
            std::size_t start = 0;
            std::size_t pos = word.find(kSpaceMark, 1);
            while (pos != std::string_view::npos) {
                if (!(pos >= 3 && word.compare(pos - 3, 3, kSpaceMark) == 0)) {
                    mergeCached(word.substr(start, pos - start), ids, tokens != nullptr);
                    start = pos;
                }
                pos = word.find(kSpaceMark, pos + 3);
            }
            mergeCached(word.substr(start), ids, tokens != nullptr);
        } else {
            mergeCached(word, ids, tokens != nullptr);
        }
        if (tokens)
            for (std::size_t k = first; k < ids.size(); ++k) tokens->push_back(*vocab_.text(ids[k]));
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocabSize() const override { return vocab_.byText.size(); }
    std::optional<std::string> unkToken() const override { return unk_; }

private:
    void readMerges(const json& v, const std::string& where) {
        const std::string at = keyPath(where, "merges");
        const json* list = member(v, "merges");
        if (list == nullptr) return;
        requireArray(*list, at);
        merges_.reserve(list->size());
        const std::size_t prefixLen = prefix_ ? prefix_->size() : 0;
        std::uint32_t rank = 0;
        std::string joined;
        for (std::size_t k = 0; k < list->size(); ++k) {
            const json& m = (*list)[k];
            const std::string here = indexPath(at, k);
            std::string_view a, b;
            if (m.is_string()) {
                const std::string& line = m.get_ref<const std::string&>();
                if (line.rfind("#version", 0) == 0) continue;
                const std::size_t space = line.find(' ');
                if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
                    fail(here, "a merge must be two tokens separated by one space");
                a = std::string_view(line).substr(0, space);
                b = std::string_view(line).substr(space + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                a = m[0].get_ref<const std::string&>();
                b = m[1].get_ref<const std::string&>();
            } else {
                fail(here, "a merge must be \"a b\" or [\"a\", \"b\"]");
            }
            const auto aId = vocab_.find(a);
            const auto bId = vocab_.find(b);
            if (!aId) fail(here, "token \"" + std::string(a) + "\" is not in the vocabulary");
            if (!bId) fail(here, "token \"" + std::string(b) + "\" is not in the vocabulary");
            joined.assign(a);
            if (b.size() >= prefixLen) joined.append(b.substr(prefixLen));
            const auto newId = vocab_.find(joined);
            if (!newId) fail(here, "merged token \"" + joined + "\" is not in the vocabulary");
            merges_.set(static_cast<std::uint32_t>(*aId), static_cast<std::uint32_t>(*bId),
                        {rank, static_cast<std::uint32_t>(*newId)});
            ++rank;
        }
    }

    // Whether a word may be cut before every space mark that follows another character: true
    // when no vocabulary entry holds a space mark right after another character, since a merge
    // across such a point would have to produce one.
    bool canSplitAtSpaceMarks() const {
        if (prefix_ || suffix_ || !vocab_.find(kSpaceMark)) return false;
        if (unk_ && unk_->size() >= 3 && unk_->compare(unk_->size() - 3, 3, kSpaceMark) == 0) return false;
        for (const auto& [text, id] : vocab_.byText) {
            for (std::size_t pos = text.find(kSpaceMark, 1); pos != std::string::npos; pos = text.find(kSpaceMark, pos + 3))
                if (!(pos >= 3 && text.compare(pos - 3, 3, kSpaceMark) == 0)) return false;
        }
        return true;
    }

    void mergeCached(std::string_view word, std::vector<TokenId>& ids, bool uncached) const {
        if (word.empty()) return;
        if (!uncached && cache_.lookup(word, ids)) return;
        const std::size_t first = ids.size();
        mergeWord(word, ids);
        if (!uncached) cache_.insert(word, ids.data() + first, ids.size() - first);
    }

    std::optional<TokenId> charId(std::string_view s, char32_t c) const {
        if (!directChars_.empty()) {
            if (c < directChars_.size()) {
                const TokenId id = directChars_[c];
                return id >= 0 ? std::optional<TokenId>(id) : std::nullopt;
            }
            auto it = otherChars_.find(c);
            return it == otherChars_.end() ? std::nullopt : std::optional<TokenId>(it->second);
        }
        return vocab_.find(s);
    }

    // The initial symbols of a word: one per character, byte fallbacks, unknown pieces.
    void initialSymbols(std::string_view w, std::vector<TokenId>& syms) const {
        TokenId pendingUnk = -1;
        std::string affixed;
        std::size_t i = 0;
        while (i < w.size()) {
            const std::size_t start = i;
            const char32_t c = decodeUtf8(w, i);
            std::string_view s = w.substr(start, i - start);
            std::optional<TokenId> id;
            if (prefix_ || suffix_) {
                affixed.clear();
                if (start > 0 && prefix_) affixed += *prefix_;
                affixed.append(s);
                if (i == w.size() && suffix_) affixed += *suffix_;
                s = affixed;
                id = vocab_.find(s);
            } else {
                id = charId(s, c);
            }
            if (id) {
                if (pendingUnk >= 0) {
                    syms.push_back(pendingUnk);
                    pendingUnk = -1;
                }
                syms.push_back(*id);
                continue;
            }
            if (byteFallback_) {
                bool all = true;
                for (char b : s) all = all && byteIds_[static_cast<unsigned char>(b)] >= 0;
                if (all) {
                    for (char b : s) syms.push_back(byteIds_[static_cast<unsigned char>(b)]);
                    continue;
                }
            }
            if (unk_) {
                if (unkId_ < 0) throw TokenizerError("the unknown token \"" + *unk_ + "\" is not in the vocabulary");
                if (pendingUnk >= 0 && !fuseUnk_) syms.push_back(pendingUnk);
                pendingUnk = unkId_;
            }
            // Without an unknown token the character is dropped.
        }
        if (pendingUnk >= 0) syms.push_back(pendingUnk);
    }

    std::uint32_t rankOf(TokenId a, TokenId b) const {
        const PairMap::Value* m = merges_.find(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
        return m ? m->first : kNoRank;
    }

    void mergeWord(std::string_view w, std::vector<TokenId>& ids) const {
        thread_local std::vector<TokenId> syms;
        syms.clear();
        initialSymbols(w, syms);
        if (syms.size() > 1 && merges_.size() > 0) {
            if (syms.size() <= kSmallWord) mergeSmall(syms);
            else mergeLarge(syms);
        }
        ids.insert(ids.end(), syms.begin(), syms.end());
    }

    // Repeatedly applies the lowest-ranked merge, leftmost first.
    void mergeSmall(std::vector<TokenId>& syms) const {
        std::uint32_t ranks[kSmallWord];
        std::size_t n = syms.size();
        for (std::size_t k = 0; k + 1 < n; ++k) ranks[k] = rankOf(syms[k], syms[k + 1]);
        while (n > 1) {
            std::size_t best = 0;
            for (std::size_t k = 1; k + 1 < n; ++k)
                if (ranks[k] < ranks[best]) best = k;
            if (ranks[best] == kNoRank) break;
            syms[best] = static_cast<TokenId>(
                merges_.find(static_cast<std::uint32_t>(syms[best]), static_cast<std::uint32_t>(syms[best + 1]))->second);
            for (std::size_t k = best + 1; k + 1 < n; ++k) syms[k] = syms[k + 1];
            for (std::size_t k = best + 1; k + 2 < n; ++k) ranks[k] = ranks[k + 1];
            --n;
            if (best > 0) ranks[best - 1] = rankOf(syms[best - 1], syms[best]);
            if (best + 1 < n) ranks[best] = rankOf(syms[best], syms[best + 1]);
        }
        syms.resize(n);
    }

    // The same with a priority queue over a linked list, for long words.
    void mergeLarge(std::vector<TokenId>& syms) const {
        struct Node {
            TokenId id;
            std::int32_t prev, next;
            bool alive;
        };
        struct Entry {
            std::uint32_t rank;
            std::int32_t pos;
            TokenId newId;
            bool operator>(const Entry& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        const auto n = static_cast<std::int32_t>(syms.size());
        std::vector<Node> nodes(static_cast<std::size_t>(n));
        for (std::int32_t k = 0; k < n; ++k) nodes[static_cast<std::size_t>(k)] = {syms[static_cast<std::size_t>(k)], k - 1, k + 1 < n ? k + 1 : -1, true};
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
        auto push = [&](std::int32_t pos) {
            const Node& a = nodes[static_cast<std::size_t>(pos)];
            if (a.next < 0) return;
            const PairMap::Value* m = merges_.find(static_cast<std::uint32_t>(a.id),
                                                   static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(a.next)].id));
            if (m) queue.push({m->first, pos, static_cast<TokenId>(m->second)});
        };
        for (std::int32_t k = 0; k + 1 < n; ++k) push(k);
        while (!queue.empty()) {
            const Entry top = queue.top();
            queue.pop();
            Node& a = nodes[static_cast<std::size_t>(top.pos)];
            if (!a.alive || a.next < 0) continue;
            Node& b = nodes[static_cast<std::size_t>(a.next)];
            // Skip entries made stale by earlier merges.
            const PairMap::Value* m = merges_.find(static_cast<std::uint32_t>(a.id), static_cast<std::uint32_t>(b.id));
            if (!m || static_cast<TokenId>(m->second) != top.newId) continue;
            a.id = top.newId;
            b.alive = false;
            a.next = b.next;
            if (b.next >= 0) nodes[static_cast<std::size_t>(b.next)].prev = top.pos;
            if (a.prev >= 0) push(a.prev);
            push(top.pos);
        }
        syms.clear();
        for (std::int32_t k = 0; k >= 0; k = nodes[static_cast<std::size_t>(k)].next) syms.push_back(nodes[static_cast<std::size_t>(k)].id);
    }

    static constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kSmallWord = 48;

    Vocabulary vocab_;
    PairMap merges_;
    std::optional<std::string> unk_, prefix_, suffix_;
    TokenId unkId_ = -1;
    bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
    std::array<TokenId, 256> byteIds_{};
    std::vector<TokenId> directChars_;
    std::unordered_map<char32_t, TokenId> otherChars_;
    bool splitAtSpaceMarks_ = false;
    WordCache cache_;
};

// ---------------------------------------------------------------------------------------------
// WordPiece

class WordPieceModel final : public Model {
public:
    WordPieceModel(const json& v, const std::string& where) {
        vocab_ = readVocabObject(v, where);
        unk_ = optionalString(v, "unk_token", where).value_or("[UNK]");
        prefix_ = optionalString(v, "continuing_subword_prefix", where).value_or("##");
        const std::int64_t maxChars = integerMember(v, "max_input_chars_per_word", 100, where);
        if (maxChars < 0) fail(keyPath(where, "max_input_chars_per_word"), "must not be negative");
        maxChars_ = static_cast<std::size_t>(maxChars);
        std::vector<std::pair<std::string_view, std::int32_t>> entries;
        entries.reserve(vocab_.byText.size());
        for (const auto& [text, id] : vocab_.byText) entries.emplace_back(text, id);
        trie_.build(std::move(entries));
        prefixNode_ = trie_.walk(prefix_);
    }

    void tokenize(std::string_view word, std::vector<TokenId>& ids, std::vector<std::string>* tokens) const override {
        if (word.empty()) return;
        if (!tokens) {
            if (cache_.lookup(word, ids)) return;
            const std::size_t first = ids.size();
            split(word, ids, nullptr);
            cache_.insert(word, ids.data() + first, ids.size() - first);
            return;
        }
        split(word, ids, tokens);
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocabSize() const override { return vocab_.byText.size(); }
    std::optional<std::string> unkToken() const override { return unk_; }

private:
    // Greedy longest pieces from the left; a word with a piece the vocabulary lacks, or too
    // long, is the unknown token.
    void split(std::string_view word, std::vector<TokenId>& ids, std::vector<std::string>* tokens) const {
        if (unicode::codePointCount(word) > maxChars_) {
            pushUnk(ids, tokens);
            return;
        }
        const std::size_t first = ids.size();
        const std::size_t firstToken = tokens ? tokens->size() : 0;
        std::size_t start = 0;
        while (start < word.size()) {
            std::pair<std::size_t, std::int32_t> found{0, ByteTrie::kNone};
            if (start == 0) found = trie_.longestPrefix(word);
            else if (prefixNode_ >= 0) found = trie_.longestPrefix(word.substr(start), static_cast<std::uint32_t>(prefixNode_));
            if (found.first == 0) {
                ids.resize(first);
                if (tokens) tokens->resize(firstToken);
                pushUnk(ids, tokens);
                return;
            }
            ids.push_back(found.second);
            if (tokens) tokens->push_back((start > 0 ? prefix_ : std::string()) + std::string(word.substr(start, found.first)));
            start += found.first;
        }
    }

    void pushUnk(std::vector<TokenId>& ids, std::vector<std::string>* tokens) const {
        const auto id = vocab_.find(unk_);
        if (!id) throw TokenizerError("the unknown token \"" + unk_ + "\" is not in the vocabulary");
        ids.push_back(*id);
        if (tokens) tokens->push_back(unk_);
    }

    Vocabulary vocab_;
    std::string unk_, prefix_;
    std::size_t maxChars_ = 100;
    ByteTrie trie_;
    std::int64_t prefixNode_ = -1;
    WordCache cache_;
};

// ---------------------------------------------------------------------------------------------
// WordLevel

class WordLevelModel final : public Model {
public:
    WordLevelModel(const json& v, const std::string& where) {
        vocab_ = readVocabObject(v, where);
        unk_ = optionalString(v, "unk_token", where).value_or("<unk>");
    }

    void tokenize(std::string_view word, std::vector<TokenId>& ids, std::vector<std::string>* tokens) const override {
        if (word.empty()) return;
        if (auto id = vocab_.find(word)) {
            ids.push_back(*id);
            if (tokens) tokens->emplace_back(word);
            return;
        }
        const auto id = vocab_.find(unk_);
        if (!id) throw TokenizerError("the unknown token \"" + unk_ + "\" is not in the vocabulary");
        ids.push_back(*id);
        if (tokens) tokens->push_back(unk_);
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override { return vocab_.find(token); }
    const std::string* idToToken(TokenId id) const override { return vocab_.text(id); }
    std::size_t vocabSize() const override { return vocab_.byText.size(); }
    std::optional<std::string> unkToken() const override { return unk_; }

private:
    Vocabulary vocab_;
    std::string unk_;
};

// ---------------------------------------------------------------------------------------------
// Unigram

class UnigramModel final : public Model {
public:
    UnigramModel(const json& v, const std::string& where) {
        const std::string at = keyPath(where, "vocab");
        const json& list = requireArray(requireMember(v, "vocab", where), at);
        if (list.empty()) fail(at, "the vocabulary is empty");
        pieces_.reserve(list.size());
        scores_.reserve(list.size());
        ids_.reserve(list.size());
        minScore_ = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < list.size(); ++k) {
            const json& e = list[k];
            const std::string here = indexPath(at, k);
            if (!e.is_array() || e.size() != 2) fail(here, "expected [piece, score]");
            const std::string& piece = requireString(e[0], indexPath(here, 0));
            const double score = requireNumber(e[1], indexPath(here, 1));
            if (!std::isfinite(score)) fail(indexPath(here, 1), "the score is not finite");
            pieces_.emplace_back(piece, score);
            scores_.push_back(score);
            ids_[piece] = static_cast<TokenId>(k);
            minScore_ = std::min(minScore_, score);
        }
        if (const json* u = member(v, "unk_id")) {
            const std::int64_t id = requireInteger(*u, keyPath(where, "unk_id"));
            if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size())
                fail(keyPath(where, "unk_id"), "is not an id of the vocabulary");
            unkId_ = static_cast<TokenId>(id);
        }
        byteFallback_ = boolMember(v, "byte_fallback", false, where);
        byteIds_ = byteFallbackIds([&](std::string_view s) -> std::optional<TokenId> {
            auto it = ids_.find(s);
            return it == ids_.end() ? std::nullopt : std::optional<TokenId>(it->second);
        });
        std::vector<std::pair<std::string_view, std::int32_t>> entries;
        entries.reserve(pieces_.size());
        for (const auto& [piece, id] : ids_) entries.emplace_back(piece, id);
        trie_.build(std::move(entries));
    }

    void tokenize(std::string_view word, std::vector<TokenId>& ids, std::vector<std::string>* tokens) const override {
        if (word.empty()) return;
        if (!tokens && cache_.lookup(word, ids)) return;
        const std::size_t first = ids.size();
        thread_local std::vector<Part> parts;
        parts.clear();
        bestPath(word, parts);
        for (const auto& [b, e, known] : parts) {
            const std::string_view piece = word.substr(b, e - b);
            // A piece the trie matched is in the vocabulary under the trie's id.
            if (known >= 0) {
                ids.push_back(known);
                if (tokens) tokens->emplace_back(piece);
                continue;
            }
            auto it = ids_.find(piece);
            if (it != ids_.end()) {
                ids.push_back(it->second);
                if (tokens) tokens->emplace_back(piece);
                continue;
            }
            if (byteFallback_) {
                bool all = true;
                for (char c : piece) all = all && byteIds_[static_cast<unsigned char>(c)] >= 0;
                if (all) {
                    for (char c : piece) {
                        ids.push_back(byteIds_[static_cast<unsigned char>(c)]);
                        if (tokens) tokens->push_back(byteToken(static_cast<unsigned char>(c)));
                    }
                    continue;
                }
            }
            if (!unkId_) throw TokenizerError("the text holds a piece the vocabulary lacks and there is no unknown token");
            ids.push_back(*unkId_);
            if (tokens) tokens->emplace_back(piece);
        }
        if (!tokens) cache_.insert(word, ids.data() + first, ids.size() - first);
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override {
        auto it = ids_.find(token);
        return it == ids_.end() ? std::nullopt : std::optional<TokenId>(it->second);
    }
    const std::string* idToToken(TokenId id) const override {
        if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
        return &pieces_[static_cast<std::size_t>(id)].first;
    }
    std::size_t vocabSize() const override { return pieces_.size(); }
    std::optional<std::string> unkToken() const override {
        if (!unkId_) return std::nullopt;
        return pieces_[static_cast<std::size_t>(*unkId_)].first;
    }

private:
    static constexpr double kUnkPenalty = 10.0;

    // A byte range of the segmentation and the id the trie gave it (-1: unknown pieces).
    struct Part {
        std::size_t begin, end;
        TokenId id;
    };

    // Viterbi segmentation into byte ranges; consecutive unknown pieces are fused.
    void bestPath(std::string_view s, std::vector<Part>& parts) const {
        struct Best {
            TokenId id = -1;
            double score = 0;
            std::int64_t startsAt = -1;
        };
        const std::size_t n = s.size();
        thread_local std::vector<Best> best;
        best.assign(n + 1, Best{});
        const double unkScore = minScore_ - kUnkPenalty;
        std::size_t start = 0;
        while (start < n) {
            const double here = best[start].score;
            std::size_t next = start;
            decodeUtf8(s, next);
            const std::size_t charLen = next - start;
            bool singleChar = false;
            trie_.forEachPrefix(s.substr(start), [&](std::size_t len, std::int32_t id) {
                Best& target = best[start + len];
                const double candidate = scores_[static_cast<std::size_t>(id)] + here;
                if (target.startsAt < 0 || candidate > target.score) {
                    target = {id, candidate, static_cast<std::int64_t>(start)};
                }
                if (len == charLen) singleChar = true;
            });
            if (!singleChar) {
                if (!unkId_) throw TokenizerError("the text holds a character the vocabulary lacks and there is no unknown token");
                Best& target = best[start + charLen];
                const double candidate = unkScore + here;
                if (target.startsAt < 0 || candidate > target.score) target = {*unkId_, candidate, static_cast<std::int64_t>(start)};
            }
            start = next;
        }
        // Walk back from the end.
        std::size_t end = n;
        std::size_t fusedEnd = 0;
        bool inUnk = false;
        while (end > 0) {
            const Best& node = best[end];
            const auto from = static_cast<std::size_t>(node.startsAt);
            if (unkId_ && node.id == *unkId_) {
                if (!inUnk) {
                    fusedEnd = end;
                    inUnk = true;
                }
            } else {
                if (inUnk) {
                    parts.push_back({end, fusedEnd, -1});
                    inUnk = false;
                }
                parts.push_back({from, end, node.id});
            }
            end = from;
        }
        if (inUnk) parts.push_back({0, fusedEnd, -1});
        std::reverse(parts.begin(), parts.end());
    }

    std::vector<std::pair<std::string, double>> pieces_;
    std::vector<double> scores_;  // the pieces' scores, packed for the segmentation
    StringMap<TokenId> ids_;
    ByteTrie trie_;
    std::optional<TokenId> unkId_;
    double minScore_ = 0;
    bool byteFallback_ = false;
    std::array<TokenId, 256> byteIds_{};
    WordCache cache_;
};

}  // namespace

std::unique_ptr<Model> makeModel(const json& v, const std::string& where) {
    requireObject(v, where);
    std::string type;
    if (const json* t = member(v, "type")) {
        type = requireString(*t, keyPath(where, "type"));
    } else {
        // Older files leave the type out; tell the models apart by their fields.
        const json* vocab = member(v, "vocab");
        if (member(v, "merges")) type = "BPE";
        else if (vocab && vocab->is_array()) type = "Unigram";
        else if (member(v, "continuing_subword_prefix") || member(v, "max_input_chars_per_word")) type = "WordPiece";
        else if (vocab) type = "WordLevel";
        else fail(where, "cannot tell the model type");
    }
    if (type == "BPE") return std::make_unique<BpeModel>(v, where);
    if (type == "WordPiece") return std::make_unique<WordPieceModel>(v, where);
    if (type == "WordLevel") return std::make_unique<WordLevelModel>(v, where);
    if (type == "Unigram") return std::make_unique<UnigramModel>(v, where);
    fail(keyPath(where, "type"), "unsupported model \"" + type + "\"");
}

}  // namespace text::detail
