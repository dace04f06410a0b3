#include "ui/main/Markdown.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include <cstdint>
#include <list>

namespace quorlan::ui {

// ---- Blocks ---------------------------------------------------------------------------

namespace {

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString trimLineBreaks(const QString& s) {
    qsizetype start = 0, end = s.size();
    while (start < end && isLineBreak(s[start])) ++start;
    while (end > start && isLineBreak(s[end - 1])) --end;
    return s.mid(start, end - start);
}

}  // namespace

std::vector<MarkdownBlock> parseBlocks(const QString& text) {
    static const QRegularExpression fence(QStringLiteral("```(\\w*)\\n([\\s\\S]*?)```"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    std::vector<MarkdownBlock> blocks;
    qsizetype end = 0;
    if (fence.isValid()) {
        QRegularExpressionMatchIterator it = fence.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            if (end < m.capturedStart()) {
                const QString prose = text.mid(end, m.capturedStart() - end).trimmed();
                if (!prose.isEmpty()) blocks.push_back({MarkdownBlock::Kind::text, std::nullopt, prose});
            }
            MarkdownBlock code;
            code.kind = MarkdownBlock::Kind::code;
            if (m.capturedLength(1) > 0) code.language = m.captured(1);
            code.text = trimLineBreaks(m.captured(2));
            blocks.push_back(std::move(code));
            end = m.capturedEnd();
        }
    }
    if (end < text.size()) {
        const QString prose = text.mid(end).trimmed();
        if (!prose.isEmpty()) blocks.push_back({MarkdownBlock::Kind::text, std::nullopt, prose});
    }
    if (blocks.empty()) blocks.push_back({MarkdownBlock::Kind::text, std::nullopt, text});
    return blocks;
}

// ---- Inline syntax --------------------------------------------------------------------

namespace {

struct Node {
    enum class Type { text, emphasis, strong, strikethrough, code, link };
    Type type = Type::text;
    QString text;
    QString url;
    bool mark = false;  // a delimiter run or a "[": never merged with neighbouring text
    std::list<Node> children;
};
using Nodes = std::list<Node>;

struct Delimiter {
    Nodes::iterator node;
    QChar ch;
    int count = 0;
    int original = 0;
    bool canOpen = false;
    bool canClose = false;
};

struct Bracket {
    Nodes::iterator node;
    size_t delimiterBottom = 0;
    bool active = true;
};

bool isAsciiPunctuation(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool isPunctuation(QChar c) { return isAsciiPunctuation(c) || (c.unicode() > 0x7F && (c.isPunct() || c.isSymbol())); }

bool isWhite(QChar c) { return c.isSpace(); }

class InlineParser {
public:
    explicit InlineParser(const QString& text) : s_(text) {}

    Nodes parse() {
        Nodes out;
        nodes_ = &out;
        qsizetype i = 0;
        while (i < s_.size()) {
            const QChar c = s_[i];
            switch (c.unicode()) {
            case '\\': i = escape(i); break;
            case '`': i = codeSpan(i); break;
            case '*':
            case '_':
            case '~': i = delimiterRun(i); break;
            case '[':
                addMark(QStringLiteral("["));
                brackets_.push_back({std::prev(nodes_->end()), delimiters_.size(), true});
                ++i;
                break;
            case ']': i = closeBracket(i); break;
            case '<': i = autolink(i); break;
            case '&': i = entity(i); break;
            default: i = plain(i); break;
            }
        }
        processEmphasis(0);
        return out;
    }

private:
    void addText(const QString& text) {
        if (!nodes_->empty() && nodes_->back().type == Node::Type::text && !nodes_->back().mark) {
            nodes_->back().text += text;
            return;
        }
        Node n;
        n.text = text;
        nodes_->push_back(std::move(n));
    }

    void addMark(const QString& text) {
        Node n;
        n.text = text;
        n.mark = true;
        nodes_->push_back(std::move(n));
    }

    qsizetype plain(qsizetype i) {
        qsizetype j = i + 1;
        while (j < s_.size()) {
            const char16_t u = s_[j].unicode();
            if (u == '\\' || u == '`' || u == '*' || u == '_' || u == '~' || u == '[' || u == ']' || u == '<' || u == '&')
                break;
            ++j;
        }
        addText(s_.mid(i, j - i));
        return j;
    }

    qsizetype escape(qsizetype i) {
        if (i + 1 < s_.size() && isAsciiPunctuation(s_[i + 1])) {
            addText(QString(s_[i + 1]));
            return i + 2;
        }
        if (i + 1 < s_.size() && s_[i + 1] == QLatin1Char('\n')) {  // a hard line break
            addText(QStringLiteral("\n"));
            return i + 2;
        }
        addText(QStringLiteral("\\"));
        return i + 1;
    }

    qsizetype runLength(qsizetype i, QChar c) const {
        qsizetype j = i;
        while (j < s_.size() && s_[j] == c) ++j;
        return j - i;
    }

    qsizetype codeSpan(qsizetype i) {
        const qsizetype n = runLength(i, QLatin1Char('`'));
        qsizetype j = i + n;
        while (j < s_.size()) {
            if (s_[j] != QLatin1Char('`')) {
                ++j;
                continue;
            }
            const qsizetype m = runLength(j, QLatin1Char('`'));
            if (m == n) {
                QString content = s_.mid(i + n, j - i - n);
                const bool allSpaces = std::all_of(content.begin(), content.end(), [](QChar ch) { return ch == QLatin1Char(' '); });
                if (content.size() >= 2 && content.front() == QLatin1Char(' ') && content.back() == QLatin1Char(' ') && !allSpaces)
                    content = content.mid(1, content.size() - 2);
                Node node;
                node.type = Node::Type::code;
                node.text = content;
                nodes_->push_back(std::move(node));
                return j + m;
            }
            j += m;
        }
        addText(s_.mid(i, n));
        return i + n;
    }

    qsizetype delimiterRun(qsizetype i) {
        const QChar c = s_[i];
        const qsizetype n = runLength(i, c);
        const QChar before = i > 0 ? s_[i - 1] : QChar(' ');
        const QChar after = i + n < s_.size() ? s_[i + n] : QChar(' ');
        const bool leftFlanking =
            !isWhite(after) && (!isPunctuation(after) || isWhite(before) || isPunctuation(before));
        const bool rightFlanking =
            !isWhite(before) && (!isPunctuation(before) || isWhite(after) || isPunctuation(after));
        Delimiter d;
        d.ch = c;
        d.count = d.original = int(n);
        if (c == QLatin1Char('_')) {
            d.canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
            d.canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
        } else {
            d.canOpen = leftFlanking;
            d.canClose = rightFlanking;
        }
        if (c == QLatin1Char('~') && n > 2) d.canOpen = d.canClose = false;  // only ~ and ~~ strike
        addMark(s_.mid(i, n));
        d.node = std::prev(nodes_->end());
        if (d.canOpen || d.canClose) delimiters_.push_back(d);
        return i + n;
    }

    static constexpr int kMaxLinkParens = 32;

    // "(destination "title")" right after a "]"; the end of the ")" and the destination.
    bool inlineLinkTail(qsizetype i, qsizetype& end, QString& destination) const {
        if (i >= s_.size() || s_[i] != QLatin1Char('(')) return false;
        qsizetype j = skipSpace(i + 1);
        destination.clear();
        if (j < s_.size() && s_[j] == QLatin1Char('<')) {
            ++j;
            while (j < s_.size() && s_[j] != QLatin1Char('>')) {
                if (s_[j] == QLatin1Char('\n') || s_[j] == QLatin1Char('<')) return false;
                if (s_[j] == QLatin1Char('\\') && j + 1 < s_.size() && isAsciiPunctuation(s_[j + 1])) ++j;
                destination += s_[j++];
            }
            if (j >= s_.size()) return false;
            ++j;
        } else {
            int depth = 0;
            while (j < s_.size()) {
                const QChar c = s_[j];
                if (isWhite(c) || c.unicode() < 0x20) break;
                if (c == QLatin1Char('\\') && j + 1 < s_.size() && isAsciiPunctuation(s_[j + 1])) {
                    destination += s_[j + 1];
                    j += 2;
                    continue;
                }
                // nesting is bounded, so a run of unclosed "](" is not scanned to the end each time
                if (c == QLatin1Char('(') && ++depth > kMaxLinkParens) return false;
                if (c == QLatin1Char(')')) {
                    if (depth == 0) break;
                    --depth;
                }
                destination += c;
                ++j;
            }
            if (depth != 0) return false;
        }
        const qsizetype beforeTitle = j;
        j = skipSpace(j);
        if (j < s_.size() && j > beforeTitle &&
            (s_[j] == QLatin1Char('"') || s_[j] == QLatin1Char('\'') || s_[j] == QLatin1Char('('))) {
            const QChar close = s_[j] == QLatin1Char('(') ? QChar(')') : s_[j];
            ++j;
            while (j < s_.size() && s_[j] != close) {
                if (s_[j] == QLatin1Char('\\') && j + 1 < s_.size()) ++j;
                ++j;
            }
            if (j >= s_.size()) return false;
            j = skipSpace(j + 1);
        }
        if (j >= s_.size() || s_[j] != QLatin1Char(')')) return false;
        end = j + 1;
        return true;
    }

    qsizetype skipSpace(qsizetype j) const {
        bool newline = false;
        while (j < s_.size() && (s_[j] == QLatin1Char(' ') || s_[j] == QLatin1Char('\t') ||
                                 (s_[j] == QLatin1Char('\n') && !newline))) {
            if (s_[j] == QLatin1Char('\n')) newline = true;
            ++j;
        }
        return j;
    }

    qsizetype closeBracket(qsizetype i) {
        if (brackets_.empty()) {
            addText(QStringLiteral("]"));
            return i + 1;
        }
        Bracket opener = brackets_.back();
        brackets_.pop_back();
        qsizetype end = 0;
        QString destination;
        if (!opener.active || !inlineLinkTail(i + 1, end, destination)) {
            addText(QStringLiteral("]"));
            return i + 1;
        }
        processEmphasis(opener.delimiterBottom);
        delimiters_.resize(std::min(delimiters_.size(), opener.delimiterBottom));
        Node link;
        link.type = Node::Type::link;
        link.url = destination;
        link.children.splice(link.children.end(), *nodes_, std::next(opener.node), nodes_->end());
        *opener.node = std::move(link);
        for (Bracket& b : brackets_) b.active = false;  // no links inside links
        return end;
    }

    qsizetype autolink(qsizetype i) {
        static const QRegularExpression uri(QStringLiteral("\\G<([A-Za-z][A-Za-z0-9+.\\-]{1,31}:[^\\s<>\\x00-\\x20]*)>"));
        static const QRegularExpression email(QStringLiteral(
            "\\G<([A-Za-z0-9.!#$%&'*+/=?^_`{|}~\\-]+@[A-Za-z0-9](?:[A-Za-z0-9\\-]{0,61}[A-Za-z0-9])?"
            "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9\\-]{0,61}[A-Za-z0-9])?)*)>"));
        // Neither form holds a space, a control, "<" or ">" before its closing ">": match within
        // that span only (a match over the whole reply checks all of it each time).
        qsizetype close = i + 1;
        while (close < s_.size() && s_[close] != QLatin1Char('>') && s_[close] != QLatin1Char('<') &&
               s_[close].unicode() > 0x20)
            ++close;
        const QStringView span = close < s_.size() && s_[close] == QLatin1Char('>')
                                     ? QStringView(s_).mid(i, close - i + 1)
                                     : QStringView();
        for (const QRegularExpression* pattern : {&uri, &email}) {
            if (span.isEmpty()) break;
            const QRegularExpressionMatch m = pattern->match(span, 0, QRegularExpression::NormalMatch,
                                                             QRegularExpression::AnchorAtOffsetMatchOption);
            if (!m.hasMatch()) continue;
            Node link;
            link.type = Node::Type::link;
            link.url = (pattern == &email ? QStringLiteral("mailto:") : QString()) + m.captured(1);
            Node label;
            label.text = m.captured(1);
            link.children.push_back(std::move(label));
            nodes_->push_back(std::move(link));
            return i + m.capturedEnd();
        }
        addText(QStringLiteral("<"));
        return i + 1;
    }

    qsizetype entity(qsizetype i) {
        static const QRegularExpression pattern(
            QStringLiteral("\\G&(?:#([0-9]{1,7})|#[xX]([0-9A-Fa-f]{1,6})|([A-Za-z][A-Za-z0-9]{1,31}));"));
        static const QHash<QString, QString> named = {
            {"amp", "&"},        {"lt", "<"},         {"gt", ">"},          {"quot", "\""},
            {"apos", "'"},       {"nbsp", "\u00A0"},  {"copy", "\u00A9"},   {"reg", "\u00AE"},
            {"trade", "\u2122"}, {"hellip", "\u2026"}, {"mdash", "\u2014"}, {"ndash", "\u2013"},
            {"middot", "\u00B7"}, {"times", "\u00D7"}, {"rarr", "\u2192"},  {"larr", "\u2190"},
        };
        // the longest reference, "&" + 32 name characters + ";", fits in 40
        const QRegularExpressionMatch m = pattern.match(QStringView(s_).mid(i, 40), 0, QRegularExpression::NormalMatch,
                                                        QRegularExpression::AnchorAtOffsetMatchOption);
        if (m.hasMatch()) {
            uint code = 0;
            bool numeric = false;
            if (m.capturedLength(1) > 0) code = m.captured(1).toUInt(&numeric, 10);
            if (m.capturedLength(2) > 0) code = m.captured(2).toUInt(&numeric, 16);
            if (numeric) {
                if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
                const char32_t c32 = code;
                addText(QString::fromUcs4(&c32, 1));
                return i + m.capturedEnd();
            }
            const auto it = named.find(m.captured(3));
            if (it != named.end()) {
                addText(*it);
                return i + m.capturedEnd();
            }
        }
        addText(QStringLiteral("&"));
        return i + 1;
    }

    // Delimiters at `bottom` and above, matched closer by closer. They keep their places while
    // matching (the used ones are unlinked, then dropped together), and a search that found no
    // opener for a kind of closer is not repeated below the same point: linear in the number
    // of delimiters.
    void processEmphasis(size_t bottom) {
        const size_t n = delimiters_.size();
        if (bottom >= n) return;
        constexpr size_t kNone = SIZE_MAX;
        // neighbours and marks of the delimiters from `bottom` on (indices stay those of delimiters_)
        std::vector<size_t> prevOf(n - bottom), nextOf(n - bottom);
        std::vector<char> removed(n - bottom, 0);
        auto prev = [&](size_t i) -> size_t& { return prevOf[i - bottom]; };
        auto next = [&](size_t i) -> size_t& { return nextOf[i - bottom]; };
        for (size_t i = bottom; i < n; ++i) {
            prev(i) = i == bottom ? kNone : i - 1;
            next(i) = i + 1;
        }
        auto unlink = [&](size_t i) {
            removed[i - bottom] = 1;
            if (prev(i) != kNone) next(prev(i)) = next(i);
            if (next(i) < n) prev(next(i)) = prev(i);
        };
        // per kind of closer: openers at or below this place were all refused (kNone: none yet)
        // '*' and '_': whether the closer can open, times its run length modulo 3; '~': its length
        size_t floor[3][6];
        for (auto& row : floor)
            for (size_t& f : row) f = kNone;
        auto kindOf = [](const Delimiter& d) -> std::pair<int, int> {
            if (d.ch == QLatin1Char('~')) return {2, d.count == 2 ? 1 : 0};
            return {d.ch == QLatin1Char('*') ? 0 : 1, (d.canOpen ? 3 : 0) + d.original % 3};
        };
        size_t closer = bottom;
        while (closer < n) {
            Delimiter& d = delimiters_[closer];
            if (!d.canClose || d.count == 0) {
                closer = next(closer);
                continue;
            }
            const auto [kc, kk] = kindOf(d);
            const size_t stop = floor[kc][kk];
            std::optional<size_t> opener;
            for (size_t o = prev(closer); o != kNone && (stop == kNone || o > stop); o = prev(o)) {
                const Delimiter& od = delimiters_[o];
                if (od.ch != d.ch || !od.canOpen || od.count == 0) continue;
                if (d.ch == QLatin1Char('~')) {
                    if (od.count != d.count) continue;
                } else if ((od.canClose || d.canOpen) && (od.original + d.original) % 3 == 0 &&
                           !(od.original % 3 == 0 && d.original % 3 == 0)) {
                    continue;
                }
                opener = o;
                break;
            }
            if (!opener) {
                floor[kc][kk] = prev(closer);
                const size_t after = next(closer);
                if (!d.canOpen) unlink(closer);
                closer = after;
                continue;
            }
            Delimiter& o = delimiters_[*opener];
            int use = 0;
            Node wrap;
            if (d.ch == QLatin1Char('~')) {
                use = d.count;
                wrap.type = Node::Type::strikethrough;
            } else {
                use = o.count >= 2 && d.count >= 2 ? 2 : 1;
                wrap.type = use == 2 ? Node::Type::strong : Node::Type::emphasis;
            }
            o.count -= use;
            d.count -= use;
            o.node->text.chop(use);
            d.node->text.remove(0, use);
            // the nodes between opener and closer become the new node's children
            Nodes& list = *nodes_;
            wrap.children.splice(wrap.children.end(), list, std::next(o.node), d.node);
            list.insert(d.node, std::move(wrap));
            for (size_t b = next(*opener); b != closer; b = next(b)) unlink(b);
            if (o.count == 0) {
                list.erase(o.node);
                unlink(*opener);
            }
            if (d.count == 0) {
                list.erase(d.node);
                const size_t after = next(closer);
                unlink(closer);
                closer = after;
            }
        }
        size_t kept = bottom;
        for (size_t i = bottom; i < n; ++i)
            if (!removed[i - bottom]) delimiters_[kept++] = delimiters_[i];
        delimiters_.resize(kept);
    }

    const QString& s_;
    Nodes* nodes_ = nullptr;
    std::vector<Delimiter> delimiters_;
    std::vector<Bracket> brackets_;
};

void flatten(const Nodes& nodes, InlineSpan style, std::vector<InlineSpan>& out) {
    for (const Node& n : nodes) {
        InlineSpan s = style;
        switch (n.type) {
        case Node::Type::text:
        case Node::Type::code:
            if (n.text.isEmpty()) break;
            s.text = n.text;
            s.code = n.type == Node::Type::code;
            if (!out.empty()) {
                InlineSpan& last = out.back();
                InlineSpan probe = last;
                probe.text = s.text;
                if (probe == s) {
                    last.text += s.text;
                    break;
                }
            }
            out.push_back(std::move(s));
            break;
        case Node::Type::emphasis: s.emphasis = true; flatten(n.children, s, out); break;
        case Node::Type::strong: s.strong = true; flatten(n.children, s, out); break;
        case Node::Type::strikethrough: s.strikethrough = true; flatten(n.children, s, out); break;
        case Node::Type::link: s.link = n.url; flatten(n.children, s, out); break;
        }
    }
}

}  // namespace

std::vector<InlineSpan> parseInline(const QString& text) {
    InlineParser parser(text);
    const Nodes nodes = parser.parse();
    std::vector<InlineSpan> spans;
    flatten(nodes, InlineSpan{}, spans);
    return spans;
}

QString spansToRichText(const std::vector<InlineSpan>& spans, const QString& codeBackground) {
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const InlineSpan& s : spans) {
        QString piece = s.text.toHtmlEscaped();
        if (s.code)
            piece = QStringLiteral("<code style=\"background-color: %1;\">").arg(codeBackground.toHtmlEscaped()) + piece +
                    QStringLiteral("</code>");
        if (s.strikethrough) piece = QStringLiteral("<s>") + piece + QStringLiteral("</s>");
        if (s.emphasis) piece = QStringLiteral("<i>") + piece + QStringLiteral("</i>");
        if (s.strong) piece = QStringLiteral("<b>") + piece + QStringLiteral("</b>");
        if (!s.link.isEmpty())
            piece = QStringLiteral("<a href=\"%1\">").arg(s.link.toHtmlEscaped()) + piece + QStringLiteral("</a>");
        html += piece;
    }
    html += QStringLiteral("</span>");
    return html;
}

bool isOpenableLink(const QString& destination) {
    const QUrl url(destination, QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

}  // namespace quorlan::ui
