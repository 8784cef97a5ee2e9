// LogView: the read-only text area that fills the viewer's window, white whatever the
// desktop's colours, and the TextDisplay that AppendToDisplay trims. Only on the GUI thread.
#pragma once

#include <QPlainTextEdit>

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
};
