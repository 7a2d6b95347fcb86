#include "dashboard/string_grid.h"

#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

const QColor cellColour(0, 0, 0);
const QColor textColour(0, 255, 0);  // lime

// Paints each cell black inside the grid lines: the lines are the 2-pixel strips at the right
// and bottom of every cell, left in the viewport's own colour. Texts read right to left, as the
// dashboard's grid always has, while staying at the cell's left edge.
class GridCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem cellOption(option);
        const int line = static_cast<const StringGrid*>(parent())->gridLineWidth();
        cellOption.rect = option.rect.adjusted(0, 0, -line, -line);
        painter->fillRect(cellOption.rect, cellColour);
        QStyledItemDelegate::paint(painter, cellOption, index);
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->direction = Qt::RightToLeft;
        option->displayAlignment = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter;
    }
};

} // namespace

StringGrid::StringGrid(QWidget* parent) : QTableWidget(gridRows, gridColumns, parent)
{
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    setLineWidth(0);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setDragEnabled(false);
    // Tab leaves the grid rather than walking its cells.
    setTabKeyNavigation(false);
    setWordWrap(false);
    setItemDelegate(new GridCellDelegate(this));

    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(32);
    font.setBold(true);
    setFont(font);

    QPalette colours = palette();
    colours.setColor(QPalette::Base, palette().color(QPalette::Mid));  // the grid lines
    colours.setColor(QPalette::Window, palette().color(QPalette::Mid));
    colours.setColor(QPalette::Text, textColour);
    setPalette(colours);

    for (int row = 0; row < gridRows; ++row) {
        for (int col = 0; col < gridColumns; ++col) {
            auto* item = new QTableWidgetItem;
            item->setForeground(textColour);
            // The heading row can be neither selected nor made current.
            item->setFlags(row == 0 ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            setItem(row, col, item);
        }
    }
    setDefaultColWidth(defaultColWidth_);
    setDefaultRowHeight(defaultRowHeight_);
    // The first body cell is current from the start, as the heading row never can be.
    setCurrentCell(1, 0);
}

StringGrid::~StringGrid() = default;

std::string StringGrid::cell(int col, int row) const
{
    const QTableWidgetItem* it = item(row, col);
    return it ? it->text().toStdString() : std::string();
}

void StringGrid::setCell(int col, int row, const std::string& text)
{
    if (QTableWidgetItem* it = item(row, col))
        it->setText(QString::fromStdString(text));
}

void StringGrid::setDefaultColWidth(int width)
{
    defaultColWidth_ = width;
    horizontalHeader()->setDefaultSectionSize(width + gridLineWidth_);
    for (int col = 0; col < gridColumns; ++col)
        setColumnWidth(col, width + gridLineWidth_);
}

void StringGrid::setDefaultRowHeight(int height)
{
    defaultRowHeight_ = height;
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(height + gridLineWidth_);
    for (int row = 0; row < gridRows; ++row)
        setRowHeight(row, height + gridLineWidth_);
}

void StringGrid::setGridLineWidth(int width)
{
    if (width == gridLineWidth_)
        return;
    gridLineWidth_ = width;
    setDefaultColWidth(defaultColWidth_);
    setDefaultRowHeight(defaultRowHeight_);
}

bool StringGrid::isBodyCell(const QModelIndex& index)
{
    return index.isValid() && index.row() >= 1;
}

void StringGrid::selectCell(const QModelIndex& index)
{
    if (onSelectCell)
        onSelectCell(index.column(), index.row());
}

void StringGrid::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Only a touch (the left button) on a body cell selects it. A press on the heading row, past
    // the cells or with another button selects nothing and starts no drag; it still takes the
    // keyboard focus, as any press on the grid does.
    if (event->button() != Qt::LeftButton || !isBodyCell(index)) {
        pressedCell_ = QPersistentModelIndex();
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QTableWidget::mousePressEvent(event);
    setCurrentIndex(index);
    pressedCell_ = index;
    selectCell(index);
}

void StringGrid::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressedCell_.isValid() || !(event->buttons() & Qt::LeftButton)) {
        QTableWidget::mouseMoveEvent(event);
        return;
    }
    // Dragging over the heading row or past the cells keeps the last body cell current.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (isBodyCell(index) && index != pressedCell_) {
        pressedCell_ = index;
        setCurrentIndex(index);
        selectCell(index);
    }
    event->accept();
}

void StringGrid::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressedCell_ = QPersistentModelIndex();
    QTableWidget::mouseReleaseEvent(event);
}

void StringGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // The second press of a double click only completes the click: it selects nothing again.
    if (isBodyCell(index) && index == currentIndex()) {
        if (event->button() == Qt::LeftButton)
            pressedCell_ = index;
        emit doubleClicked(index);
        event->accept();
        return;
    }
    mousePressEvent(event);
}

QModelIndex StringGrid::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex next = QTableWidget::moveCursor(cursorAction, modifiers);
    // The keyboard never moves into the heading row: at the top the current cell stays.
    if (next.isValid() && !isBodyCell(next))
        return currentIndex();
    return next;
}

void StringGrid::keyPressEvent(QKeyEvent* event)
{
    const QPersistentModelIndex before = currentIndex();
    QTableWidget::keyPressEvent(event);
    const QModelIndex after = currentIndex();
    if (after != before && isBodyCell(after))
        selectCell(after);
}
