// LogView: the read-only text area of the received lines, white whatever the desktop's
// colours, each line coloured by its severity label and wrapped (never cut), and the
// TextDisplay that AppendToDisplay trims. A search hides the lines that do not hold its text.
// Only on the GUI thread.
#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

#include "viewer/text_display.h"

class LogView : public QPlainTextEdit, public TextDisplay {
  public:
    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    size_t LineCount() const override;
    void RemoveLeadingLines(size_t count) override;
    // The text is taken byte for byte (the receiver shows printable ASCII only); CR LF and
    // a lone CR become line breaks.
    void AppendAtEnd(const char* text, size_t length) override;

    // Shows only the lines that hold `text` (any case); all of them when it is empty.
    void SetFilter(const QString& text);
    // The lines shown under the current filter, without the hidden ones.
    QStringList VisibleLines() const;

    // The colour of a line with the severity label ("ERR:" ...) it starts with.
    static QColor SeverityColour(const QString& line);

  private:
    bool Matches(const QString& line) const;
    void RefreshLayout();

    QString filter_;
};
