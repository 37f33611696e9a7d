#pragma once

// A GET of the server's status port, waited for in the event loop (up to
// 10 s): its status code (0 when no answer came), content type and body.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

struct HttpReply
{
    int status = 0;
    QByteArray contentType, body;
};

inline HttpReply HttpGet(QNetworkAccessManager &net, quint16 port, const QString &path)
{
    QNetworkReply *reply = net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    HttpReply out;
    if (QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000)) {
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        out.body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    return out;
}
