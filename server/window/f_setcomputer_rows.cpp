// The row operations of the registry window and their status texts.
#include "server/window/f_setcomputer.h"

#include "server/core/corelogging.h"
#include "common/widgets/messagebox.h"
#include "server/core/servercore.h"

#include <QDataWidgetMapper>
#include <QPointer>
#include <QSqlError>
#include <QSqlTableModel>

void TForm_setcomputer::FormShow()
{
    SetStatus(QString());
    EnableEditing(0);
    // Rows that others saved meanwhile; a pending row stays pending.
    if (!Q_computer->isDirty() && !Q_computer->tableName().isEmpty()) {
        // The row is remembered before select() reloads the model, so the window can come back to
        // about the same place.
        const int row = currentRow();
        Q_computer->select();
        // The row is clamped to the new row count. Row 5 with 3 rows left becomes row 2, and -1
        // (no row) becomes row 0.
        if (Q_computer->rowCount() > 0)
            MoveTo(qBound(0, row, Q_computer->rowCount() - 1));
    }
}

QCoro::Task<> TForm_setcomputer::B_newClick()
{
    // There are three reasons to ask first: an unsaved Add, any cached change in the model, or a
    // Save that failed.
    if (m_pending == Pending::Insert || Q_computer->isDirty() || !m_saveError.isEmpty()) {
        const QString why = m_saveError.isEmpty() ? QStringLiteral("It has not been saved yet.")
                                                  : QStringLiteral("Its Save failed: %1").arg(m_saveError);
        // The window may be deleted while the question is open; the guard ends the coroutine in
        // that case.
        QPointer<TForm_setcomputer> self(this);
        const QMessageBox::StandardButton answer = co_await MessageBox::ask(
            this, QMessageBox::Question, windowTitle(),
            QStringLiteral("The computer being edited is not saved. %1\n\nDiscard it and add a new one? "
                           "(No keeps it, to fix it and save it again.)")
                .arg(why),
            QMessageBox::Yes | QMessageBox::No);
        if (!self || answer != QMessageBox::Yes)
            co_return;
        // This drops the inserted row and any cached edits. Because the inserted row sat at the
        // end, the current row is clamped back into range.
        Q_computer->revertAll();
        m_saveError.clear();
        if (Q_computer->rowCount() > 0)
            MoveTo(qBound(0, currentRow(), Q_computer->rowCount() - 1));
    }
    // Nothing is pending before the insert is tried, so a failed insert leaves nothing pending.
    m_pending = Pending::None;
    SetStatus(QStringLiteral("Add New Record!"));
    // The new row is appended, so its index equals the old row count.
    const int row = Q_computer->rowCount();
    // An empty table name means no table is bound yet, for example before the database connects.
    if (Q_computer->tableName().isEmpty() || !Q_computer->insertRow(row)) {
        SetStatus(QStringLiteral("Add New Record Error"));
        co_return;
    }
    m_pending = Pending::Insert;
    MoveTo(row);
    EnableEditing(1);
}

void TForm_setcomputer::B_deleteClick()
{
    SetStatus(QStringLiteral("Delete Record"));
    const int row = currentRow();
    // The delete is written at once with submitAll. The test row < 0 covers a window with no
    // current row.
    if (row < 0 || !Q_computer->removeRow(row) || !Q_computer->submitAll()) {
        qCWarning(lcDb, "Deleting a registry row failed: %s", qPrintable(Q_computer->lastError().text()));
        // Reverting brings back the removed row in the model after a failed write.
        Q_computer->revertAll();
        SetStatus(QStringLiteral("Delete Record Error"));
        return;
    }
    m_saveError.clear();
    // The editors are on after a delete: what is typed there edits the row
    // that is current now, and Save writes it. With no row left there is
    // nothing to edit.
    if (Q_computer->rowCount() > 0) {
        // The row that followed moves into the deleted one's place. If the last row was deleted,
        // the new last row becomes current: deleting row 4 of 5 leaves 4 rows and moves to row 3.
        MoveTo(qMin(row, Q_computer->rowCount() - 1));
        m_pending = Pending::Edit;
        EnableEditing(1);
    } else {
        m_pending = Pending::None;
        EnableEditing(0);
    }
}

void TForm_setcomputer::B_modifyClick()
{
    SetStatus(QStringLiteral("Modify Record"));
    // The editors come on even when there is no current row.
    EnableEditing(1);
    if (currentRow() < 0) {
        SetStatus(QStringLiteral("Modify Record Error"));
        return;
    }
    // A pending Add stays an Add, so Save still writes it as a new row.
    if (m_pending == Pending::None)
        m_pending = Pending::Edit;
}

void TForm_setcomputer::B_saveClick()
{
    SetStatus(QStringLiteral("Save Record"));
    // Submitting the mapper copies the editors into the model's cache only; the database is
    // untouched until submitAll.
    if (m_pending == Pending::None || !m_mapper->submit()) {
        SetStatus(QStringLiteral("Save Record Error"));
        return;
    }
    // A computer without its id could never be found by a key request.
    const int row = currentRow();
    // The id is read back from the model after the submit and trimmed, so an id of only spaces
    // counts as empty.
    const QString id = Q_computer->data(Q_computer->index(row, Q_computer->fieldIndex(QStringLiteral("computerid"))))
                           .toString()
                           .trimmed();
    if (id.isEmpty()) {
        m_saveError = QStringLiteral("the Computer ID is empty");
        SetStatus(QStringLiteral("Save Record Error")); // what is pending stays pending
        MessageBox::error(this, QStringLiteral("A computer needs its Computer ID: the KC that the HMS sends for it."));
        return;
    }
    if (!Q_computer->submitAll()) {
        m_saveError = Q_computer->lastError().text();
        qCWarning(lcDb, "Saving a registry row failed: %s", qPrintable(m_saveError));
        SetStatus(QStringLiteral("Save Record Error")); // what is pending stays pending
        return;
    }
    m_pending = Pending::None;
    m_saveError.clear();
    EnableEditing(0);
}

// Navigation leaves m_pending as it was: a row already in the model's cache stays pending for Save
// or Add.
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

// Closing reverts nothing, so a pending row is still there when the window is shown again.
void TForm_setcomputer::B_closeClick() { close(); }
