/*
 * Keeps received text as one text block per line in a read-only editor. Appended text is split at
 * line breaks and inserted piece by piece in the colour of its severity label, and old lines are
 * removed by block number. The search text in `filter_` deletes nothing: it switches blocks
 * between visible and hidden, when it changes and again for newly appended text, and RefreshLayout
 * has to follow. The empty block after a final line break does not count as a line.
 */
#include "viewer/window/log_view.h"

#include <QPalette>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "viewer/log_line.h"

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::Box);
    // The text stays black on white in every colour group, active or not.
    QPalette colours = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setColor(group, QPalette::Base, Qt::white);
        colours.setColor(group, QPalette::Text, Qt::black);
    }
    setPalette(colours);
}

LogView::~LogView() = default;

// A document holds at least one block, so the subtraction cannot wrap: an empty one has 1 block
// and counts 0, "a\nb\n" has 3 and counts 2.
size_t LogView::LineCount() const {
    const QTextDocument* doc = document();
    size_t blocks = static_cast<size_t>(doc->blockCount());
    // The block after the last line break is empty unless a line is still unfinished.
    if (doc->lastBlock().length() <= 1) {
        --blocks;
    }
    return blocks;
}

void LogView::RemoveLeadingLines(size_t count) {
    if (count == 0) {
        return;
    }
    QTextDocument* doc = document();
    // No block has the number `count` in this case, so there would be no position to select up to.
    if (count >= static_cast<size_t>(doc->blockCount())) {
        clear();
        return;
    }
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    // The selection ends where block `count` begins, so the removed lines take their line breaks
    // with them: removing 2 from "a\nb\nc\n" leaves "c\n".
    cursor.setPosition(doc->findBlockByNumber(static_cast<int>(count)).position(),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void LogView::AppendAtEnd(const char* text, size_t length) {
    QString lines = QString::fromLatin1(text, static_cast<qsizetype>(length));
    // CR LF has to go first; the step for a lone CR would otherwise turn it into two line breaks.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QChar('\r'), QChar('\n'));
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // New text continues an unfinished last line, so the filter check below starts at that line's
    // block and not at the one after it.
    const int firstNew = cursor.block().blockNumber();
    qsizetype start = 0;
    while (start < lines.size()) {
        qsizetype end = lines.indexOf(QChar('\n'), start);
        const qsizetype stop = end < 0 ? lines.size() : end;
        const QString line = lines.mid(start, stop - start);
        QTextCharFormat format;
        format.setForeground(SeverityColour(line));
        cursor.insertText(line, format);
        if (end >= 0) {
            cursor.insertText(QStringLiteral("\n"), QTextCharFormat());
        }
        start = stop + 1;
    }
    cursor.endEditBlock();
    if (!filter_.isEmpty()) {
        for (QTextBlock block = document()->findBlockByNumber(firstNew); block.isValid();
             block = block.next()) {
            block.setVisible(Matches(block.text()));
        }
        RefreshLayout();
    }
    setTextCursor(cursor);
    ensureCursorVisible();
}

QColor LogView::SeverityColour(const QString& line) {
    const QByteArray head = line.left(4).toLatin1();
    switch (SeverityOfLabel(std::string_view(head.constData(), static_cast<size_t>(head.size())))) {
        case 0:
        case 1:
        case 2:
            return QColor(160, 0, 0);
        case 3:
            return QColor(200, 30, 30);
        case 4:
            return QColor(170, 100, 0);
        case 5:
            return QColor(20, 60, 170);
        case 7:
            return QColor(120, 120, 120);
        default:
            return QColor(Qt::black);
    }
}

bool LogView::Matches(const QString& line) const {
    return filter_.isEmpty() || line.contains(filter_, Qt::CaseInsensitive);
}

void LogView::SetFilter(const QString& text) {
    const QString filter = text.trimmed();
    if (filter == filter_) {
        return;
    }
    filter_ = filter;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // The empty last block holds no search text and would be hidden without this exception.
        block.setVisible(Matches(block.text()) ||
                         (block == document()->lastBlock() && block.text().isEmpty()));
    }
    RefreshLayout();
}

void LogView::RefreshLayout() {
    // QTextBlock::setVisible only sets a flag; marking the whole document dirty makes the layout
    // take it up.
    document()->markContentsDirty(0, document()->characterCount());
    viewport()->update();
}

QStringList LogView::VisibleLines() const {
    QStringList lines;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (block.isVisible() && !(block == document()->lastBlock() && block.text().isEmpty())) {
            lines << block.text();
        }
    }
    return lines;
}
