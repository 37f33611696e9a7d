#include "common/widgets/messagebox.h"

#include <QApplication>
#include <QAbstractButton>
#include <QTimer>
#include <coroutine>
#include <memory>
#include <optional>
#include <cstdio>

namespace MessageBox {

namespace {

Script &script()
{
    static Script s;
    return s;
}

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void echoWithoutDisplay(const QString &title, const QString &text)
{
    if (hasDisplay())
        return;
    const QByteArray line = (title.isEmpty() ? text : title + QStringLiteral(": ") + text).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

QMessageBox *makeBox(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                     const QString &text, QMessageBox::StandardButtons buttons)
{
    auto *box = new QMessageBox(icon, title.isEmpty() ? QApplication::applicationDisplayName() : title,
                                text, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    return box;
}

void showAndForget(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                   const QString &text)
{
    echoWithoutDisplay(title, text);
    if (script()) {
        script()(text);
        return;
    }
    makeBox(parent, icon, title, text, QMessageBox::Ok)->show();
}

} // namespace

void information(QWidget *parent, const QString &title, const QString &text)
{
    showAndForget(parent, QMessageBox::Information, title, text);
}

void error(QWidget *parent, const QString &text)
{
    showAndForget(parent, QMessageBox::Critical, QString(), text);
}

namespace {
// The answer of one question box, shared by the box's handlers and the
// waiting caller; the caller resumes from the event loop, never from inside
// the box's own signal.
struct Answer
{
    std::optional<QMessageBox::StandardButton> button;
    std::coroutine_handle<> waiter;

    void give(QMessageBox::StandardButton b)
    {
        if (button)
            return;
        button = b;
        if (auto h = std::exchange(waiter, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }
};

struct AnswerWait
{
    Answer *answer; // kept alive by the waiting caller
    bool await_ready() const noexcept { return answer->button.has_value(); }
    void await_suspend(std::coroutine_handle<> h) const noexcept { answer->waiter = h; }
    QMessageBox::StandardButton await_resume() const noexcept { return *answer->button; }
};
} // namespace

QCoro::Task<QMessageBox::StandardButton> ask(QWidget *parent, QMessageBox::Icon icon,
                                              const QString &title, const QString &text,
                                              QMessageBox::StandardButtons buttons)
{
    echoWithoutDisplay(title, text);
    if (script())
        co_return script()(text);
    QMessageBox *box = makeBox(parent, icon, title, text, buttons);
    auto answer = std::make_shared<Answer>();
    // The button is read while the box still exists; a box that goes away
    // unanswered (its parent closed) answers NoButton.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [answer, box](QAbstractButton *clicked) {
        answer->give(box->standardButton(clicked));
    });
    QObject::connect(box, &QObject::destroyed, [answer] { answer->give(QMessageBox::NoButton); });
    box->show();
    // (a named awaiter: GCC 12 may destroy temporaries of a co_await twice)
    AnswerWait wait{answer.get()};
    const QMessageBox::StandardButton button = co_await wait;
    co_return button;
}

void setScript(Script s) { script() = std::move(s); }

} // namespace MessageBox
