/*
 * Ties a list of icons to a stack of pages and runs the check that OK needs. Selecting a row
 * reaches changePage, which shows the page with the same index; validatePages selects rows itself,
 * so it takes that path too. The pages edit the preferences passed in and report problems back
 * through warn. Both outside effects, warning boxes and the browser, go through replaceable
 * functions.
 */
#include "gui/ConfigDialog.h"

#include "gui/GeneralPage.h"
#include "gui/MyLogHandler.h"
#include "gui/ProxyPage.h"
#include "gui/SipPage.h"
#include "gui/VDPreferences.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Each value is both the row in contents_ and the index in pages_, so the calls in createIcons and
// the addWidget calls must keep this order.
enum PageRow { GENERAL_ROW = 0, SIP_ROW = 1, PROXY_ROW = 2 };

void showWarningBox(QWidget* page, const QString& text)
{
    QMessageBox::warning(page, QStringLiteral("Validate settings"), text, QMessageBox::Ok);
}

} // namespace

// An empty std::function tests false and throws when called, so a missing warn or open is replaced
// by its default here and later calls need no check.
ConfigDialog::ConfigDialog(VDPreferences* preferences, MyLogHandler* log, QWidget* parent, WarningSink warn,
                           UrlOpener open)
    : QDialog(parent),
      preferences_(preferences),
      warn_(warn ? std::move(warn) : WarningSink(showWarningBox)),
      open_(open ? std::move(open) : UrlOpener(&QDesktopServices::openUrl)),
      contents_(new QListWidget),
      pages_(new QStackedWidget),
      generalPage_(new GeneralPage(this, preferences)),
      sipPage_(new SipPage(this, preferences)),
      proxyPage_(new ProxyPage(this, preferences))
{
    contents_->setViewMode(QListView::IconMode);
    contents_->setIconSize(QSize(96, 84));
    contents_->setMovement(QListView::Static);
    contents_->setMaximumWidth(100);
    contents_->setSpacing(12);
    createIcons(log);

    pages_->setObjectName(QStringLiteral("pages"));
    pages_->addWidget(generalPage_);
    pages_->addWidget(sipPage_);
    pages_->addWidget(proxyPage_);
    // Connected after the pages are added and before the first row is selected, so that selection
    // already goes through changePage.
    connect(contents_, &QListWidget::currentItemChanged, this, &ConfigDialog::changePage);
    contents_->setCurrentRow(GENERAL_ROW);

    auto* okButton = new QPushButton(tr("OK"));
    okButton->setDefault(true);
    auto* cancelButton = new QPushButton(tr("Cancel"));
    connect(okButton, &QPushButton::clicked, this, &ConfigDialog::okClicked);
    connect(cancelButton, &QPushButton::clicked, this, &ConfigDialog::cancelClicked);

    auto* horizontalLayout = new QHBoxLayout;
    horizontalLayout->addWidget(contents_);
    horizontalLayout->addWidget(pages_, 1);

    auto* buttonsLayout = new QHBoxLayout;
    buttonsLayout->addStretch(1);
    buttonsLayout->addWidget(okButton);
    buttonsLayout->addWidget(cancelButton);

    auto* mainLayout = new QVBoxLayout;
    mainLayout->addLayout(horizontalLayout);
    mainLayout->addStretch(1);
    mainLayout->addSpacing(12);
    mainLayout->addLayout(buttonsLayout);
    setLayout(mainLayout);

    setWindowTitle(tr("Preferences"));
}

void ConfigDialog::createIcons(MyLogHandler* log)
{
    addIcon(QStringLiteral(":/images/general.png"), tr("General"));
    addIcon(QStringLiteral(":/images/sip.png"), tr("SIP"));
    addIcon(QStringLiteral(":/images/proxy.png"), tr("HTTP Proxy"));
    if (log) {
        // Reads the font from the first item, so it must follow the addIcon calls.
        log->logf("iconFont: %s\n", contents_->item(GENERAL_ROW)->font().toString().toLocal8Bit().constData());
    }
}

void ConfigDialog::addIcon(const QString& image, const QString& text)
{
    // Constructing the item with the list as parent appends it, so the order of calls decides the
    // row.
    auto* item = new QListWidgetItem(contents_);
    item->setIcon(QIcon(image));
    item->setText(text);
    item->setTextAlignment(Qt::AlignHCenter);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

void ConfigDialog::changePage(QListWidgetItem* current, QListWidgetItem* previous)
{
    // The list reports a null current item when nothing is current any more; the page that was
    // showing then stays.
    QListWidgetItem* shown = current ? current : previous;
    if (shown) {
        pages_->setCurrentIndex(contents_->row(shown));
    }
}

void ConfigDialog::openGetPwdUrl()
{
    // Without a browser the desktop says why only on standard error, where nobody looks.
    if (!open_(QUrl(preferences_->webAddress))) {
        warn(generalPage_, tr("No web browser could be opened for %1. Open that address in a browser yourself to "
                              "get your password.")
                               .arg(preferences_->webAddress));
    }
}

template <typename Page>
bool ConfigDialog::showAndValidate(int row, Page* page)
{
    // The row change runs changePage before validate starts, so a warning appears over the page it
    // concerns.
    contents_->setCurrentRow(row);
    return page->validate();
}

bool ConfigDialog::validatePages()
{
    // The && stops at the first failure: if the SIP page fails, the general page has stored its
    // values and the proxy page is neither shown nor checked. MainWindow therefore edits a copy
    // and drops it unless isAccepted.
    return showAndValidate(GENERAL_ROW, generalPage_) && showAndValidate(SIP_ROW, sipPage_) &&
           showAndValidate(PROXY_ROW, proxyPage_);
}

void ConfigDialog::warn(QWidget* page, const QString& text) const
{
    warn_(page, text);
}

void ConfigDialog::okClicked()
{
    if (validatePages()) {
        // Set before accept ends the dialog's exec, because the caller reads it right after.
        accepted_ = true;
        accept();
    }
}

void ConfigDialog::cancelClicked()
{
    reject();
}
