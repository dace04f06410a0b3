// libFuzzer target: a reply (the input) split into blocks, parsed as inline Markdown and
// written as rich text, where every "<" must open a tag the writer itself writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QString>

#include "ui/main/Markdown.h"

using namespace quorlan::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const tags[] = {"<b>", "</b>", "<i>", "</i>", "<s>", "</s>", "<code", "</code>",
                                       "<a href=\"", "</a>", "<span", "</span>"};
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const MarkdownBlock& block : parseBlocks(reply)) {
        if (block.kind != MarkdownBlock::Kind::text) continue;
        const auto spans = parseInline(block.text);
        const QString html = spansToRichText(spans, QStringLiteral("#eee"));
        for (qsizetype i = html.indexOf(QLatin1Char('<')); i >= 0; i = html.indexOf(QLatin1Char('<'), i + 1)) {
            bool known = false;
            for (const char* tag : tags)
                known = known || html.mid(i, qsizetype(std::strlen(tag))) == QLatin1String(tag);
            if (!known) {
                std::fprintf(stderr, "a tag the writer does not write: %s\n", html.mid(i, 40).toUtf8().constData());
                std::abort();
            }
        }
        for (const InlineSpan& span : spans)
            if (!span.link.isEmpty()) (void)isOpenableLink(span.link);
    }
    return 0;
}
