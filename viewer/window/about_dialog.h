// AboutDialog: "About TARNIC" with the version, the listen port in an edit field and an
// OK button. It closes only through OK (Escape and the close box do nothing), and the port
// is read then (a changed port is applied and saved to the settings file by the window).
// Only on the GUI thread.
#pragma once

#include <QDialog>
#include <cstdint>

class QLineEdit;
class QPushButton;

class AboutDialog : public QDialog {
    Q_OBJECT
  public:
    AboutDialog(uint16_t port, QWidget* parent);
    ~AboutDialog() override;

    // The edit field read as a signed decimal number (surrounding blanks allowed; any
    // other text reads as 0), kept to its low 16 bits.
    uint16_t Port() const;

    QLineEdit* PortField() const { return portField_; }
    QPushButton* OkButton() const { return okButton_; }

    // Parses a port text the way Port does.
    static uint16_t ParsePortText(const QString& text);

  public slots:
    void reject() override;

  private:
    QLineEdit* portField_;
    QPushButton* okButton_;
};
