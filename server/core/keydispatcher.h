#pragma once

#include "common/keyrequest.h"
#include "server/core/answeredrequest.h"
#include "server/core/serveredition.h"

#include <QByteArrayList>
#include <QCoroTask>
#include <QObject>

class IssuePool;
class RequestStore;

// Key requests (KR and KD) from the HMS: each is stored for the issue
// computer that KC names, handed on to it (full edition) and answered with
// its own WS, KC and G#. A request that cannot be handled gets the failure
// answer. It gives the answer records; the HMS link writes them.
class KeyDispatcher : public QObject
{
    Q_OBJECT
public:
    // The key answers of a stored request: each switch that is on sends its
    // answer text, in this order. Fixed settings that the operator never
    // sees (the main window's hidden check boxes and their text boxes).
    struct KeyAnswers {
        bool ok = true;                                       // CheckBox1 "ASOK"
        QString okText = QStringLiteral("|ASOK|CTOK|");       // Edit10
        bool timedOut = false;                                // CheckBox2 "ASTI"
        QString timedOutText = QStringLiteral("|ASRY|CTTI|"); // Edit11
        bool noKey = false;                                   // CheckBox3 "ASNK"
        QString noKeyText = QStringLiteral("|ASRY|CTNK|");    // Edit12
        bool keyError = false;                                // CheckBox4 "ASEK"
        QString keyErrorText = QStringLiteral("|ASRY|CTEK|"); // Edit13
        bool failed = false;                                  // CheckBox5 "ASES"
        // Edit14; also the failure answer of a request that could not be handled.
        QString failedText = QStringLiteral("|ASRY|CTES|");
    };
    explicit KeyDispatcher(ServerEdition edition, RequestStore *store, IssuePool *pool,
                           QObject *parent = nullptr);

    // Answers one KR or KD: stores it, hands it on and gives its answer
    // records, or the failure answer when any of that failed (never throws).
    // Starts at once: the row goes to the database before the caller's ACK.
    QCoro::Task<KeyAnswer> answer(KeyRequest request);
    // The failure answer with the last key request's values, for another
    // record whose handling failed.
    QByteArray failureAnswerForLast() const;
    // The failure answer of a key request whose handling failed before its
    // dispatch began: its own WS, KC and G#.
    QByteArray failureAnswerFor(const KeyRequest &request) const;
    // A key answer given by hand for the last key request, with the answer
    // text given: the hidden buttons Button11Click (okText), Button2Click
    // (timedOutText), Button3Click (noKeyText), Button4Click (keyErrorText)
    // and Button5Click (failedText).
    QByteArray manualAnswer(const QString &answer) const;
    const KeyAnswers &keyAnswers() const { return m_answers; }

private:
    struct Request;
    // Stores the request and hands on the stored text; throws Failure.
    QCoro::Task<> dispatch(Request &request);
    // The answer records of a stored request; throws Failure.
    QByteArrayList answers(const Request &request) const;
    QByteArray failureAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn) const;

    ServerEdition m_edition;
    RequestStore *m_store;
    IssuePool *m_pool;
    KeyAnswers m_answers;
    QByteArray m_lastWs, m_lastKc, m_lastGn; // of the most recent key request
};
