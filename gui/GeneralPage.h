#pragma once

#include <QWidget>

class ConfigDialog;
class QCheckBox;
class QLineEdit;
struct VDPreferences;

// The tunnel account: user id and password.
class GeneralPage : public QWidget {
public:
    GeneralPage(ConfigDialog* dialog, VDPreferences* preferences);

    // Both fields must be filled; then they are stored into the preferences.
    bool validate();

private:
    ConfigDialog* dialog_;
    VDPreferences* preferences_;
    QCheckBox* startAfterLogin_;
    QLineEdit* user_;
    QLineEdit* password_;
};
