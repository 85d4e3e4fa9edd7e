#include "gui/AboutDialog.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

AboutDialog::AboutDialog(const QString& version, QWidget* parent) : QDialog(parent)
{
    setPalette(QPalette(Qt::white));
    setAutoFillBackground(true);

    // The widgets are created without a parent; adding them to the dialog's layout makes the
    // dialog their owner, which deletes them with itself.
    auto* makerLogo = new QLabel;
    makerLogo->setPixmap(QPixmap(":/images/kestrova_logo_trans_smaller.png"));
    auto* productLogo = new QLabel;
    productLogo->setPixmap(QPixmap(":/images/tessaron_logo.png"));
    auto* versionLabel = new QLabel(tr("Version: ") + version);
    versionLabel->setObjectName("versionLabel");
    auto* copyright = new QLabel(tr("Copyright (c) Kestrova. All rights reserved."));
    auto* ok = new QPushButton(tr("OK"));
    connect(ok, &QPushButton::clicked, this, &AboutDialog::okClicked);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makerLogo, 0, Qt::AlignCenter);
    layout->addSpacing(20);
    layout->addWidget(productLogo, 0, Qt::AlignCenter);
    layout->addSpacing(30);
    layout->addWidget(versionLabel, 0, Qt::AlignCenter);
    layout->addSpacing(20);
    layout->addWidget(copyright, 0, Qt::AlignCenter);
    // Takes up the spare height, so OK stays at the bottom edge when the dialog grows.
    layout->addStretch();
    layout->addWidget(ok, 0, Qt::AlignCenter);

    setWindowTitle(tr("About"));
    resize(280, 280);
}

void AboutDialog::okClicked()
{
    close();
}
