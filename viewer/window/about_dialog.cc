/*
 * Builds a modal dialog with the version and an editable listen port, and turns the typed text
 * into a 16-bit port. The dialog itself applies and saves nothing: the caller asks Port() once
 * exec() has returned Accepted. OK leads to accept(), while reject() does nothing.
 */
#include "viewer/window/about_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/brevlin_version.h"

#include "viewer/window/viewer_icon.h"

AboutDialog::AboutDialog(uint16_t port, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About TARNIC"));
    setModal(true);

    auto* iconLabel = new QLabel(this);
    iconLabel->setPixmap(ViewerIcon().pixmap(32, 32));
    auto* version = new QLabel(QStringLiteral("tarnic Version " BREVLIN_VERSION), this);
    auto* copyright = new QLabel(QStringLiteral("Copyright (C) the Brevlin authors"), this);
    auto* portLabel = new QLabel(QStringLiteral("Listen port"), this);
    portField_ = new QLineEdit(QString::number(port), this);
    portField_->setMaximumWidth(100);
    portLabel->setBuddy(portField_);
    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout;
    grid->addWidget(iconLabel, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(version, 0, 1);
    grid->addWidget(copyright, 1, 1);
    grid->addWidget(portLabel, 2, 0);
    grid->addWidget(portField_, 2, 1, Qt::AlignLeft);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(12);
    layout->addLayout(buttons);
    setLayout(layout);
}

AboutDialog::~AboutDialog() = default;

uint16_t AboutDialog::ParsePortText(const QString& text) {
    // toInt clears `ok` for text that is no number or does not fit an int, and the result is then
    // 0. Otherwise the low 16 bits count: "70000" gives 4464 and "-1" gives 65535.
    bool ok = false;
    int value = text.trimmed().toInt(&ok, 10);
    return ok ? static_cast<uint16_t>(static_cast<unsigned>(value) & 0xFFFFu) : 0;
}

uint16_t AboutDialog::Port() const { return ParsePortText(portField_->text()); }

// QDialog sends both Escape and the close box here, so the empty body is enough to keep it open.
void AboutDialog::reject() {
    // Only OK closes the dialog.
}
