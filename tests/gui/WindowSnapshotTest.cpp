#include "gui/GuiTestSupport.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterPanel.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Velmora::Updater;

namespace
{

constexpr int kTitleBarHeight = 46;

// A document window dressed as the updater's: title bar drawn by the look and feel, 46 pixels high,
// centred title, close button only, the panel as content.
class DressedWindow final : public juce::DocumentWindow
{
public:
    explicit DressedWindow(UpdaterPanel& panel)
        : juce::DocumentWindow("Auto Update", juce::Colour(0xFFD3D3D3), juce::DocumentWindow::closeButton,
                               true)
    {
        panel.setBounds(0, 0, 500, 120);
        setBackgroundColour(juce::Colour(0xFFF7F7F7));
        setOpaque(true);
        setUsingNativeTitleBar(false);
        setTitleBarHeight(kTitleBarHeight);
        setTitleBarTextCentred(true);
        centreWithSize(panel.getWidth(), panel.getHeight());
        setVisible(true);
        setContentNonOwned(&panel, true);
    }

    ~DressedWindow() override { clearContentComponent(); }

    void closeButtonPressed() override { ++closeRequests; }

    int closeRequests = 0;
};

// Writes the snapshot as a PNG beside the test's build output, for a person to look at.
bool SaveSnapshot(const juce::Image& snapshot, const char* name)
{
    const juce::File file = juce::File(GUI_TEST_OUTPUT_DIR).getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream(snapshot, out);
}

class WindowSnapshot : public ::testing::Test
{
protected:
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    UpdaterLookAndFeel lookAndFeel;
};

TEST_F(WindowSnapshot, PanelBelowTheDrawnTitleBar)
{
    UpdaterPanel panel("main", {}, {});
    auto window = std::make_unique<DressedWindow>(panel);
    panel.SetMessage("Downloading latest version...");
    panel.SetProgress(0.5);

    // The panel sits below the title bar and the one-pixel border, at its own size.
    const juce::Rectangle<int> content = window->getLocalArea(&panel, panel.getLocalBounds());
    EXPECT_EQ(content.getY(), window->getBorderThickness().getTop() + kTitleBarHeight);
    EXPECT_EQ(content.getWidth(), 500);
    EXPECT_EQ(content.getHeight(), 120);

    // The bar moves towards its value in small steps; wait until it is drawn there.
    const juce::Rectangle<int> barArea = window->getLocalArea(&panel, panel.GetProgressBar().getBounds());
    const int fillEdge = barArea.getX() + UpdaterLookAndFeel::FilledWidth(0.5, barArea.getWidth());
    juce::Image snapshot;
    EXPECT_TRUE(GuiTest::DispatchUntil(
        [&]
        {
            snapshot = window->createComponentSnapshot(window->getLocalBounds());
            return snapshot.getPixelAt(fillEdge - 1, barArea.getY() + 2).getARGB() == 0xFF00BCFAu;
        }));
    EXPECT_TRUE(GuiTest::DispatchUntil([&] { return panel.GetMessageLabel().getText().isNotEmpty(); }));
    snapshot = window->createComponentSnapshot(window->getLocalBounds());

    ASSERT_TRUE(SaveSnapshot(snapshot, "updater_window.png"));

    // Title bar: the window colour contrasted, the title in the middle of the whole width.
    const int border = window->getBorderThickness().getLeft();
    const juce::Colour bar = snapshot.getPixelAt(border + 2, border + 2);
    EXPECT_NE(bar, juce::Colour(0xFFF7F7F7));
    const juce::Rectangle<int> titleArea(border, border, 500, kTitleBarHeight);
    const juce::Rectangle<int> title = GuiTest::MatchingBounds(
        snapshot, titleArea.withWidth(400), [](juce::Colour c) { return c.getBrightness() < 0.5f; });
    ASSERT_FALSE(title.isEmpty());
    EXPECT_NEAR(title.getCentreX(), border + 250, 3);
    EXPECT_NEAR(title.getCentreY(), border + kTitleBarHeight / 2, 3);

    // The close cross sits at the right end of the title bar and is black.
    const juce::Rectangle<int> cross = GuiTest::MatchingBounds(
        snapshot, titleArea.withTrimmedLeft(400), [](juce::Colour c) { return c.getBrightness() < 0.1f; });
    ASSERT_FALSE(cross.isEmpty());
    EXPECT_GT(cross.getX(), border + 440);
    EXPECT_NEAR(cross.getWidth(), cross.getHeight(), 2);

    // Progress: blue up to half the bar, then the bar's background.
    EXPECT_EQ(snapshot.getPixelAt(barArea.getX() + 1, barArea.getY() + 1).getARGB(), 0xFF00BCFAu);
    EXPECT_EQ(snapshot.getPixelAt(fillEdge + 1, barArea.getY() + 1),
              lookAndFeel.findColour(juce::ProgressBar::backgroundColourId));

    // The status line is drawn in the upper half of the panel.
    const juce::Rectangle<int> messageArea =
        window->getLocalArea(&panel, panel.GetMessageLabel().getBounds());
    const juce::Rectangle<int> text = GuiTest::MatchingBounds(
        snapshot, messageArea, [](juce::Colour c) { return c.getBrightness() < 0.3f; });
    ASSERT_FALSE(text.isEmpty());
    EXPECT_NEAR(text.getCentreX(), messageArea.getCentreX(), 4);
    EXPECT_NEAR(text.getCentreY(), messageArea.getCentreY(), 4);

    window.reset();
}

TEST_F(WindowSnapshot, FailedInstallShowsTheTwoButtons)
{
    UpdaterPanel panel("main", {}, {});
    auto window = std::make_unique<DressedWindow>(panel);
    panel.SetMessage("Install failed.");
    panel.ShowButtons(true);
    ASSERT_TRUE(GuiTest::DispatchPending());
    const juce::Image snapshot = window->createComponentSnapshot(window->getLocalBounds());
    ASSERT_TRUE(SaveSnapshot(snapshot, "updater_window_buttons.png"));
    for (juce::TextButton* button : {&panel.GetLaunchButton(), &panel.GetQuitButton()})
    {
        const juce::Rectangle<int> area = window->getLocalArea(&panel, button->getBounds());
        EXPECT_EQ(snapshot.getPixelAt(area.getX() + 3, area.getCentreY()).getARGB(), 0xFF47464Du);
        const juce::Rectangle<int> label =
            GuiTest::MatchingBounds(snapshot, area, [](juce::Colour c) { return c.getBrightness() > 0.9f; });
        EXPECT_FALSE(label.isEmpty()) << button->getButtonText();
    }
    window.reset();
}

} // namespace
