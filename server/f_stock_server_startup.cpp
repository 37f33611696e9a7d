// The start-up sequence of the main window.
#include "f_stock_server.h"

#include "delay.h"
#include "thesystem.h"

#include <QHostInfo>
#include <QLineEdit>

using namespace TheSystem;

QCoro::Task<> TForm_server::FormCreate()
{
    try {
        LoadSettings();
        OpenLogs();
        linkEndAcknowledged = false;
        answeringLS = false;
        FillSettingsBoxes();
        Edit4->setText(QHostInfo::localHostName());
    } catch (const std::exception &) {
        co_return; // the window stays; the later steps do not happen
    }

    try {
        exitRequested = false;
        StartListener();
    } catch (const std::exception &) {
        // the inbound listener stays closed for this run
    }

    co_await Delay(2000, this);
    try {
        ActivateLink();
    } catch (const std::exception &) {
    }
    co_await Delay(2000, this);
    try {
        ConnectDatabase();
    } catch (const std::exception &) {
        // the server runs on without a database; queries connect late
    }
}
