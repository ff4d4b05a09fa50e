// The JUCE runtime for every GUI test: one message manager for the whole test process.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{

class JuceEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Without a display JUCE's windows crash the process; say why instead.
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && *display != '\0')
            << "GUI tests need an X display: run them under scripts/with-xvfb.sh";
        // JUCE installs its X error handlers only for a "standalone application", that is when a
        // factory is set; without them an error on a bare Xvfb (no window manager) ends the process.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
    return RUN_ALL_TESTS();
}
