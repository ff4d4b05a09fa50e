/*
 * Tests UpdaterLookAndFeel and UpdaterCloseButton by rendering them into blank images and checking
 * pixels. It also tests their static helpers for colours, progress clamping and close-button
 * geometry. The Draw and Paint helpers build a throwaway component and attach the look and feel
 * only for the draw, detaching it again where it was attached. GuiTest::MatchingBounds and
 * OpaqueBounds locate where colours land, and IsNear allows for anti-aliasing.
 */
#include "gui/GuiTestSupport.h"
#include "updater/UpdaterCloseButton.h"
#include "updater/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace Velmora::Updater;
using GuiTest::BlankImage;

namespace
{

// Compares all four channels, alpha included, each within the tolerance. The title bar tests pass
// 40 so that faint anti-aliased pixels count as bar.
bool IsNear(juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    return std::abs(actual.getRed() - expected.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - expected.getBlue()) <= tolerance &&
           std::abs(actual.getAlpha() - expected.getAlpha()) <= tolerance;
}

TEST(LookAndFeelColours, LighteningTruncatesAndKeepsAlpha)
{
    // Lightening truncates, so black ends at 0x5F in each colour channel. CrossColour(true) must
    // give exactly that shade and CrossColour(false) plain black.
    EXPECT_EQ(UpdaterLookAndFeel::Lighten(juce::Colour(0xFF000000), 0.625f).getARGB(), 0xFF5F5F5Fu);
    EXPECT_EQ(UpdaterCloseButton::CrossColour(true).getARGB(), 0xFF5F5F5Fu);
    EXPECT_EQ(UpdaterCloseButton::CrossColour(false).getARGB(), 0xFF000000u);
    // The text buttons' colour under the mouse: 255 - (255 - c) * 0.71428573, truncated.
    EXPECT_EQ(UpdaterLookAndFeel::HighlightedButtonColour(juce::Colour(0xFF47464D)).getARGB(), 0xFF7B7A7Fu);
    // The alpha 0x80 passes through untouched while the colour channels are lightened. White stays
    // white because there is nothing left to lighten.
    EXPECT_EQ(UpdaterLookAndFeel::Lighten(juce::Colour(0x80102030), 0.625f).getARGB(), 0x8069737Du);
    EXPECT_EQ(UpdaterLookAndFeel::Lighten(juce::Colour(0xFFFFFFFF), 0.625f).getARGB(), 0xFFFFFFFFu);
}

TEST(LookAndFeelColours, ProgressBarForegroundIsTheUpdaterBlue)
{
    UpdaterLookAndFeel lookAndFeel;
    // A fresh instance already reports this colour, with no component involved.
    EXPECT_EQ(lookAndFeel.findColour(juce::ProgressBar::foregroundColourId).getARGB(), 0xFF00BCFAu);
}

// One row of the table: the raw progress, what ClampProgress must return, and the filled pixels
// FilledWidth gives for a 200-pixel bar.
struct ClampCase
{
    double progress;
    double clamped;
    int filledOf200;
};

class ProgressClamp : public ::testing::TestWithParam<ClampCase>
{
};

TEST_P(ProgressClamp, ClampsToTheUnitRange)
{
    const ClampCase& c = GetParam();
    EXPECT_EQ(UpdaterLookAndFeel::ClampProgress(c.progress), c.clamped);
    EXPECT_EQ(UpdaterLookAndFeel::FilledWidth(c.progress, 200), c.filledOf200);
}

// FilledWidth truncates: 0.9999 * 200 = 199.98 gives 199, so the bar is full only at 1.0 or above.
// NaN and both infinities clamp to 0, so even positive infinity gives an empty bar.
INSTANTIATE_TEST_SUITE_P(Values, ProgressClamp,
                         ::testing::Values(ClampCase{0.0, 0.0, 0}, ClampCase{0.5, 0.5, 100},
                                           ClampCase{0.9999, 0.9999, 199}, ClampCase{1.5, 1.0, 200},
                                           ClampCase{-1.0, 0.0, 0},
                                           ClampCase{std::numeric_limits<double>::quiet_NaN(), 0.0, 0},
                                           ClampCase{std::numeric_limits<double>::infinity(), 0.0, 0},
                                           ClampCase{-std::numeric_limits<double>::infinity(), 0.0, 0}));

// Draws a progress bar of 200 x 20 with the updater's look and feel.
juce::Image DrawProgressBar(double progress, const juce::String& text)
{
    UpdaterLookAndFeel lookAndFeel;
    double value = progress;
    // juce::ProgressBar holds a reference to the double it displays, so value must live as long as
    // bar.
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&lookAndFeel);
    juce::Image image = BlankImage(200, 20);
    {
        // The Graphics lives in its own block so that drawing is finished before the image is
        // returned.
        juce::Graphics g(image);
        lookAndFeel.drawProgressBar(g, bar, 200, 20, progress, text);
    }
    // The look and feel is detached before it goes out of scope, because JUCE asserts when a
    // component still uses a deleted look and feel.
    bar.setLookAndFeel(nullptr);
    return image;
}

TEST(LookAndFeelProgressBar, FillsTheClampedShareOfTheWidth)
{
    const juce::Colour fill(UpdaterLookAndFeel::kProgressBarColour);
    const juce::Colour background = UpdaterLookAndFeel().findColour(juce::ProgressBar::backgroundColourId);

    const juce::Image half = DrawProgressBar(0.5, {});
    // At 0.5 the fill covers columns 0 to 99 and column 100 is background. The corner pixels show
    // a square-cornered fill over the full height.
    EXPECT_EQ(half.getPixelAt(99, 10), fill);
    EXPECT_EQ(half.getPixelAt(100, 10), background);
    EXPECT_EQ(half.getPixelAt(0, 0), fill);
    EXPECT_EQ(half.getPixelAt(199, 19), background);

    const juce::Image over = DrawProgressBar(1.5, {});
    // 1.5 is clamped to 1.0, so the fill reaches the last column.
    EXPECT_EQ(over.getPixelAt(0, 10), fill);
    EXPECT_EQ(over.getPixelAt(199, 10), fill);

    // A negative or NaN value must leave every pixel in the background colour, not only the centre
    // row.
    for (double empty : {-1.0, std::numeric_limits<double>::quiet_NaN()})
    {
        const juce::Image image = DrawProgressBar(empty, {});
        EXPECT_EQ(GuiTest::MatchingBounds(image, image.getBounds(),
                                          [&](juce::Colour c) { return c != background; }),
                  juce::Rectangle<int>())
            << "progress " << empty << " must draw no fill";
    }
}

TEST(LookAndFeelProgressBar, TextIsBlackOnTheFillAndWhiteBeyondIt)
{
    // Ten W's make text wide enough to straddle the fill edge at column 100.
    const juce::Image image = DrawProgressBar(0.5, "WWWWWWWWWW");
    const juce::Rectangle<int> filled(0, 0, 100, 20);
    const juce::Rectangle<int> rest(100, 0, 100, 20);
    // dark catches the black text on the fill. white is exact opaque white, which the text must
    // use beyond the fill.
    auto dark = [](juce::Colour c) { return c.getBrightness() < 0.25f; };
    auto white = [](juce::Colour c) { return c.getARGB() == 0xFFFFFFFFu; };
    EXPECT_FALSE(GuiTest::MatchingBounds(image, filled, dark).isEmpty());
    EXPECT_TRUE(GuiTest::MatchingBounds(image, rest, dark).isEmpty());
    EXPECT_FALSE(GuiTest::MatchingBounds(image, rest, white).isEmpty());
    EXPECT_TRUE(GuiTest::MatchingBounds(image, filled, white).isEmpty());
    // The text is centred on the whole bar and cut at the fill edge.
    const juce::Rectangle<int> darkPart = GuiTest::MatchingBounds(image, filled, dark);
    const juce::Rectangle<int> whitePart = GuiTest::MatchingBounds(image, rest, white);
    EXPECT_GE(darkPart.getRight(), 98);
    EXPECT_LE(whitePart.getX(), 102);
    // Text centred on the bar has its left and right edges summing to about 200, for example 60
    // and 140.
    EXPECT_NEAR(darkPart.getX() + whitePart.getRight(), 200, 4);
}

// Draws a text button background of the given size; the image is one pixel larger on each side.
juce::Image DrawButtonBackground(int width, int height, bool highlighted, bool connectedOnLeft = false)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button("b");
    button.setSize(width, height);
    if (connectedOnLeft)
        button.setConnectedEdges(juce::Button::ConnectedOnLeft);
    // The two extra columns and rows show that nothing is painted past the button, for example at
    // column 111 for a button 110 wide.
    juce::Image image = BlankImage(width + 2, height + 2);
    {
        juce::Graphics g(image);
        // The button colour is passed directly. Only the highlighted flag varies, and the down
        // flag is always false here.
        lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xFF47464D), highlighted, false);
    }
    return image;
}

TEST(LookAndFeelButton, FlatRoundedRectangleInTheButtonColour)
{
    const juce::Image normal = DrawButtonBackground(110, 30, false);
    EXPECT_EQ(normal.getPixelAt(55, 15).getARGB(), 0xFF47464Du);
    // Column 1 halfway down is still solid, so only the corners are rounded, not the side edges.
    EXPECT_EQ(normal.getPixelAt(1, 15).getARGB(), 0xFF47464Du);
    // Rounded corners, nothing outside the button.
    EXPECT_LT(normal.getPixelAt(1, 1).getAlpha(), 128);
    EXPECT_EQ(normal.getPixelAt(111, 15).getAlpha(), 0);

    // 0xFF7B7A7F is the highlight, traced per channel. 0x47 gives 255 - 184 * 0.71428573 = 123.57,
    // truncated to 0x7B. 0x46 gives 122.86, truncated to 0x7A. 0x4D gives 127.86, truncated to
    // 0x7F.
    EXPECT_EQ(DrawButtonBackground(110, 30, true).getPixelAt(55, 15).getARGB(), 0xFF7B7A7Fu);

    // A corner next to a connected edge stays square.
    const juce::Image connected = DrawButtonBackground(110, 30, false, true);
    // With ConnectedOnLeft the top-left corner pixel is solid, while the top-right one at column
    // 108 stays rounded.
    EXPECT_EQ(connected.getPixelAt(1, 1).getARGB(), 0xFF47464Du);
    EXPECT_LT(connected.getPixelAt(108, 1).getAlpha(), 128);
}

TEST(LookAndFeelButton, OnePixelButtonsDrawNothing)
{
    // Each size has one side of a single pixel. With an alpha threshold of 0, any partly covered
    // pixel would make the bounds non-empty.
    for (const auto& size : {juce::Point<int>(1, 30), juce::Point<int>(110, 1), juce::Point<int>(1, 1)})
    {
        const juce::Image image = DrawButtonBackground(size.x, size.y, true);
        EXPECT_TRUE(GuiTest::OpaqueBounds(image, 0).isEmpty()) << size.x << " x " << size.y;
    }
    // A 2 x 2 button is the smallest size here that still draws something.
    EXPECT_FALSE(GuiTest::OpaqueBounds(DrawButtonBackground(2, 2, false), 0).isEmpty());
}

TEST(CloseButton, GeometryOfATwentyByTenButton)
{
    // Pressing shrinks the radius from 3.25 to 3.0. The cross area is a square of 1.1 times the
    // radius, 3.575, centred on the button's middle at (10, 5).
    EXPECT_FLOAT_EQ(UpdaterCloseButton::Radius(20, 10, false), 3.25f);
    EXPECT_FLOAT_EQ(UpdaterCloseButton::Radius(20, 10, true), 3.0f);
    const juce::Rectangle<float> area = UpdaterCloseButton::CrossArea(20, 10, false);
    EXPECT_FLOAT_EQ(area.getWidth(), 3.575f);
    EXPECT_FLOAT_EQ(area.getHeight(), 3.575f);
    EXPECT_FLOAT_EQ(area.getCentreX(), 10.0f);
    EXPECT_FLOAT_EQ(area.getCentreY(), 5.0f);
}

// Paints a close button of 20 x 10 magnified ten times.
juce::Image PaintCloseButton(bool highlighted, bool down)
{
    UpdaterCloseButton button;
    button.setSize(20, 10);
    juce::Image image = BlankImage(200, 100);
    {
        juce::Graphics g(image);
        // Scaling by ten makes the geometry measurable in whole pixels: one button unit becomes
        // ten image pixels.
        g.addTransform(juce::AffineTransform::scale(10.0f));
        button.paintButton(g, highlighted, down);
    }
    return image;
}

TEST(CloseButton, PaintsAFilledCrossInItsSquare)
{
    const juce::Image image = PaintCloseButton(false, false);
    // 35.75 pixels at ten times: from 82.1 to 117.9 and from 32.1 to 67.9.
    const juce::Rectangle<int> cross = GuiTest::OpaqueBounds(image, 20);
    EXPECT_NEAR(cross.getX(), 82, 1);
    EXPECT_NEAR(cross.getRight(), 118, 1);
    EXPECT_NEAR(cross.getY(), 32, 1);
    EXPECT_NEAR(cross.getBottom(), 68, 1);
    // The centre, where the arms cross, is solid black when the button is neither highlighted nor
    // down.
    EXPECT_EQ(image.getPixelAt(100, 50).getARGB(), 0xFF000000u);
    // A cross, not a square: the middle of each side is empty.
    EXPECT_EQ(image.getPixelAt(100, 34).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(84, 50).getAlpha(), 0);
    // Thick arms: 0.168 of the side, about six pixels across at the corner.
    EXPECT_EQ(image.getPixelAt(85, 35).getARGB(), 0xFF000000u);

    // Highlighting changes only the colour, to the lightened black that CrossColour(true) gives.
    EXPECT_EQ(PaintCloseButton(true, false).getPixelAt(100, 50).getARGB(), 0xFF5F5F5Fu);
    const juce::Rectangle<int> pressed = GuiTest::OpaqueBounds(PaintCloseButton(false, true), 20);
    EXPECT_NEAR(pressed.getWidth(), 33, 1); // 1.1 x 3.0 x 10
}

TEST(LookAndFeelWindowButtons, CloseButtonIsTheCross)
{
    UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<juce::Button> close(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    // ASSERT stops the test here, so the name check never runs on a null or foreign button.
    ASSERT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");
    std::unique_ptr<juce::Button> minimise(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::minimiseButton));
    ASSERT_NE(minimise, nullptr);
    // Other window buttons still get a button, just not the cross.
    EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(minimise.get()), nullptr);
}

// Draws the title bar of an unshown window 500 x 46 whose title space is given.
juce::Image DrawTitleBar(int titleSpaceX, int titleSpaceW, juce::Colour background)
{
    UpdaterLookAndFeel lookAndFeel;
    // The last argument false means the window is not added to the desktop, so no native window is
    // created.
    juce::DocumentWindow window("Auto Update", background, juce::DocumentWindow::closeButton, false);
    window.setLookAndFeel(&lookAndFeel);
    juce::Image image = BlankImage(500, 46);
    {
        juce::Graphics g(image);
        lookAndFeel.drawDocumentWindowTitleBar(window, g, 500, 46, titleSpaceX, titleSpaceW, nullptr, false);
    }
    window.setLookAndFeel(nullptr);
    return image;
}

TEST(LookAndFeelTitleBar, TitleIsCentredOnTheWholeWidth)
{
    const juce::Colour background(0xFFF7F7F7);
    // An inactive window: the bar contrasts by 0.02, the text by 0.4.
    const juce::Colour bar = background.contrasting(0.02f);
    // The three title spaces have centres 250, 260 and 150. A title centred within its space
    // instead of on the whole width would miss 250 in two of them.
    for (const auto& space : {juce::Point<int>(4, 492), juce::Point<int>(60, 400), juce::Point<int>(0, 300)})
    {
        const juce::Image image = DrawTitleBar(space.x, space.y, background);
        // Pixels near opposite corners show that the bar colour covers the whole 500 x 46 area.
        EXPECT_EQ(image.getPixelAt(2, 2), bar);
        EXPECT_EQ(image.getPixelAt(497, 43), bar);
        const juce::Rectangle<int> text = GuiTest::MatchingBounds(
            image, image.getBounds(), [&](juce::Colour c) { return !IsNear(c, bar, 40); });
        ASSERT_FALSE(text.isEmpty());
        EXPECT_NEAR(text.getCentreX(), 250, 3) << "title space " << space.x << " + " << space.y;
        EXPECT_NEAR(text.getCentreY(), 23, 3);
        // Bold, 0.4 of the bar's height: capitals about 13 pixels high.
        EXPECT_GE(text.getHeight(), 11);
        EXPECT_LE(text.getHeight(), 18);
    }
}

TEST(LookAndFeelTitleBar, LongTitleIsLimitedToTheTitleSpace)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour background(0xFFF7F7F7);
    juce::DocumentWindow window("A title much too long for the little space it gets", background,
                                juce::DocumentWindow::closeButton, false);
    juce::Image image = BlankImage(500, 46);
    {
        juce::Graphics g(image);
        // The title space is 100 pixels wide from x 0. The text is cut to that width but still
        // centred on the whole bar, so it lands between 200 and 300.
        lookAndFeel.drawDocumentWindowTitleBar(window, g, 500, 46, 0, 100, nullptr, false);
    }
    const juce::Colour bar = background.contrasting(0.02f);
    const juce::Rectangle<int> text = GuiTest::MatchingBounds(
        image, image.getBounds(), [&](juce::Colour c) { return !IsNear(c, bar, 40); });
    ASSERT_FALSE(text.isEmpty());
    EXPECT_GE(text.getX(), 200);
    EXPECT_LE(text.getRight(), 300);
}

} // namespace
