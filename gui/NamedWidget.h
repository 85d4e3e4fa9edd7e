#pragma once

#include <QLatin1String>
#include <QWidget>

#include <utility>

// A child widget with a name, by which the tests find it.
template <typename Widget, typename... Args>
Widget* namedWidget(QWidget* parent, const char* name, Args&&... args)
{
    auto* widget = new Widget(std::forward<Args>(args)..., parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}
