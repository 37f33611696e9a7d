#pragma once

// Message boxes answered by a script, for tests of windows.

#include "common/widgets/messagebox.h"

#include <QStringList>

// Records every message box; questions get `answer`.
class ScriptedBoxes
{
public:
    explicit ScriptedBoxes(QMessageBox::StandardButton answer = QMessageBox::Yes)
    {
        MessageBox::setScript([this, answer](const QString &text) {
            texts << text;
            return answer;
        });
    }
    ~ScriptedBoxes() { MessageBox::setScript({}); }
    QStringList texts;
};
