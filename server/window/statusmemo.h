#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <deque>
#include <QStringList>
#include <vector>

class QAction;

// The status memo of the main window: the last lines of link traffic, as a
// framed white text box that wraps long lines and has no scroll bars. It
// keeps at most `capacity` lines, as UTF-8 packed into large blocks (many
// small long-lived allocations would scatter over the heap that a burst of
// traffic used, and keep it resident), and it lays out only the lines it
// shows: a full memo costs about the size of its text.
//
// It follows the newest line unless the operator scrolled back (wheel, Page
// Up/Down, Home/End). Clicking selects a line; Shift-click or dragging
// selects a range; Ctrl+A selects every line; Ctrl+C and the context menu
// copy the selected lines; Delete, Backspace and Ctrl+X take them out (Ctrl+A
// then Delete empties the memo). The operator edits whole lines: nothing is
// typed into a line.
class StatusMemo : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit StatusMemo(int capacity, QWidget *parent = nullptr);

    // Appends lines; the oldest go once more than `capacity` are held.
    void append(const QStringList &lines);

    int capacity() const { return m_capacity; }
    // Bytes reserved for the text of the lines held.
    qsizetype heldBytes() const;
    int lineCount() const { return int(m_count); }
    QString line(int row) const;
    QStringList lines() const;

    // Whether the newest line is in view and stays in view as lines arrive.
    bool followsEnd() const { return m_follow; }
    // The first line in view (the newest lines fill the view when following).
    int topLine() const;

    // Rows selected, [first, last]; none when first > last.
    int selectionFirst() const { return m_selFirst; }
    int selectionLast() const { return m_selLast; }
    void selectLines(int first, int last);
    void clearSelection();
    void selectAll();
    // The selected lines, one per line; empty with no selection.
    QString selectedText() const;
    void copy() const;
    // Takes the selected lines out of the memo; `cut` copies them first.
    void removeSelected();
    void cut();

    QAction *copyAction() const { return m_copy; }
    QAction *selectAllAction() const { return m_selectAll; }
    QAction *cutAction() const { return m_cut; }
    QAction *deleteAction() const { return m_delete; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Where a line's bytes are: block (by serial number), offset, size.
    struct LineRef
    {
        quint64 block;
        quint32 offset;
        quint32 size;
    };
    static constexpr qsizetype BlockBytes = 64 * 1024;
    QByteArrayView at(qsizetype row) const;
    void push(const QByteArray &utf8);
    void dropOldest();
    // The first line in view when the newest line ends at the bottom.
    int endTop() const;
    void scrollLines(int delta);
    int rowAt(const QPoint &pos) const;

    int m_capacity;
    std::vector<LineRef> m_ring; // the lines, oldest at m_first
    qsizetype m_first = 0;
    qsizetype m_count = 0;
    std::deque<QByteArray> m_blocks; // each reserved to BlockBytes
    quint64 m_firstBlock = 0;        // serial number of m_blocks.front()
    bool m_follow = true;
    int m_top = 0; // first line in view while not following
    int m_selFirst = 0, m_selLast = -1, m_anchor = -1;
    QAction *m_cut;
    QAction *m_copy;
    QAction *m_delete;
    QAction *m_selectAll;
};
