// Tools asked for while the window comes up start after its first frame, in the order asked, and
// none is dropped when the window goes before that frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QTest>
#include <QWidget>

#include "platform/held_tool_launcher.h"

namespace {

class PaintCountingWindow : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// Records each start and how many frames the window had painted by then.
class RecordingLauncher : public ToolLauncher {
public:
    explicit RecordingLauncher(const PaintCountingWindow& window) : window_(window) {}
    struct Start {
        std::string path;
        int paintsBefore;
    };
    std::vector<Start> starts;
    bool launch(const std::string& path) override
    {
        starts.push_back({path, window_.paints});
        return true;
    }

private:
    const PaintCountingWindow& window_;
};

}  // namespace

TEST(HeldToolLauncher, LaunchesBeforeTheFirstFrameStartAfterItInOrderAndLaterOnesAtOnce)
{
    PaintCountingWindow window;
    window.resize(200, 100);
    RecordingLauncher tools(window);
    HeldToolLauncher launcher(tools);
    launcher.releaseAfterFirstPaint(window);

    EXPECT_TRUE(launcher.launch("/night"));
    EXPECT_TRUE(launcher.launch("/day"));
    window.show();
    EXPECT_TRUE(tools.starts.empty()) << "started before the window was painted";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher.holding(); }, 5'000));
    ASSERT_EQ(tools.starts.size(), 2u);
    EXPECT_EQ(tools.starts[0].path, "/night");
    EXPECT_EQ(tools.starts[1].path, "/day");
    EXPECT_GE(tools.starts[0].paintsBefore, 1);

    launcher.launch("/night");
    ASSERT_EQ(tools.starts.size(), 3u);
    EXPECT_EQ(tools.starts[2].path, "/night");
}

TEST(HeldToolLauncher, AWindowClosedBeforeItsFirstFrameStartsWhatIsHeldAtOnce)
{
    PaintCountingWindow window;
    RecordingLauncher tools(window);
    HeldToolLauncher launcher(tools);
    launcher.releaseAfterFirstPaint(window);

    launcher.launch("/night");
    window.show();
    launcher.launch("/day");  // the exit path undoing the night gamma
    window.close();

    EXPECT_FALSE(launcher.holding());
    ASSERT_EQ(tools.starts.size(), 2u);
    EXPECT_EQ(tools.starts[0].path, "/night");
    EXPECT_EQ(tools.starts[1].path, "/day");
    EXPECT_EQ(window.paints, 0);
    // The first frame never comes; nothing is started twice.
    QTest::qWait(50);
    EXPECT_EQ(tools.starts.size(), 2u);
}
