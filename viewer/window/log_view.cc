#include "viewer/window/log_view.h"

#include <QPalette>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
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
    if (count >= static_cast<size_t>(doc->blockCount())) {
        clear();
        return;
    }
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::Start);
    cursor.setPosition(doc->findBlockByNumber(static_cast<int>(count)).position(),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void LogView::AppendAtEnd(const char* text, size_t length) {
    QString lines = QString::fromLatin1(text, static_cast<qsizetype>(length));
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QChar('\r'), QChar('\n'));
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(lines);
    setTextCursor(cursor);
    ensureCursorVisible();
}
