// The settings boxes of the main window and its OK button.
#include "server/window/f_stock_server.h"

#include "common/widgets/messagebox.h"
#include "common/profilefile.h"
#include "server/core/servercore.h"

#include <QLineEdit>
#include <QPointer>

void TForm_server::FillSettingsBoxes()
{
    const TheSystem::Settings &settings = core->settings();
    Edit3->setText(QString::number(settings.cport));
    Edit7->setText(QString::number(settings.fport));
    Edit8->setText(settings.fserver);
    Edit9->setText(QString::number(settings.com));
    Edit1->setText(settings.database);
}

QCoro::Task<> TForm_server::BitBtn2Click()
{
    ProfileFile ini(TheSystem::SettingsPath());
    // "sport" has no box of its own: it is written back as it stands.
    const QString sport = QString::number(core->state().settings.sport);
    const std::pair<const char *, QString> numbers[] = {
        {"sport", sport}, {"cport", Edit3->text()}, {"fport", Edit7->text()}, {"com", Edit9->text()}};
    QString error;
    for (const auto &[key, text] : numbers) {
        const auto value = ProfileFile::parseInteger(text);
        if (!value) {
            MessageBox::error(this, QStringLiteral("'%1' is not a valid integer value").arg(text));
            co_return;
        }
        if (!ini.writeString("sys", key, QString::number(*value), &error)) {
            MessageBox::error(this, error);
            co_return;
        }
    }
    if (!ini.writeString("sys", "fserver", Edit8->text(), &error)) {
        MessageBox::error(this, error);
        co_return;
    }

    QPointer<TForm_server> self(this);
    if (Edit8->text() != core->state().settings.fserver) {
        // The link is activated with the host and port in force before this OK;
        // a connected link keeps its target until it goes down.
        const QString host = core->state().settings.fserver;
        const int port = core->state().settings.fport;
        const auto answer = co_await MessageBox::ask(
            this, QMessageBox::Information, QString(),
            QStringLiteral("酒管系统服务器改变，是否重新发送LS进行请求连接?"),
            QMessageBox::Yes | QMessageBox::No);
        if (!self)
            co_return;
        if (answer == QMessageBox::Yes)
            co_await core->sendLinkStartAfter(host, port);
        if (!self)
            co_return;
    }
    core->reloadSettings();
    showMinimized();
}
