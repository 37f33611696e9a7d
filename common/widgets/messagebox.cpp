#include "messagebox.h"

#include <QApplication>
#include <QCoroSignal>
#include <QPointer>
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

QCoro::Task<QMessageBox::StandardButton> ask(QWidget *parent, QMessageBox::Icon icon,
                                              const QString &title, const QString &text,
                                              QMessageBox::StandardButtons buttons)
{
    echoWithoutDisplay(title, text);
    if (script())
        co_return script()(text);
    QPointer<QMessageBox> box = makeBox(parent, icon, title, text, buttons);
    box->show();
    co_await qCoro(box.data(), &QMessageBox::finished);
    if (!box)
        co_return QMessageBox::NoButton;
    co_return box->standardButton(box->clickedButton());
}

void setScript(Script s) { script() = std::move(s); }

} // namespace MessageBox
