#ifndef MESSAGEBOXANSWERER_H
#define MESSAGEBOXANSWERER_H

// Answers every message box that opens while it exists, the way a user would: it records the
// box and then presses a button from the box's own event loop. Used inside test processes and,
// through the UI probe, inside the real updater.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

class MessageBoxAnswerer : public QObject
{
public:
    // The button to press; NoButton (or a button the box lacks) presses its first button.
    using Choice = std::function<QMessageBox::StandardButton(const QMessageBox &)>;

    explicit MessageBoxAnswerer(Choice choose = Choice()) : choose(std::move(choose))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    // "TITLE: TEXT" for every box shown so far, in order.
    QStringList boxes;
    // Called with each box's line and the text of the button pressed.
    std::function<void(const QString &line, const QString &pressed)> onBox;
    // Called with each other top-level window that is shown.
    std::function<void(QWidget *window)> onWindow;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !object->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(object);
        if (!widget->isWindow())
            return false;
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box) {
            if (onWindow)
                onWindow(widget);
            return false;
        }
        const QString line = box->windowTitle() + ": " + box->text();
        boxes << line;
        QAbstractButton *button = choose ? box->button(choose(*box)) : nullptr;
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (onBox)
            onBox(line, button ? button->text() : QString());
        // Pressed from the box's own loop, once it runs.
        QPointer<QAbstractButton> target(button);
        QTimer::singleShot(0, box, [target] {
            if (target)
                target->click();
        });
        return false;
    }

private:
    Choice choose;
};

#endif
