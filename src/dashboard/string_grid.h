// StringGrid1: the trip table's grid on the trip table screen. A QTableWidget whose row 0 is a
// fixed heading row, styled as the dashboard's grid, that reports each body cell the driver
// selects through onSelectCell.
//
// Threads: UI thread only.
#pragma once

#include <QPersistentModelIndex>
#include <QTableWidget>

#include <functional>
#include <string>

#include "dashboard/trip_table.h"

class StringGrid : public QTableWidget, public TripGrid {
    Q_OBJECT

public:
    static constexpr int gridColumns = 5;
    static constexpr int gridRows = 5;
    // The width of the grid lines, designed 2 pixels; a scaled dashboard scales them too.
    int gridLineWidth() const { return gridLineWidth_; }
    void setGridLineWidth(int width);

    explicit StringGrid(QWidget* parent = nullptr);
    ~StringGrid() override;

    std::string cell(int col, int row) const override;
    void setCell(int col, int row, const std::string& text) override;

    // Cell sizes without the grid line that follows each column and row, so that width × 5 plus
    // the lines fills the grid exactly.
    void setDefaultColWidth(int width);
    void setDefaultRowHeight(int height);
    int defaultColWidth() const { return defaultColWidth_; }
    int defaultRowHeight() const { return defaultRowHeight_; }

    // Raised when a body cell (rows 1 to 4) becomes the current cell by the driver's hand: on
    // every press on it (also on the current cell), on every cell a held press is dragged into,
    // and on every cell the keyboard moves to. Never for the heading row, and not for the second
    // press of a double click.
    std::function<void(int col, int row)> onSelectCell;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;

private:
    void selectCell(const QModelIndex& index);
    static bool isBodyCell(const QModelIndex& index);

    int gridLineWidth_ = 2;
    int defaultColWidth_ = 140;
    int defaultRowHeight_ = 50;
    // The cell a held press last selected; invalid while no press is held.
    QPersistentModelIndex pressedCell_;
};
