#pragma once

#include <QDialog>

// The About box: both logos, the engine's version and the copyright line.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(const QString& version, QWidget* parent = nullptr);

private slots:
    void okClicked();
};
