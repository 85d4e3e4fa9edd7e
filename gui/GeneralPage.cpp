/*
 * Fills the account fields from the preferences and writes them back once validate passes. A
 * password that is not known is never put into the field as text: the field stays empty, and an
 * empty field is turned back into the marker PASSWORD_NOT_SET on the way out. Warnings and the
 * password button go through the owning ConfigDialog.
 */
#include "gui/GeneralPage.h"

#include "gui/ConfigDialog.h"
#include "gui/NamedWidget.h"
#include "gui/VDPreferences.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// The page has no parent yet; the dialog's page stack takes ownership when it is added.
GeneralPage::GeneralPage(ConfigDialog* dialog, VDPreferences* preferences)
    : dialog_(dialog),
      preferences_(preferences),
      startAfterLogin_(
          namedWidget<QCheckBox>(this, "startAfterLoginCheck", tr("Automatically start this program after log-in"))),
      user_(namedWidget<QLineEdit>(this, "userEdit", preferences->user)),
      password_(namedWidget<QLineEdit>(this, "passwordEdit",
                                       preferences->passwordKnown() ? preferences->password : QString()))
{
    startAfterLogin_->setChecked(preferences->startAfterLogin);
    password_->setEchoMode(QLineEdit::Password);
    // As a placeholder, not as text: typing would extend the text, and the marker would count as a
    // password typed.
    if (!preferences->passwordKnown())
        password_->setPlaceholderText(VDPreferences::PASSWORD_NOT_SET);

    // Starting after log-in is not offered on this platform: the group stays hidden.
    auto* startupGroup = new QGroupBox(tr("Startup"));
    auto* startupLayout = new QVBoxLayout;
    startupLayout->addWidget(startAfterLogin_);
    startupGroup->setLayout(startupLayout);
    // Hidden explicitly, so showing the page does not bring the group back. The check box still
    // exists and carries its value through to validate.
    startupGroup->hide();

    auto* getPassword = new QPushButton(tr("Get password..."));
    // Connected straight to the dialog, which holds the function that opens addresses.
    connect(getPassword, &QPushButton::clicked, dialog, &ConfigDialog::openGetPwdUrl);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(getPassword);
    buttonRow->addStretch(1);

    auto* userGroup = new QGroupBox(tr("User Information"));
    auto* grid = new QGridLayout;
    // The notice and the button row span both columns; the labels and fields below them use one
    // column each.
    grid->addWidget(
        new QLabel(tr("Please enter the username and password that you received<BR>when you registered your "
                      "subscription! This is required to<BR>be able to login on the Tessaron server.")),
        0, 0, 1, 2);
    grid->addLayout(buttonRow, 1, 0, 1, 2);
    grid->addWidget(new QLabel(tr("User id:")), 2, 0);
    grid->addWidget(user_, 2, 1);
    grid->addWidget(new QLabel(tr("Password:")), 3, 0);
    grid->addWidget(password_, 3, 1);
    userGroup->setLayout(grid);

    auto* mainLayout = new QVBoxLayout;
    mainLayout->addWidget(startupGroup);
    mainLayout->addSpacing(12);
    mainLayout->addWidget(userGroup);
    mainLayout->addStretch(1);
    setLayout(mainLayout);
}

// Both checks come before the first store, so a failed check leaves the preferences as they were.
bool GeneralPage::validate()
{
    if (user_->text().isEmpty()) {
        dialog_->warn(this, QStringLiteral("Please enter a value in the user-id field"));
        return false;
    }
    // An empty field keeps the password the engine holds; without one there is nothing to keep.
    if (password_->text().isEmpty() && !preferences_->passwordHeldByEngine()) {
        dialog_->warn(this, QStringLiteral("Please enter a value in the password field"));
        return false;
    }
    // The user cannot reach the hidden box, so this returns the value the constructor read.
    preferences_->startAfterLogin = startAfterLogin_->isChecked();
    preferences_->user = user_->text();
    // With user id "anna", an empty password field and a password held by the engine, this stores
    // "anna" and the marker, not an empty password.
    preferences_->password = password_->text().isEmpty() ? VDPreferences::PASSWORD_NOT_SET : password_->text();
    return true;
}
