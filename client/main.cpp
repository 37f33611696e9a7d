// The issue client: one copy per user login; it lives in the tray and ends
// only on Exit (or a stop signal).
#include "Unit1.h"
#include "bringtofront.h"
#include "headless.h"
#include "singleinstance.h"
#include "stopsignals.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);

    SingleInstance instance(QStringLiteral("qmclient"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    QApplication::setApplicationName(QStringLiteral("网络接口客户端"));
    QApplication::setQuitOnLastWindowClosed(false); // hidden in the tray, it runs on
    TForm1 form;
    BringToFrontOnSecondStart(instance, &form);
    // A stop signal (a logout, a service manager) ends it like Exit.
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, &form, [&form](int signal) {
        qInfo("Signal %d: ending as Exit does.", signal);
        form.Button2Click();
    });
    form.FormCreate();
    form.show();
    return app.exec();
}
