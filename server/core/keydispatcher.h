#pragma once

#include "common/keyrequest.h"
#include "server/core/answeredrequest.h"
#include "server/core/serveredition.h"

#include <QByteArrayList>
#include <QCoroTask>
#include <QObject>

class HmsLink;
class IssuePool;
class QTimer;
class RequestStore;

// Key requests (KR and KD) from the HMS: each is stored for the issue
// computer that KC names, handed on to it (full edition) and answered with
// its own WS, KC and G#. A request that cannot be handled gets the failure
// answer. While many wait for the database, what they hold in memory is
// bounded: past the bound the HMS link is not read until answers went out.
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
    // What waiting key requests may hold: their bytes and, for each, about
    // what its handler keeps. Below it, ACK, LS, LA and LE are handled at
    // once however many key requests wait for the database.
    static constexpr qint64 MaxWaitingBytes = 4 * 1024 * 1024;
    static constexpr qint64 WaitingOverhead = 2048;

    KeyDispatcher(ServerEdition edition, HmsLink *hms, RequestStore *store, IssuePool *pool,
                  QObject *parent = nullptr);

    // Handles one KR or KD. Starts at once (the row goes to the database
    // before the caller's ACK) and ends with the answer sent.
    QCoro::Task<> handle(KeyRequest request);
    // The failure answer with the last key request's values, for another
    // record whose handling failed.
    void sendFailureAnswerForLast();
    // The failure answer of a key request whose handling failed before its
    // dispatch began: its own WS, KC and G#.
    void sendFailureAnswerFor(const KeyRequest &request);
    // A key answer sent by hand for the last key request, with the answer
    // text given: the hidden buttons Button11Click (okText), Button2Click
    // (timedOutText), Button3Click (noKeyText), Button4Click (keyErrorText)
    // and Button5Click (failedText). Gives the record sent.
    QByteArray sendManualAnswer(const QString &answer);
    const KeyAnswers &keyAnswers() const { return m_answers; }
    // Key requests are waiting for their answers.
    bool answersPending() const { return m_waiting > 0; }

Q_SIGNALS:
    // A key request was answered (`ok` unless with the failure answer):
    // announced once, whoever writes it down or counts it.
    void answered(const AnsweredRequest &request);
    // The failure answer went out (for a key request or another record).
    void failureAnswerSent();

private:
    struct Request;
    // Stores the request and hands on the stored text; throws Failure.
    QCoro::Task<> dispatch(Request &request);
    QByteArrayList sendAnswers(const Request &request);
    void announce(const Request &request, const QByteArray &answer, bool ok, qint64 micros,
                  const QString &cause);
    QByteArray sendFailureAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn);
    void started(qint64 bytes);
    void finished(qint64 bytes);

    ServerEdition m_edition;
    HmsLink *m_hms;
    RequestStore *m_store;
    IssuePool *m_pool;
    KeyAnswers m_answers;
    QByteArray m_lastWs, m_lastKc, m_lastGn; // of the most recent key request
    int m_waiting = 0;                       // key requests waiting for their answers
    qint64 m_waitingBytes = 0;
    QTimer *m_trim;
};
