// The settings boxes of the main window and its OK button.
#include "f_stock_server.h"

#include "delay.h"
#include "linkrecord.h"
#include "messagebox.h"
#include "profilefile.h"
#include "thesystem.h"

#include <QDateTime>
#include <QLineEdit>

using namespace TheSystem;

void TForm_server::FillSettingsBoxes()
{
    Edit2->setText(QString::number(settings.sport));
    Edit3->setText(QString::number(settings.cport));
    Edit7->setText(QString::number(settings.fport));
    Edit8->setText(settings.fserver);
    Edit9->setText(QString::number(settings.com));
    Edit1->setText(settings.database);
    Edit6->setText(settings.server.password);
    Edit5->setText(settings.server.userId);
    Edit4->setText(settings.server.dataSource);
}

QCoro::Task<> TForm_server::BitBtn2Click()
{
    ProfileFile ini(SettingsPath());
    const std::pair<const char *, QLineEdit *> numbers[] = {
        {"sport", Edit2}, {"cport", Edit3}, {"fport", Edit7}, {"com", Edit9}};
    QString error;
    for (const auto &[key, box] : numbers) {
        const auto value = ProfileFile::parseInteger(box->text());
        if (!value) {
            MessageBox::error(this, QStringLiteral("'%1' is not a valid integer value").arg(box->text()));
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

    if (Edit8->text() != settings.fserver) {
        // The link is activated with the host and port in force before this OK;
        // a connected link keeps its target until it goes down.
        const QString host = settings.fserver;
        const int port = settings.fport;
        const auto answer = co_await MessageBox::ask(
            this, QMessageBox::Information, QString(),
            QStringLiteral("酒管系统服务器改变，是否重新发送LS进行请求连接?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            try {
                ActivateLink(host, port);
                co_await Delay(1000, this);
                // The question offers a new LS: send one when the link is up.
                SendToHms(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
            } catch (const std::exception &) {
            }
        }
    }
    LoadSettings();
    ResolveInboundAllowList(); // the HMS host may have changed
    showMinimized();
}
