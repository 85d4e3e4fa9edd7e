#pragma once

#include <QDialog>

#include <functional>

class GeneralPage;
class MyLogHandler;
class ProxyPage;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;
class QUrl;
class SipPage;
struct VDPreferences;

// The preferences dialog: three pages editing the caller's copy of the settings. OK checks the
// pages in order and closes only when all pass; the caller then asks isAccepted.
class ConfigDialog : public QDialog {
    Q_OBJECT

public:
    // Shows a page's warning. The default is a modal warning box over the page.
    using WarningSink = std::function<void(QWidget* page, const QString& text)>;
    // Opens a web address; false when nothing could. The default asks the desktop.
    using UrlOpener = std::function<bool(const QUrl& url)>;

    // log may be null.
    ConfigDialog(VDPreferences* preferences, MyLogHandler* log, QWidget* parent = nullptr, WarningSink warn = {},
                 UrlOpener open = {});

    bool isAccepted() const { return accepted_; }
    // Shows and checks each page in turn; stops at the first that fails. A page that passed has
    // stored its values into the preferences.
    bool validatePages();
    void warn(QWidget* page, const QString& text) const;

public slots:
    void changePage(QListWidgetItem* current, QListWidgetItem* previous);
    void openGetPwdUrl();
    void okClicked();
    void cancelClicked();

private:
    void createIcons(MyLogHandler* log);
    void addIcon(const QString& image, const QString& text);
    template <typename Page>
    bool showAndValidate(int row, Page* page);

    VDPreferences* preferences_;
    WarningSink warn_;
    UrlOpener open_;
    QListWidget* contents_;
    QStackedWidget* pages_;
    GeneralPage* generalPage_;
    SipPage* sipPage_;
    ProxyPage* proxyPage_;
    bool accepted_ = false;
};
