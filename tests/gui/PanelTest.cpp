/*
 * Tests UpdaterPanel: its initial children, its layout at several sizes, and how SetMessage turns
 * Latin-1 bytes into label text. It also tests how SetProgress and ShowButtons switch between the
 * progress bar and the two buttons. The launch and quit callbacks given to the constructor are
 * checked through clicks, which JUCE delivers through the message loop, so those tests pump it
 * with DispatchUntil or DispatchPending. The message label and progress bar getters give const
 * references, so tests that attach a listener or take a snapshot cast the constness away.
 */
#include "gui/GuiTestSupport.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterPanel.h"

#include <gtest/gtest.h>

using namespace Velmora::Updater;

namespace
{

TEST(UpdaterPanel, StartsWithAnEmptyLineAndABarButNoButtons)
{
    // Empty callbacks are enough when no button is clicked.
    UpdaterPanel panel("main", {}, {});
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel.GetMessageLabel().getJustificationType(),
              juce::Justification(juce::Justification::centred));
    EXPECT_TRUE(panel.GetMessageLabel().isVisible());
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_EQ(panel.GetProgress(), 0.0);

    // Both buttons are children of the panel from the start but hidden. They share one dark grey
    // whether on or off, with white text.
    for (juce::TextButton* button : {&panel.GetLaunchButton(), &panel.GetQuitButton()})
    {
        EXPECT_FALSE(button->isVisible());
        EXPECT_EQ(button->getParentComponent(), &panel);
        EXPECT_EQ(button->findColour(juce::TextButton::buttonColourId).getARGB(), 0xFF47464Du);
        EXPECT_EQ(button->findColour(juce::TextButton::buttonOnColourId).getARGB(), 0xFF47464Du);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOffId).getARGB(), 0xFFFFFFFFu);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOnId).getARGB(), 0xFFFFFFFFu);
    }
    EXPECT_EQ(panel.GetLaunchButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");
}

struct LayoutCase
{
    // Expected bounds of the four children for a panel of this width and height placed at the
    // origin.
    int width, height;
    juce::Rectangle<int> message, bar, launch, quit;
};

class PanelLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(PanelLayout, FollowsTheSize)
{
    const LayoutCase& c = GetParam();
    UpdaterPanel panel("main", {}, {});
    // For 500 x 120: b = min(60, 40) = 40, so the bar is at y 120 - 40 - 25 = 55. Launch is at x
    // 125 - 55 = 70 and quit at x 375 - 55 = 320, both at y 65. For 301 x 61, integer division
    // gives b = 30 and w/4 = 75, so launch is at x 20.
    panel.setBounds(0, 0, c.width, c.height);
    EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.message);
    EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
    EXPECT_EQ(panel.GetLaunchButton().getBounds(), c.launch);
    EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    // The message font stays 20 high whatever the panel's size.
    EXPECT_EQ(panel.GetMessageLabel().getFont().getHeight(), 20.0f);
}

// b = min(h / 2, 40); bar (25, h - b - 25, w - 50, b); buttons at w/4 - 55 and 3w/4 - 55, h - 55.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PanelLayout,
    ::testing::Values(
        LayoutCase{500, 120, {0, 0, 500, 60}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
        LayoutCase{301, 61, {0, 0, 301, 30}, {25, 6, 251, 30}, {20, 6, 110, 30}, {170, 6, 110, 30}},
        LayoutCase{
            800, 300, {0, 0, 800, 150}, {25, 235, 750, 40}, {145, 245, 110, 30}, {545, 245, 110, 30}}));

TEST(UpdaterPanel, MessageBytesAreLatin1)
{
    UpdaterPanel panel("main", {}, {});
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");

    // e9 is "é", fc "ü", a9 "©", ff "ÿ": each becomes two UTF-8 bytes.
    panel.SetMessage("Caf\xe9 \xfc\xa9\xff!");
    // Each byte from 0x80 up becomes two UTF-8 bytes, yet the label holds 9 characters: "Caf", é,
    // space, ü, ©, ÿ and "!".
    EXPECT_EQ(panel.GetMessageLabel().getText().toStdString(), "Caf\xc3\xa9 \xc3\xbc\xc2\xa9\xc3\xbf!");
    EXPECT_EQ(panel.GetMessageLabel().getText().length(), 9);
}

TEST(Latin1ToUtf8, ConvertsEveryByte)
{
    EXPECT_EQ(Latin1ToUtf8(""), "");
    EXPECT_EQ(Latin1ToUtf8("plain"), "plain");
    // 0x7f stays one byte. Bytes 0x80 to 0xbf get the lead byte c2 and bytes from 0xc0 up get c3,
    // with their low six bits carried in the second byte.
    EXPECT_EQ(Latin1ToUtf8("\x7f\x80\xbf\xc0"), "\x7f\xc2\x80\xc2\xbf\xc3\x80");
}

class CountingLabelListener final : public juce::Label::Listener
{
public:
    void labelTextChanged(juce::Label*) override { ++changes; }
    int changes = 0;
};

TEST(UpdaterPanel, MessageListenersHearOfEachChange)
{
    UpdaterPanel panel("main", {}, {});
    CountingLabelListener listener;
    // The getter gives a const reference, so the cast is needed to attach a listener.
    const_cast<juce::Label&>(panel.GetMessageLabel()).addListener(&listener);
    // JUCE 7 calls label listeners at once whatever notification type is asked for.
    panel.SetMessage("Install in progress...");
    // Setting the same text again is not a change, so the count stays at one.
    panel.SetMessage("Install in progress...");
    // DispatchPending handles everything already posted, so a late asynchronous notification would
    // still be counted before the check.
    ASSERT_TRUE(GuiTest::DispatchPending());
    EXPECT_EQ(listener.changes, 1);
    panel.SetMessage("Install failed.");
    ASSERT_TRUE(GuiTest::DispatchPending());
    EXPECT_EQ(listener.changes, 2);
    // The listener is declared after the panel and so is destroyed first. Removing it here keeps
    // the label from holding a dangling pointer.
    const_cast<juce::Label&>(panel.GetMessageLabel()).removeListener(&listener);
}

TEST(UpdaterPanel, ButtonsTakeThePlaceOfTheBar)
{
    UpdaterPanel panel("main", {}, {});
    // The panel hands back the value as given, even -1.0, without clamping it.
    panel.SetProgress(0.25);
    EXPECT_EQ(panel.GetProgress(), 0.25);
    panel.SetProgress(-1.0);
    EXPECT_EQ(panel.GetProgress(), -1.0);

    // The buttons and the bar swap places: they are never visible together.
    panel.ShowButtons(true);
    EXPECT_TRUE(panel.GetLaunchButton().isVisible());
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    panel.ShowButtons(false);
    EXPECT_FALSE(panel.GetLaunchButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
}

// The bar has no timer of its own polling the value: each value the panel is given is drawn by
// the next paint, in full, and the percentage with it.
TEST(UpdaterPanel, TheBarDrawsEachNewValueAtOnce)
{
    UpdaterLookAndFeel lookAndFeel;
    UpdaterPanel panel("main", {}, {});
    panel.setLookAndFeel(&lookAndFeel);
    panel.setBounds(0, 0, 500, 120);
    auto& bar = const_cast<UpdaterProgressBar&>(panel.GetProgressBar());
    const juce::Colour fill(UpdaterLookAndFeel::kProgressBarColour);
    const int w = bar.getWidth();
    const int y = bar.getHeight() - 2; // below the percentage text

    // The values rise, fall and go to -1.0, so a stale fill left from the previous value would
    // show. 0.5004 fills the same 225 of 450 pixels as 0.5, yet GetShownValue must report it
    // exactly.
    for (const double value : {0.5, 0.9, 0.1, -1.0, 0.5004})
    {
        SCOPED_TRACE(value);
        panel.SetProgress(value);
        EXPECT_EQ(bar.GetShownValue(), value);
        // createComponentSnapshot paints the bar now, so the image shows what the bar draws for
        // the value it was just given.
        const juce::Image image = bar.createComponentSnapshot(bar.getLocalBounds());
        const int filled = UpdaterLookAndFeel::FilledWidth(value, w);
        // For -1.0 the fill is 0 wide, so only the first column is checked, and it must not be
        // fill.
        if (filled > 0)
        {
            EXPECT_EQ(image.getPixelAt(filled - 1, y), fill);
        }
        if (filled < w)
        {
            EXPECT_NE(image.getPixelAt(filled, y), fill);
        }
    }
    panel.setLookAndFeel(nullptr);
}

TEST(UpdaterPanel, EachButtonRunsItsOwnCallback)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.ShowButtons(true);

    // The click is delivered through the message loop, so the count only changes once the loop
    // runs.
    panel.GetLaunchButton().triggerClick();
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return launches == 1; }));
    // Only the launch callback ran.
    EXPECT_EQ(quits, 0);

    panel.GetQuitButton().triggerClick();
    ASSERT_TRUE(GuiTest::DispatchUntil([&] { return quits == 1; }));
    EXPECT_EQ(launches, 1);
}

TEST(UpdaterPanel, MissingCallbacksAreHarmless)
{
    // Both callbacks are nullptr: the clicks must run nothing.
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.ShowButtons(true);
    panel.GetLaunchButton().triggerClick();
    panel.GetQuitButton().triggerClick();
    // DispatchPending returns only after the posted clicks have been handled, so both really ran
    // through the panel before the test ends.
    EXPECT_TRUE(GuiTest::DispatchPending());
}

} // namespace
