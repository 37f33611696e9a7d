// The row operations of the registry window and their status texts.
#include "f_setcomputer.h"

#include "corelogging.h"
#include "servercore.h"

#include <QDataWidgetMapper>
#include <QSqlError>
#include <QSqlTableModel>

// Runs the registry window's row actions on the table model `Q_computer`, shown through
// `m_mapper`. `m_pending` records whether an insert or an edit waits to be saved. Save writes the
// boxes into the model and then the model into the database, and only a success clears
// `m_pending`. Each action first sets its own status text and replaces it with an "... Error" text
// when a step fails. Moving between rows always turns editing off (`EnableEditing(0)`).
void TForm_setcomputer::FormShow()
{
    SetStatus(QString());
    EnableEditing(0);
    // Rows that others saved meanwhile; a pending row stays pending.
    if (!Q_computer->isDirty() && !Q_computer->tableName().isEmpty()) {
        const int row = currentRow();
        // Reloads the rows from the table, which resets the current row; the row number kept above
        // restores the place.
        Q_computer->select();
        if (Q_computer->rowCount() > 0)
            MoveTo(qBound(0, row, Q_computer->rowCount() - 1));
    }
}

void TForm_setcomputer::B_newClick()
{
    SetStatus(QStringLiteral("Add New Record!"));
    // The new row goes after the last one, so its number is the old row count.
    const int row = Q_computer->rowCount();
    // An empty table name means the model is bound to no table, so nothing can be inserted.
    if (Q_computer->tableName().isEmpty() || !Q_computer->insertRow(row)) {
        SetStatus(QStringLiteral("Add New Record Error"));
        return;
    }
    m_pending = Pending::Insert;
    MoveTo(row);
    EnableEditing(1);
}

void TForm_setcomputer::B_deleteClick()
{
    SetStatus(QStringLiteral("Delete Record"));
    const int row = currentRow();
    // Stops at the first failing step; revertAll then discards a removal that the database
    // refused, so the model matches the table again.
    if (row < 0 || !Q_computer->removeRow(row) || !Q_computer->submitAll()) {
        qCWarning(lcDb, "Deleting a registry row failed: %s", qPrintable(Q_computer->lastError().text()));
        Q_computer->revertAll();
        SetStatus(QStringLiteral("Delete Record Error"));
        return;
    }
    m_pending = Pending::None;
    if (Q_computer->rowCount() > 0)
        MoveTo(qMin(row, Q_computer->rowCount() - 1));
    EnableEditing(1);
}

void TForm_setcomputer::B_modifyClick()
{
    SetStatus(QStringLiteral("Modify Record"));
    EnableEditing(1);
    if (currentRow() < 0) {
        SetStatus(QStringLiteral("Modify Record Error"));
        return;
    }
    // An inserted row that is being edited stays an insert, so Save still adds it.
    if (m_pending == Pending::None)
        m_pending = Pending::Edit;
}

void TForm_setcomputer::B_saveClick()
{
    SetStatus(QStringLiteral("Save Record"));
    // The mapper first copies the boxes into the model row; only then can submitAll write that row
    // to the database.
    if (m_pending == Pending::None || !m_mapper->submit() || !Q_computer->submitAll()) {
        if (m_pending != Pending::None)
            qCWarning(lcDb, "Saving a registry row failed: %s", qPrintable(Q_computer->lastError().text()));
        SetStatus(QStringLiteral("Save Record Error")); // what is pending stays pending
        return;
    }
    m_pending = Pending::None;
    EnableEditing(0);
}

void TForm_setcomputer::B_firstClick()
{
    if (Q_computer->rowCount() > 0)
        MoveTo(0);
    EnableEditing(0);
}

void TForm_setcomputer::B_priorClick()
{
    if (Q_computer->rowCount() > 0)
        MoveTo(qMax(0, currentRow() - 1));
    EnableEditing(0);
}

void TForm_setcomputer::B_nexClick()
{
    if (Q_computer->rowCount() > 0)
        MoveTo(qMin(Q_computer->rowCount() - 1, currentRow() + 1));
    EnableEditing(0);
}

void TForm_setcomputer::B_lastClick()
{
    if (Q_computer->rowCount() > 0)
        MoveTo(Q_computer->rowCount() - 1);
    EnableEditing(0);
}

void TForm_setcomputer::B_closeClick() { close(); }
