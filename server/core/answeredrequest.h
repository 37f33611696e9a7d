#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// One key request as it was answered, announced once by the dispatcher: the
// status book, the service's notifier and the window take it from there.
struct AnsweredRequest {
    qint64 atMs = 0; // when it was answered, ms since the epoch
    QByteArray type; // KR or KD
    QByteArray gn, room, ws, kc;
    QString computer;  // the issue computer it was stored for
    QByteArray answer; // "ASOK|CTOK", or the failure answer's
    bool ok = false;   // not with the failure answer
    qint64 micros = 0; // from its read to its answer
    qint64 rowId = 0;  // its stored row; 0: not stored
    QString cause;     // why it got the failure answer
};

// What a key request got from its handler: the records to write onto the
// HMS link (its answers, or the failure answer) and what is announced once
// they are written (the writer sets when, and how long it took).
struct KeyAnswer {
    QByteArrayList frames;
    AnsweredRequest answered;
    // For the diagnostics line, made only when it is written: whether a row
    // was stored (for `answered.computer`), and what became of the text.
    bool stored = false;
    const char *delivery = "not handed on";
};
