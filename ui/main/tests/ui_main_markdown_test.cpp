// Reply rendering: the fence split, inline Markdown, the rich text it becomes, which links
// open, the block model's in-place updates, and the chips' flow layout.
#include "ui/main/FlowLayout.h"
#include "ui/main/Markdown.h"
#include "ui/main/MarkdownBlockModel.h"

#include <QSignalSpy>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorlan::ui;

namespace {

// "text:…" or "code[lang]:…" per block, joined by " | ".
std::string describe(const std::vector<MarkdownBlock>& blocks) {
    // Turns the blocks into one line of text, so a failed case prints a readable difference. A
    // code block without a language shows as "code[-]", apart from one whose tag is known.
    std::string out;
    for (const MarkdownBlock& b : blocks) {
        if (!out.empty()) out += " | ";
        if (b.kind == MarkdownBlock::Kind::code)
            out += "code[" + (b.language ? b.language->toStdString() : std::string("-")) + "]:" + b.text.toStdString();
        else
            out += "text:" + b.text.toStdString();
    }
    return out;
}

// Each span as its flags and text: "b" strong, "i" emphasis, "s" strike, "c" code, "l<url>".
std::string describe(const std::vector<InlineSpan>& spans) {
    std::string out;
    for (const InlineSpan& s : spans) {
        // The flags are added in a fixed order, so strong and emphasis together always read "bi".
        // A plain span has none and shows as "[:text]".
        std::string flags;
        if (s.strong) flags += "b";
        if (s.emphasis) flags += "i";
        if (s.strikethrough) flags += "s";
        if (s.code) flags += "c";
        if (!s.link.isEmpty()) flags += "l<" + s.link.toStdString() + ">";
        out += "[" + flags + ":" + s.text.toStdString() + "]";
    }
    return out;
}

}  // namespace

// Prose loses the white space next to a fence, and a gap holding only white space between two
// blocks yields no text block. Code loses blank lines at its ends but keeps indentation and
// trailing spaces. Empty input still gives one empty text block.
TEST(Markdown, FenceSplit) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Hi  \n", "text:Hi"},
        {"", "text:"},
        {" \n \n", "text: \n \n"},  // only white space: kept whole
        {"Intro\n```json\n{\"a\": 1}\n```\nOutro", "text:Intro | code[json]:{\"a\": 1} | text:Outro"},
        {"```\nplain\n```", "code[-]:plain"},
        {"```py\n\n    indented\ntrailing  \n\n```", "code[py]:    indented\ntrailing  "},
        // a tag with another character, or a carriage return, does not open a block; its
        // closing fence then opens one with what follows
        {"```c++\nx\n```\nlater```", "text:```c++\nx | code[-]:later"},
        {"```py\r\nx\r\n```", "text:```py\r\nx\r\n```"},
        {"```a\n1\n```  \n\n```b\n2\n```", "code[a]:1 | code[b]:2"},
        {"```js\nunclosed", "text:```js\nunclosed"},  // streaming: prose until the fence closes
        {"```x_1\ncode``` tail", "code[x_1]:code | text:tail"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(describe(parseBlocks(in)), out) << in;
}

// Only inline syntax is read: headings, lists, quotes and tables stay as typed, with their line
// breaks. Markers without a partner also stay in the text. In "2*3*4" the two stars pair up, which
// leaves 2, an emphasised 3, and 4.
TEST(Markdown, InlineSyntax) {
    const std::pair<const char*, const char*> cases[] = {
        {"a **b** c", "[:a ][b:b][: c]"},
        {"*i* and _j_", "[i:i][: and ][i:j]"},
        {"***both***", "[bi:both]"},
        {"~~gone~~ ~one~ ~~~three~~~", "[s:gone][: ][s:one][: ~~~three~~~]"},
        {"use `x * y` here", "[:use ][c:x * y][: here]"},
        {"`` a`b ``", "[c:a`b]"},
        {"`unclosed", "[:`unclosed]"},
        {"[site](https://a.b/c?d=1 \"title\")", "[l<https://a.b/c?d=1>:site]"},
        {"[**bold** link](http://x.y)", "[bl<http://x.y>:bold][l<http://x.y>: link]"},
        {"<https://auto.link/x>", "[l<https://auto.link/x>:https://auto.link/x]"},
        {"<me@example.com>", "[l<mailto:me@example.com>:me@example.com]"},
        {"see <https://a.b/x?y=1> or <me@x.org>.", "[:see ][l<https://a.b/x?y=1>:https://a.b/x?y=1][: or ][l<mailto:me@x.org>:me@x.org][:.]"},
        {"a <<https://a.b> <http://c d> <x:y", "[:a <][l<https://a.b>:https://a.b][: <http://c d> <x:y]"},
        // a destination nests at most 32 parentheses
        {"[a](b((((((((((((((((((((((((((((((((c)))))))))))))))))))))))))))))))))", "[l<b((((((((((((((((((((((((((((((((c))))))))))))))))))))))))))))))))>:a]"},
        {"[a](b(((((((((((((((((((((((((((((((((c))))))))))))))))))))))))))))))))))", "[:[a](b(((((((((((((((((((((((((((((((((c))))))))))))))))))))))))))))))))))]"},
        {"[not a link] (x)", "[:[not a link] (x)]"},
        {"snake_case_name and 2*3*4", "[:snake_case_name and 2][i:3][:4]"},  // * works inside words, _ not
        {"\\*escaped\\* \\`tick\\`", "[:*escaped* `tick`]"},
        {"# Title\n- item\n> quote\n| a | b |", "[:# Title\n- item\n> quote\n| a | b |]"},
        {"two  spaces\n\n  and lines", "[:two  spaces\n\n  and lines]"},
        {"AT&amp;T &lt;b&gt; &#x41;&#66; &bogus;", "[:AT&T <b> AB &bogus;]"},
        {"<b>raw</b>", "[:<b>raw</b>]"},
        {"**unbalanced", "[:**unbalanced]"},
        {"*a **b** c*", "[i:a ][bi:b][i: c]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(describe(parseInline(in)), out) << in;
}

TEST(Markdown, RichTextKeepsTheTextAndEscapesIt) {
    // what the view shows reads back as the text without its markup, spaces and breaks kept
    const std::pair<const char*, const char*> cases[] = {
        {"a  **b**\n\n  c", "a  b\n\n  c"},
        {"<script>alert(1)</script> & <img src=x>", "<script>alert(1)</script> & <img src=x>"},
        {"[x](javascript:alert(1)) `<i>`", "x <i>"},
    };
    for (const auto& [in, shown] : cases) {
        // Qt's own HTML reader acts as the judge: if markup from the reply were not escaped, it
        // would be taken as tags and vanish from the plain text.
        QTextDocument doc;
        doc.setHtml(spansToRichText(parseInline(in), "#20808080"));
        QString plain = doc.toPlainText();
        // Qt marks paragraph breaks with U+2029 and line breaks with U+2028. Both become a
        // newline, so the check does not depend on which kind of break the HTML used.
        plain.replace(QChar(0x2029), QChar('\n')).replace(QChar(0x2028), QChar('\n'));
        EXPECT_EQ(plain.toStdString(), shown) << in;
    }
    // A quote in the address has to be escaped, or it would end the href attribute early and the
    // rest would be read as further attributes.
    const QString html = spansToRichText(parseInline("[x](http://a.b/?q=\"1\"&r=2)"), "red");
    EXPECT_TRUE(html.contains("href=\"http://a.b/?q=&quot;1&quot;&amp;r=2\"")) << html.toStdString();
}

TEST(Markdown, OnlyWebAndMailLinksOpen) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/a", true},  {"HTTP://EXAMPLE.COM", true},    {"mailto:me@example.com", true},
        {"file:///etc/passwd", false},    {"javascript:alert(1)", false},  {"relative/path", false},
        {"smb://host/share", false},      {"http://", false},              {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(isOpenableLink(url), ok) << url;
}

// Feeds growing text as a stream would and counts the model's signals. Rows must be changed, added
// or removed one by one, since a reset would make a view rebuild everything.
TEST(Markdown, BlockModelChangesBlocksInPlace) {
    MarkdownBlockModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    // a reply streaming in: the fence closes, then more prose follows
    model.setText("Intro\n```py\nx = 1");
    // The open fence is still prose, so there is a single text block.
    EXPECT_EQ(model.count(), 1);
    model.setText("Intro\n```py\nx = 1\n```");
    // Closing the fence shortens the first block to "Intro" and adds a code block after it.
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(model.data(model.index(1), MarkdownBlockModel::KindRole).toString(), "code");
    // Taken as a baseline, because the steps so far may have changed rows. The next text only adds
    // a block at the end.
    const int changed = changes.count();
    model.setText("Intro\n```py\nx = 1\n```\nDone");
    EXPECT_EQ(model.count(), 3);
    EXPECT_EQ(changes.count(), changed) << "unchanged blocks are left alone";
    // Going from three blocks to one rewrites the first row and removes the other two.
    model.setText("Short");
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(resets.count(), 0);
    // One insertion for each of the first three texts. The two rows dropped at the end are
    // reported as a single range.
    EXPECT_EQ(inserts.count(), 3);
    EXPECT_EQ(removes.count(), 1);
}

TEST(FlowLayout, Rows) {
    // The last argument, 8, is the gap used both between children in a row and between rows.
    auto flow = [](std::vector<QSizeF> sizes, double width) { return flowLayout(sizes, width, 8); };
    FlowResult r = flow({{100, 20}, {100, 30}, {100, 20}}, 300);
    ASSERT_EQ(r.positions.size(), 3u);
    EXPECT_EQ(r.positions[0], QPointF(0, 0));
    EXPECT_EQ(r.positions[1], QPointF(108, 0));
    // Two children take 100 + 8 + 100 = 208, and a third would need 316, over 300. The new row
    // starts below the taller child, at 30 + 8 = 38.
    EXPECT_EQ(r.positions[2], QPointF(0, 38)) << "the row is as high as its tallest child";
    // The width is the one proposed, not the 208 in use. The height is 38 + 20 = 58.
    EXPECT_EQ(r.size, QSizeF(300, 58));

    r = flow({{146, 10}, {146, 10}}, 300);
    EXPECT_EQ(r.positions[1], QPointF(154, 0)) << "146 + 8 + 146 = 300 fits exactly";

    // The first child is wider than the row but gets no empty row above it. The next starts at 10
    // + 8 = 18, and the last at 20 + 8 = 28 in the same row.
    r = flow({{350, 10}, {20, 10}, {20, 10}}, 300);
    EXPECT_EQ(r.positions[0], QPointF(0, 0)) << "too wide: stays first and overflows";
    EXPECT_EQ(r.positions[1], QPointF(0, 18));
    EXPECT_EQ(r.positions[2], QPointF(28, 18));

    r = flow({}, 300);
    EXPECT_EQ(r.size, QSizeF(300, 0));
    // An infinite width never forces a break, so the height is that of the tallest child.
    r = flow({{100, 12}, {100, 16}}, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isinf(r.size.width()));
    EXPECT_EQ(r.size.height(), 16) << "no proposed width: one row";
}
