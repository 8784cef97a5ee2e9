/*
 * Builds a modal form with two text fields and hands back what they hold. Nothing is checked or
 * applied here: OK and Cancel only close the dialog with their result. The caller then reads
 * Address and Port, while the dialog still exists, since both read the live fields.
 */
#include "viewer/window/settings_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "viewer/window/about_dialog.h"

SettingsDialog::SettingsDialog(const QString& address, uint16_t port, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    addressField_ = new QLineEdit(address, this);
    addressField_->setToolTip(
        QStringLiteral("The IPv4 address to receive on: 127.0.0.1 for this machine only, "
                       "0.0.0.0 for every address"));
    portField_ = new QLineEdit(QString::number(port), this);
    portField_->setMaximumWidth(100);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Listen address"), addressField_);
    form->addRow(QStringLiteral("Listen port"), portField_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Giving the layout this parent installs it on the dialog; adding the form hands that over
    // too, so neither needs deleting.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons_);
}

SettingsDialog::~SettingsDialog() = default;

QString SettingsDialog::Address() const { return addressField_->text().trimmed(); }

uint16_t SettingsDialog::Port() const { return AboutDialog::ParsePortText(portField_->text()); }
