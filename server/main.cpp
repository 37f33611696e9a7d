// The interface server: one copy per user login.
#include "f_stock_server.h"
#include "bringtofront.h"
#include "headless.h"
#include "singleinstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    QApplication::setApplicationName(QStringLiteral("网络接口服务器"));
    TForm_server form;
    BringToFrontOnSecondStart(instance, &form);
    form.show();
    form.FormCreate();
    return app.exec();
}
