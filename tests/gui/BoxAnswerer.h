#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace guitest {

// While it lives, answers the next modal message box with OK and keeps its title and text.
class BoxAnswerer {
public:
    BoxAnswerer()
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] { answer(); });
        poll_.start(10);
    }

    QString title;
    QString text;

private:
    void answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        poll_.stop();
        title = box->windowTitle();
        text = box->text();
        box->accept();
    }

    QTimer poll_;
};

} // namespace guitest
