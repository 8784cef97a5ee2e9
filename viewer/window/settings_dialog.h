// SettingsDialog: "Settings" (File -> Settings...) with the listen address and port of the
// receiver. OK applies them while the viewer runs, and the window saves the changed ones to
// the settings file. Only on the GUI thread.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>

class QLineEdit;
class QDialogButtonBox;

class SettingsDialog : public QDialog {
    Q_OBJECT
  public:
    SettingsDialog(const QString& address, uint16_t port, QWidget* parent);
    ~SettingsDialog() override;

    // The address field, trimmed.
    QString Address() const;
    // The port field read as AboutDialog::ParsePortText reads it.
    uint16_t Port() const;

    QLineEdit* AddressField() const { return addressField_; }
    QLineEdit* PortField() const { return portField_; }
    QDialogButtonBox* Buttons() const { return buttons_; }

  private:
    QLineEdit* addressField_;
    QLineEdit* portField_;
    QDialogButtonBox* buttons_;
};
