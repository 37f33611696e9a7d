/*
 * Keeps the memo's lines as UTF-8 in a fixed-size ring of references into append-only byte blocks,
 * and draws, scrolls and selects them by row, row 0 being the oldest. push and dropOldest keep the
 * ring and the block deque in step: a reference names its block by serial number, so blocks can be
 * popped from the front without renumbering the rest. append shifts the scroll position and the
 * selection by the rows that went. shownLines wraps just the rows in view, and painting, hit
 * testing and the end-of-scroll limit all go through it; removeSelected rebuilds ring and blocks
 * from the lines kept.
 */
#include "server/window/statusmemo.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>

namespace {
// Space between the frame and the text, as in a text box.
constexpr int Margin = 4;

// One row laid out for drawing: y is the top of its first wrapped line in viewport pixels, and
// height covers all its wrapped lines.
struct ShownLine
{
    int row;
    int y;
    int height;
    std::unique_ptr<QTextLayout> layout;
};

// Wraps text to width, breaking inside a word only when that word alone is wider, and stacks the
// lines from y 0; height gets the total rounded up to whole pixels.
std::unique_ptr<QTextLayout> wrapped(const QString &text, const QFont &font, int width, int *height)
{
    auto layout = std::make_unique<QTextLayout>(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    qreal h = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, h));
        h += line.height();
    }
    layout->endLayout();
    *height = int(std::ceil(h));
    return layout;
}
} // namespace

// Capacity is raised to at least 1, so the ring's modulo arithmetic never divides by zero.
StatusMemo::StatusMemo(int capacity, QWidget *parent) : QAbstractScrollArea(parent), m_capacity(std::max(1, capacity))
{
    m_ring.reserve(size_t(m_capacity));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);

    // The actions are added to the widget so the actions context menu lists them, and their
    // shortcuts fire only while the memo or a child of it has focus.
    const auto action = [this](const QString &text, QKeySequence::StandardKey key, auto slot) {
        auto *a = new QAction(text, this);
        a->setShortcut(key);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(a, &QAction::triggered, this, slot);
        addAction(a);
        return a;
    };
    m_cut = action(tr("Cu&t"), QKeySequence::Cut, &StatusMemo::cut);
    m_copy = action(tr("&Copy"), QKeySequence::Copy, &StatusMemo::copy);
    m_delete = action(tr("&Delete"), QKeySequence::Delete, &StatusMemo::removeSelected);
    m_selectAll = action(tr("Select &All"), QKeySequence::SelectAll, &StatusMemo::selectAll);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void StatusMemo::append(const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    const qsizetype before = m_count;
    // Only the last capacity lines can survive, so earlier ones are never stored.
    const qsizetype take = std::min<qsizetype>(lines.size(), m_capacity);
    for (qsizetype i = lines.size() - take; i < lines.size(); ++i) {
        if (m_count == m_capacity)
            dropOldest();
        push(lines.at(i).toUtf8());
    }
    // Rows of the lines held before move up by the number that went.
    const int gone = int(before + lines.size() - m_count);
    // gone counts every line that left, including new ones never stored: capacity 5 with 4 held
    // and 3 appended leaves 5, so gone is 4 + 3 − 5 = 2 and old row 2 becomes row 0.
    if (gone > 0) {
        m_top = std::max(0, m_top - gone);
        m_selFirst -= gone;
        m_selLast -= gone;
        m_anchor -= gone;
        // A selection lying wholly above the new first row is cleared; a partly dropped one is cut
        // back to row 0.
        if (m_selLast < 0)
            m_selFirst = 0, m_selLast = -1, m_anchor = -1;
        m_selFirst = std::max(0, m_selFirst);
        m_anchor = std::max(-1, m_anchor);
    }
    viewport()->update();
}

QByteArrayView StatusMemo::at(qsizetype row) const
{
    // Row 0 is the oldest line; its block is found by the block serial minus the serial of the
    // front block.
    const LineRef &ref = m_ring[size_t((m_first + row) % m_capacity)];
    return QByteArrayView(m_blocks[size_t(ref.block - m_firstBlock)].constData() + ref.offset, ref.size);
}

void StatusMemo::push(const QByteArray &utf8)
{
    // A line never spans two blocks; one longer than a block has its own.
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < utf8.size()) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(BlockBytes, utf8.size()));
    }
    QByteArray &block = m_blocks.back();
    // The block's serial is its deque index plus the number of blocks already popped from the
    // front.
    const LineRef ref{m_firstBlock + m_blocks.size() - 1, quint32(block.size()), quint32(utf8.size())};
    block.append(utf8); // within the reserved room: the block stays where it is
    const size_t slot = size_t((m_first + m_count) % m_capacity);
    if (slot == m_ring.size())
        m_ring.push_back(ref); // not full yet: the ring starts at 0
    else
        m_ring[slot] = ref;
    ++m_count;
}

void StatusMemo::dropOldest()
{
    m_first = (m_first + 1) % m_capacity;
    --m_count;
    // Blocks that no line refers to any more go.
    const quint64 oldestUsed = m_count ? m_ring[size_t(m_first)].block : m_firstBlock + m_blocks.size();
    // Lines sit in block order, so the oldest line's block is the lowest serial still in use; the
    // back block always stays, since push appends to it, even when no line is left.
    while (m_blocks.size() > 1 && m_firstBlock < oldestUsed) {
        m_blocks.pop_front();
        ++m_firstBlock;
    }
}

qsizetype StatusMemo::heldBytes() const
{
    // Counts reserved capacity, not used size, so even one short line reports at least BlockBytes.
    qsizetype bytes = 0;
    for (const QByteArray &block : m_blocks)
        bytes += block.capacity();
    return bytes;
}

QString StatusMemo::line(int row) const
{
    return row >= 0 && row < m_count ? QString::fromUtf8(at(row)) : QString();
}

QStringList StatusMemo::lines() const
{
    QStringList all;
    all.reserve(m_count);
    for (qsizetype row = 0; row < m_count; ++row)
        all << QString::fromUtf8(at(row));
    return all;
}

// The lines in view with their places: top-down from the first line in
// view; following the newest line, bottom-up from it once the lines fill
// the view.
static std::vector<ShownLine> shownLines(const StatusMemo &memo, bool follow, int top)
{
    const QFont font = memo.font();
    const int width = memo.viewport()->width() - 2 * Margin;
    const int height = memo.viewport()->height();
    std::vector<ShownLine> shown;
    const int count = memo.lineCount();
    if (follow) {
        int bottom = height - Margin;
        for (int row = count - 1; row >= 0 && bottom > 0; --row) {
            int h = 0;
            auto layout = wrapped(memo.line(row), font, width, &h);
            bottom -= h;
            shown.push_back({row, bottom, h, std::move(layout)});
        }
        std::reverse(shown.begin(), shown.end());
        // The bottom-up pass is kept when older rows did not fit or the oldest shown row reaches
        // above the top margin; only when every row fits is it restacked from the top.
        if (shown.empty() || shown.front().row > 0 || shown.front().y < Margin)
            return shown;
        // Everything fits: from the top, as a text box shows a short text.
        int y = Margin;
        for (ShownLine &s : shown) {
            s.y = y;
            y += s.height;
        }
        return shown;
    }
    int y = Margin;
    for (int row = top; row < count && y < height; ++row) {
        int h = 0;
        auto layout = wrapped(memo.line(row), font, width, &h);
        shown.push_back({row, y, h, std::move(layout)});
        y += h;
    }
    return shown;
}

int StatusMemo::endTop() const
{
    const auto shown = shownLines(*this, true, 0);
    // The front row may be only partly visible; an empty memo gives 0.
    return shown.empty() ? 0 : shown.front().row;
}

int StatusMemo::topLine() const { return m_follow ? endTop() : m_top; }

void StatusMemo::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const QRect area = viewport()->rect();
    const auto shown = shownLines(*this, m_follow, m_top);
    for (const ShownLine &s : shown) {
        const bool selected = s.row >= m_selFirst && s.row <= m_selLast;
        if (selected)
            painter.fillRect(QRect(0, s.y, area.width(), s.height), palette().brush(QPalette::Highlight));
        painter.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        s.layout->draw(&painter, QPointF(Margin, s.y));
    }
}

void StatusMemo::scrollLines(int delta)
{
    const int end = endTop();
    // With end 40 while following, delta −3 gives top 37 and stops following; from top 38, delta
    // +3 clamps to 40 and following resumes.
    const int top = std::clamp((m_follow ? end : m_top) + delta, 0, end);
    m_follow = top >= end;
    m_top = top;
    viewport()->update();
}

void StatusMemo::wheelEvent(QWheelEvent *event)
{
    // Qt reports 120 per notch; the integer division drops smaller high-resolution steps, and each
    // notch moves three rows, up for a forward turn.
    const int notches = event->angleDelta().y() / 120;
    if (notches != 0)
        scrollLines(-3 * notches);
    event->accept();
}

void StatusMemo::keyPressEvent(QKeyEvent *event)
{
    // A page is the rows that fit at the font's line spacing less one, at least 1: 200 pixels at
    // 16 per line gives 11.
    const int page = std::max(1, viewport()->height() / std::max(1, fontMetrics().lineSpacing()) - 1);
    switch (event->key()) {
    case Qt::Key_Up: scrollLines(-1); break;
    case Qt::Key_Down: scrollLines(1); break;
    case Qt::Key_PageUp: scrollLines(-page); break;
    case Qt::Key_PageDown: scrollLines(page); break;
    // Home and End move by the whole count, which scrollLines clamps to the first row or to the
    // end.
    case Qt::Key_Home: scrollLines(-int(m_count)); break;
    case Qt::Key_End: scrollLines(int(m_count)); break;
    case Qt::Key_Backspace: removeSelected(); break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    event->accept();
}

int StatusMemo::rowAt(const QPoint &pos) const
{
    for (const ShownLine &s : shownLines(*this, m_follow, m_top)) {
        if (pos.y() >= s.y && pos.y() < s.y + s.height)
            return s.row;
    }
    return -1;
}

void StatusMemo::selectLines(int first, int last)
{
    // Orders the two rows and clamps them to the rows held; with no lines the result is first 0,
    // last −1, that is no selection.
    m_selFirst = std::max(0, std::min(first, last));
    m_selLast = std::min(int(m_count) - 1, std::max(first, last));
    viewport()->update();
}

void StatusMemo::clearSelection()
{
    m_selFirst = 0, m_selLast = -1, m_anchor = -1;
    viewport()->update();
}

void StatusMemo::selectAll()
{
    // The anchor at row 0 lets a Shift-click then extend the range from the first line.
    m_anchor = 0;
    selectLines(0, int(m_count) - 1);
}

void StatusMemo::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    const int row = rowAt(event->position().toPoint());
    // A press above or below every shown row clears the selection.
    if (row < 0) {
        clearSelection();
    } else if ((event->modifiers() & Qt::ShiftModifier) && m_anchor >= 0) {
        selectLines(m_anchor, row);
    } else {
        m_anchor = row;
        selectLines(row, row);
    }
}

void StatusMemo::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return;
    const int row = rowAt(event->position().toPoint());
    // Positions off every shown row keep the last range.
    if (row >= 0)
        selectLines(m_anchor, row);
}

void StatusMemo::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The wrap width follows the viewport width, so a resize needs a full relayout on the next
    // paint.
    viewport()->update();
}

QString StatusMemo::selectedText() const
{
    QStringList selected;
    for (int row = m_selFirst; row <= m_selLast && row < m_count; ++row)
        selected << line(row);
    return selected.join(QLatin1Char('\n'));
}

void StatusMemo::copy() const
{
    // With no selection the clipboard is left as it was.
    if (m_selFirst <= m_selLast)
        QApplication::clipboard()->setText(selectedText());
}

void StatusMemo::removeSelected()
{
    const int first = m_selFirst;
    const int last = std::min(m_selLast, int(m_count) - 1);
    if (first > last)
        return;
    // An operator's action, seldom and on at most `capacity` lines: the lines
    // left are packed anew, so the blocks of the ones taken out go at once.
    std::vector<QByteArray> kept;
    // The bytes are copied out before the blocks are cleared, since at returns views into those
    // blocks.
    kept.reserve(size_t(m_count - (last - first + 1)));
    for (qsizetype row = 0; row < m_count; ++row) {
        if (row < first || row > last)
            kept.push_back(at(row).toByteArray());
    }
    m_ring.clear();
    m_blocks.clear();
    m_first = 0;
    m_count = 0;
    m_firstBlock = 0;
    for (const QByteArray &utf8 : kept)
        push(utf8);

    clearSelection();
    // Removing rows 10 to 14 turns a top of 20 into 15 and a top of 12 into 10.
    if (m_top > last)
        m_top -= last - first + 1;
    else if (m_top > first)
        m_top = first;
    if (!m_follow)
        scrollLines(0); // back to the end when what is left fits below the top
    viewport()->update();
}

void StatusMemo::cut()
{
    // Copies first, because removeSelected clears the selection.
    copy();
    removeSelected();
}
