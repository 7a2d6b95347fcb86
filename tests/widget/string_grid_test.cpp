/*
 * Drives a real, shown StringGrid with synthetic mouse and key input and checks its look, its
 * selection rules and what it tells accessibility clients. Mouse events go to the native window at
 * a cell's centre, so they take Qt's own route to the grid, whose onSelectCell callback records
 * the cell. Tests then compare the recorded cells, in order, with the expected ones. Cells are
 * named column first here, while Qt's model and accessibility calls take the row first.
 */
#include "dashboard/string_grid.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <utility>
#include <vector>

#include "acquisition/measurement_store.h"
#include "dashboard/trip_table.h"
#include "unit/acquisition/fake_clock.h"

namespace {

using Cell = std::pair<int, int>;  // column, row
using Cells = std::vector<Cell>;

// The grid as the trip table screen lays it out: 800 × 500, cells 158 × 98 plus their lines.
class StringGridTest : public ::testing::Test {
protected:
    // The window handle is read only after show(), because a widget has none until its native
    // window is created. Waiting for exposure keeps mouse events from being sent before the window
    // is on screen.
    void SetUp() override
    {
        grid.setObjectName("StringGrid1");
        grid.setGeometry(0, 0, 800, 500);
        // 800 / 5 - 2 = 158 leaves two pixels for the line, so five columns of 158 + 2 fill the
        // 800 exactly; the rows do the same with 98 + 2.
        grid.setDefaultColWidth(800 / 5 - 2);
        grid.setDefaultRowHeight(500 / 5 - 2);
        grid.onSelectCell = [this](int col, int row) { selected.emplace_back(col, row); };
        grid.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
        window = grid.windowHandle();
        ASSERT_NE(window, nullptr);
    }

    // Window position of a cell's centre.
    QPoint centre(int col, int row) const
    {
        // visualRect answers in viewport coordinates, so the point is mapped to the grid, which is
        // top-level here and thus shares its window's coordinates.
        return grid.viewport()->mapTo(&grid, grid.visualRect(grid.model()->index(row, col)).center());
    }
    void press(int col, int row) { QTest::mousePress(window, Qt::LeftButton, {}, centre(col, row)); }
    void moveTo(int col, int row) { QTest::mouseMove(window, centre(col, row)); }
    void release(int col, int row) { QTest::mouseRelease(window, Qt::LeftButton, {}, centre(col, row)); }
    void click(int col, int row) { QTest::mouseClick(window, Qt::LeftButton, {}, centre(col, row)); }

    StringGrid grid;
    // Belongs to the grid, so it is not deleted here.
    QWindow* window = nullptr;
    Cells selected;
};

TEST_F(StringGridTest, HasTheTripGridsShapeAndBehaviourProperties)
{
    EXPECT_EQ(grid.objectName(), "StringGrid1");
    EXPECT_EQ(grid.columnCount(), 5);
    EXPECT_EQ(grid.rowCount(), 5);
    EXPECT_FALSE(grid.horizontalHeader()->isVisible());
    EXPECT_FALSE(grid.verticalHeader()->isVisible());
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(grid.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(grid.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(grid.frameShape(), QFrame::NoFrame);
    EXPECT_EQ(grid.font().family(), "Liberation Sans");
    EXPECT_EQ(grid.font().pixelSize(), 32);
    EXPECT_TRUE(grid.font().bold());
    // Row 0 holds the headings, so the current cell starts in the first body row before any input.
    EXPECT_EQ(grid.currentRow(), 1);
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(grid.item(row, 2)->flags().testFlag(Qt::ItemIsEditable), false);
}

TEST_F(StringGridTest, FiveColumnsAndRowsWithTheirLinesFillTheGridExactly)
{
    EXPECT_EQ(grid.defaultColWidth(), 158);
    EXPECT_EQ(grid.defaultRowHeight(), 98);
    const QRect last = grid.visualRect(grid.model()->index(4, 4));
    // Four cells of 160 x 100 lie before this one, giving 640 and 400; the rectangle includes the
    // cell's line strip.
    EXPECT_EQ(last, QRect(640, 400, 160, 100));
    EXPECT_EQ(grid.viewport()->geometry(), QRect(0, 0, 800, 500));
}

TEST_F(StringGridTest, BlackCellsLimeTextAtTheLeftTwoPixelLines)
{
    grid.setCell(2, 0, "START");
    grid.setCurrentCell(4, 4);  // keep the marking of the current cell away from the checks
    const QImage image = grid.grab().toImage();
    const QColor black(0, 0, 0);
    const QColor lime(0, 255, 0);

    // Cell (2, 0) spans x 320..477 and y 0..97; its line strip is x 478..479 and y 98..99.
    EXPECT_EQ(image.pixelColor(470, 90), black);
    EXPECT_NE(image.pixelColor(478, 50), black);
    EXPECT_NE(image.pixelColor(479, 50), black);
    EXPECT_EQ(image.pixelColor(477, 50), black);
    EXPECT_NE(image.pixelColor(400, 98), black);
    EXPECT_NE(image.pixelColor(400, 99), black);
    EXPECT_EQ(image.pixelColor(400, 100), black);

    // The start values are an empty range: with no lime pixel found, right stays -1 and the
    // assertion below stops the test. Only pure lime counts, so blended pixels at glyph edges are
    // ignored.
    int left = 800, right = -1;
    for (int y = 0; y < 98; ++y)
        for (int x = 320; x < 478; ++x)
            if (image.pixelColor(x, y) == lime) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0) << "no lime text drawn";
    // "START" sits at the cell's left edge, not at its right.
    EXPECT_LT(left, 320 + 15);
    // The limit is 439, well short of the cell's last column at 477, where right-aligned text
    // would end.
    EXPECT_LT(right, 320 + 158 / 2 + 40);
}

TEST_F(StringGridTest, EveryPressOnABodyCellSelectsItAlsoTheCurrentOne)
{
    click(2, 1);
    click(2, 1);
    click(4, 3);
    // The repeated (2, 1) must appear twice, so reporting cannot depend on the current cell having
    // changed.
    EXPECT_EQ(selected, (Cells{{2, 1}, {2, 1}, {4, 3}}));
    EXPECT_EQ(grid.currentRow(), 3);
    EXPECT_EQ(grid.currentColumn(), 4);
}

TEST_F(StringGridTest, PressOnTheHeadingRowOrWithAnotherButtonSelectsNothing)
{
    click(2, 0);
    click(0, 0);
    QTest::mouseClick(window, Qt::RightButton, {}, centre(3, 2));
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(grid.currentRow(), 1);
    EXPECT_EQ(grid.currentColumn(), 0);
    EXPECT_TRUE(grid.hasFocus());
}

TEST_F(StringGridTest, HeldPressDraggedSelectsEachNewBodyCellOnce)
{
    press(2, 1);
    moveTo(3, 1);
    moveTo(3, 1);
    moveTo(3, 2);
    moveTo(3, 0);  // over the heading: nothing, and the current cell stays
    moveTo(3, 2);
    moveTo(4, 2);
    release(4, 2);
    moveTo(2, 4);  // no press held any more
    // The second move to (3, 2) adds nothing: the heading left (3, 2) current, so coming back to
    // it is no new cell.
    EXPECT_EQ(selected, (Cells{{2, 1}, {3, 1}, {3, 2}, {4, 2}}));
}

TEST_F(StringGridTest, DragStartedOnTheHeadingSelectsNothing)
{
    press(2, 0);
    moveTo(2, 1);
    moveTo(3, 2);
    release(3, 2);
    EXPECT_TRUE(selected.empty());
}

TEST_F(StringGridTest, ArrowKeysSelectEachCellTheyMoveToButNeverTheHeading)
{
    grid.setFocus();
    // Focus arrives through the event loop once the window is active, so it is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid.hasFocus(); }, 2000));
    QTest::keyClick(&grid, Qt::Key_Right);  // from the first body cell (0, 1)
    QTest::keyClick(&grid, Qt::Key_Down);
    QTest::keyClick(&grid, Qt::Key_Up);
    QTest::keyClick(&grid, Qt::Key_Up);  // at the top body row: stays, selects nothing
    QTest::keyClick(&grid, Qt::Key_Left);
    QTest::keyClick(&grid, Qt::Key_Left);  // at the left edge: nothing
    EXPECT_EQ(selected, (Cells{{1, 1}, {1, 2}, {1, 1}, {0, 1}}));
}

TEST_F(StringGridTest, DoubleClickOnStartPlaysTheCueOnce)
{
    MeasurementStore store;
    FakeClock clock;
    int cues = 0;
    TripTable table(grid, store, clock, [&](int32_t) { ++cues; });
    table.writeHeadings();
    grid.onSelectCell = [&](int col, int row) { table.StringGrid1SelectCell(col, row); };

    // A double click holds two presses; if both selected the cell, the cue would play twice.
    QTest::mouseDClick(window, Qt::LeftButton, {}, centre(2, 1));
    EXPECT_EQ(cues, 1);
    EXPECT_TRUE(table.tripRecords()[1].running);
    // A later single click is a new press again.
    click(3, 1);
    EXPECT_EQ(cues, 2);
}

TEST_F(StringGridTest, CellTextsReachTheAccessibilityLayer)
{
    grid.setCell(2, 0, "START");
    grid.setCell(0, 3, "14:05:09");
    EXPECT_EQ(grid.cell(0, 3), "14:05:09");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&grid);
    ASSERT_NE(iface, nullptr);
    QAccessibleTableInterface* table = iface->tableInterface();
    ASSERT_NE(table, nullptr);
    // Row first here: this is the cell written above as column 2, row 0.
    QAccessibleInterface* heading = table->cellAt(0, 2);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(QAccessible::Name), "START");
    QAccessibleInterface* start = table->cellAt(3, 0);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(QAccessible::Name), "14:05:09");
}

} // namespace

int main(int argc, char** argv)
{
    // CTest sets the platform per test; listing the tests at build time runs without it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before any widget, and each fixture constructs a grid as a member. The platform
    // is chosen in this constructor, so the variable has to be set earlier.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
