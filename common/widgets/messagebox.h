#pragma once

#include <QCoroTask>
#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

// Message boxes that never block the handler that opens them.
//
// A modal exec() would start a nested event loop, and on a machine without a
// display nobody could close the box. These boxes are shown and the caller
// goes on; where the answer matters, the caller co_awaits it. Without a display
// every box's text also goes to the standard error output.
//
// Tests answer boxes through a script instead of showing them.
namespace MessageBox {

// An information box with an OK button.
void information(QWidget *parent, const QString &title, const QString &text);

// An error box with an OK button.
void error(QWidget *parent, const QString &text);

// A question; suspends the caller until it is answered and gives the button.
QCoro::Task<QMessageBox::StandardButton> ask(QWidget *parent, QMessageBox::Icon icon,
                                              const QString &title, const QString &text,
                                              QMessageBox::StandardButtons buttons);

// Test support: while a script is set, no box is shown; every box is passed to
// the script, and a question gets the script's answer.
using Script = std::function<QMessageBox::StandardButton(const QString &text)>;
void setScript(Script script);

} // namespace MessageBox
